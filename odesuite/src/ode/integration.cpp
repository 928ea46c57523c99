/*
 * Drives one integration through the hooks its method supplies. The first call of step() runs
 * begin(), and from then on each call asks advance() for one accepted step until the run is marked
 * as ended. The status kept in the solution decides which point t() and y() report and whether
 * setEnd() may reopen the run.
 */
#include "ode/integration.hpp"

#include "ode/number_text.hpp"

#include <cmath>

namespace odesuite::detail {

Integration::Integration(const char* name, const RateFn& f, Span span, const Vector& y0, const Options& opts)
    : name_(name), p_(checkInputs(name, f, span, y0, opts, sol_.stats)), steps_(p_, opts, sol_), y0_(y0) {}

bool Integration::step() {
  if (ended_) return false;
  if (!started_) {
    started_ = true;
    if (!begin()) {
      ended_ = true;
      return false;
    }
  }
  // The step that lands on the end also returns true here; the call after it finds ended_ set and
  // returns false.
  if (advance()) return true;
  ended_ = true;
  return false;
}

double Integration::t() const {
  // After a terminal event the method has still moved on to its step's end, so the event's own
  // point comes from steps_.
  if (sol_.status == Status::Terminal) return steps_.terminalT();
  return started_ ? currentT() : p_.t0;
}

const Vector& Integration::y() const {
  if (sol_.status == Status::Terminal) return steps_.terminalY();
  return started_ ? currentY() : y0_;
}

void Integration::setEnd(double tf) {
  if (ended_ && sol_.status != Status::Success)
    throw InvalidOptions(std::string(name_) + ": an integration that did not reach its end cannot go on");
  const double now = t();
  // The negated comparison also refuses NaN. A forward run at t = 2 refuses 2 and 1 but takes 3.
  if (!std::isfinite(tf) || !(p_.direction * (tf - now) > 0))
    throw InvalidOptions(std::string(name_) + ": the new end " + numberText(tf, 17) +
                         " must be finite and lie ahead of t = " + numberText(now, 17) +
                         " in the direction of integration");
  p_.tf = tf;
  ended_ = false;
}

std::string smallestStepCause(const Rejection& why) {
  if (why.kind != Rejection::Kind::ErrorTest)
    return std::string("the step size fell below the smallest allowed: ") + why.cause;
  return std::isfinite(why.err) ? "the step size fell below the smallest allowed without meeting the tolerances"
                                : notFiniteCause;
}

bool Integration::startOutput(double t0, const Vector& y0) {
  if (steps_.start(t0, y0)) return true;
  end(Status::Stopped);
  return false;
}

bool Integration::fail(double t, const std::string& cause, bool finishOutput) {
  sol_.status = Status::Failed;
  sol_.message = failureMessage(name_, t, cause);
  if (finishOutput) steps_.finish();
  ended_ = true;
  return false;
}

void Integration::end(Status status) {
  sol_.status = status;
  ended_ = true;
}

Solution runToEnd(Integration& run) {
  while (run.step()) {
  }
  // The solution is moved out, so the run's own copy must not be read afterwards.
  return std::move(run.solution());
}

}  // namespace odesuite::detail
