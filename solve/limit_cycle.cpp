// The limit-cycle search: the seed trajectory is the initial guess of a periodic boundary value
// problem on the seed's own time interval, solved by the collocation
// solver; the orbit found, or the seed when the search fails, becomes the run's output.
#include "solve/limit_cycle.hpp"

#include "context/context.hpp"
#include "context/failure.hpp"
#include "context/numbers.hpp"
#include "forcing/perturbations.hpp"
#include "forcing/schedules.hpp"
#include "solve/equations.hpp"
#include "odesuite/bvp4c.hpp"
#include "solve/limit_cycle_parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace kelvor {

namespace {

std::size_t lineOf(std::string_view text, std::size_t pos) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

std::string excerptAt(std::string_view text, std::size_t pos) {
  std::string_view rest = text.substr(pos, 20);
  rest = rest.substr(0, std::min(rest.find('\n'), rest.size()));
  return std::string(rest);
}


// Time.txt prints the orbit's mesh times with "%f", in units of 1e-6 h: the points that the
// solver puts around a jump of the light stay ten such units apart, so that every printed time is
// distinct (a program that interpolates the orbit needs that).
constexpr double kJumpBracketHours = 1e-5;

// The library's bound on the mesh from the NMax setting: a positive whole number.
std::size_t meshPointLimit(double NMax, const std::string& text) {
  if (!(NMax >= 1) || NMax != std::floor(NMax)) {
    throw Failure("bvp4c: invalid option NMax = \"" + text + "\": NMax must be a positive whole number.");
  }
  if (NMax >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(NMax);
}

// The rate function, which throws RunStopped once a stop is asked of the run: the search has no
// output points to look at it.
odesuite::RateFn stoppableEquations(Context& ctx) {
  return [&ctx](double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt) {
    if (const int sig = stopRequested(ctx)) throw RunStopped(sig);
    equations(ctx, t, y, dydt);
  };
}

}  // namespace

Eigen::MatrixXd seedRows(std::string_view text, std::size_t m, const std::string& file) {
  if (m == 0) {
    throw Failure("\"" + file + "\" cannot be read as the seed: the model's output list has no codes, so a seed row "
                  "would hold no values.");
  }
  std::vector<double> values;
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && isWhiteSpace(text[pos])) ++pos;
    if (pos == text.size()) break;
    const auto scan = scanNumber(text.substr(pos));
    if (!scan) {
      throw Failure("\"" + file + "\" line " + std::to_string(lineOf(text, pos)) + " holds \"" + excerptAt(text, pos) +
                    "\" where a number belongs: the seed must hold numbers only, " + std::to_string(m) + " per row.");
    }
    values.push_back(scan->value);
    pos += scan->length;
  }
  const std::size_t full = values.size() / m;
  const std::size_t rest = values.size() % m;
  if (full > 0 && rest > 0) {
    throw Failure("\"" + file + "\" holds " + std::to_string(values.size()) + " numbers, which do not make rows of " +
                  std::to_string(m) + " (one per output code): the last row would hold " + std::to_string(rest) + ".");
  }
  const std::size_t rows = full > 0 ? full : (rest > 0 ? 1 : 0);
  const std::size_t width = full > 0 ? m : rest;
  Eigen::MatrixXd y(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(width));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < width; ++c)
      y(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = values[r * width + c];
  return y;
}

const char* outcomeMessage(SearchOutcome outcome) {
  switch (outcome) {
    case SearchOutcome::Found:
      return "Limit cycle found successfully!";
    case SearchOutcome::NotConverged:
      return "BVS does not converge! Using seed instead.";
    case SearchOutcome::NotFound:
      break;
  }
  return "Limit cycle not found! Using seed instead.";
}

SearchOutcome guardedSearch(const std::function<bool()>& solverCall) {
  bool warned = false;
  try {
    warned = solverCall();
  } catch (const RunStopped&) {  // not an outcome of the search: the run ends
    throw;
  } catch (...) {  // the guard: any error, whatever its kind; its text is not used
    return SearchOutcome::NotFound;
  }
  return warned ? SearchOutcome::NotConverged : SearchOutcome::Found;
}

