// The LU factorization of the model's iteration matrix M = I - alpha*J (exact Jacobian at the
// example's initial state, alpha = h*gamma over the range the stiff methods use), per call:
// dense LU with partial pivoting against Eigen's SparseLU (COLAMD), KLU (fresh factorization and
// refactorization with the kept pivot order) and UMFPACK, the symbolic analysis done once outside
// the timing; then the solve with each factorization. Then the library's SparseIterationMatrix
// (assembly of M included) and, on random sparse matrices over sizes and densities, dense LU
// against it: where the automatic choice of chooseLinearAlgebra comes from.
#include "model/jacobian.hpp"
#include "model_problem.hpp"
#include "ode/sparse_lu.hpp"

#include <Eigen/LU>
#include <Eigen/SparseLU>
#include <benchmark/benchmark.h>

#ifdef BENCH_HAVE_SUITESPARSE
#include <klu.h>
#include <umfpack.h>
#endif

#include <random>

namespace {

using odesuite::Matrix;
using odesuite::SparseMatrix;
using odesuite::Vector;

// Benchmarks pick an entry by index through DenseRange(0, 2), so a longer list needs those ranges
// extended as well.
constexpr double alphas[] = {0.01, 0.1, 1.0};

// Evaluated on the first call and kept for the life of the process, so its cost stays out of the
// timed loops and the model benchmarks share one matrix.
const SparseMatrix& modelJacobian() {
  static const SparseMatrix J = [] {
    const kelvor::bench::ExampleModel model;
    kelvor::model::RateJacobian jacobian;
    SparseMatrix s;
    jacobian.sparse(model.y0.data(), model.params.data(), 0.05, s);
    return s;
  }();
  return J;
}

// The difference has the union of both structures, so the diagonal is stored even where J has no
// entry: a diagonal -4 with alpha 0.1 becomes 1.4, a missing one becomes 1.
SparseMatrix iterationMatrix(const SparseMatrix& J, double alpha) {
  SparseMatrix identity(J.rows(), J.cols());
  identity.setIdentity();
  SparseMatrix m = identity - alpha * J;
  // KLU and UMFPACK read the raw index arrays, which must have no gaps between columns.
  m.makeCompressed();
  return m;
}

SparseMatrix modelMatrix(const benchmark::State& bench) {
  return iterationMatrix(modelJacobian(), alphas[bench.range(0)]);
}

// Fixed values of both signs, for n = 4 they are -1, 0, 1, 2, so the solvers get the same
// right-hand side.
Vector rightHandSide(Eigen::Index n) { return Vector::LinSpaced(n, -1.0, 2.0); }

void BM_denseFactor(benchmark::State& bench) {
  const Matrix m = Matrix(modelMatrix(bench));
  Eigen::PartialPivLU<Matrix> lu(m.rows());
  for (auto _ : bench) {
    // compute copies m into its own storage and factors there, so m stays intact for the next
    // iteration and the copy is part of the time.
    lu.compute(m);
    benchmark::DoNotOptimize(lu.matrixLU().data());
  }
}
BENCHMARK(BM_denseFactor)->DenseRange(0, 2);

void BM_denseSolve(benchmark::State& bench) {
  const Matrix m = Matrix(modelMatrix(bench));
  const Eigen::PartialPivLU<Matrix> lu(m);
  const Vector b = rightHandSide(m.rows());
  Vector x(m.rows());
  for (auto _ : bench) {
    x.noalias() = lu.solve(b);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_denseSolve)->DenseRange(0, 2);

void BM_eigenSparseLUFactor(benchmark::State& bench) {
  const SparseMatrix m = modelMatrix(bench);
  Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> lu;
  // The column ordering depends on the structure alone, so it is done once; factorize then repeats
  // the numeric work, pivoting included.
  lu.analyzePattern(m);
  for (auto _ : bench) {
    lu.factorize(m);
    benchmark::DoNotOptimize(&lu);
  }
  // info() tells of the last factorization only, which is enough since each iteration factors the
  // same matrix.
  if (lu.info() != Eigen::Success) bench.SkipWithError("SparseLU failed");
}
BENCHMARK(BM_eigenSparseLUFactor)->DenseRange(0, 2);

void BM_eigenSparseLUSolve(benchmark::State& bench) {
  const SparseMatrix m = modelMatrix(bench);
  Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> lu;
  lu.compute(m);
  const Vector b = rightHandSide(m.rows());
  Vector x(m.rows());
  for (auto _ : bench) {
    x = lu.solve(b);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_eigenSparseLUSolve)->DenseRange(0, 2);

#ifdef BENCH_HAVE_SUITESPARSE
// Owns a KLU analysis and factorization together with the matrix they came from, whose arrays the
// benchmarks pass again on each factorization.
struct Klu {
  klu_common common{};
  klu_symbolic* symbolic = nullptr;
  klu_numeric* numeric = nullptr;
  SparseMatrix m;
  explicit Klu(SparseMatrix matrix) : m(std::move(matrix)) {
    // Must come first: the calls after it take their settings from common and report their status
    // in it.
    klu_defaults(&common);
    symbolic = klu_analyze(static_cast<int>(m.rows()), m.outerIndexPtr(), m.innerIndexPtr(), &common);
    numeric = klu_factor(m.outerIndexPtr(), m.innerIndexPtr(), m.valuePtr(), symbolic, &common);
  }
  ~Klu() {
    klu_free_numeric(&numeric, &common);
    klu_free_symbolic(&symbolic, &common);
  }
  // Entries of L and U within KLU's diagonal blocks; those outside the blocks are stored apart and
  // not counted.
  double factorEntries() const { return static_cast<double>(numeric->lnz + numeric->unz); }
};

void BM_kluFactor(benchmark::State& bench) {
  Klu klu(modelMatrix(bench));
  for (auto _ : bench) {
    // klu_factor allocates a new object each time, so the old one is released first or every
    // iteration would leak one. Allocation and release are therefore part of the time, and the
    // last factorization stays for the counter and the destructor.
    klu_free_numeric(&klu.numeric, &klu.common);
    klu.numeric = klu_factor(klu.m.outerIndexPtr(), klu.m.innerIndexPtr(), klu.m.valuePtr(), klu.symbolic, &klu.common);
    benchmark::DoNotOptimize(klu.numeric);
  }
  bench.counters["nnz(L+U)"] = klu.factorEntries();
}
BENCHMARK(BM_kluFactor)->DenseRange(0, 2);

void BM_kluRefactor(benchmark::State& bench) {
  Klu klu(modelMatrix(bench));
  for (auto _ : bench) {
    // Overwrites the values inside the existing numeric object, keeping its pivots and structure,
    // so it relies on the factorization made by the constructor.
    klu_refactor(klu.m.outerIndexPtr(), klu.m.innerIndexPtr(), klu.m.valuePtr(), klu.symbolic, klu.numeric, &klu.common);
    benchmark::DoNotOptimize(klu.numeric);
  }
}
BENCHMARK(BM_kluRefactor)->DenseRange(0, 2);

void BM_kluSolve(benchmark::State& bench) {
  Klu klu(modelMatrix(bench));
  const Vector b = rightHandSide(klu.m.rows());
  Vector x(klu.m.rows());
  for (auto _ : bench) {
    // klu_solve replaces the right-hand side with the solution, so x is refilled each time;
    // without this, the second iteration would solve for the first one's result.
    x = b;
    klu_solve(klu.symbolic, klu.numeric, static_cast<int>(x.size()), 1, x.data(), &klu.common);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_kluSolve)->DenseRange(0, 2);

// The same arrangement for UMFPACK, whose handles are untyped pointers. The null arguments in its
// calls select default settings and drop the statistics.
struct Umfpack {
  void* symbolic = nullptr;
  void* numeric = nullptr;
  SparseMatrix m;
  explicit Umfpack(SparseMatrix matrix) : m(std::move(matrix)) {
    const int n = static_cast<int>(m.rows());
    umfpack_di_symbolic(n, n, m.outerIndexPtr(), m.innerIndexPtr(), m.valuePtr(), &symbolic, nullptr, nullptr);
    numeric = factor();
  }
  // Returns a new handle that the caller must store and free; it leaves the current numeric alone
  // and needs symbolic to be set.
  void* factor() {
    void* result = nullptr;
    umfpack_di_numeric(m.outerIndexPtr(), m.innerIndexPtr(), m.valuePtr(), symbolic, &result, nullptr, nullptr);
    return result;
  }
  ~Umfpack() {
    umfpack_di_free_numeric(&numeric);
    umfpack_di_free_symbolic(&symbolic);
  }
  double factorEntries() const {
    int lnz = 0, unz = 0, rows = 0, cols = 0, udiag = 0;
    umfpack_di_get_lunz(&lnz, &unz, &rows, &cols, &udiag, numeric);
    return lnz + unz;
  }
};

void BM_umfpackFactor(benchmark::State& bench) {
  Umfpack umf(modelMatrix(bench));
  for (auto _ : bench) {
    // factor() does not release the previous handle, so that happens here, inside the timing as
    // with KLU.
    umfpack_di_free_numeric(&umf.numeric);
    umf.numeric = umf.factor();
    benchmark::DoNotOptimize(umf.numeric);
  }
  bench.counters["nnz(L+U)"] = umf.factorEntries();
}
BENCHMARK(BM_umfpackFactor)->DenseRange(0, 2);

void BM_umfpackSolve(benchmark::State& bench) {
  Umfpack umf(modelMatrix(bench));
  const Vector b = rightHandSide(umf.m.rows());
  Vector x(umf.m.rows());
  for (auto _ : bench) {
    // b is left untouched, so no refill is needed. The matrix is passed along with the factors
    // because the default settings allow iterative refinement, which computes residuals with it.
    umfpack_di_solve(UMFPACK_A, umf.m.outerIndexPtr(), umf.m.innerIndexPtr(), umf.m.valuePtr(), x.data(), b.data(),
                     umf.numeric, nullptr, nullptr);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_umfpackSolve)->DenseRange(0, 2);
#endif

// ---- the library's building block and the choice by size and density ---------------------------

// Dense: I - alpha*J assembled and factored as the stiff methods do today.
void factorAndSolveDense(benchmark::State& bench, const Matrix& J, double alpha) {
  Matrix m(J.rows(), J.cols());
  Eigen::PartialPivLU<Matrix> lu(J.rows());
  const Vector b = rightHandSide(J.rows());
  Vector x(J.rows());
  for (auto _ : bench) {
    // The assignment overwrites the last iteration's matrix, so the unit diagonal has to be added
    // after it: with alpha 0.1 a diagonal -4 gives 0.4, then 1.4. The assembly is timed, to match
    // the sparse variant.
    m.noalias() = -alpha * J;
    m.diagonal().array() += 1.0;
    lu.compute(m);
    x.noalias() = lu.solve(b);
    benchmark::DoNotOptimize(x.data());
  }
}

void factorAndSolveSparse(benchmark::State& bench, const SparseMatrix& J, double alpha,
                          odesuite::detail::SparseLuKind kind) {
  // The structure is handed over once, before the timing; in the loop only values and alpha go in.
  odesuite::detail::SparseIterationMatrix m(odesuite::SparsityPattern::structureOf(J), kind);
  const Vector b = rightHandSide(J.rows());
  Vector x(J.rows());
  long failures = 0;
  for (auto _ : bench) {
    // Failures are counted instead of ending the loop; a single one marks the whole run as an
    // error below.
    failures += m.factor(J, alpha) ? 0 : 1;
    m.solve(b, x);
    benchmark::DoNotOptimize(x.data());
  }
  if (failures) bench.SkipWithError("singular");
  bench.counters["pivotings"] = static_cast<double>(m.pivotings());
}

void BM_modelDenseFactorAndSolve(benchmark::State& bench) {
  factorAndSolveDense(bench, Matrix(modelJacobian()), alphas[bench.range(0)]);
}
BENCHMARK(BM_modelDenseFactorAndSolve)->DenseRange(0, 2);

void BM_modelSparseFactorAndSolve(benchmark::State& bench) {
  factorAndSolveSparse(bench, modelJacobian(), alphas[bench.range(0)], odesuite::detail::preferredSparseLu());
}
BENCHMARK(BM_modelSparseFactorAndSolve)->DenseRange(0, 2);

void BM_modelEigenSparseFactorAndSolve(benchmark::State& bench) {
  // Names the kind outright, so Eigen's solver is measured whatever preferredSparseLu returns.
  factorAndSolveSparse(bench, modelJacobian(), alphas[bench.range(0)], odesuite::detail::SparseLuKind::EigenSparseLU);
}
BENCHMARK(BM_modelEigenSparseFactorAndSolve)->DenseRange(0, 2);

// A random n-by-n Jacobian with the full diagonal and a share `percent`/100 of its other entries
// non-zero, values of either sign; the diagonal negative as in a dissipative system.
SparseMatrix randomJacobian(Eigen::Index n, int percent) {
  // Seeding from both arguments gives the dense and the sparse benchmark the same matrix for a
  // given pair, and each pair its own seed: 83 and 17 make 83017.
  std::mt19937 rng(static_cast<unsigned>(n * 1000 + percent));
  std::bernoulli_distribution keep(percent / 100.0);
  // Diagonal entries get a size between n and 2n, the others at most 4. For n = 10 and alpha 0.1
  // the iteration matrix then has 2 to 3 on its diagonal and at most 0.4 in size elsewhere.
  std::uniform_real_distribution<double> value(-1, 1);
  std::vector<Eigen::Triplet<double>> entries;
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i)
      if (i == j)
        entries.emplace_back(i, j, -static_cast<double>(n) * (1 + std::abs(value(rng))));
      else if (keep(rng))
        entries.emplace_back(i, j, value(rng) * 4);
  SparseMatrix J(n, n);
  J.setFromTriplets(entries.begin(), entries.end());
  J.makeCompressed();
  return J;
}

void BM_randomDense(benchmark::State& bench) {
  const SparseMatrix J = randomJacobian(bench.range(0), static_cast<int>(bench.range(1)));
  // The real share of stored entries, which exceeds the requested percentage because the diagonal
  // is always full: n = 10 at 2 percent expects 10 + 0.02 * 90 = 11.8 entries of 100, about 12
  // percent.
  bench.counters["density"] = static_cast<double>(J.nonZeros()) / static_cast<double>(J.rows() * J.cols());
  factorAndSolveDense(bench, Matrix(J), 0.1);
}

void BM_randomSparse(benchmark::State& bench) {
  const SparseMatrix J = randomJacobian(bench.range(0), static_cast<int>(bench.range(1)));
  bench.counters["density"] = static_cast<double>(J.nonZeros()) / static_cast<double>(J.rows() * J.cols());
  factorAndSolveSparse(bench, J, 0.1, odesuite::detail::preferredSparseLu());
}

// Six sizes by six percentages, 36 runs each for dense and sparse; the size 83 matches the model.
// The pair arrives as range(0) and range(1), in this order.
void sizesAndDensities(benchmark::internal::Benchmark* b) {
  for (int n : {10, 20, 40, 83, 160, 320})
    for (int percent : {2, 5, 10, 17, 30, 50}) b->Args({n, percent});
}
BENCHMARK(BM_randomDense)->Apply(sizesAndDensities);
BENCHMARK(BM_randomSparse)->Apply(sizesAndDensities);

}  // namespace
