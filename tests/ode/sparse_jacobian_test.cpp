// The structure of the Jacobian through the public options: a compressed Jacobian function, a
// pattern for difference Jacobians by column groups, and the choice of a dense or a sparse
// factorization. Every combination reaches the exact solution of a banded problem and the
// tight-tolerance solution of a block problem within the tolerance.
#include "examples/stiff_test_set.hpp"
#include "integrator_suite.hpp"
#include "odesuite/sparsity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace odesuite;
using namespace odesuite::testing;

namespace {

// y' = A y + g(t), A = k * tridiag(1, -2, 1) (eigenvalues down to about -4k), with g chosen so
// that y_i(t) = (1 + i/n) cos t exactly.
struct Banded {
  static constexpr Index n = 30;
  static constexpr double k = 100;
  // The cast keeps i/n from being an integer division, which would give 0 for every i below n;
  // component 15, for example, is 1.5 cos t.
  static double exact(Index i, double t) { return (1 + static_cast<double>(i) / n) * std::cos(t); }
  static double a(Index i, Index j) {
    if (i == j) return -2 * k;
    return std::abs(i - j) == 1 ? k : 0;
  }
  // The rate is A(y - exact) + exact'. Both products run over the same clamped band, so on the
  // exact solution they cancel and only the derivative -(1 + i/n) sin t is left. Off it, A pulls y
  // back at stiff rates.
  RateFn f = [](double t, const Vector& y, Vector& d) {
    for (Index i = 0; i < n; ++i) {
      double Ay = 0, Aexact = 0;
      for (Index j = std::max<Index>(0, i - 1); j <= std::min(n - 1, i + 1); ++j) {
        Ay += a(i, j) * y[j];
        Aexact += a(i, j) * exact(j, t);
      }
      d[i] = Ay - (1 + static_cast<double>(i) / n) * std::sin(t) - Aexact;
    }
  };
  // The clamped range gives the two end rows 2 entries and the 28 others 3, so 88 of the 900 are
  // stored.
  SparsityPattern pattern = [] {
    std::vector<std::pair<Index, Index>> entries;
    for (Index i = 0; i < n; ++i)
      for (Index j = std::max<Index>(0, i - 1); j <= std::min(n - 1, i + 1); ++j) entries.emplace_back(i, j);
    return SparsityPattern(n, n, entries);
  }();
  // Every entry is assigned, zeros included, so nothing is assumed about what J held before.
  JacobianFn dense = [](double, const Vector&, Matrix& J) {
    for (Index i = 0; i < n; ++i)
      for (Index j = 0; j < n; ++j) J(i, j) = a(i, j);
  };
  // Writes through the entries J already stores and inserts none: J must arrive with the pattern's
  // structure, and keeps it.
  SparseJacobianFn sparse = [this](double, const Vector&, SparseMatrix& J) {
    for (Index j = 0; j < n; ++j)
      for (SparseMatrix::InnerIterator e(J, j); e; ++e) e.valueRef() = a(e.row(), j);
  };
  Vector y0() const {
    Vector y(n);
    for (Index i = 0; i < n; ++i) y[i] = exact(i, 0);
    return y;
  }
};

// Four independent copies of Robertson's reaction, started at different states: a Jacobian of
// 3 x 3 blocks on the diagonal.
struct BlockRobertson {
  static constexpr Index copies = 4, n = 3 * copies;
  // Each copy sees only its own three states, and this is what makes the Jacobian block diagonal.
  RateFn f = [](double t, const Vector& y, Vector& d) {
    Vector block(3), rate(3);
    for (Index c = 0; c < copies; ++c) {
      block = y.segment(3 * c, 3);
      testset::robertson().f(t, block, rate);
      d.segment(3 * c, 3) = rate;
    }
  };
  // All nine positions of a block are listed, even the two in the third row whose derivative is
  // zero: 4 * 9 = 36 entries of 144.
  SparsityPattern pattern = [] {
    std::vector<std::pair<Index, Index>> entries;
    for (Index c = 0; c < copies; ++c)
      for (Index i = 0; i < 3; ++i)
        for (Index j = 0; j < 3; ++j) entries.emplace_back(3 * c + i, 3 * c + j);
    return SparsityPattern(n, n, entries);
  }();
  // Writes one diagonal block and nothing around it, so the caller clears J first. The first state
  // of the copy is not read because the rates are linear in it. Each column sums to zero, as the
  // reaction conserves the total of the three states; this is a quick check after a change.
  static void block(const Vector& y, Index c, Matrix& J) {
    const double y2 = y[3 * c + 1], y3 = y[3 * c + 2];
    J.block(3 * c, 3 * c, 3, 3) << -0.04, 1e4 * y3, 1e4 * y2,  //
        0.04, -1e4 * y3 - 6e7 * y2, -1e4 * y2,                   //
        0, 6e7 * y2, 0;
  }
  JacobianFn dense = [](double, const Vector& y, Matrix& J) {
    J.setZero();
    for (Index c = 0; c < copies; ++c) block(y, c, J);
  };
  // The blocks are formed in a cleared dense matrix and then copied to the stored entries, so this
  // function and the dense one return the same values.
  SparseJacobianFn sparse = [](double, const Vector& y, SparseMatrix& J) {
    Matrix full = Matrix::Zero(n, n);
    for (Index c = 0; c < copies; ++c) block(y, c, full);
    for (Index j = 0; j < n; ++j)
      for (SparseMatrix::InnerIterator e(J, j); e; ++e) e.valueRef() = full(e.row(), j);
  };
  Vector y0() const {
    Vector y(n);
    for (Index c = 0; c < copies; ++c) {
      // Moves part of the first state to the third and keeps their sum at 1: copy 3 starts near
      // (0.7, 0, 0.3).
      const double moved = 0.1 * static_cast<double>(c);
      y.segment(3 * c, 3) << 1 - moved, 0, moved;
    }
    return y;
  }
};

// How a run is told about the Jacobian.
struct JacobianForm {
  const char* name;
  // A pattern with neither function means differences by column groups; with no pattern either,
  // differences column by column.
  bool pattern, denseFunction, sparseFunction;
  LinearAlgebra linearAlgebra;
};

// The tests below pick entries 0, 1 and 3 by position, so a new form belongs at the end.
constexpr JacobianForm forms[] = {
    {"DifferencesDense", false, false, false, LinearAlgebra::Automatic},
    {"GroupedDifferences", true, false, false, LinearAlgebra::Automatic},
    {"GroupedDifferencesDenseLU", true, false, false, LinearAlgebra::Dense},
    {"SparseFunction", true, false, true, LinearAlgebra::Automatic},
    {"SparseFunctionDenseLU", true, false, true, LinearAlgebra::Dense},
    {"DenseFunctionSparseLU", true, true, false, LinearAlgebra::Sparse},
};

// Works for any problem with members pattern, dense and sparse. The options come in by value, so
// the caller's set can be reused for the next form.
template <class P>
Options withForm(const P& p, const JacobianForm& form, Options o) {
  if (form.pattern) o.jacobianPattern = p.pattern;
  if (form.denseFunction) o.jacobian = p.dense;
  if (form.sparseFunction) o.sparseJacobian = p.sparse;
  o.linearAlgebra = form.linearAlgebra;
  return o;
}

using SparseForms = OverIntegrators<>;

}  // namespace

