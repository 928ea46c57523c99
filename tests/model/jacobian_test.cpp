// The exact Jacobian of the rates: against central differences at many states and parameter
// sets, against entries derived by hand, its pattern against one found by probing, the
// generated code against the dual evaluation entry by entry, and the dual evaluation's values
// against the plain evaluation bit for bit.
#include "alloc_counter.hpp"
#include "context/context.hpp"
#include "context/failure.hpp"
#include "context/readers.hpp"
#include "solve/equations.hpp"
#include "model/jacobian.hpp"
#include "model/rates.hpp"
#include "ode/sparse_lu.hpp"
#include "tests/example_case.hpp"
#include "tests/model/sample_points.hpp"

#include <Eigen/LU>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kelvor::model {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

struct ModelPoint {
  std::vector<double> y;
  std::vector<double> p;
  double light = 0;
};

ModelPoint baseCase() {
  const std::string dir = KELVOR_EXAMPLE_DIR;
  return {readNumberStream(dir + "/States.txt"), readNumberStream(dir + "/Params.txt"), 0.05};
}

// The base case with every state and parameter scaled by its own random factor 10^u,
// u uniform in [-spread, spread]: states over several orders of magnitude, parameter sets the
// case does not hold.
ModelPoint scatteredAround(const ModelPoint& base, double spread, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-spread, spread);
  ModelPoint s = base;
  for (double& v : s.y) v *= std::pow(10.0, u(rng));
  for (double& v : s.p) v *= std::pow(10.0, u(rng));
  s.light = u(rng) < 0 ? 0.0 : 0.05;
  return s;
}

VectorXd ratesOf(const ModelPoint& s, const VectorXd& y) {
  VectorXd dydt(numStates);
  rates(y.data(), s.p.data(), s.light, dydt.data());
  return dydt;
}

// Central differences with increments h_j and 2 h_j, h_j = 1e-4 max(|y_j|, 1e-6), combined by
// Richardson extrapolation: the rates are polynomials of degree at most 5 in each state, so the
// truncation error, O(h^4) times a fifth derivative, is far below the round-off, which is about
// eps times the size of the row's largest term over h_j.
using StateFunction = std::function<VectorXd(const VectorXd&)>;

MatrixXd centralDifferences(const StateFunction& f, const VectorXd& y, VectorXd& h) {
  const auto difference = [&](int j, double step) -> VectorXd {
    VectorXd up = y, down = y;
    up[j] += step;
    down[j] -= step;
    return (f(up) - f(down)) / (up[j] - down[j]);
  };
  MatrixXd J(numStates, numStates);
  h.resize(numStates);
  for (int j = 0; j < numStates; ++j) {
    h[j] = 1e-4 * std::max(std::abs(y[j]), 1e-6);
    J.col(j) = (4 * difference(j, h[j]) - difference(j, 2 * h[j])) / 3;
  }
  return J;
}

// The size of the terms of each rate: |f_i| plus sum_k |J_ik y_k|, which bounds every product
// term of the multilinear parts of the expressions.
VectorXd termSizes(const StateFunction& f, const VectorXd& y, const MatrixXd& J) {
  return f(y).cwiseAbs() + J.cwiseAbs() * y.cwiseAbs();
}

// Every entry of J against the differences of f, to what differences allow; entries outside the
// pattern must be zero in both.
void expectDifferencesAgree(const StateFunction& f, const VectorXd& y, const MatrixXd& J, const std::string& where) {
  const double eps = std::numeric_limits<double>::epsilon();
  VectorXd h;
  const MatrixXd differences = centralDifferences(f, y, h);
  const VectorXd terms = termSizes(f, y, J);
  for (int j = 0; j < numStates; ++j)
    for (int i = 0; i < numStates; ++i) {
      if (!jacobianPattern().contains(i, j)) {
        // f_i does not read y_j at all: its differences are exactly zero.
        ASSERT_EQ(differences(i, j), 0.0) << stateNames[i] << " / " << stateNames[j] << where;
        ASSERT_EQ(J(i, j), 0.0);
        continue;
      }
      const double allowed = 1e-9 * std::abs(J(i, j)) + 8 * eps * terms[i] / h[j];
      ASSERT_NEAR(J(i, j), differences(i, j), allowed) << "d " << stateNames[i] << " / d " << stateNames[j] << where;
    }
}

