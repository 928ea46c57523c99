#include "ode/accepted_steps.hpp"

#include <stdexcept>

namespace odesuite {
namespace detail {

AcceptedSteps::AcceptedSteps(const Problem& p, const Options& opts, Solution& sol)
    : p_(p),
      output_(p.f, opts, sol, p.n),
      sol_(sol),
      events_(opts.events),
      dense_(opts.dense),
      watching_(dense_ || !events_.empty()),
      values_(opts.events.size()) {}

bool AcceptedSteps::start(double t0, const Vector& y0) {
  // Sized here rather than at construction: the method's own work vectors come first in memory,
  // where the one-step loop's stage sums are used to finding them.
  yout_.resize(y0.size());
  if (watching_) probe_.resize(y0.size());
  for (std::size_t i = 0; i < events_.size(); ++i) values_[i] = events_[i].g(t0, y0);
  if (dense_) sol_.dense.begin(t0);
  return output_.start(t0, y0);
}

void AcceptedSteps::finish() { output_.finish(); }

bool AcceptedSteps::crosses(const Event& e, double before, double after) const {
  // A zero at the step's start was the end of the step before: counted there, if at all.
  const bool rising = before < 0 && after >= 0, falling = before > 0 && after <= 0;
  switch (e.direction) {
    case Direction::Rising:
      return rising;
    case Direction::Falling:
      return falling;
    default:
      return rising || falling;
  }
}

}  // namespace detail

void DenseOutput::begin(double t0) {
  begin_ = t0;
  ends_.clear();
  steps_.clear();
}

void DenseOutput::append(double tEnd, std::shared_ptr<const detail::StepInterpolant> step) {
  ends_.push_back(tEnd);
  steps_.push_back(std::move(step));
}

void DenseOutput::endAt(double t) {
  if (!ends_.empty()) ends_.back() = t;
}

void DenseOutput::evaluate(double t, Vector& out) const {
  if (steps_.empty()) throw std::out_of_range("the dense output is empty");
  const double direction = ends_.back() >= begin_ ? 1.0 : -1.0;
  const double along = direction * (t - begin_);
  if (!(along >= 0) || direction * (t - ends_.back()) > 0)
    throw std::out_of_range("the dense output covers only the span integrated");
  // The first step whose end is at or past t.
  const auto it = std::lower_bound(ends_.begin(), ends_.end(), t,
                                   [direction](double end, double at) { return direction * (end - at) < 0; });
  const std::size_t i = static_cast<std::size_t>(it - ends_.begin());
  steps_[i]->evaluate(t, out);
}

Vector DenseOutput::operator()(double t) const {
  Vector out;
  evaluate(t, out);
  return out;
}

}  // namespace odesuite
