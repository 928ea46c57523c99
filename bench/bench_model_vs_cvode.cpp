// The stiff methods on the shipped example (240 h under LD 12:12, MaxStep 1, Refine 4, AbsTol =
// RelTol * 1e-3) against SUNDIALS CVODE's BDF code with its dense direct solver (Jacobian by
// its own differences), as a controlling program sees them: the whole process, from reading the
// inputs to writing "Time.txt", "Data.txt" and "LD.txt", in a fresh copy of the example, the
// median of several runs. The peer is this program itself started as
// `bench_model_vs_cvode --cvode RELTOL ABSTOL` in such a copy: it reads the same inputs, integrates
// the model's own rate function with CVODE, records the same outputs four times a step (CVODE's
// interpolant) and writes them with the program's own writer, streamed while it integrates as
// the program's runs do (StreamedOutputFiles), so both sides pay the same for their outputs.
//
// Per method and tolerance it prints the time against CVODE's, and, from the same integration
// run in this process with the options the program's solve layer hands on: rate evaluations
// (Jacobian columns included), Jacobians, LU factorizations, the final-state error (the
// largest relative error over the 83 states against CVODE at RelTol 1e-12, itself checked
// against ode15s at 1e-12), steps, and the time of that integration alone, without the
// process, the recording and the files.
//
//   build/bench/bench_model_vs_cvode [--binary PATH] [--runs N] [method ...]
#include "context/context.hpp"
#include "context/readers.hpp"
#include "solve/equations.hpp"
#include "model/jacobian.hpp"
#include "odesuite/odesuite.hpp"
#include "output/streamed_output_files.hpp"
#include "output/write_data.hpp"
#include "tests/example_case.hpp"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using odesuite::Vector;

constexpr double span = 240;
constexpr double absPerRel = 1e-3;
constexpr double tolerances[] = {1e-6, 1e-9};
constexpr int refine = 4;

// ---- CVODE on the model ------------------------------------------------------------------

struct CvodeRun {
  long evals = 0, steps = 0, jacobians = 0, lus = 0;
  Vector y;
  bool ok = false;
};

struct RateData {
  kelvor::Context* ctx;
  Vector y, dydt;
};

int cvodeRate(sunrealtype t, N_Vector y, N_Vector ydot, void* data) {
  auto& d = *static_cast<RateData*>(data);
  d.y = Eigen::Map<const Vector>(N_VGetArrayPointer(y), d.y.size());
  kelvor::equations(*d.ctx, t, d.y, d.dydt);
  Eigen::Map<Vector>(N_VGetArrayPointer(ydot), d.dydt.size()) = d.dydt;
  return 0;
}

// Integrates the model in ctx from y0 over [0, span]; record(t, y) at the start and at `refine`
// points of every step, the step's end last.
template <class Record>
CvodeRun integrateWithCvode(kelvor::Context& ctx, const Vector& y0, double relTol, Record record) {
  SUNContext sun;
  SUNContext_Create(nullptr, &sun);
  const auto n = static_cast<sunindextype>(y0.size());
  N_Vector y = N_VNew_Serial(n, sun), dky = N_VNew_Serial(n, sun);
  std::copy(y0.data(), y0.data() + y0.size(), N_VGetArrayPointer(y));
  RateData data{&ctx, Vector(y0.size()), Vector(y0.size())};
  void* mem = CVodeCreate(CV_BDF, sun);
  CVodeInit(mem, cvodeRate, 0.0, y);
  CVodeSStolerances(mem, relTol, relTol * absPerRel);
  CVodeSetUserData(mem, &data);
  CVodeSetMaxNumSteps(mem, 100'000'000);
  CVodeSetMaxStep(mem, 1.0);
  CVodeSetStopTime(mem, span);
  SUNMatrix A = SUNDenseMatrix(n, n, sun);
  SUNLinearSolver ls = SUNLinSol_Dense(y, A, sun);
  CVodeSetLinearSolver(mem, ls, A);

  record(0.0, y0);
  Vector point(y0.size());
  sunrealtype t = 0, tprev = 0;
  int flag = 0;
  while (t < span) {
    flag = CVode(mem, span, y, &t, CV_ONE_STEP);
    if (flag < 0) break;
    for (int j = 1; j <= refine; ++j) {
      const double tj = j == refine ? t : tprev + (t - tprev) * j / refine;
      CVodeGetDky(mem, tj, 0, dky);
      point = Eigen::Map<const Vector>(N_VGetArrayPointer(dky), y0.size());
      record(tj, point);
    }
    tprev = t;
  }
  CvodeRun r;
  long nfe = 0, nfeLS = 0;
  CVodeGetNumRhsEvals(mem, &nfe);
  CVodeGetNumLinRhsEvals(mem, &nfeLS);
  CVodeGetNumSteps(mem, &r.steps);
  CVodeGetNumJacEvals(mem, &r.jacobians);
  CVodeGetNumLinSolvSetups(mem, &r.lus);
  r.evals = nfe + nfeLS;
  r.y = Eigen::Map<const Vector>(N_VGetArrayPointer(y), y0.size());
  r.ok = flag >= 0;
  CVodeFree(&mem);
  SUNLinSolFree(ls);
  SUNMatDestroy(A);
  N_VDestroy(y);
  N_VDestroy(dky);
  SUNContext_Free(&sun);
  return r;
}