TEST(ModelJacobian, PatternHasTheSizeOfTheReactionScheme) {
  const odesuite::SparsityPattern& pattern = jacobianPattern();
  EXPECT_EQ(pattern.rows(), numStates);
  EXPECT_EQ(pattern.cols(), numStates);
  EXPECT_EQ(pattern.nonZeros(), 1170);
  EXPECT_EQ(pattern.maxPerRow(), 33);  // Pop, Ptp, Popp, Ptpp: free C brings in its 27 states
  for (int i = 0; i < numStates; ++i) EXPECT_TRUE(pattern.contains(i, i)) << stateNames[i];
  // Entries the expressions make and some they do not.
  EXPECT_TRUE(pattern.contains(state::MnPo, state::G));
  EXPECT_TRUE(pattern.contains(state::Po, state::Cn));  // Cn is one of the states in free C
  EXPECT_TRUE(pattern.contains(state::G, state::PtnppCnRtn));  // through Rn
  EXPECT_FALSE(pattern.contains(state::MnPo, state::GRv));
  EXPECT_FALSE(pattern.contains(state::MnPoox, state::G));
  EXPECT_FALSE(pattern.contains(state::Ron, state::Ro));
}

TEST(ModelJacobian, PatternIsTheOneProbingTheRatesFinds) {
  const ModelPoint base = baseCase();
  const odesuite::RateFn f = [&](double, const VectorXd& y, VectorXd& dydt) {
    rates(y.data(), base.p.data(), base.light, dydt.data());
  };
  const VectorXd y = Eigen::Map<const VectorXd>(base.y.data(), numStates);
  EXPECT_EQ(odesuite::probePattern(f, 0, y), jacobianPattern());
}

TEST(ModelJacobian, ColumnGroupsAreStructurallyOrthogonal) {
  RateJacobian jacobian;
  const odesuite::SparsityPattern& pattern = jacobian.pattern();
  EXPECT_EQ(jacobian.groups().count(), 39);
  EXPECT_GE(jacobian.groups().count(), pattern.maxPerRow());
  for (const auto& group : jacobian.groups().columns)
    for (int i = 0; i < numStates; ++i) {
      int inRow = 0;
      for (Eigen::Index j : group) inRow += pattern.contains(i, j) ? 1 : 0;
      EXPECT_LE(inRow, 1) << "row " << stateNames[i];
    }
}

TEST(ModelJacobian, AgreesWithCentralDifferencesEntryByEntry) {
  const ModelPoint base = baseCase();
  std::mt19937_64 rng(7);
  RateJacobian jacobian;
  MatrixXd J;
  for (int trial = 0; trial < 40; ++trial) {
    const ModelPoint s = trial == 0 ? base : scatteredAround(base, trial < 20 ? 0.3 : 1.5, rng);
    jacobian.dense(s.y.data(), s.p.data(), s.light, J);
    const StateFunction f = [&](const VectorXd& y) { return ratesOf(s, y); };
    expectDifferencesAgree(f, Eigen::Map<const VectorXd>(s.y.data(), numStates), J,
                           " at trial " + std::to_string(trial));
  }
}

// The program's rate function over a run's context, differentiated by the same means, in the
// light and in the dark of the example's schedule.
TEST(EquationsJacobian, IsTheDerivativeOfTheRateFunctionOverTheContext) {
  Context ctx;
  kelvor::testing::loadExampleContext(ctx);
  RateJacobian jacobian;
  const VectorXd y = kelvor::testing::exampleState();
  for (double t : {3.0, 15.0, 27.5}) {
    MatrixXd J;
    equationsJacobian(ctx, jacobian, t, y, J);
    const StateFunction f = [t, &ctx](const VectorXd& z) {
      VectorXd dydt(numStates);
      equations(ctx, t, z, dydt);
      return dydt;
    };
    expectDifferencesAgree(f, y, J, " at t = " + std::to_string(t));
    Eigen::SparseMatrix<double> sparse;
    equationsJacobian(ctx, jacobian, t, y, sparse);
    EXPECT_EQ(MatrixXd(sparse), J);
  }
}

