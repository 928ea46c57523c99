// What happens after each accepted step, the same for every method: the Refine points and the
// step's end go to the output function and the solution, the events are looked for on the step
// and located on its interpolant, and the step's interpolant is kept for the dense output.
// Internal to the solver library.
#pragma once

#include "ode/integrator_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace odesuite::detail {

// The interpolant of one accepted step, kept for the dense output.
class StepInterpolant {
 public:
  virtual ~StepInterpolant() = default;
  virtual void evaluate(double t, Vector& out) const = 0;
};

template <class F>
class KeptStep final : public StepInterpolant {
 public:
  explicit KeptStep(F f) : f_(std::move(f)) {}
  void evaluate(double t, Vector& out) const override { f_(t, out); }

 private:
  F f_;
};

// Keeps f(t, out), a callable that owns copies of what it reads, as a step's interpolant.
template <class F>
std::shared_ptr<const StepInterpolant> keepStep(F f) {
  return std::make_shared<const KeptStep<F>>(std::move(f));
}

// How the integration goes on after a step.
enum class AfterStep { Continue, Stopped, Terminal };

class AcceptedSteps {
 public:
  AcceptedSteps(const Problem& p, const Options& opts, Solution& sol);

  // The start: the first output point, the events' first values, the dense output's start.
  // False when the output function asked to stop.
  bool start(double t0, const Vector& y0);

  // One accepted step from told to tnew with end state ynew. The method supplies
  //   refinePoint(j, tout, yout): the j-th of the Refine - 1 points inside the step;
  //   evaluate(t, out): its interpolant at any t of the step;
  //   keep(): the interpolant as a kept StepInterpolant (only called for the dense output).
  template <class RefinePoint, class Evaluate, class Keep>
  AfterStep accepted(double told, double tnew, const Vector& ynew, RefinePoint&& refinePoint, Evaluate&& evaluate,
                     Keep&& keep);

  // The Done call of the output function.
  void finish();

  // Where a terminal event stopped the integration (valid after AfterStep::Terminal).
  double terminalT() const { return terminalT_; }
  const Vector& terminalY() const { return terminalY_; }

 private:
  struct Crossing {
    std::size_t index;
    double t;
  };
  bool watching() const { return watching_; }
  // accepted() when events or the dense output are asked for; apart, so that the plain path
  // stays small enough to inline.
  template <class RefinePoint, class Evaluate, class Keep>
  AfterStep acceptedWatching(double told, double tnew, const Vector& ynew, RefinePoint& refinePoint,
                             Evaluate& evaluate, Keep& keep);
  // The crossings of the events on the step, in time order, up to and including the first
  // terminal one; records them in the solution.
  template <class Evaluate>
  std::optional<double> findEvents(double told, double tnew, const Vector& ynew, Evaluate& evaluate);
  template <class Evaluate>
  double locate(const Event& e, double ta, double ga, double tb, double gb, Evaluate& evaluate);
  bool crosses(const Event& e, double before, double after) const;
  template <class Evaluate>
  void record(double tnew, const Vector& ynew, const std::optional<double>& stop, Evaluate& evaluate);

  const Problem& p_;
  OutputPoints output_;
  Solution& sol_;
  const std::vector<Event>& events_;
  bool dense_;
  bool watching_;  // events or the dense output
  std::vector<double> values_;  // each event's g at the last step's end
  std::vector<Crossing> found_;
  Vector yout_, probe_;
  double terminalT_ = 0;
  Vector terminalY_;
};

template <class RefinePoint, class Evaluate, class Keep>
AfterStep AcceptedSteps::accepted(double told, double tnew, const Vector& ynew, RefinePoint&& refinePoint,
                                  Evaluate&& evaluate, Keep&& keep) {
  if (watching()) [[unlikely]]
    return acceptedWatching(told, tnew, ynew, refinePoint, evaluate, keep);
  double tout;
  for (int j = 1; j < p_.refine; ++j) {
    refinePoint(j, tout, yout_);
    if (!output_.point(tout, yout_)) return AfterStep::Stopped;
  }
  return output_.point(tnew, ynew) ? AfterStep::Continue : AfterStep::Stopped;
}

