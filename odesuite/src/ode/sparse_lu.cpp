#include "ode/sparse_lu.hpp"

#include <Eigen/SparseLU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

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
  // Refactors I - alpha*J formed from J's values straight into the factors' storage, where the
  // backend keeps a pivot order that serves. NotDone leaves it to factor(m) with m assembled.
  enum class InPlace { Done, Singular, NotFinite, NotDone };
  virtual InPlace refactorInPlace(const double* /*jacobian*/, double /*alpha*/) { return InPlace::NotDone; }
  // The columns of the factors' dense trailing block, worked as contiguous columns.
  virtual int denseTrailingColumns() const { return 0; }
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
// The LU factors of a matrix of the analysed pattern with a pivot order kept from an earlier
// factorization, P M Q = L U (L unit lower triangular), held as compressed columns. Refactoring
// with the kept order is a left-looking elimination over the known structure of L and U; it
// takes the new matrix only when every pivot passes the threshold test of partial pivoting,
// |pivot| >= kPivotTolerance times the largest entry below it in its column, so the kept order
// is one that pivoting could have chosen for this matrix.
class KeptPivotLu {
 public:
  static constexpr double kPivotTolerance = 1e-3;

  // Where each value of m comes from: sourceOf[p] = the entry of J at m's position p (or -1),
  // diagonal[p] whether it is on the diagonal, so that m_p = -alpha J[sourceOf[p]] (+ 1).
  struct Sources {
    std::vector<int> jacobianEntry;
    std::vector<char> diagonal;
  };

  // Takes the factors, the pivot order and the structure from a fresh KLU factorization (one
  // block, no scaling) of the matrix m.
  bool take(const SparseMatrix& m, const Sources& sources, klu_symbolic* symbolic, klu_numeric* numeric,
            klu_common* common) {
    const int n = static_cast<int>(m.rows());
    Lp_.resize(static_cast<std::size_t>(n) + 1);
    Up_.resize(static_cast<std::size_t>(n) + 1);
    Li_.resize(static_cast<std::size_t>(numeric->lnz));
    Lx_.resize(static_cast<std::size_t>(numeric->lnz));
    Ui_.resize(static_cast<std::size_t>(numeric->unz));
    Ux_.resize(static_cast<std::size_t>(numeric->unz));
    P_.resize(static_cast<std::size_t>(n));
    Q_.resize(static_cast<std::size_t>(n));
    x_.assign(static_cast<std::size_t>(n), 0.0);
    if (numeric->nzoff != 0 ||
        !klu_extract(numeric, symbolic, Lp_.data(), Li_.data(), Lx_.data(), Up_.data(), Ui_.data(), Ux_.data(),
                     nullptr, nullptr, nullptr, P_.data(), Q_.data(), nullptr, nullptr, common))
      return false;
    sortColumns(Lp_, Li_, Lx_);
    sortColumns(Up_, Ui_, Ux_);
    mapEntries(m, sources);
    denseFrom_ = denseTrailingBlock();
    return true;
  }

  // Factors the matrix whose values are `values` (m's storage order) with the kept pivot order;
  // false when a pivot fails the threshold test or is not finite (the factors are then stale).
  bool refactor(const double* values) {
    return eliminate([&](int j, double* x) {
      for (int p = entryStart_[j]; p < entryStart_[j + 1]; ++p) x[entryRow_[p]] = values[entryPosition_[p]];
      return true;
    });
  }

  enum class Outcome { Factored, PivotFailed, NotFinite };
  // The same for m = I - alpha*J, each entry formed from J's values as it is needed: the same
  // values as m assembled first, without writing and reading m.
  Outcome refactorFrom(const double* jacobian, double alpha) {
    const double minusAlpha = -alpha;
    bool finite = true;
    const bool factored = eliminate([&](int j, double* x) {
      for (int p = entryStart_[j]; p < entryStart_[j + 1]; ++p) {
        const int k = entryJacobian_[p];
        double v = k >= 0 ? minusAlpha * jacobian[k] : 0.0;
        if (entryDiagonal_[p]) v += 1.0;
        finite = finite && std::isfinite(v);
        x[entryRow_[p]] = v;
      }
      return finite;
    });
    if (!finite) return Outcome::NotFinite;
    return factored ? Outcome::Factored : Outcome::PivotFailed;
  }

