// The program's methods on the shipped example (240 h under LD 12:12, MaxStep 1, Refine 4,
// AbsTol = RelTol * 1e-3) against SUNDIALS CVODE in three configurations: BDF with its dense
// direct solver and difference Jacobian (its default), BDF with KLU and the model's exact
// Jacobian handed over in compressed columns, and Adams with Anderson-accelerated fixed-point
// iteration. The last two are the best an expert would choose for this model; each method is
// compared with the faster of them at each tolerance.
//
// Whole process: as a controlling program sees a run, from reading the inputs to writing
// "Time.txt", "Data.txt" and "LD.txt", in a fresh copy of the example on /dev/shm (so that
// flushing the files costs nothing). The peer is this program itself started as
// `bench_model_vs_cvode --cvode CONFIG RELTOL` in such a copy: it reads the same inputs,
// integrates the model's own rate function with CVODE, records the same outputs four times a
// step (CVODE's interpolant) and writes them with the program's own streamed writer. The runs of
// all methods and configurations are interleaved, `runs` rounds, and the median is reported:
// the machine is shared.
//
// In process, from the same integration with the options the program's solve layer hands on:
// rate evaluations (Jacobian columns included), Jacobians, factorizations, the final-state error
// (the largest relative error over the 83 states against CVODE BDF at RelTol 1e-12, itself
// checked against ode15s at 1e-12), steps, the integration's time alone (median of the rounds)
// and per step. And the kernels at the example's initial state: one exact Jacobian (alone, and
// with the inputs at t looked up as the solvers' calls do), one refactorization of I - alpha*J,
// the matrix formed from J included, by the program's sparse LU and by CVODE's KLU solver (as
// CVODE forms it: the Jacobian copied in, then scaled and the identity added) on the same
// pattern.
//
//   build/bench/bench_model_vs_cvode [--binary PATH] [--runs N] [--tol X]... [method ...]
#include "context/context.hpp"
#include "context/readers.hpp"
#include "solve/equations.hpp"
#include "model/jacobian.hpp"
#include "ode/sparse_lu.hpp"
#include "odesuite/odesuite.hpp"
#include "output/streamed_output_files.hpp"
#include "output/write_data.hpp"
#include "tests/example_case.hpp"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>
#include <sunnonlinsol/sunnonlinsol_fixedpoint.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using odesuite::Vector;
using Clock = std::chrono::steady_clock;

constexpr double span = 240;
constexpr double absPerRel = 1e-3;
constexpr int refine = 4;
constexpr int andersonDepth = 3;  // vectors of Anderson acceleration kept by the fixed point

double msSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- CVODE on the model ------------------------------------------------------------------

enum class Config { BdfDense, BdfKlu, AdamsAnderson };
constexpr Config configs[] = {Config::BdfDense, Config::BdfKlu, Config::AdamsAnderson};

const char* nameOf(Config c) {
  switch (c) {
    case Config::BdfDense: return "bdf-dense";
    case Config::BdfKlu: return "bdf-klu";
    case Config::AdamsAnderson: return "adams-aa";
  }
  return "";
}

Config configNamed(const std::string& name) {
  for (Config c : configs)
    if (name == nameOf(c)) return c;
  std::fprintf(stderr, "no CVODE configuration %s\n", name.c_str());
  std::exit(2);
}

struct CvodeRun {
  long evals = 0, steps = 0, jacobians = 0, lus = 0;
  Vector y;
  bool ok = false;
};

// The pattern of I - gamma*J in compressed columns (the Jacobian's and the diagonal), and where
// each entry of the Jacobian's pattern sits in it.
struct IterationPattern {
  std::vector<sunindextype> start, row;
  std::vector<int> positionOfEntry;

