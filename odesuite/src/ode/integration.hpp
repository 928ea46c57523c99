// One integration in progress, the part every method shares: the checked inputs, the solution
// being built, what happens after each accepted step (output, events, dense output), the end of
// the integration and its status. A method's loop derives from it and supplies the start and
// one accepted step; the one-call integrators run it to its end, `Stepper` a step at a time.
// Internal to the solver library.
#pragma once

#include "ode/accepted_steps.hpp"

#include <memory>
#include <string>

namespace odesuite::detail {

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
  // Starts: f at the start, the first output point, the first step size. False when that
  // ended the integration (the status says how).
  virtual bool begin() = 0;
  // One accepted step; false when none could be taken (the integration then has ended).
  virtual bool advance() = 0;
  // The method's present point, once begun.
  virtual double currentT() const = 0;
  virtual const Vector& currentY() const = 0;

  // What a loop calls after its step is accepted: the output, the events and the dense output
  // of the step, then the end of the integration when the step was the last or an event ended
  // it. Returns true (a step was taken).
  template <class RefinePoint, class Evaluate, class Keep>
  bool stepAccepted(double told, double tnew, const Vector& ynew, bool last, RefinePoint&& refinePoint,
                    Evaluate&& evaluate, Keep&& keep) {
    ++sol_.stats.steps;
    switch (steps_.accepted(told, tnew, ynew, refinePoint, evaluate, keep)) {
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
    return true;
  }

  // The start's output point and the events' first values; false (and Stopped) when the output
  // function asked to stop.
  bool startOutput(double t0, const Vector& y0);
  // Ends the integration as failed at t: the message names the method, the time and the cause.
  // `finishOutput` hands the Done call to the output function. Returns false.
  bool fail(double t, const std::string& cause, bool finishOutput = true);
  void end(Status status);

  const char* name_;
  Solution sol_;
  Problem p_;
  AcceptedSteps steps_;
  const Vector y0_;

 private:
  bool started_ = false, ended_ = false;
};

// Runs an integration to its end and hands over its solution.
Solution runToEnd(Integration& run);

// The integrations of the methods, checked and ready to start. `f` and `opts` must outlive them.
std::unique_ptr<Integration> ode45Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode23Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode113Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode23sIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode23tIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode23tbIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts);
std::unique_ptr<Integration> ode15sIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts);

}  // namespace odesuite::detail