// The example's output codes select the 83 states in their order: the row recorded of a point is
// its state. The rates leave OUTPUT alone: it is computed only where it is recorded.
TEST(Equations, OutputsAtAPointAreItsOwnAndTheRatesLeaveThem) {
  Context ctx;
  kelvor::testing::loadExampleContext(ctx);
  const VectorXd y = kelvor::testing::exampleState();
  outputsAt(ctx, 5.0, y);
  EXPECT_EQ(VectorXd(ctx.OUTPUT.transpose()), y);
  VectorXd dydt(numStates);
  equations(ctx, 7.0, 2 * y, dydt);
  EXPECT_EQ(VectorXd(ctx.OUTPUT.transpose()), y);
  EXPECT_THROW(outputsAt(ctx, 3.0, y.head(10)), Failure);
}

TEST(EquationsJacobian, LeavesTheOutputsAndFailsAsTheRateFunctionDoes) {
  Context ctx;
  kelvor::testing::loadExampleContext(ctx);
  RateJacobian jacobian;
  const VectorXd y = kelvor::testing::exampleState();
  outputsAt(ctx, 3.0, y);
  const Eigen::RowVectorXd recorded = ctx.OUTPUT;
  MatrixXd J;
  equationsJacobian(ctx, jacobian, 3.0, 2 * y, J);
  EXPECT_EQ(ctx.OUTPUT, recorded);
  EXPECT_THROW(equationsJacobian(ctx, jacobian, 3.0, y.head(10), J), Failure);
}

TEST(ModelJacobian, SparseAndDenseFormsHoldTheSameEntries) {
  const ModelPoint base = baseCase();
  RateJacobian jacobian;
  MatrixXd dense;
  Eigen::SparseMatrix<double> sparse;
  jacobian.dense(base.y.data(), base.p.data(), base.light, dense);
  jacobian.sparse(base.y.data(), base.p.data(), base.light, sparse);
  EXPECT_TRUE(jacobian.pattern().isStructureOf(sparse));
  EXPECT_EQ(MatrixXd(sparse), dense);
  // A second call reuses the structure and overwrites the values.
  const double* values = sparse.valuePtr();
  std::vector<double> y = base.y;
  y[state::G] = 0.9;
  jacobian.sparse(y.data(), base.p.data(), base.light, sparse);
  jacobian.dense(y.data(), base.p.data(), base.light, dense);
  EXPECT_EQ(sparse.valuePtr(), values);
  EXPECT_EQ(MatrixXd(sparse), dense);
}

// Entries of the Jacobian worked out by hand from the rate laws.
struct HandEntry {
  const char* law;
  int row;
  int col;
  std::function<double(const double* y, const double* p)> value;
};

class ModelJacobianByHand : public ::testing::TestWithParam<HandEntry> {};

TEST_P(ModelJacobianByHand, MatchesTheDerivativeOfTheRateLaw) {
  const HandEntry& e = GetParam();
  const ModelPoint base = baseCase();
  std::mt19937_64 rng(11);
  RateJacobian jacobian;
  MatrixXd J;
  for (int trial = 0; trial < 5; ++trial) {
    const ModelPoint s = trial == 0 ? base : scatteredAround(base, 0.5, rng);
    jacobian.dense(s.y.data(), s.p.data(), s.light, J);
    const double expected = e.value(s.y.data(), s.p.data());
    EXPECT_NEAR(J(e.row, e.col), expected, 1e-13 * std::max(1.0, std::abs(expected))) << e.law;
  }
}

namespace s = state;
namespace q = param;

double freeNuclearCPartners(const double* y) {
  return y[s::Ponp] + y[s::Ponpp] + y[s::PonpRon] + y[s::PonppRon] + y[s::Ptnp] + y[s::Ptnpp] + y[s::PtnpRon] +
         y[s::PtnppRon] + y[s::PonpRtn] + y[s::PonppRtn] + y[s::PtnpRtn] + y[s::PtnppRtn];
}