Eigen::VectorXd numbersIn(const std::string& path) {
  const std::vector<double> v = kelvor::readNumberStream(path);
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// The peer process: in the working directory, what a run of the program does, with CVODE.
int cvodeProcess(double relTol) {
  kelvor::Context ctx;
  ctx.OPREQUIRED = kelvor::readOutputCodes("kelvor_03.ops");
  ctx.PARAM_VALS = numbersIn("Params.txt");
  const Vector y0 = numbersIn("States.txt");
  ctx.LD_DEF = kelvor::readLightSchedule("LD.txt");
  ctx.HAS_LD = static_cast<double>(ctx.LD_DEF.cols()) - 1;
  ctx.OUTPUT = Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(ctx.OPREQUIRED.size()));
  ctx.TIME_POINTS.create(1, 0);
  ctx.RESULTS.create(ctx.OPREQUIRED.size(), 0);
  ctx.LD_CYCLE.create(static_cast<std::size_t>(ctx.HAS_LD), 0);
  kelvor::StreamedOutputFiles outputs(ctx);  // the program's writer, streaming as in its runs
  const CvodeRun r = integrateWithCvode(ctx, y0, relTol, [&](double t, const Vector& y) {
    kelvor::outputsAt(ctx, t, y);  // the point's own output values, as the program records them
    kelvor::recordRow(ctx, t);
  });
  if (!r.ok) return 1;
  outputs.finish(ctx.TIME_POINTS.rows());
  return 0;
}

// ---- the program's methods in this process -----------------------------------------------

// The options the program's solve layer hands on for the example's settings: where the library
// takes a sparse Jacobian, the model's exact one.
template <class Options>
void withModelJacobian(Options& o, kelvor::Context& ctx, kelvor::model::RateJacobian& jacobian) {
  if constexpr (requires { o.sparseJacobian; }) {
    o.jacobianPattern = jacobian.pattern();
    o.sparseJacobian = [&ctx, &jacobian](double t, const Eigen::VectorXd& y, Eigen::SparseMatrix<double>& J) {
      kelvor::equationsJacobian(ctx, jacobian, t, y, J);
    };
  }
}

odesuite::Solution integrateInProcess(odesuite::IntegratorFn method, double relTol) {
  kelvor::Context ctx;
  kelvor::testing::loadExampleContext(ctx);
  kelvor::model::RateJacobian jacobian;
  odesuite::Options o = kelvor::testing::exampleOptions();
  o.relTol = relTol;
  o.absTol = relTol * absPerRel;
  withModelJacobian(o, ctx, jacobian);
  return method(kelvor::equationsOf(ctx), {0, span}, kelvor::testing::exampleState(), o);
}

// ---- whole processes ------------------------------------------------------------------------

std::string self;

void prepare(const fs::path& dir, const char* method, double relTol) {
  fs::remove_all(dir);
  fs::copy(KELVOR_EXAMPLE_DIR, dir);
  std::ofstream(dir / "Settings.txt") << "solver=" << method << "\nrelt=" << relTol << "\nabst=" << relTol * absPerRel
                                      << "\nmaxStep=1\nrefine=" << refine << "\n";
}