 private:
  // The left-looking elimination over the kept structure; column(j, x) scatters column j of the
  // permuted matrix into the zero work column x, false to stop.
  template <class Column>
  bool eliminate(Column column) {
    const int n = static_cast<int>(P_.size());
    double* x = x_.data();
    for (int j = 0; j < n; ++j) {
      if (!column(j, x)) {
        std::fill(x_.begin(), x_.end(), 0.0);
        return false;
      }
      // U's column j, its diagonal last (rows in ascending order): eliminate with L's columns,
      // those of the dense trailing block last, as contiguous columns.
      const int diagonal = Up_[j + 1] - 1;
      const int denseRows = denseRowsOfU(j);
      for (int p = Up_[j]; p < diagonal - denseRows; ++p) {
        const int k = Ui_[p];
        const double xk = x[k];
        Ux_[p] = xk;
        x[k] = 0;
        for (int q = Lp_[k] + 1; q < Lp_[k + 1]; ++q) x[Li_[q]] -= Lx_[q] * xk;
      }
      for (int p = diagonal - denseRows, k = denseFrom_; p < diagonal; ++p, ++k) {
        const double xk = x[k];
        Ux_[p] = xk;
        x[k] = 0;
        subtractScaled(&Lx_[static_cast<std::size_t>(Lp_[k]) + 1], xk, x + k + 1, n - k - 1);
      }
      const double pivot = x[j];
      x[j] = 0;
      Ux_[diagonal] = pivot;
      double largest = 0;
      for (int q = Lp_[j] + 1; q < Lp_[j + 1]; ++q) largest = std::max(largest, std::abs(x[Li_[q]]));
      if (!(std::abs(pivot) >= kPivotTolerance * largest) || !std::isfinite(pivot) || pivot == 0) {
        std::fill(x_.begin(), x_.end(), 0.0);
        return false;
      }
      for (int q = Lp_[j] + 1; q < Lp_[j + 1]; ++q) {
        Lx_[q] = x[Li_[q]] / pivot;
        x[Li_[q]] = 0;
      }
    }
    return true;
  }

 public:
  int denseTrailingColumns() const { return static_cast<int>(P_.size()) - denseFrom_; }

  // Singular to working precision: the smallest pivot below n eps times the largest.
  bool pivotsRegular() const {
    double smallest = std::numeric_limits<double>::infinity(), largest = 0;
    for (std::size_t j = 0; j < P_.size(); ++j) {
      const double pivot = std::abs(Ux_[static_cast<std::size_t>(Up_[j + 1] - 1)]);
      smallest = std::min(smallest, pivot);
      largest = std::max(largest, pivot);
    }
    return std::isfinite(largest) && smallest > static_cast<double>(P_.size()) * eps * largest;
  }

  // b = M^-1 b, in place.
  void solve(double* b) {
    const int n = static_cast<int>(P_.size());
    double* y = x_.data();
    for (int k = 0; k < n; ++k) y[k] = b[P_[k]];
    for (int j = 0; j < denseFrom_; ++j) {
      const double yj = y[j];
      for (int q = Lp_[j] + 1; q < Lp_[j + 1]; ++q) y[Li_[q]] -= Lx_[q] * yj;
    }
    for (int j = denseFrom_; j < n; ++j) subtractScaled(&Lx_[static_cast<std::size_t>(Lp_[j]) + 1], y[j], y + j + 1, n - j - 1);
    for (int j = n - 1; j >= 0; --j) {
      const int diagonal = Up_[j + 1] - 1;
      const double yj = y[j] / Ux_[diagonal];
      y[j] = yj;
      const int denseRows = denseRowsOfU(j);
      for (int p = Up_[j]; p < diagonal - denseRows; ++p) y[Ui_[p]] -= Ux_[p] * yj;
      subtractScaled(&Ux_[static_cast<std::size_t>(diagonal - denseRows)], yj, y + denseFrom_, denseRows);
    }
    for (int k = 0; k < n; ++k) {
      b[Q_[k]] = y[k];
      y[k] = 0;
    }
  }