  explicit IterationPattern(const odesuite::SparsityPattern& p) {
    start.push_back(0);
    for (Eigen::Index j = 0; j < p.cols(); ++j) {
      bool diagonalDone = false;
      for (Eigen::Index k = p.columnStart()[static_cast<std::size_t>(j)];
           k < p.columnStart()[static_cast<std::size_t>(j) + 1]; ++k) {
        const Eigen::Index i = p.rowIndex()[static_cast<std::size_t>(k)];
        if (!diagonalDone && i >= j) {
          if (i != j) row.push_back(j);
          diagonalDone = true;
        }
        positionOfEntry.push_back(static_cast<int>(row.size()));
        row.push_back(i);
      }
      if (!diagonalDone) row.push_back(j);
      start.push_back(static_cast<sunindextype>(row.size()));
    }
  }
  SUNMatrix newMatrix(SUNContext sun) const {
    const auto n = static_cast<sunindextype>(start.size() - 1);
    SUNMatrix A = SUNSparseMatrix(n, n, static_cast<sunindextype>(row.size()), CSC_MAT, sun);
    std::copy(start.begin(), start.end(), SM_INDEXPTRS_S(A));
    std::copy(row.begin(), row.end(), SM_INDEXVALS_S(A));
    std::fill(SM_DATA_S(A), SM_DATA_S(A) + row.size(), 0.0);
    return A;
  }
  // A = the Jacobian J (of the pattern), zero on a diagonal J lacks. The structure is written
  // too: CVODE zeroes a sparse matrix's structure with its values before asking for a Jacobian.
  void fill(const Eigen::SparseMatrix<double>& J, SUNMatrix A) const {
    std::copy(start.begin(), start.end(), SM_INDEXPTRS_S(A));
    std::copy(row.begin(), row.end(), SM_INDEXVALS_S(A));
    double* data = SM_DATA_S(A);
    std::fill(data, data + row.size(), 0.0);
    for (std::size_t k = 0; k < positionOfEntry.size(); ++k) data[positionOfEntry[k]] = J.valuePtr()[k];
  }
};

struct RateData {
  kelvor::Context* ctx;
  Vector y, dydt;
  kelvor::model::RateJacobian* jacobian = nullptr;
  const IterationPattern* iteration = nullptr;
  Eigen::SparseMatrix<double> J;
};

int cvodeRate(sunrealtype t, N_Vector y, N_Vector ydot, void* data) {
  auto& d = *static_cast<RateData*>(data);
  d.y = Eigen::Map<const Vector>(N_VGetArrayPointer(y), d.y.size());
  kelvor::equations(*d.ctx, t, d.y, d.dydt);
  Eigen::Map<Vector>(N_VGetArrayPointer(ydot), d.dydt.size()) = d.dydt;
  return 0;
}

// The model's exact Jacobian, the program's own, in CVODE's compressed columns.
int cvodeJacobian(sunrealtype t, N_Vector y, N_Vector, SUNMatrix Jac, void* data, N_Vector, N_Vector, N_Vector) {
  auto& d = *static_cast<RateData*>(data);
  d.y = Eigen::Map<const Vector>(N_VGetArrayPointer(y), d.y.size());
  kelvor::equationsJacobian(*d.ctx, *d.jacobian, t, d.y, d.J);
  d.iteration->fill(d.J, Jac);
  return 0;
}