// The median wall time in ms of `runs` runs of `command` in fresh copies of the example.
double medianMs(const std::string& command, const char* method, double relTol, int runs) {
  const fs::path dir = fs::temp_directory_path() / ("kelvor_bench_peer_" + std::to_string(::getpid()));
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    prepare(dir, method, relTol);
    const std::string line = "cd '" + dir.string() + "' && " + command;
    const auto begin = std::chrono::steady_clock::now();
    const int status = std::system(line.c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    if (status != 0 || !fs::exists(dir / "Data.txt")) {
      std::fprintf(stderr, "the run \"%s\" failed\n", line.c_str());
      std::exit(1);
    }
  }
  fs::remove_all(dir);
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double maxRelativeError(const Vector& y, const Vector& ref) {
  return (y - ref).cwiseAbs().cwiseQuotient(ref.cwiseAbs()).maxCoeff();
}

}  // namespace

int main(int argc, char** argv) {
  self = fs::absolute(argv[0]).string();
  if (argc == 3 && std::string(argv[1]) == "--cvode") return cvodeProcess(std::atof(argv[2]));
  std::string binary = KELVOR_BINARY;
  int runs = 5;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc)
      binary = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else
      chosen.push_back(a);
  }
  const std::pair<const char*, odesuite::IntegratorFn> methods[] = {
      {"ode15s", &odesuite::ode15s}, {"ode23s", &odesuite::ode23s}, {"ode23t", &odesuite::ode23t},
      {"ode23tb", &odesuite::ode23tb}};

  kelvor::Context refCtx;
  kelvor::testing::loadExampleContext(refCtx);
  const Vector reference = integrateWithCvode(refCtx, kelvor::testing::exampleState(), 1e-12, [](double, const Vector&) {}).y;
  std::printf("The example, 240 h under LD 12:12, MaxStep 1, Refine 4, AbsTol = RelTol * 1e-3; %s\n", binary.c_str());
  std::printf("Reference: CVODE BDF at RelTol 1e-12; ode15s at 1e-12 differs from it by %.1e\n",
              maxRelativeError(integrateInProcess(&odesuite::ode15s, 1e-12).y.back(), reference));
  std::printf("Whole process, median of %d runs each; CVODE's process records and writes its outputs through the "
              "program's own streamed writer\n", runs);
  std::printf("%-8s %-6s %9s %9s %10s %7s %8s %10s %8s %9s\n", "method", "RelTol", "ms", "xCVODE", "evals", "jacs",
              "LUs", "error", "steps", "alone ms");
  for (double tol : tolerances) {
    char tolText[32];
    std::snprintf(tolText, sizeof tolText, "%.17g", tol);
    const double cvodeMs = medianMs("'" + self + "' --cvode " + tolText + " > /dev/null", "ode15s", tol, runs);
    kelvor::Context ctx;
    kelvor::testing::loadExampleContext(ctx);
    const auto begin = std::chrono::steady_clock::now();
    const CvodeRun peer = integrateWithCvode(ctx, kelvor::testing::exampleState(), tol, [](double, const Vector&) {});
    const double peerMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%-8s %-6.0e %9.1f %9.2f %10ld %7ld %8ld %10.2e %8ld %9.1f\n", "CVODE", tol, cvodeMs, 1.0, peer.evals,
                peer.jacobians, peer.lus, maxRelativeError(peer.y, reference), peer.steps, peerMs);
    for (const auto& [name, method] : methods) {
      if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) continue;
      const double ms = medianMs("'" + binary + "' kelvor_03 240 > /dev/null", name, tol, runs);
      const auto started = std::chrono::steady_clock::now();
      const odesuite::Solution s = integrateInProcess(method, tol);
      const double integrationMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      std::printf("%-8s %-6.0e %9.1f %9.2f %10ld %7ld %8ld %10.2e %8ld %9.1f\n", name, tol, ms, ms / cvodeMs,
                  s.stats.rateEvals, s.stats.jacobians, s.stats.factorizations, maxRelativeError(s.y.back(), reference),
                  s.stats.steps, integrationMs);
      std::fflush(stdout);
    }
  }
  return 0;
}