template <class RefinePoint, class Evaluate, class Keep>
[[gnu::noinline]] AfterStep AcceptedSteps::acceptedWatching(double told, double tnew, const Vector& ynew,
                                                            RefinePoint& refinePoint, Evaluate& evaluate, Keep& keep) {
  double tout;
  if (dense_) sol_.dense.append(tnew, keep());
  const std::optional<double> stop = findEvents(told, tnew, ynew, evaluate);
  const double tlast = stop ? *stop : tnew;
  for (int j = 1; j < p_.refine; ++j) {
    refinePoint(j, tout, yout_);
    if (p_.direction * (tout - tlast) >= 0) break;
    if (!output_.point(tout, yout_)) return AfterStep::Stopped;
  }
  if (!stop) return output_.point(tnew, ynew) ? AfterStep::Continue : AfterStep::Stopped;
  terminalT_ = *stop;
  terminalY_ = sol_.events.back().y;
  if (dense_) sol_.dense.endAt(terminalT_);
  return output_.point(terminalT_, terminalY_) ? AfterStep::Terminal : AfterStep::Stopped;
}

template <class Evaluate>
std::optional<double> AcceptedSteps::findEvents(double told, double tnew, const Vector& ynew, Evaluate& evaluate) {
  found_.clear();
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const double before = values_[i], after = events_[i].g(tnew, ynew);
    values_[i] = after;
    if (crosses(events_[i], before, after))
      found_.push_back({i, locate(events_[i], told, before, tnew, after, evaluate)});
  }
  if (found_.empty()) return std::nullopt;
  std::stable_sort(found_.begin(), found_.end(), [this](const Crossing& a, const Crossing& b) {
    return p_.direction * (a.t - b.t) < 0;
  });
  std::optional<double> stop;
  for (const Crossing& c : found_)
    if (events_[c.index].terminal) {
      stop = c.t;
      break;
    }
  record(tnew, ynew, stop, evaluate);
  return stop;
}

// The crossing between ta and tb, where g has the values ga and gb of opposite signs (or gb is
// zero), by the Illinois variant of the false position: the bracket shrinks to a few units in
// the last place of t. Returns the bracket's end on the far side of the crossing, so that g
// there has changed its sign and the integration going on from it does not see it again.
template <class Evaluate>
double AcceptedSteps::locate(const Event& e, double ta, double ga, double tb, double gb, Evaluate& evaluate) {
  if (gb == 0) return tb;
  const double resolution = 4 * std::numeric_limits<double>::epsilon() * std::max(std::abs(ta), std::abs(tb));
  int sameSide = 0;  // consecutive moves of the same end: then its value is halved (Illinois)
  for (int iteration = 0; iteration < 200 && std::abs(tb - ta) > resolution; ++iteration) {
    double t = tb - gb * (tb - ta) / (gb - ga);
    // Keep the trial strictly inside the bracket; fall back to bisection when it is not.
    if (!(p_.direction * (t - ta) > 0 && p_.direction * (tb - t) > 0)) t = ta + (tb - ta) / 2;
    if (t == ta || t == tb) break;
    evaluate(t, probe_);
    const double g = e.g(t, probe_);
    if (g == 0) return t;
    if ((g > 0) == (gb > 0)) {
      tb = t;
      gb = g;
      if (sameSide == 1) ga /= 2;
      sameSide = 1;
    } else {
      ta = t;
      ga = g;
      if (sameSide == -1) gb /= 2;
      sameSide = -1;
    }
  }
  return tb;
}

// Records the crossings found up to the terminal one, if any, with the state at each.
template <class Evaluate>
void AcceptedSteps::record(double tnew, const Vector& ynew, const std::optional<double>& stop, Evaluate& evaluate) {
  for (const Crossing& c : found_) {
    if (stop && p_.direction * (c.t - *stop) > 0) break;
    Vector y = ynew;
    if (c.t != tnew) evaluate(c.t, y);
    sol_.events.push_back({c.index, c.t, std::move(y)});
  }
}

}  // namespace odesuite::detail
