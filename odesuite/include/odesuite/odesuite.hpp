// odesuite: integrators for initial-value problems y' = f(t, y).
//
// This is the one public header of the integrators. It knows nothing of any particular model:
// hand it a rate function, a span (either direction), an initial state and the options, and it
// returns the output points with statistics. Every method has the same signature, so a caller
// can pick one by identifier from `findIntegrator`. On request it also takes the Jacobian from
// the caller, keeps the solution between the output points (dense output) and finds zero
// crossings of functions of the solution (events); `Stepper` takes the same integration one step
// at a time.
#pragma once

#include "odesuite/sparsity_pattern.hpp"

#include <Eigen/Dense>

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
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

// The Jacobian df/dy at (t, y): writes it into J, which arrives sized n x n (left of another
// size, the integration throws InvalidOptions).
using JacobianFn = std::function<void(double t, const Vector& y, Matrix& J)>;

// The Jacobian in compressed form: writes df/dy at (t, y) into J, which arrives with exactly the
// structure of Options::jacobianPattern (and must leave with it: else InvalidOptions). Entries
// outside the pattern are taken as zero.
using SparseJacobianFn = std::function<void(double t, const Vector& y, SparseMatrix& J)>;

enum class OutputFlag {
  Init,   // once before the first step, with the span's start and the initial state
  Point,  // once per output point after the start, in time order
  Done,   // once after the last point (and again at each later end a Stepper goes on to)
};

// Called at the start, at every output point and at the end. A non-zero return stops the
// integration after the current point (the solution then has Status::Stopped).
// Right before each Init and Point call the integrator evaluates the rate function at that very
// point, so a caller that records what the latest evaluation left sees the point's own values
// (unless Options::rateAtOutputPoints is off: for an output function that needs only t and y).
using OutputFn = std::function<int(double t, const Vector& y, OutputFlag flag)>;

struct Span {
  double t0;
  double tf;  // may be less than t0: the integration then runs backwards
};

// An event: a zero of g(t, y(t)) crossed in the given direction. Each accepted step compares
// the signs of g at its two ends; a change is located on the step's interpolant to a few units
// in the last place of t. A value of exactly zero at a step's start does not count as a crossing
// (so an event at the span's start is not reported); one at a step's end does. A terminal event
// ends the integration at the crossing, with the solution's last point the event's.
enum class Direction {
  Either,
  Rising,   // g goes from negative to zero or positive
  Falling,  // g goes from positive to zero or negative
};

struct Event {
  std::function<double(double t, const Vector& y)> g;
  Direction direction = Direction::Either;
  bool terminal = false;
};

// One crossing found: which event (its index in Options::events), when, and the state then.
struct EventHit {
  std::size_t index;
  double t;
  Vector y;
};

namespace detail {
class StepInterpolant;
class AcceptedSteps;
}

// The solution between the output points, kept step by step with each method's own interpolant
// (Options::dense): continuous over the span integrated, and at every step's end the step's
// own end value.
class DenseOutput {
 public:
  bool empty() const { return steps_.empty(); }
  // The stretch covered: from the span's start to where the integration ended.
  double tBegin() const { return begin_; }
  double tEnd() const { return ends_.empty() ? begin_ : ends_.back(); }
  // The state at t; throws std::out_of_range for a t outside [tBegin, tEnd] (either order).
  Vector operator()(double t) const;
  void evaluate(double t, Vector& out) const;

 private:
  // Kept by the integrators: the record starts at t0, grows a step at a time and is cut short at
  // a terminal event.
  friend class detail::AcceptedSteps;
  void begin(double t0);
  void append(double tEnd, std::shared_ptr<const detail::StepInterpolant> step);
  void endAt(double t);

  double begin_ = 0;
  std::vector<double> ends_;  // where each step ends, in the direction of integration
  std::vector<std::shared_ptr<const detail::StepInterpolant>> steps_;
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
  // Evaluate f at each output point right before the output function's Init and Point calls.
  // Off for an output function that computes what it records from (t, y) itself: saves an
  // evaluation per output point.
  bool rateAtOutputPoints = true;
  Keep keep = Keep::AllPoints;
  JacobianFn jacobian;         // optional: the stiff methods use it in place of differences
  SparseJacobianFn sparseJacobian;  // optional, in place of `jacobian`: needs jacobianPattern
  // Which entries of df/dy may be non-zero. With no Jacobian function the stiff methods then form
  // the Jacobian by differences one group of structurally orthogonal columns per evaluation;
  // with one, the pattern tells a sparse factorization where the entries are.
  std::optional<SparsityPattern> jacobianPattern;
  // How the stiff methods factor I - alpha*J. Automatic: sparse when there is a pattern and
  // chooseLinearAlgebra finds it pays, dense otherwise. Sparse needs a pattern.
  LinearAlgebra linearAlgebra = LinearAlgebra::Automatic;
  bool dense = false;          // keep the dense output in Solution::dense
  std::vector<Event> events;   // optional: the crossings found go to Solution::events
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
  Terminal,  // a terminal event ended it; the last point is the event's
  Failed,   // could not go on; `message` says why, naming the method and the time reached
};

struct Solution {
  std::vector<double> t;  // output times, the start first
  std::vector<Vector> y;  // the state at each output time
  std::size_t pointCount = 0;  // number of output points, the start included (also with LastPoint)
  Stats stats;
  Status status = Status::Success;
  std::string message;
  std::vector<EventHit> events;  // the crossings found, in time order
  DenseOutput dense;             // empty unless Options::dense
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

// The integrators' identifiers, in the order of their declarations above: the names that
// `findIntegrator` and `Stepper` take, and the one list of them for programs built on the library.
inline constexpr std::array<std::string_view, 7> integratorIds = {"ode45",  "ode23",   "ode113", "ode23s",
                                                                  "ode23t", "ode23tb", "ode15s"};

// The integrator with this identifier ("ode45", ...), or nullptr when there is none.
IntegratorFn findIntegrator(std::string_view name);

namespace detail {
class Integration;
}

// One integration taken a step at a time: the same steps, points, events and statistics as the
// one call of the method, which is this run to its end.
//
//   Stepper s("ode45", f, {0, 10}, y0, opts);
//   while (s.step()) look(s.t(), s.y());
//   s.setEnd(20);  // and go on
//   while (s.step()) ...
class Stepper {
 public:
  // Checks the inputs as the method does (InvalidOptions); an unknown method is refused too.
  Stepper(std::string_view method, RateFn f, Span span, const Vector& y0, Options opts);
  ~Stepper();
  Stepper(Stepper&&) noexcept;
  Stepper& operator=(Stepper&&) noexcept;

  // Takes one accepted step (the first call starts the integration and takes the first step).
  // False once the integration has ended: at the end, stopped, at a terminal event or failed.
  bool step();
  bool finished() const;

  double t() const;         // where the integration is: the span's start before the first step
  const Vector& y() const;  // the state there
  double end() const;
  const Stats& stats() const;
  Status status() const;  // Success while it goes on
  const std::string& message() const;
  // Everything so far: the kept points, the events, the dense output.
  const Solution& solution() const;

  // Moves the span's end to tf, which must lie ahead of t() in the direction of integration
  // (InvalidOptions otherwise). An integration that had reached its end goes on to the new one.
  void setEnd(double tf);

 private:
  struct Owned;
  std::unique_ptr<Owned> owned_;
};

}  // namespace odesuite
