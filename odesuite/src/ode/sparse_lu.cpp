#include "ode/sparse_lu.hpp"

#include <Eigen/SparseLU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#ifdef ODESUITE_HAVE_KLU
#include <klu.h>
#endif

namespace odesuite::detail {

namespace {
constexpr double eps = std::numeric_limits<double>::epsilon();
}

class SparseIterationMatrix::Backend {
 public:
  virtual ~Backend() = default;
  // Factors m, whose structure is the one analysed. False when it is singular.
  virtual bool factor(SparseMatrix& m) = 0;
  // x = m^-1 x, in place.
  virtual void solve(Vector& x) = 0;
  long analyses = 0;
  long pivotings = 0;
};

namespace {

class EigenBackend final : public SparseIterationMatrix::Backend {
 public:
  explicit EigenBackend(const SparseMatrix& m) {
    lu_.analyzePattern(m);
    ++analyses;
  }
  // Eigen's SparseLU reports an exactly zero pivot; it has no pivot ratio to test.
  bool factor(SparseMatrix& m) override {
    lu_.factorize(m);
    ++pivotings;
    return lu_.info() == Eigen::Success;
  }
  void solve(Vector& x) override {
    rhs_ = x;
    x = lu_.solve(rhs_);
  }

 private:
  Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> lu_;
  Vector rhs_;
};

#ifdef ODESUITE_HAVE_KLU
class KluBackend final : public SparseIterationMatrix::Backend {
 public:
  explicit KluBackend(SparseMatrix& m) : n_(static_cast<int>(m.rows())) {
    klu_defaults(&common_);
    symbolic_ = klu_analyze(n_, m.outerIndexPtr(), m.innerIndexPtr(), &common_);
    if (!symbolic_) throw std::runtime_error("KLU could not analyse the iteration matrix's pattern");
    ++analyses;
  }
  ~KluBackend() override {
    if (numeric_) klu_free_numeric(&numeric_, &common_);
    klu_free_symbolic(&symbolic_, &common_);
  }
  KluBackend(const KluBackend&) = delete;
  KluBackend& operator=(const KluBackend&) = delete;

  // Refactors with the pivots of the last full factorization while the reciprocal pivot growth
  // stays within a factor 1000 of that one's and the pivots pass the singularity test;
  // otherwise factors afresh, choosing pivots anew.
  bool factor(SparseMatrix& m) override {
    int* p = m.outerIndexPtr();
    int* i = m.innerIndexPtr();
    double* x = m.valuePtr();
    if (numeric_ && klu_refactor(p, i, x, symbolic_, numeric_, &common_) && common_.status == KLU_OK &&
        klu_rgrowth(p, i, x, symbolic_, numeric_, &common_) && common_.rgrowth >= 1e-3 * freshGrowth_ &&
        pivotsRegular())
      return true;
    if (numeric_) klu_free_numeric(&numeric_, &common_);
    numeric_ = klu_factor(p, i, x, symbolic_, &common_);
    ++pivotings;
    if (!numeric_ || common_.status != KLU_OK || !klu_rgrowth(p, i, x, symbolic_, numeric_, &common_)) return false;
    freshGrowth_ = common_.rgrowth;
    return pivotsRegular();
  }
  void solve(Vector& x) override { klu_solve(symbolic_, numeric_, n_, 1, x.data(), &common_); }

 private:
  // Singular to working precision: the smallest pivot below n eps times the largest.
  bool pivotsRegular() { return klu_rcond(symbolic_, numeric_, &common_) && common_.rcond > n_ * eps; }