bool endedWithIdentifiedWarning(const odesuite::BvpSolution& lc) {
  return lc.status == odesuite::BvpStatus::Warning && !lc.warningId.empty();
}

void handOnTrajectory(Context& ctx, const std::vector<double>& x, const Eigen::MatrixXd& y) {
  const std::size_t times = x.size();
  ctx.TIME_POINTS.create(1, times);
  for (double t : x) ctx.TIME_POINTS.appendRow(&t);
  ctx.RESULTS.create(static_cast<std::size_t>(y.rows()), static_cast<std::size_t>(y.cols()));
  for (Eigen::Index k = 0; k < y.cols(); ++k) {
    const Eigen::VectorXd row = y.col(k);
    ctx.RESULTS.appendRow(row.data());
  }

  // The light, temperature and parameters in force at each time handed on, one row per time.
  if (ctx.HAS_LD > 0) ctx.LD_CYCLE.create(static_cast<std::size_t>(ctx.HAS_LD), times);
  if (ctx.HAS_TEMP > 0) ctx.TEMP_CYCLE.create(1, times);
  if (!ctx.PETURBED_PARAMS.empty()) ctx.PARAMETERS.create(ctx.PETURBED_PARAMS.size(), times);
  Eigen::RowVectorXd light;
  Eigen::VectorXd P;
  std::vector<double> perturbed(ctx.PETURBED_PARAMS.size());
  for (double t : x) {
    if (ctx.HAS_LD > 0) {
      LD(ctx, t, light);
      ctx.LD_CYCLE.appendRow(light.data());
    }
    if (ctx.HAS_TEMP > 0) {
      const double temperature = TEMP(ctx, t).value_or(0.0);
      ctx.TEMP_CYCLE.appendRow(&temperature);
    }
    if (!perturbed.empty()) {
      param_t(ctx, t, P);
      for (std::size_t j = 0; j < perturbed.size(); ++j) perturbed[j] = P(ctx.PETURBED_PARAMS[j] - 1);
      ctx.PARAMETERS.appendRow(perturbed.data());
    }
  }
}

void bc(const Eigen::VectorXd& ya, const Eigen::VectorXd& yb, Eigen::VectorXd& f) { f = ya - yb; }

void bcjac(const Eigen::VectorXd& ya, const Eigen::VectorXd&, Eigen::MatrixXd& dBCdya, Eigen::MatrixXd& dBCdyb) {
  const Eigen::Index m = ya.size();
  dBCdya = Eigen::MatrixXd::Identity(m, m);
  dBCdyb = -Eigen::MatrixXd::Identity(m, m);
}

SpanResult limitCycleSearch(Context& ctx, const BoundaryValueOptionSet& options) {
  const SeedTrajectory seed = options.ReadSeed();

  // The initial guess: the mesh is the seed's times, column j the values at time j.
  const std::vector<double>& rinitX = seed.t;
  const Eigen::MatrixXd rinitY = seed.y.transpose();

  odesuite::BvpSolution lc;
  const SearchOutcome outcome = guardedSearch([&] {
    odesuite::BvpOptions o;
    o.bcJacobian = options.BCJacobian;
    o.nMax = meshPointLimit(options.NMax, options.NMaxText);
    o.minJumpBracket = kJumpBracketHours;
    lc = odesuite::bvp4c(stoppableEquations(ctx), bc, rinitX, rinitY, o);
    if (lc.status == odesuite::BvpStatus::Error) throw Failure(lc.message);
    return endedWithIdentifiedWarning(lc);
  });
  options.ReportOutcome(outcomeMessage(outcome));

  if (outcome == SearchOutcome::Found) {
    handOnTrajectory(ctx, lc.x, lc.y);
  } else {
    handOnTrajectory(ctx, rinitX, rinitY);
  }
  SpanResult span;
  if (!ctx.RESULTS.empty()) {
    span.rows = ctx.TIME_POINTS.rows();
    const std::size_t last = ctx.RESULTS.rows() - 1;
    span.lastState = Eigen::Map<const Eigen::VectorXd>(ctx.RESULTS.row(last), static_cast<Eigen::Index>(ctx.RESULTS.cols()));
  }
  return span;
}

}  // namespace kelvor