 private:
  // y[0..count) -= a[0..count) * s, element by element.
  static void subtractScaled(const double* __restrict a, double s, double* __restrict y, int count) {
    for (int m = 0; m < count; ++m) y[m] -= a[m] * s;
  }

  // The rows of the dense trailing block above the diagonal in U's column j: the last ones
  // before its diagonal.
  int denseRowsOfU(int j) const { return j > denseFrom_ ? j - denseFrom_ : 0; }

  // The first column s of the trailing block the factors fill completely: for every column
  // j >= s, L's holds every row from j down and U's every row from s to j. There the
  // elimination and the solves run over contiguous columns, with the same operations in the
  // same order as over the compressed ones.
  int denseTrailingBlock() const {
    const int n = static_cast<int>(P_.size());
    int s = n;
    while (s > 0 && blockIsDense(s - 1)) --s;
    return s;
  }
  bool blockIsDense(int s) const {
    const int n = static_cast<int>(P_.size());
    for (int j = s; j < n; ++j) {
      if (Lp_[j + 1] - Lp_[j] != n - j) return false;
      const int diagonal = Up_[j + 1] - 1;
      if (diagonal - Up_[j] < j - s) return false;
      for (int m = 0; m < j - s; ++m)
        if (Ui_[static_cast<std::size_t>(diagonal - (j - s) + m)] != s + m) return false;
    }
    return true;
  }

  // Each column's entries in ascending row order: L's unit diagonal first, U's diagonal last.
  void sortColumns(const std::vector<int>& start, std::vector<int>& rows, std::vector<double>& values) {
    for (std::size_t j = 0; j + 1 < start.size(); ++j) {
      order_.clear();
      for (int p = start[j]; p < start[j + 1]; ++p) order_.emplace_back(rows[static_cast<std::size_t>(p)], values[static_cast<std::size_t>(p)]);
      std::sort(order_.begin(), order_.end());
      for (std::size_t k = 0; k < order_.size(); ++k) {
        rows[static_cast<std::size_t>(start[j]) + k] = order_[k].first;
        values[static_cast<std::size_t>(start[j]) + k] = order_[k].second;
      }
    }
  }

  // Where each entry of the permuted matrix P M Q comes from in m's values, column by column,
  // and so in J's.
  void mapEntries(const SparseMatrix& m, const Sources& sources) {
    const int n = static_cast<int>(m.rows());
    std::vector<int> rowOf(static_cast<std::size_t>(n));  // original row -> permuted row
    for (int k = 0; k < n; ++k) rowOf[static_cast<std::size_t>(P_[static_cast<std::size_t>(k)])] = k;
    entryStart_.assign(1, 0);
    entryRow_.clear();
    entryPosition_.clear();
    entryJacobian_.clear();
    entryDiagonal_.clear();
    for (int j = 0; j < n; ++j) {
      const int column = Q_[static_cast<std::size_t>(j)];
      for (int p = m.outerIndexPtr()[column]; p < m.outerIndexPtr()[column + 1]; ++p) {
        entryRow_.push_back(rowOf[static_cast<std::size_t>(m.innerIndexPtr()[p])]);
        entryPosition_.push_back(p);
        entryJacobian_.push_back(sources.jacobianEntry[static_cast<std::size_t>(p)]);
        entryDiagonal_.push_back(sources.diagonal[static_cast<std::size_t>(p)]);
      }
      entryStart_.push_back(static_cast<int>(entryRow_.size()));
    }
  }

  std::vector<int> Lp_, Li_, Up_, Ui_, P_, Q_;
  std::vector<double> Lx_, Ux_;
  std::vector<int> entryStart_, entryRow_, entryPosition_, entryJacobian_;
  std::vector<char> entryDiagonal_;
  std::vector<double> x_;  // a zero work column between calls
  int denseFrom_ = 0;      // the first column of the dense trailing block (n: none)
  std::vector<std::pair<int, double>> order_;
};