TEST_P(SparseForms, EveryFormReachesTheExactSolutionOfABandedProblem) {
  const Banded p;
  const Options o = tolerances(1e-6, 1e-9);
  for (const JacobianForm& form : forms) {
    const Solution s = solve(p.f, {0, 2}, p.y0(), withForm(p, form, o));
    ASSERT_EQ(s.status, Status::Success) << form.name << ": " << s.message;
    for (Index i = 0; i < Banded::n; ++i) {
      const double exact = Banded::exact(i, 2);
      // The bound is 100 times the tolerance at this component: for i = 0, where the solution is
      // cos 2 = -0.416, about 4.2e-5.
      EXPECT_NEAR(s.y.back()[i], exact, 100 * (o.relTol * std::abs(exact) + o.absTol)) << form.name << ", " << i;
    }
  }
}

TEST_P(SparseForms, EveryFormAgreesWithATightSolutionOfABlockProblem) {
  const BlockRobertson p;
  const Options o = tolerances(1e-6, 1e-10);
  // The reference comes from ode15s whichever method is under test, with an exact Jacobian and
  // tolerances 1e5 times tighter, so that its own error should be small beside the bound below.
  const Solution tight = ode15s(p.f, {0, 40}, p.y0(), withForm(p, forms[3], tolerances(1e-11, 1e-15)));
  ASSERT_EQ(tight.status, Status::Success) << tight.message;
  for (const JacobianForm& form : forms) {
    const Solution s = solve(p.f, {0, 40}, p.y0(), withForm(p, form, o));
    ASSERT_EQ(s.status, Status::Success) << form.name << ": " << s.message;
    for (Index i = 0; i < BlockRobertson::n; ++i) {
      const double ref = tight.y.back()[i];
      // For a component near 1e-5 the absolute tolerance dominates: 100 * (1e-11 + 1e-10) =
      // 1.1e-8.
      EXPECT_NEAR(s.y.back()[i], ref, 100 * (o.relTol * std::abs(ref) + o.absTol)) << form.name << ", " << i;
    }
  }
}