INSTANTIATE_TEST_SUITE_P(
    RateLaws, ModelJacobianByHand,
    ::testing::Values(
        HandEntry{"fifth power of the free site: d MnPo / d G = -5 trPo (1 - G)^4", s::MnPo, s::G,
                  [](const double* y, const double* p) { return -5 * p[q::trPo] * std::pow(1 - y[s::G], 4); }},
        HandEntry{"cube of the free Rv site: d MnRo / d GRv = -3 trRo (1 - G)(1 - GRv)^2", s::MnRo, s::GRv,
                  [](const double* y, const double* p) {
                    return -3 * p[q::trRo] * (1 - y[s::G]) * std::pow(1 - y[s::GRv], 2);
                  }},
        HandEntry{"product of site fractions: d MnRo / d G = -trRo (1 - GRv)^3", s::MnRo, s::G,
                  [](const double* y, const double* p) { return -p[q::trRo] * std::pow(1 - y[s::GRv], 3); }},
        HandEntry{"site binding: d G / d G = -bin Rn - unbin", s::G, s::G,
                  [](const double* y, const double* p) { return -p[q::bin] * nuclearR(y) - p[q::unbin]; }},
        HandEntry{"site binding: d G / d Ron = bin (1 - G)", s::G, s::Ron,
                  [](const double* y, const double* p) { return p[q::bin] * (1 - y[s::G]); }},
        HandEntry{"mass action with free C: d Po / d Po = -ac C - upu", s::Po, s::Po,
                  [](const double* y, const double* p) { return -p[q::ac] * freeC(y, p) - p[q::upu]; }},
        HandEntry{"release and free C: d Po / d PoC = ac Po + dc", s::Po, s::PoC,
                  [](const double* y, const double* p) { return p[q::ac] * y[s::Po] + p[q::dc]; }},
        HandEntry{"free C alone: d Po / d PtC = ac Po", s::Po, s::PtC,
                  [](const double* y, const double* p) { return p[q::ac] * y[s::Po]; }},
        HandEntry{"dimerisation: d Rv / d Rv = -4 arv Rv - nl - uRv", s::Rv, s::Rv,
                  [](const double* y, const double* p) { return -4 * p[q::arv] * y[s::Rv] - p[q::nl] - p[q::uRv]; }},
        HandEntry{"nuclear dimerisation: d Rvn / d Rvn = -4 Nf arv Rvn - ne - uRv", s::Rvn, s::Rvn,
                  [](const double* y, const double* p) {
                    return -4 * p[q::Nf] * p[q::arv] * y[s::Rvn] - p[q::ne] - p[q::uRv];
                  }},
        HandEntry{"nuclear mass action: d Cn / d Cn = -ac Nf (sum of its partners)", s::Cn, s::Cn,
                  [](const double* y, const double* p) { return -p[q::ac] * p[q::Nf] * freeNuclearCPartners(y); }},
        HandEntry{"nuclear mass action: d Ron / d Ponp = -ar Nf Ron", s::Ron, s::Ponp,
                  [](const double* y, const double* p) { return -p[q::ar] * p[q::Nf] * y[s::Ron]; }},
        HandEntry{"transport: d McPoox / d MnPoox = tmc", s::McPoox, s::MnPoox,
                  [](const double*, const double* p) { return p[q::tmc]; }}),
    [](const ::testing::TestParamInfo<HandEntry>& instance) {
      return "d" + std::string(stateNames[instance.param.row]) + "_d" + std::string(stateNames[instance.param.col]);
    });

// The dual evaluation's values are the plain evaluation's, bit for bit, also at points whose
// sums round in an order-dependent way: the expressions are the same code.
TEST(ModelJacobian, DualValuesAreThePlainRatesBitForBit) {
  testing::SampleSource source(3);
  for (int trial = 0; trial < 30; ++trial) {
    const testing::SamplePoint s = trial % 3 == 0 ? source.spread()
                                   : trial % 3 == 1 ? source.exactProducts()
                                                    : source.wideSums();
    std::array<double, numStates> plain;
    rates(s.y.data(), s.p.data(), s.light, plain.data());
    std::array<JacobianDual, numStates> y, dydt;
    for (int k = 0; k < numStates; ++k) y[static_cast<std::size_t>(k)] = JacobianDual(s.y[static_cast<std::size_t>(k)]);
    rates(y.data(), s.p.data(), s.light, dydt.data());
    for (int k = 0; k < numStates; ++k) {
      const double dual = dydt[static_cast<std::size_t>(k)].value();
      const double expected = plain[static_cast<std::size_t>(k)];
      EXPECT_EQ(std::memcmp(&dual, &expected, sizeof(double)), 0) << stateNames[k] << " at trial " << trial;
    }
  }
}