class KluBackend final : public SparseIterationMatrix::Backend {
 public:
  KluBackend(SparseMatrix& m, KeptPivotLu::Sources sources) : n_(static_cast<int>(m.rows())), sources_(std::move(sources)) {
    klu_defaults(&common_);
    // One block and unscaled rows, so that the factors KLU chooses are P M Q = L U itself.
    common_.btf = 0;
    common_.scale = -1;
    symbolic_ = klu_analyze(n_, m.outerIndexPtr(), m.innerIndexPtr(), &common_);
    if (!symbolic_) throw std::runtime_error("KLU could not analyse the iteration matrix's pattern");
    ++analyses;
  }
  ~KluBackend() override { klu_free_symbolic(&symbolic_, &common_); }
  KluBackend(const KluBackend&) = delete;
  KluBackend& operator=(const KluBackend&) = delete;

  // Refactors with the pivot order of the last full factorization while its pivots pass the
  // threshold test; otherwise KLU factors afresh, choosing pivots anew.
  bool factor(SparseMatrix& m) override {
    if (kept_ && factors_.refactor(m.valuePtr())) return factors_.pivotsRegular();
    kept_ = false;
    klu_numeric* numeric = klu_factor(m.outerIndexPtr(), m.innerIndexPtr(), m.valuePtr(), symbolic_, &common_);
    ++pivotings;
    if (!numeric) return false;
    const bool ok = common_.status == KLU_OK && factors_.take(m, sources_, symbolic_, numeric, &common_);
    klu_free_numeric(&numeric, &common_);
    kept_ = ok;
    return ok && factors_.pivotsRegular();
  }
  InPlace refactorInPlace(const double* jacobian, double alpha) override {
    if (!kept_) return InPlace::NotDone;
    switch (factors_.refactorFrom(jacobian, alpha)) {
      case KeptPivotLu::Outcome::Factored:
        return factors_.pivotsRegular() ? InPlace::Done : InPlace::Singular;
      case KeptPivotLu::Outcome::NotFinite:
        return InPlace::NotFinite;
      case KeptPivotLu::Outcome::PivotFailed:
        break;
    }
    kept_ = false;  // the kept order failed this matrix: factor(m) pivots anew
    return InPlace::NotDone;
  }
  void solve(Vector& x) override { factors_.solve(x.data()); }
  int denseTrailingColumns() const override { return kept_ ? factors_.denseTrailingColumns() : 0; }

 private:
  int n_;
  KeptPivotLu::Sources sources_;
  klu_common common_{};
  klu_symbolic* symbolic_ = nullptr;
  KeptPivotLu factors_;
  bool kept_ = false;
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
#ifdef ODESUITE_HAVE_KLU
  if (kind == SparseLuKind::Klu) {
    KeptPivotLu::Sources sources{std::vector<int>(static_cast<std::size_t>(m_.nonZeros()), -1),
                                 std::vector<char>(static_cast<std::size_t>(m_.nonZeros()), 0)};
    for (std::size_t k = 0; k < positionOfEntry_.size(); ++k)
      sources.jacobianEntry[static_cast<std::size_t>(positionOfEntry_[k])] = static_cast<int>(k);
    for (Index d : positionOfDiagonal_) sources.diagonal[static_cast<std::size_t>(d)] = 1;
    backend_ = std::make_unique<KluBackend>(m_, std::move(sources));
  }
#endif
  if (!backend_) backend_ = std::make_unique<EigenBackend>(m_);
}

SparseIterationMatrix::~SparseIterationMatrix() = default;

long SparseIterationMatrix::analyses() const { return backend_->analyses; }
long SparseIterationMatrix::pivotings() const { return backend_->pivotings; }
int SparseIterationMatrix::denseTrailingColumns() const { return backend_->denseTrailingColumns(); }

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
  return factorOfPattern(J, alpha);
}

bool SparseIterationMatrix::factorOfPattern(const SparseMatrix& J, double alpha) {
  const double* values = J.valuePtr();
  switch (backend_->refactorInPlace(values, alpha)) {
    case Backend::InPlace::Done:
      alpha_ = alpha;
      usable_ = true;
      return true;
    case Backend::InPlace::Singular:
    case Backend::InPlace::NotFinite:
      alpha_ = alpha;
      usable_ = false;
      return false;
    case Backend::InPlace::NotDone:
      break;
  }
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
  x = rhs;  // solved in place, with no copy between (x may be rhs itself)
  backend_->solve(x);
}

}  // namespace odesuite::detail