TEST_P(SparseForms, GroupedDifferencesCostOneEvaluationPerGroupAndTheFactorizationDoesNotChangeTheWork) {
  const Banded p;
  const Options o = tolerances(1e-6, 1e-9);
  long calls = 0;
  Options given = withForm(p, forms[3], o);
  // Only the function is replaced; the pattern set by the form stays. The counter is captured by
  // reference and runs on through both solves that use these options, hence the sum in the check
  // on it.
  given.sparseJacobian = [&calls, &p](double t, const Vector& y, SparseMatrix& J) {
    ++calls;
    p.sparse(t, y, J);
  };
  const Solution sparse = solve(p.f, {0, 2}, p.y0(), given);
  given.linearAlgebra = LinearAlgebra::Dense;
  const Solution dense = solve(p.f, {0, 2}, p.y0(), given);
  const Solution grouped = solve(p.f, {0, 2}, p.y0(), withForm(p, forms[1], o));
  const Solution columns = solve(p.f, {0, 2}, p.y0(), withForm(p, forms[0], o));
  ASSERT_EQ(sparse.status, Status::Success) << sparse.message;
  EXPECT_EQ(calls, sparse.stats.jacobians + dense.stats.jacobians);
  // The same Jacobians factored two ways: the same work, but for round-off tipping a decision
  // here and there (ode23s's test of its Jacobian is a sharp one).
  auto near = [](long a, long b) { return std::abs(a - b) <= std::max(2L, std::max(a, b) / 10); };
  // Counts may differ by 2 or by a tenth of the larger, whichever is more: 50 and 54 pass (limit
  // 5), 10 and 13 do not (limit 2).
  EXPECT_TRUE(near(sparse.stats.steps, dense.stats.steps)) << sparse.stats.steps << " " << dense.stats.steps;
  EXPECT_TRUE(near(sparse.stats.jacobians, dense.stats.jacobians))
      << sparse.stats.jacobians << " " << dense.stats.jacobians;
  EXPECT_TRUE(near(sparse.stats.factorizations, dense.stats.factorizations))
      << sparse.stats.factorizations << " " << dense.stats.factorizations;
  // A tridiagonal pattern falls into 3 groups: a difference Jacobian costs 3 evaluations, not 30.
  EXPECT_EQ(colourColumns(p.pattern).count(), 3);
  // Per Jacobian the groups save 27 of the 30 evaluations the columns cost (their runs may
  // differ by a few steps).
  const long extraPerStep = 4;
  // The bound asks for 25 per Jacobian instead of 27, takes the smaller Jacobian count and allows
  // 4 evaluations per step of difference. With 10 Jacobians each and runs 3 steps apart, the
  // saving must exceed 250 - 12 = 238.
  EXPECT_GT(columns.stats.rateEvals - grouped.stats.rateEvals,
            25 * std::min(columns.stats.jacobians, grouped.stats.jacobians) -
                extraPerStep * std::abs(columns.stats.steps - grouped.stats.steps));
}

INSTANTIATE_TEST_SUITE_P(Integrators, SparseForms,
                         ::testing::Values(Method{"ode23s", &ode23s}, Method{"ode23t", &ode23t},
                                           Method{"ode23tb", &ode23tb}, Method{"ode15s", &ode15s}),
                         methodName);

TEST(SparseJacobianOptions, AreRefusedWhenTheyDoNotFitTogetherOrTheSystem) {
  const Banded p;
  struct Case {
    const char* what;
    std::function<void(Options&)> set;
  };
  const Case cases[] = {
      {"both functions", [&](Options& o) { o = withForm(p, forms[3], o); o.jacobian = p.dense; }},
      {"a sparse function without a pattern", [&](Options& o) { o.sparseJacobian = p.sparse; }},
      {"a sparse factorization without a pattern", [&](Options& o) { o.linearAlgebra = LinearAlgebra::Sparse; }},
      {"a pattern of another size", [&](Options& o) { o.jacobianPattern = SparsityPattern::dense(4, 4); }},
      {"a function that leaves another structure",
       [&](Options& o) {
         // Starts from a form that fits, so the structure left by the function is the only thing
         // wrong. The replacement has the right size, 30 x 30, but 900 entries instead of 88, so a
         // check of the size alone would miss it.
         o = withForm(p, forms[3], o);
         o.sparseJacobian = [](double, const Vector&, SparseMatrix& J) { J = SparsityPattern::dense(30, 30).matrix(); };
       }},
  };
  for (const Case& c : cases)
    for (IntegratorFn method : {&ode23s, &ode23t, &ode23tb, &ode15s}) {
      // Fresh options for each method and case, so that no setting carries over from an earlier
      // one.
      Options o = tolerances(1e-6, 1e-9);
      c.set(o);
      EXPECT_THROW(method(p.f, {0, 2}, p.y0(), o), InvalidOptions) << c.what;
    }
}

TEST(SparseJacobianOptions, TheAutomaticChoiceIsSparseOnlyForALargeSparsePatternAndDenseWithout) {
  // The thresholds themselves are measured; here only what a choice must respect.
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Automatic, 83, 1170), LinearAlgebra::Sparse);
  // The same size as above but full: 6889 entries against 1170, which is about 17 percent.
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Automatic, 83, 83 * 83), LinearAlgebra::Dense);
  // A diagonal pattern is as sparse as a regular matrix can be, yet size 3 is too small for it to
  // matter.
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Automatic, 3, 3), LinearAlgebra::Dense);
  // An explicit request overrides the policy in both directions, here against the sparse choice
  // made above for the same size and count.
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Dense, 83, 1170), LinearAlgebra::Dense);
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Sparse, 3, 9), LinearAlgebra::Sparse);
}