// The generated code against the dual evaluation of the same expressions, entry by entry, at
// states and parameters over many orders of magnitude and of both signs, and at points whose
// sums round in an order-dependent way: the code makes the dual numbers' operations in their
// order, so the entries are equal (a zero may differ in sign only).
TEST(ModelJacobian, GeneratedCodeIsTheDualEvaluationEntryByEntry) {
  testing::SampleSource source(13);
  const ModelPoint base = baseCase();
  std::mt19937_64 rng(17);
  RateJacobian jacobian;
  Eigen::SparseMatrix<double> generatedJ, dualJ;
  MatrixXd generatedDense, dualDense;
  for (int trial = 0; trial < 120; ++trial) {
    ModelPoint s;
    if (trial < 30) {
      s = trial == 0 ? base : scatteredAround(base, 1.5, rng);
    } else {
      const testing::SamplePoint sample = trial % 3 == 0 ? source.spread()
                                          : trial % 3 == 1 ? source.exactProducts()
                                                           : source.wideSums();
      s = {std::vector<double>(sample.y.begin(), sample.y.end()), sample.p, sample.light};
    }
    jacobian.sparse(s.y.data(), s.p.data(), s.light, generatedJ);
    jacobian.sparseByDualNumbers(s.y.data(), s.p.data(), s.light, dualJ);
    ASSERT_TRUE(jacobian.pattern().isStructureOf(generatedJ));
    for (Eigen::Index k = 0; k < jacobian.pattern().nonZeros(); ++k)
      ASSERT_EQ(generatedJ.valuePtr()[k], dualJ.valuePtr()[k])
          << "d " << stateNames[jacobian.pattern().rowIndex()[static_cast<std::size_t>(k)]] << " at trial " << trial;
    jacobian.dense(s.y.data(), s.p.data(), s.light, generatedDense);
    jacobian.denseByDualNumbers(s.y.data(), s.p.data(), s.light, dualDense);
    ASSERT_EQ(generatedDense, dualDense) << "trial " << trial;
  }
}

// A state that is not finite changes no entry of a row whose rate does not read it: the code
// differentiates each entry through the terms it is made of and nothing else (the dual
// evaluation, whose lanes share columns, may carry 0 * inf into other entries).
TEST(ModelJacobian, GeneratedEntriesOfRowsNotReadingAStateIgnoreIt) {
  const ModelPoint base = baseCase();
  RateJacobian jacobian;
  MatrixXd atBase, J;
  jacobian.dense(base.y.data(), base.p.data(), base.light, atBase);
  for (int k : {state::G, state::Po, state::Cn, state::Rvn}) {
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
      ModelPoint s = base;
      s.y[static_cast<std::size_t>(k)] = bad;
      jacobian.dense(s.y.data(), s.p.data(), s.light, J);
      for (int i = 0; i < numStates; ++i) {
        if (jacobianPattern().contains(i, k)) continue;
        EXPECT_EQ(J.row(i), atBase.row(i)) << stateNames[i] << " with " << stateNames[k] << " = " << bad;
      }
    }
  }
}

