/*
 * Pins down how perturbation records change parameter and state vectors. Parameter records act
 * while their time window is open, state records at one exact time; in both kinds the letter 'a'
 * sets an entry, 'f' multiplies it and the other letters tried here add to it. The functions that
 * take the records directly are checked first, through tables of cases, then param_t and state_t,
 * which take the same kinds of records from a Context. Comparisons are exact, so the expected
 * vectors use numbers that doubles hold without rounding.
 */
#include "forcing/perturbations.hpp"

#include "context/context.hpp"
#include "context/failure.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvor {
namespace {

Eigen::VectorXd vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index k = 0;
  for (double value : values) v[k++] = value;
  return v;
}

struct ParamCase {
  const char* name;
  std::vector<ParamPerturbation> pets;
  double t;
  Eigen::VectorXd expected;
};

TEST(ParamPerturbations, OpenWindowsApplyInListOrder) {
  const Eigen::VectorXd base = vec({1, 2, 4});
  // The fields are the entry counted from 1, the on time, the off time, the value and the letter.
  // Here entry 3 is halved for 2 <= t < 5, so 4 becomes 2.
  const ParamPerturbation halveThird{3, 2, 5, 0.5, 'f'};
  // An off time before the on time means the window has no end: entry 3 is 7 from t = 10 onwards.
  const ParamPerturbation fromTen{3, 10, 0, 7, 'a'};
  const ParamPerturbation empty{3, 4, 4, 100, 'a'};
  const std::vector<ParamCase> cases = {
      {"before the window", {halveThird}, 1.9, vec({1, 2, 4})},
      {"at on, included", {halveThird}, 2, vec({1, 2, 2})},
      {"inside", {halveThird}, 4.99, vec({1, 2, 2})},
      {"at off, excluded", {halveThird}, 5, vec({1, 2, 4})},
      {"off before on: not yet", {fromTen}, 9.99, vec({1, 2, 4})},
      {"off before on: open from on", {fromTen}, 10, vec({1, 2, 7})},
      {"off before on: open to the end", {fromTen}, 1e6, vec({1, 2, 7})},
      {"on equal to off: never open", {empty}, 4, vec({1, 2, 4})},
      {"letter x adds", {{1, 0, 9, -1, 'x'}}, 1, vec({0, 2, 4})},
      {"upper-case A adds", {{1, 0, 9, -1, 'A'}}, 1, vec({0, 2, 4})},
      {"upper-case F adds", {{2, 0, 9, -1, 'F'}}, 1, vec({1, 1, 4})},
      {"set then multiply", {{2, 0, 9, 10, 'a'}, {2, 0, 9, 2, 'f'}}, 1, vec({1, 20, 4})},
      {"multiply then set", {{2, 0, 9, 2, 'f'}, {2, 0, 9, 10, 'a'}}, 1, vec({1, 10, 4})},
      {"two multiplies", {{3, 0, 9, 3, 'f'}, {3, 0, 9, 0.25, 'f'}}, 1, vec({1, 2, 3})},
      {"a closed record between open ones", {{1, 0, 9, 5, '+'}, {1, 20, 30, 100, 'a'}, {1, 0, 9, 2, 'f'}}, 1,
       vec({12, 2, 4})},
      {"no bound on values", {{1, 0, 9, -50, 'a'}}, 1, vec({-50, 2, 4})},
  };
  for (const ParamCase& c : cases) {
    // Starts without a size, so the call has to size the vector as well as fill it.
    Eigen::VectorXd out;
    applyParamPerturbations(base, c.pets, c.t, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(ParamPerturbations, StartFreshAtEveryCallWithoutReallocating) {
  const Eigen::VectorXd base = vec({1, 2, 4});
  const std::vector<ParamPerturbation> pets = {{3, 2, 5, 0.5, 'f'}};
  Eigen::VectorXd out = Eigen::VectorXd::Zero(3);
  const double* storage = out.data();
  for (int call = 0; call < 3; ++call) {
    // A call that built on its own earlier output would halve the third entry again each time;
    // starting from base gives 2 at every call.
    applyParamPerturbations(base, pets, 3, out);
    EXPECT_EQ(out, vec({1, 2, 2})) << "call " << call;
  }
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(base, vec({1, 2, 4}));
}

TEST(Perturbations, ARecordOutsideTheVectorFailsInsteadOfWritingPastIt) {
  Eigen::VectorXd out;
  // Entries count from 1, so both 4 and 0 miss a vector of three. The windows are open at t = 1,
  // which is what makes the records reach for their entry.
  EXPECT_THROW(applyParamPerturbations(vec({1, 2, 3}), {{4, 0, 9, 1, 'a'}}, 1, out), Failure);
  EXPECT_THROW(applyParamPerturbations(vec({1, 2, 3}), {{0, 0, 9, 1, 'a'}}, 1, out), Failure);
  EXPECT_THROW(applyStatePerturbations(vec({1, 2}), {{3, 6, 1, 'a'}}, 6), Failure);
  // A closed window or another time never touches the entry.
  applyParamPerturbations(vec({1, 2, 3}), {{4, 5, 9, 1, 'a'}}, 1, out);
  EXPECT_EQ(out, vec({1, 2, 3}));
  EXPECT_EQ(applyStatePerturbations(vec({1, 2}), {{3, 7, 1, 'a'}}, 6), vec({1, 2}));
}

struct StateCase {
  const char* name;
  Eigen::VectorXd y;
  std::vector<StatePerturbation> pets;
  double t;
  Eigen::VectorXd expected;
};

// A state record has one time in place of a window. The clamp follows each record, not the whole
// list: 2 - 5 becomes 0 and then + 3 gives 3, where one clamp at the end would leave 0. Order
// counts too: (1 * 2 + 5) * 3 = 21.
TEST(StatePerturbations, ApplyAtTheirExactTimeAndClampAtZero) {
  const std::vector<StateCase> cases = {
      {"set below zero clamps", vec({1, 2}), {{1, 6, -3, 'a'}}, 6, vec({0, 2})},
      {"multiply by -1 clamps", vec({1, 2}), {{2, 6, -1, 'f'}}, 6, vec({1, 0})},
      {"add -5 to 2 clamps", vec({1, 2}), {{2, 6, -5, 'z'}}, 6, vec({1, 0})},
      {"clamp after each record", vec({1, 2}), {{2, 6, -5, '+'}, {2, 6, 3, '+'}}, 6, vec({1, 3})},
      {"records in file order", vec({1, 2}), {{1, 6, 2, 'f'}, {1, 6, 5, '+'}, {1, 6, 3, 'f'}}, 6, vec({21, 2})},
      {"only the records at t", vec({1, 2}), {{1, 5, 100, 'a'}, {2, 6, 8, 'a'}, {1, 7, 100, 'a'}}, 6, vec({1, 8})},
      {"exact equality, no tolerance", vec({1, 2}), {{1, 6, 100, 'a'}}, 6 + 1e-12, vec({1, 2})},
      {"no record at t: unchanged", vec({1, 2}), {}, 6, vec({1, 2})},
      {"zero stays zero", vec({0, 2}), {{1, 0, 0, '+'}}, 0, vec({0, 2})},
  };
  for (const StateCase& c : cases) {
    EXPECT_EQ(applyStatePerturbations(c.y, c.pets, c.t), c.expected) << c.name;
  }
}

TEST(PerturbationWrappers, UseTheContextRecords) {
  Context ctx;
  ctx.PARAM_VALS = vec({1, 2, 4});
  ctx.PARAM_PET = {{3, 2, 5, 0.5, 'f'}};
  ctx.STATE_PET = {{2, 0, -3, 'a'}, {1, 12, 1, '+'}};
  Eigen::VectorXd P;
  param_t(ctx, 3, P);
  EXPECT_EQ(P, vec({1, 2, 2}));
  // Past the window the third entry is 4 again, because the halving at t = 3 went into P and not
  // into PARAM_VALS.
  param_t(ctx, 6, P);
  EXPECT_EQ(P, vec({1, 2, 4}));
  EXPECT_EQ(state_t(ctx, vec({5, 5}), 0), vec({5, 0}));
  EXPECT_EQ(state_t(ctx, vec({5, 5}), 12), vec({6, 5}));
  EXPECT_EQ(state_t(ctx, vec({5, 5}), 3), vec({5, 5}));
}

}  // namespace
}  // namespace kelvor