  int n_;
  klu_common common_{};
  klu_symbolic* symbolic_ = nullptr;
  klu_numeric* numeric_ = nullptr;
  double freshGrowth_ = 0;
};
#endif

SparsityPattern withDiagonal(const SparsityPattern& p) {
  std::vector<std::pair<Index, Index>> entries;
  entries.reserve(static_cast<std::size_t>(p.nonZeros() + p.cols()));
  for (Index j = 0; j < p.cols(); ++j) {
    entries.emplace_back(j, j);
    for (Index k = p.columnStart()[static_cast<std::size_t>(j)]; k < p.columnStart()[static_cast<std::size_t>(j) + 1];
         ++k)
      entries.emplace_back(p.rowIndex()[static_cast<std::size_t>(k)], j);
  }
  return SparsityPattern(p.rows(), p.cols(), entries);
}

// Where entry (row, col) sits in the values of the compressed matrix m.
Index positionIn(const SparseMatrix& m, Index row, Index col) {
  const int* begin = m.innerIndexPtr() + m.outerIndexPtr()[col];
  const int* end = m.innerIndexPtr() + m.outerIndexPtr()[col + 1];
  return static_cast<Index>(std::lower_bound(begin, end, static_cast<int>(row)) - m.innerIndexPtr());
}

}  // namespace

bool sparseLuAvailable(SparseLuKind kind) {
#ifdef ODESUITE_HAVE_KLU
  if (kind == SparseLuKind::Klu) return true;
#endif
  return kind == SparseLuKind::EigenSparseLU;
}

SparseLuKind preferredSparseLu() {
  return sparseLuAvailable(SparseLuKind::Klu) ? SparseLuKind::Klu : SparseLuKind::EigenSparseLU;
}

SparseIterationMatrix::SparseIterationMatrix(const SparsityPattern& jacobianPattern, SparseLuKind kind)
    : kind_(kind), jacobianPattern_(jacobianPattern) {
  if (jacobianPattern.rows() != jacobianPattern.cols())
    throw std::invalid_argument("an iteration matrix needs a square Jacobian pattern");
  if (!sparseLuAvailable(kind)) throw std::invalid_argument("this build of odesuite has no KLU");
  m_ = withDiagonal(jacobianPattern).matrix(1.0);
  const Index n = jacobianPattern.cols();
  for (Index j = 0; j < n; ++j) {
    positionOfDiagonal_.push_back(positionIn(m_, j, j));
    for (Index k = jacobianPattern.columnStart()[static_cast<std::size_t>(j)];
         k < jacobianPattern.columnStart()[static_cast<std::size_t>(j) + 1]; ++k)
      positionOfEntry_.push_back(positionIn(m_, jacobianPattern.rowIndex()[static_cast<std::size_t>(k)], j));
  }
  work_.resize(n);
#ifdef ODESUITE_HAVE_KLU
  if (kind == SparseLuKind::Klu) backend_ = std::make_unique<KluBackend>(m_);
#endif
  if (!backend_) backend_ = std::make_unique<EigenBackend>(m_);
}

SparseIterationMatrix::~SparseIterationMatrix() = default;

long SparseIterationMatrix::analyses() const { return backend_->analyses; }
long SparseIterationMatrix::pivotings() const { return backend_->pivotings; }

template <class EntryOfJ>
bool SparseIterationMatrix::assembleAndFactor(double alpha, EntryOfJ entry) {
  alpha_ = alpha;
  double* values = m_.valuePtr();
  std::fill(values, values + m_.nonZeros(), 0.0);
  for (Index k = 0; k < static_cast<Index>(positionOfEntry_.size()); ++k)
    values[positionOfEntry_[static_cast<std::size_t>(k)]] = -alpha * entry(k);
  for (Index d : positionOfDiagonal_) values[d] += 1.0;
  const bool finite = std::all_of(values, values + m_.nonZeros(), [](double v) { return std::isfinite(v); });
  usable_ = finite && backend_->factor(m_);
  return usable_;
}

bool SparseIterationMatrix::factor(const SparseMatrix& J, double alpha) {
  if (!jacobianPattern_.isStructureOf(J))
    throw std::invalid_argument("the Jacobian does not have the pattern the iteration matrix was analysed for");
  const double* values = J.valuePtr();
  return assembleAndFactor(alpha, [values](Index k) { return values[k]; });
}

bool SparseIterationMatrix::factor(const Matrix& J, double alpha) {
  const Index n = jacobianPattern_.cols();
  if (J.rows() != n || J.cols() != n) throw std::invalid_argument("the Jacobian has the wrong size");
  // The entries of the pattern in storage order, column by column.
  std::vector<Index>::const_iterator row = jacobianPattern_.rowIndex().begin();
  Index col = 0;
  return assembleAndFactor(alpha, [&](Index k) {
    while (k >= jacobianPattern_.columnStart()[static_cast<std::size_t>(col) + 1]) ++col;
    return J(row[k], col);
  });
}

void SparseIterationMatrix::solve(const Vector& rhs, Vector& x) const {
  if (!usable_) {
    x.setConstant(rhs.size(), std::numeric_limits<double>::quiet_NaN());
    return;
  }
  work_ = rhs;
  backend_->solve(work_);
  x = work_;
}

}  // namespace odesuite::detail
