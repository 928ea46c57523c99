// odesuite: integrators for initial-value problems y' = f(t, y).
//
// This is the one public header of the integrators. It knows nothing of any particular model:
// hand it a rate function, a span (either direction), an initial state and the options, and it
// returns the output points with statistics. Every method has the same signature, so a caller
// can pick one by identifier from `findIntegrator`.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace odesuite {

using Vector = Eigen::VectorXd;
using Matrix = Eigen::MatrixXd;

// The right-hand side: writes f(t, y) into dydt, which arrives sized like y.
using RateFn = std::function<void(double t, const Vector& y, Vector& dydt)>;

enum class OutputFlag {
  Init,   // once before the first step, with the span's start and the initial state
  Point,  // once per output point after the start, in time order
  Done,   // once after the last point
};

// Called at the start, at every output point and at the end. A non-zero return stops the
// integration after the current point (the solution then has Status::Stopped).
// Right before each Init and Point call the integrator evaluates the rate function at that very
// point, so a caller that records what the latest evaluation left sees the point's own values.
using OutputFn = std::function<int(double t, const Vector& y, OutputFlag flag)>;

struct Span {
  double t0;
  double tf;  // may be less than t0: the integration then runs backwards
};

// Which output points the solution keeps. LastPoint keeps memory flat for long runs whose
// points go to an output function anyway; pointCount still counts all of them.
enum class Keep { AllPoints, LastPoint };

struct Options {
  double relTol = 1e-3;
  double absTol = 1e-6;
  double maxStep = std::numeric_limits<double>::infinity();  // infinite: no bound but the span
  int refine = 1;  // output points per step: refine - 1 interpolated ones, then the step's end
  std::optional<double> initialStep;  // unset: chosen from f at the start
  OutputFn output;                     // optional
  Keep keep = Keep::AllPoints;
};

// Thrown before any work when the options, the span or the initial state cannot be used.
class InvalidOptions : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Stats {
  long steps = 0;           // accepted steps
  long failedSteps = 0;     // rejected steps (error test or convergence failures)
  long rateEvals = 0;       // the method's own evaluations of f, Jacobian columns included
  long outputEvals = 0;     // evaluations at output points, made only for the output function
  long jacobians = 0;       // Jacobians formed
  long factorizations = 0;  // LU factorizations of an iteration matrix
  long solves = 0;          // linear solves with a factorization
  long newtonIters = 0;     // Newton iterations
  long newtonFailures = 0;  // Newton iterations that did not converge
  bool relTolRaised = false;  // RelTol was below the smallest usable value and was raised
};

enum class Status {
  Success,  // reached the span's end
  Stopped,  // the output function asked to stop
  Failed,   // could not go on; `message` says why, naming the method and the time reached
};

struct Solution {
  std::vector<double> t;  // output times, the start first
  std::vector<Vector> y;  // the state at each output time
  std::size_t pointCount = 0;  // number of output points, the start included (also with LastPoint)
  Stats stats;
  Status status = Status::Success;
  std::string message;
};

using IntegratorFn = Solution (*)(const RateFn& f, Span span, const Vector& y0, const Options& opts);

// The integrators. Each validates its inputs and throws InvalidOptions on bad ones; a numerical
// failure is reported through Solution::status and Solution::message.
Solution ode45(const RateFn& f, Span span, const Vector& y0, const Options& opts);
Solution ode23(const RateFn& f, Span span, const Vector& y0, const Options& opts);
Solution ode113(const RateFn& f, Span span, const Vector& y0, const Options& opts);
Solution ode23s(const RateFn& f, Span span, const Vector& y0, const Options& opts);
Solution ode23t(const RateFn& f, Span span, const Vector& y0, const Options& opts);
Solution ode23tb(const RateFn& f, Span span, const Vector& y0, const Options& opts);
Solution ode15s(const RateFn& f, Span span, const Vector& y0, const Options& opts);

// The integrator with this identifier ("ode45", ...), or nullptr when there is none.
IntegratorFn findIntegrator(std::string_view name);

}  // namespace odesuite