// The model's iteration matrix I - alpha*J over the range of alpha = h*gamma the stiff methods
// use, factored by each sparse LU of the build: the solutions are dense LU's to rounding.
TEST(ModelIterationMatrix, SparseSolvesAgreeWithDenseLU) {
  using odesuite::detail::SparseIterationMatrix;
  using odesuite::detail::SparseLuKind;
  const ModelPoint base = baseCase();
  std::mt19937_64 rng(5);
  RateJacobian jacobian;
  Eigen::SparseMatrix<double> J;
  const VectorXd b = VectorXd::LinSpaced(numStates, -1.0, 2.0);
  for (SparseLuKind kind : {SparseLuKind::Klu, SparseLuKind::EigenSparseLU}) {
    if (!odesuite::detail::sparseLuAvailable(kind)) continue;
    SparseIterationMatrix m(jacobian.pattern(), kind);
    for (int trial = 0; trial < 4; ++trial) {
      const ModelPoint s = trial == 0 ? base : scatteredAround(base, 0.5, rng);
      jacobian.sparse(s.y.data(), s.p.data(), s.light, J);
      for (double alpha : {1e-3, 0.01, 0.1, 1.0, 10.0}) {
        const MatrixXd dense = MatrixXd::Identity(numStates, numStates) - alpha * MatrixXd(J);
        const double condition = dense.norm() * dense.inverse().norm();
        const VectorXd expected = Eigen::PartialPivLU<MatrixXd>(dense).solve(b);
        ASSERT_TRUE(m.factor(J, alpha));
        VectorXd x;
        m.solve(b, x);
        EXPECT_LT((x - expected).norm() / expected.norm(),
                  10 * numStates * std::numeric_limits<double>::epsilon() * condition)
            << "alpha " << alpha << " trial " << trial;
      }
    }
    EXPECT_EQ(m.analyses(), 1);
    // Free C and the nuclear forms bind most states to each other: the factors fill their last
    // 35 columns.
    if (kind == SparseLuKind::Klu) {
      EXPECT_EQ(m.denseTrailingColumns(), 35);
    }
  }
}

// What a stiff method does at each Jacobian renewal and step allocates nothing once sized: the
// exact Jacobian in both forms, the grouped differences, and the refactorization and solves of
// the sparse LU (KLU's, which keeps its pivots; Eigen's SparseLU allocates as it factors).
TEST(ModelJacobian, RenewalAndRefactorizationAllocateNothing) {
  if (!alloc_counter::available) GTEST_SKIP() << "the address sanitizer owns malloc";
  const ModelPoint base = baseCase();
  RateJacobian jacobian;
  MatrixXd dense;
  Eigen::SparseMatrix<double> sparse;
  jacobian.dense(base.y.data(), base.p.data(), base.light, dense);
  jacobian.sparse(base.y.data(), base.p.data(), base.light, sparse);
  const odesuite::RateFn f = [&](double, const VectorXd& y, VectorXd& dydt) {
    rates(y.data(), base.p.data(), base.light, dydt.data());
  };
  const VectorXd y = Eigen::Map<const VectorXd>(base.y.data(), numStates);
  VectorXd fy(numStates);
  f(0, y, fy);
  const VectorXd threshold = VectorXd::Constant(numStates, 1e-6);
  odesuite::GroupedDifferenceJacobian differences(jacobianPattern());
  MatrixXd byDifferences;
  differences.compute(f, 0, y, fy, threshold, byDifferences);
  EXPECT_EQ(alloc_counter::during([&] {
              for (int k = 0; k < 20; ++k) {
                jacobian.dense(base.y.data(), base.p.data(), base.light, dense);
                jacobian.sparse(base.y.data(), base.p.data(), base.light, sparse);
                differences.compute(f, 0, y, fy, threshold, byDifferences);
              }
            }),
            0);
  if (!odesuite::detail::sparseLuAvailable(odesuite::detail::SparseLuKind::Klu)) return;
  odesuite::detail::SparseIterationMatrix m(jacobian.pattern(), odesuite::detail::SparseLuKind::Klu);
  VectorXd x(numStates);
  ASSERT_TRUE(m.factor(sparse, 0.1));
  m.solve(fy, x);
  long refactored = 0;
  EXPECT_EQ(alloc_counter::during([&] {
              for (int k = 0; k < 20; ++k) {
                refactored += m.factor(sparse, 0.1 + 0.01 * k) ? 1 : 0;
                m.solve(fy, x);
              }
            }),
            0);
  EXPECT_EQ(refactored, 20);
  EXPECT_EQ(m.pivotings(), 1);
}

}  // namespace
}  // namespace kelvor::model