// Integrates the model in ctx from y0 over [0, span]; record(t, y) at the start and at `refine`
// points of every step, the step's end last.
template <class Record>
CvodeRun integrateWithCvode(Config config, kelvor::Context& ctx, const Vector& y0, double relTol, Record record) {
  SUNContext sun;
  SUNContext_Create(nullptr, &sun);
  const auto n = static_cast<sunindextype>(y0.size());
  N_Vector y = N_VNew_Serial(n, sun), dky = N_VNew_Serial(n, sun);
  std::copy(y0.data(), y0.data() + y0.size(), N_VGetArrayPointer(y));
  kelvor::model::RateJacobian jacobian;
  const IterationPattern iteration(jacobian.pattern());
  RateData data{&ctx, Vector(y0.size()), Vector(y0.size()), &jacobian, &iteration, {}};
  void* mem = CVodeCreate(config == Config::AdamsAnderson ? CV_ADAMS : CV_BDF, sun);
  CVodeInit(mem, cvodeRate, 0.0, y);
  CVodeSStolerances(mem, relTol, relTol * absPerRel);
  CVodeSetUserData(mem, &data);
  CVodeSetMaxNumSteps(mem, 100'000'000);
  CVodeSetMaxStep(mem, 1.0);
  CVodeSetStopTime(mem, span);
  SUNMatrix A = nullptr;
  SUNLinearSolver ls = nullptr;
  SUNNonlinearSolver nls = nullptr;
  if (config == Config::BdfDense) {
    A = SUNDenseMatrix(n, n, sun);
    ls = SUNLinSol_Dense(y, A, sun);
    CVodeSetLinearSolver(mem, ls, A);
  } else if (config == Config::BdfKlu) {
    A = iteration.newMatrix(sun);
    ls = SUNLinSol_KLU(y, A, sun);
    CVodeSetLinearSolver(mem, ls, A);
    CVodeSetJacFn(mem, cvodeJacobian);
  } else {
    nls = SUNNonlinSol_FixedPoint(y, andersonDepth, sun);
    CVodeSetNonlinearSolver(mem, nls);
  }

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
  CVodeGetNumSteps(mem, &r.steps);
  if (ls) {
    CVodeGetNumLinRhsEvals(mem, &nfeLS);
    CVodeGetNumJacEvals(mem, &r.jacobians);
    CVodeGetNumLinSolvSetups(mem, &r.lus);
  }
  r.evals = nfe + nfeLS;
  r.y = Eigen::Map<const Vector>(N_VGetArrayPointer(y), y0.size());
  r.ok = flag >= 0;
  CVodeFree(&mem);
  if (ls) SUNLinSolFree(ls);
  if (A) SUNMatDestroy(A);
  if (nls) SUNNonlinSolFree(nls);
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
int cvodeProcess(Config config, double relTol) {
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
  const CvodeRun r = integrateWithCvode(config, ctx, y0, relTol, [&](double t, const Vector& y) {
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
odesuite::Solution integrateInProcess(odesuite::IntegratorFn method, double relTol) {
  kelvor::Context ctx;
  kelvor::testing::loadExampleContext(ctx);
  kelvor::model::RateJacobian jacobian;
  odesuite::Options o = kelvor::testing::exampleOptions();
  o.relTol = relTol;
  o.absTol = relTol * absPerRel;
  o.jacobianPattern = jacobian.pattern();
  o.sparseJacobian = [&ctx, &jacobian](double t, const Eigen::VectorXd& y, Eigen::SparseMatrix<double>& J) {
    kelvor::equationsJacobian(ctx, jacobian, t, y, J);
  };
  return method(kelvor::equationsOf(ctx), {0, span}, kelvor::testing::exampleState(), o);
}

// ---- the kernels at the initial state --------------------------------------------------------

struct Kernels {
  double jacobianUs, jacobianWithInputsUs, refactorUs, cvodeRefactorUs;
};

// The median over rounds of the time per call of `repeats` calls of f, in microseconds.
template <class F>
double usPerCall(int repeats, F f) {
  std::vector<double> us;
  for (int round = 0; round < 9; ++round) {
    const auto begin = Clock::now();
    for (int i = 0; i < repeats; ++i) f(i);
    us.push_back(msSince(begin) * 1e3 / repeats);
  }
  return median(us);
}

Kernels measureKernels() {
  kelvor::Context ctx;
  kelvor::testing::loadExampleContext(ctx);
  kelvor::model::RateJacobian jacobian;
  Vector y = kelvor::testing::exampleState();
  Eigen::SparseMatrix<double> J;
  Kernels k{};
  // The model's Jacobian alone, and as the solvers call it: with the light, temperature and
  // parameters in force at t looked up first.
  const Eigen::VectorXd p = ctx.PARAM_VALS;
  k.jacobianUs = usPerCall(20000, [&](int i) {
    y[0] += 1e-300 * i;  // a state the compiler cannot see unchanged
    jacobian.sparse(y.data(), p.data(), 0.05, J);
  });
  k.jacobianWithInputsUs = usPerCall(20000, [&](int i) {
    y[0] += 1e-300 * i;
    kelvor::equationsJacobian(ctx, jacobian, 1.0, y, J);
  });
  // alpha as a stiff method's at a step of some 0.1 h; nudged each call so no call repeats one.
  odesuite::detail::SparseIterationMatrix own(jacobian.pattern());
  k.refactorUs = usPerCall(20000, [&](int i) { own.factorOfPattern(J, 0.1 * (1 + 1e-6 * (i % 7))); });

  SUNContext sun;
  SUNContext_Create(nullptr, &sun);
  const IterationPattern iteration(jacobian.pattern());
  SUNMatrix M = iteration.newMatrix(sun);
  N_Vector v = N_VNew_Serial(static_cast<sunindextype>(y.size()), sun);
  SUNLinearSolver ls = SUNLinSol_KLU(v, M, sun);
  const auto assemble = [&](double alpha) {
    iteration.fill(J, M);
    SUNMatScaleAddI(-alpha, M);  // M = I - alpha*J, as CVODE forms it
  };
  assemble(0.1);
  SUNLinSolInitialize(ls);
  SUNLinSolSetup(ls, M);  // the first setup factors with pivoting; the later ones refactor
  k.cvodeRefactorUs = usPerCall(20000, [&](int i) {
    assemble(0.1 * (1 + 1e-6 * (i % 7)));
    SUNLinSolSetup(ls, M);
  });
  SUNLinSolFree(ls);
  SUNMatDestroy(M);
  N_VDestroy(v);
  SUNContext_Free(&sun);
  return k;
}

// ---- whole processes ------------------------------------------------------------------------

void prepare(const fs::path& dir, const char* method, double relTol) {
  fs::remove_all(dir);
  fs::copy(KELVOR_EXAMPLE_DIR, dir);
  std::ofstream(dir / "Settings.txt") << "solver=" << method << "\nrelt=" << relTol << "\nabst=" << relTol * absPerRel
                                      << "\nmaxStep=1\nrefine=" << refine << "\n";
}

// The wall time in ms of one run of `command` in a fresh copy of the example on /dev/shm.
double runMs(const std::string& command, const char* method, double relTol) {
  const fs::path dir = fs::path("/dev/shm") / ("kelvor_bench_peer_" + std::to_string(::getpid()));
  prepare(dir, method, relTol);
  const std::string line = "cd '" + dir.string() + "' && " + command;
  const auto begin = Clock::now();
  const int status = std::system(line.c_str());
  const double ms = msSince(begin);
  if (status != 0 || !fs::exists(dir / "Data.txt")) {
    std::fprintf(stderr, "the run \"%s\" failed\n", line.c_str());
    std::exit(1);
  }
  fs::remove_all(dir);
  return ms;
}

double maxRelativeError(const Vector& y, const Vector& ref) {
  return (y - ref).cwiseAbs().cwiseQuotient(ref.cwiseAbs()).maxCoeff();
}

struct Row {
  std::string name;
  long evals = 0, jacobians = 0, lus = 0, steps = 0;
  double error = 0;
  std::vector<double> processMs, aloneMs;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::absolute(argv[0]).string();
  if (argc == 4 && std::string(argv[1]) == "--cvode") return cvodeProcess(configNamed(argv[2]), std::atof(argv[3]));
  std::string binary = KELVOR_BINARY;
  int runs = 5;
  std::vector<double> tolerances;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc)
      binary = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (a == "--tol" && i + 1 < argc)
      tolerances.push_back(std::atof(argv[++i]));
    else
      chosen.push_back(a);
  }
  if (tolerances.empty()) tolerances = {1e-3, 1e-6, 1e-9};
  std::vector<std::pair<const char*, odesuite::IntegratorFn>> methods;
  for (const char* name : {"ode45", "ode23", "ode113", "ode15s", "ode23s", "ode23t", "ode23tb"})
    if (chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end())
      methods.emplace_back(name, odesuite::findIntegrator(name));

  kelvor::Context refCtx;
  kelvor::testing::loadExampleContext(refCtx);
  const Vector reference =
      integrateWithCvode(Config::BdfDense, refCtx, kelvor::testing::exampleState(), 1e-12, [](double, const Vector&) {}).y;
  std::printf("The example, 240 h under LD 12:12, MaxStep 1, Refine 4, AbsTol = RelTol * 1e-3; %s\n", binary.c_str());
  std::printf("Reference: CVODE BDF at RelTol 1e-12; ode15s at 1e-12 differs from it by %.1e\n",
              maxRelativeError(integrateInProcess(&odesuite::ode15s, 1e-12).y.back(), reference));
  const Kernels kernels = measureKernels();
  std::printf("Kernels at the initial state: exact Jacobian %.3f us (%.3f us with the inputs at t); refactorization of "
              "I - alpha*J: program %.2f us, CVODE's KLU %.2f us (ratio %.2f)\n",
              kernels.jacobianUs, kernels.jacobianWithInputsUs, kernels.refactorUs, kernels.cvodeRefactorUs,
              kernels.refactorUs / kernels.cvodeRefactorUs);
  std::printf("Whole process on /dev/shm, median of %d interleaved rounds; xBest = time / the faster of bdf-klu and "
              "adams-aa\n", runs);
  std::printf("%-9s %-6s %9s %7s %10s %7s %7s %10s %8s %9s %8s\n", "method", "RelTol", "ms", "xBest", "evals", "jacs",
              "LUs", "error", "steps", "alone ms", "us/step");
  for (double tol : tolerances) {
    char tolText[32];
    std::snprintf(tolText, sizeof tolText, "%.17g", tol);
    std::vector<Row> rows;
    for (Config c : configs) {
      kelvor::Context ctx;
      kelvor::testing::loadExampleContext(ctx);
      const CvodeRun peer = integrateWithCvode(c, ctx, kelvor::testing::exampleState(), tol, [](double, const Vector&) {});
      rows.push_back({std::string("cv-") + nameOf(c), peer.evals, peer.jacobians, peer.lus, peer.steps,
                      maxRelativeError(peer.y, reference), {}, {}});
    }
    for (const auto& [name, method] : methods) {
      const odesuite::Solution s = integrateInProcess(method, tol);
      rows.push_back({name, s.stats.rateEvals, s.stats.jacobians, s.stats.factorizations, s.stats.steps,
                      maxRelativeError(s.y.back(), reference), {}, {}});
    }
    for (int round = 0; round < runs; ++round) {
      std::size_t r = 0;
      for (Config c : configs) {
        Row& row = rows[r++];
        row.processMs.push_back(runMs("'" + self + "' --cvode " + nameOf(c) + " " + tolText + " > /dev/null", "ode15s", tol));
        kelvor::Context ctx;
        kelvor::testing::loadExampleContext(ctx);
        const auto begin = Clock::now();
        integrateWithCvode(c, ctx, kelvor::testing::exampleState(), tol, [](double, const Vector&) {});
        row.aloneMs.push_back(msSince(begin));
      }
      for (const auto& [name, method] : methods) {
        Row& row = rows[r++];
        row.processMs.push_back(runMs("'" + binary + "' kelvor_03 240 > /dev/null", name, tol));
        const auto begin = Clock::now();
        integrateInProcess(method, tol);
        row.aloneMs.push_back(msSince(begin));
      }
    }
    const double best = std::min(median(rows[1].processMs), median(rows[2].processMs));
    for (const Row& row : rows) {
      const double ms = median(row.processMs), alone = median(row.aloneMs);
      std::printf("%-9s %-6.0e %9.2f %7.2f %10ld %7ld %7ld %10.2e %8ld %9.2f %8.2f\n", row.name.c_str(), tol, ms,
                  ms / best, row.evals, row.jacobians, row.lus, row.error, row.steps, alone,
                  alone * 1e3 / static_cast<double>(row.steps));
    }
    std::fflush(stdout);
  }
  return 0;
}
