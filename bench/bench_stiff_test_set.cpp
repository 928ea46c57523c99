// Work against precision of the stiff integrators on the four published stiff test problems
// (Robertson to 1e11, Van der Pol with eps = 1e-6, the Oregonator, HIRES) at RelTol 1e-3, 1e-5,
// 1e-7 and 1e-9, side by side with SUNDIALS CVODE's BDF code (dense direct linear solver,
// Jacobian by differences) as a peer at the same settings. Prints one table: rate evaluations
// (Jacobian columns included, as both codes count them), steps, rejected steps, Jacobians, LU
// factorizations, the mixed digits the test sets score by, the outcome and the time.
//
//   build/bench/bench_stiff_test_set [problem-name-prefix [method ...]]
//
// With --sweep first, each method runs instead at 25 tolerances from 1e-3 to 1e-9, four to a
// decade, and one line per problem and method gives the digits reached at each, how far they
// fall short of those asked on average and at worst, the digits gained per decade (least
// squares over the runs that finished), the runs that failed, the evaluations summed and, beside
// CVODE, their ratio to CVODE's at each tolerance (mean and worst): the end state of a problem
// with many fronts moves with the local errors of the whole run, so that a single tolerance says
// little of a method's accuracy or cost while the sweep does.
#include "examples/stiff_test_set.hpp"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace odesuite;
using namespace odesuite::testset;

constexpr double tolerances[] = {1e-3, 1e-5, 1e-7, 1e-9};

struct Row {
  long evals = 0, steps = 0, rejected = 0, jacobians = 0, lus = 0;
  double digits = 0, ms = 0;
  std::string outcome;
};

Row runOdesuite(const StiffProblem& p, IntegratorFn method, double tol) {
  const auto begin = std::chrono::steady_clock::now();
  const Solution s = method(p.f, p.span, p.y0, testSetOptions(p, tol));
  Row r;
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  r.evals = s.stats.rateEvals;
  r.steps = s.stats.steps;
  r.rejected = s.stats.failedSteps;
  r.jacobians = s.stats.jacobians;
  r.lus = s.stats.factorizations;
  r.digits = s.status == Status::Success ? mixedDigits(s.y.back(), p.reference, p.absPerRel) : NAN;
  r.outcome = s.status == Status::Success ? "" : s.message;
  return r;
}

int cvodeRate(sunrealtype t, N_Vector y, N_Vector ydot, void* data) {
  const auto& p = *static_cast<const StiffProblem*>(data);
  const auto n = static_cast<Eigen::Index>(N_VGetLength(y));
  const Eigen::Map<const Vector> ym(N_VGetArrayPointer(y), n);
  Vector yv = ym, d(n);
  p.f(t, yv, d);
  Eigen::Map<Vector>(N_VGetArrayPointer(ydot), n) = d;
  return 0;
}

Row runCvode(const StiffProblem& p, double tol) {
  const auto begin = std::chrono::steady_clock::now();
  SUNContext ctx;
  SUNContext_Create(nullptr, &ctx);
  const auto n = static_cast<sunindextype>(p.y0.size());
  N_Vector y = N_VNew_Serial(n, ctx);
  for (sunindextype i = 0; i < n; ++i) NV_Ith_S(y, i) = p.y0[i];
  void* mem = CVodeCreate(CV_BDF, ctx);
  CVodeInit(mem, cvodeRate, p.span.t0, y);
  CVodeSStolerances(mem, tol, tol * p.absPerRel);
  CVodeSetUserData(mem, const_cast<StiffProblem*>(&p));
  CVodeSetMaxNumSteps(mem, 10'000'000);
  CVodeSetStopTime(mem, p.span.tf);
  SUNMatrix A = SUNDenseMatrix(n, n, ctx);
  SUNLinearSolver ls = SUNLinSol_Dense(y, A, ctx);
  CVodeSetLinearSolver(mem, ls, A);
  sunrealtype t = p.span.t0;
  const int flag = CVode(mem, p.span.tf, y, &t, CV_NORMAL);

  Row r;
  long nfe = 0, nfeLS = 0, errFails = 0, convFails = 0;
  CVodeGetNumRhsEvals(mem, &nfe);
  CVodeGetNumLinRhsEvals(mem, &nfeLS);
  CVodeGetNumSteps(mem, &r.steps);
  CVodeGetNumErrTestFails(mem, &errFails);
  CVodeGetNumNonlinSolvConvFails(mem, &convFails);
  CVodeGetNumJacEvals(mem, &r.jacobians);
  CVodeGetNumLinSolvSetups(mem, &r.lus);
  r.evals = nfe + nfeLS;
  r.rejected = errFails + convFails;
  Vector yend(n);
  for (sunindextype i = 0; i < n; ++i) yend[i] = NV_Ith_S(y, i);
  r.digits = flag >= 0 ? mixedDigits(yend, p.reference, p.absPerRel) : NAN;
  if (flag < 0) r.outcome = "CVODE flag " + std::to_string(flag) + " at t = " + std::to_string(t);
  CVodeFree(&mem);
  SUNLinSolFree(ls);
  SUNMatDestroy(A);
  N_VDestroy(y);
  SUNContext_Free(&ctx);
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  return r;
}

