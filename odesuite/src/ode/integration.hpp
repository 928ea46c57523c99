// One integration in progress, whatever the method: the checked inputs, the solution being
// built, the one loop over the span and what follows each accepted step (output, events, dense
// output), the end of the integration and its status. The one-call integrators run it to its
// end, `Stepper` a step at a time. Internal to the solver library.
#pragma once

#include "ode/accepted_steps.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace odesuite::detail {

// Why an attempt failed. An error-test failure carries its error ratio (+inf when the candidate
// is not finite). A convergence failure (the Newton iteration, a singular iteration matrix)
// shrinks the step by the method's factor without counting as an error-test failure, though it
// too is a rejected step; a fatal one ends the run.
struct Rejection {
  enum class Kind { ErrorTest, Convergence, Fatal };
  Kind kind = Kind::ErrorTest;
  double err = 0;               // ErrorTest: the error ratio, > 1
  double factor = 0.5;          // Convergence: the retry's step is this fraction of the last
  const char* cause = nullptr;  // Convergence, Fatal: what went wrong
};

// The one integration loop. A method derives from it and supplies its start, the step it
// proposes, its attempt (a candidate with its error estimate), what it does after a rejection
// and after an acceptance, and its interpolant; the loop owns the span, the bounds on the step
// (MaxStep, the smallest step, the landing on the end), the statistics of steps, the failure
// texts and what follows each accepted step (output, events, dense output).
class Integration {
 public:
  Integration(const char* name, const RateFn& f, Span span, const Vector& y0, const Options& opts);
  virtual ~Integration() = default;
  Integration(const Integration&) = delete;
  Integration& operator=(const Integration&) = delete;

  // Takes one accepted step, starting the integration first if it has not started. False when
  // no step was taken because the integration has ended (or ended on the way).
  bool step();
  bool finished() const { return ended_; }

  double t() const;
  const Vector& y() const;
  double end() const { return p_.tf; }
  const Solution& solution() const { return sol_; }
  Solution& solution() { return sol_; }
  // Moves the span's end; refuses one that is not ahead of t() (InvalidOptions).
  void setEnd(double tf);

 protected:
  // Starts: f at the start (a failure if not finite), the first output point (startOutput), the
  // first step size. False when that ended the integration.
  virtual bool begin() = 0;
  // The method's present point, once begun.
  virtual double currentT() const = 0;
  virtual const Vector& currentY() const = 0;

  // The step size the method asks for next (positive).
  virtual double proposedStep() const = 0;
  // The loop bounded the step to absh (called with the size within MaxStep and the smallest
  // step, then with the size that lands on the end); a method whose state depends on the step
  // size follows it.
  virtual void takeStepSize(double /*absh*/) {}
  // A step of absh that would leave less than this to the end is stretched to land there.
  virtual double endSlack(double absh) const { return lastStepStretch * absh; }
  // Tries the step from currentT() to tnew = currentT() + h. Nullptr when it is accepted, else
  // why it was not.
  virtual const Rejection* attempt(double h, double tnew) = 0;
  // The attempt was rejected and the run goes on: propose the retry (at least hmin).
  virtual void rejected(const Rejection& why, double hmin) = 0;
  // The attempt was accepted: returns the state at tnew. The present point is still the step's
  // start until moveOn().
  virtual const Vector& accept(double tnew) = 0;
  // The interpolant of the accepted step: the j-th Refine point inside it, the state at any t
  // in it, and a kept copy for the dense output.
  virtual void refinePoint(int j, double& tout, Vector& yout) = 0;
  virtual void interpolate(double t, Vector& out) = 0;
  virtual std::shared_ptr<const StepInterpolant> keepStep() const = 0;
  // After the accepted step was handed on: move to its end and choose the next step.
  virtual void moveOn() = 0;

  // One accepted step, after as many attempts as it takes; false when the integration failed.
  // A method implements it as advanceLoop(*this): the loop then calls the method's own (final)
  // functions directly, which the compiler can inline.
  virtual bool advance() = 0;
  template <class Method>
  bool advanceLoop(Method& method);

  // The start's output point and the events' first values; false (and Stopped) when the output
  // function asked to stop.
  bool startOutput(double t0, const Vector& y0);
  // Ends the integration as failed at t: the message names the method, the time and the cause.
  // `finishOutput` hands the Done call to the output function. Returns false.
  bool fail(double t, const std::string& cause, bool finishOutput = true);

  const char* name_;
  Solution sol_;
  Problem p_;
  AcceptedSteps steps_;
  const Vector& y0_;  // the caller's, like f and the options

 private:
  // What follows the accepted step: output, events, dense output, the end.
  template <class Method>
  void handOn(Method& method, double told, double tnew, const Vector& ynew, bool last);
  void end(Status status);

  bool started_ = false, ended_ = false;
};

// The cause of a failure on a rejected step at the smallest step size.
std::string smallestStepCause(const Rejection& why);

template <class Method>
bool Integration::advanceLoop(Method& method) {
  for (;;) {
    const double t = method.currentT();
    const double hmin = minimumStep(t);
    const double bounded = std::clamp(method.proposedStep(), hmin, std::max(hmin, p_.maxStep));
    method.takeStepSize(bounded);
    const StepTowardsEnd towards = stepTowardsEnd(bounded, std::abs(p_.tf - t), p_.maxStep, method.endSlack(bounded));
    method.takeStepSize(towards.absh);
    const bool last = towards.last;
    const double h = last ? p_.tf - t : p_.direction * towards.absh;
    const double tnew = last ? p_.tf : t + h;
    const Rejection* why = method.attempt(h, tnew);
    if (!why) {
      handOn(method, t, tnew, method.accept(tnew), last);
      method.moveOn();
      return true;
    }
    ++sol_.stats.failedSteps;
    if (why->kind == Rejection::Kind::Fatal) return fail(t, why->cause);
    if (towards.absh <= hmin) return fail(t, smallestStepCause(*why));
    method.rejected(*why, hmin);
  }
}

template <class Method>
[[gnu::always_inline]] inline void Integration::handOn(Method& method, double told, double tnew, const Vector& ynew,
                                                       bool last) {
  ++sol_.stats.steps;
  const AfterStep after = steps_.accepted(
      told, tnew, ynew, [&method](int j, double& tout, Vector& yout) { method.refinePoint(j, tout, yout); },
      [&method](double t, Vector& out) { method.interpolate(t, out); }, [&method] { return method.keepStep(); });
  switch (after) {
    case AfterStep::Stopped:
      end(Status::Stopped);
      break;
    case AfterStep::Terminal:
      steps_.finish();
      end(Status::Terminal);
      break;
    case AfterStep::Continue:
      if (last) {
        steps_.finish();
        end(Status::Success);
      }
      break;
  }
}

inline constexpr const char* notFiniteCause = "the rate function returned values that are not finite";

// Runs an integration to its end and hands over its solution.
Solution runToEnd(Integration& run);

// The integrations of the methods, checked and ready to start. `f`, `y0` and `opts` must outlive
// them.
std::unique_ptr<Integration> ode45Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode23Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode113Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode23sIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode23tIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode23tbIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode15sIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts);

}  // namespace odesuite::detail