void print(const char* method, double tol, const Row& r) {
  std::printf("  %-7s %-6.0e %10ld %9ld %8ld %6ld %7ld %7.2f %9.1f  %s\n", method, tol, r.evals, r.steps, r.rejected,
              r.jacobians, r.lus, r.digits, r.ms, r.outcome.c_str());
  std::fflush(stdout);
}

// RelTol 10^(-3 - i/4) for i = 0..24.
constexpr int sweepPoints = 25;
double sweepTolerance(int i) { return std::pow(10.0, -3 - i / 4.0); }

// Each run of a sweep, one per tolerance.
template <class Run>
std::vector<Row> sweepRuns(Run run) {
  std::vector<Row> rows;
  for (int i = 0; i < sweepPoints; ++i) rows.push_back(run(sweepTolerance(i)));
  return rows;
}

// One line for a method's sweep; with the peer's sweep, also how many times the peer's
// evaluations the method needs, on average and at worst over the tolerances both finished: at a
// single tolerance that ratio moves by a tenth or two with the step sequence.
void printSweep(const char* method, const std::vector<Row>& rows, const std::vector<Row>* peer) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0, shortfall = 0, worst = -INFINITY, ratios = 0, worstRatio = 0;
  long evals = 0;
  int finished = 0, compared = 0;
  std::string digits;
  for (int i = 0; i < sweepPoints; ++i) {
    const double asked = -std::log10(sweepTolerance(i));
    const Row& r = rows[static_cast<std::size_t>(i)];
    char cell[16];
    std::snprintf(cell, sizeof cell, " %.2f", r.digits);
    digits += cell;
    evals += r.evals;
    if (!std::isfinite(r.digits)) continue;  // a failed run: counted apart, out of the averages
    ++finished;
    shortfall += asked - r.digits;
    worst = std::max(worst, asked - r.digits);
    sx += asked;
    sy += r.digits;
    sxx += asked * asked;
    sxy += asked * r.digits;
    if (peer && std::isfinite((*peer)[static_cast<std::size_t>(i)].digits)) {
      const double ratio = static_cast<double>(r.evals) / static_cast<double>((*peer)[static_cast<std::size_t>(i)].evals);
      ++compared;
      ratios += ratio;
      worstRatio = std::max(worstRatio, ratio);
    }
  }
  const double n = finished, slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  std::printf("  %-7s mean shortfall %5.2f, worst %5.2f, digits per decade %5.3f, failed %d, evals %9ld", method,
              shortfall / n, worst, slope, sweepPoints - finished, evals);
  if (compared > 0) std::printf(" (x CVODE: mean %.2f, worst %.2f)", ratios / compared, worstRatio);
  std::printf("; digits:%s\n", digits.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool sweep = argc > 1 && std::string(argv[1]) == "--sweep";
  if (sweep) {
    --argc;
    ++argv;
  }
  const std::string only = argc > 1 ? argv[1] : "";
  auto chosen = [&](const char* method) {
    if (argc <= 2) return true;
    for (int i = 2; i < argc; ++i)
      if (std::string(argv[i]) == method) return true;
    return false;
  };
  const std::pair<const char*, IntegratorFn> methods[] = {
      {"ode15s", &ode15s}, {"ode23s", &ode23s}, {"ode23tb", &ode23tb}, {"ode23t", &ode23t}};
  for (const StiffProblem& p : allProblems()) {
    if (std::string(p.name).rfind(only, 0) != 0) continue;
    // The typed-in reference against an independent solution at a far tighter tolerance.
    std::printf("\n%s over [%g, %g], AbsTol = %g RelTol; CVODE at RelTol 1e-12 agrees with the published end "
                "state to %.1f digits\n",
                p.name, p.span.t0, p.span.tf, p.absPerRel, runCvode(p, 1e-12).digits);
    if (sweep) {
      const bool withPeer = chosen("CVODE");
      const std::vector<Row> peer = withPeer ? sweepRuns([&](double tol) { return runCvode(p, tol); }) : std::vector<Row>{};
      if (withPeer) printSweep("CVODE", peer, nullptr);
      for (const auto& [name, method] : methods)
        if (chosen(name))
          printSweep(name, sweepRuns([&, m = method](double tol) { return runOdesuite(p, m, tol); }),
                     withPeer ? &peer : nullptr);
      continue;
    }
    std::printf("  %-7s %-6s %10s %9s %8s %6s %7s %7s %9s  %s\n", "method", "RelTol", "evals", "steps", "rejected",
                "jacs", "LUs", "digits", "ms", "outcome");
    for (double tol : tolerances) {
      if (chosen("CVODE")) print("CVODE", tol, runCvode(p, tol));
      for (const auto& [name, method] : methods)
        if (chosen(name)) print(name, tol, runOdesuite(p, method, tol));
    }
  }
  return 0;
}
