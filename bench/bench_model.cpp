// Cost of one evaluation of the model: the rate function, and the output selection with
// the 83 codes that read back the state vector, at a point of the oscillating base case
// (its parameters and initial state, light 0.05 as in the light phase of its schedule).
// And the cost of its Jacobian: exact by dual numbers over column groups (dense and sparse
// forms), against forward differences by column groups and column by column. And the rates'
// derivatives with respect to the parameters and the light, by dual numbers over groups of inputs.
#include "model/input_jacobian.hpp"
#include "model/jacobian.hpp"
#include "model/rates.hpp"
#include "odesuite/sparsity.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

using namespace kelvor::model;

// The array length is tied to numParams: a list that is too long does not compile, but one that is
// too short fills up with zeros without a word, so a new model parameter needs its value added
// here by hand.
constexpr std::array<double, numParams> baseParams = {
    10.089696858007382, 0.15623372882065631, 2.8740372960501364, 0.32981103766091852,
    0.088981641426236865, 7.3158832287344886, 0.38740489687769686, 1.1538350200721053,
    1.7138261391289613, 2.2391327143401507, 0.1123571679771859, 0.4781659451975358,
    0.2191371540199811, 3.2516839675807732, 0.095639353404217226, 7.4240281727312478,
    8.1740725496240501, 3.8067240708546612, 138.73675106460857, 0.1524713224233929,
    2.1784898053898138, 7.0916602682035172, 4.1337738982832182, 9.6187447725135335,
    0.15780601989187354, 0.44251097950479162, 10.905726821066343, 2.9701999931962759,
    117.72368740639577, 2.8076524681908617, 0.42279377940777191, 1.1308080803187623,
    0.46383366222412326, 2.9306956335745986, 0.11572466517565808, 7.4521043815621297,
    0.013025449897970446, 2.2274101750464594, 0.096533360840649035, 0.6317906192580407,
    0.053533647206851095, 0.93696463761486926, 0.277161860033319, 0.52709948221487435,
    0.091329121779614331, 1.2154436380648201,
};

// The 83 values go by position, as the raw pointer handed to the model carries no names. They
// range from about 3.8e-7 to 9.4, which matters for the difference step's threshold further down.
constexpr std::array<double, numStates> baseStates = {
    0.46846598542319451, 0.52672882259352682, 0.41965493518910368, 0.060908834016451717,
    9.3532045297353203, 1.3624829586367082, 0.098015312070620364, 0.026043860742723312,
    0.31907025342375134, 0.1420388545034208, 0.031625541391733965, 0.065321041809672478,
    0.43407465615906088, 0.029723861160548481, 0.52972841336936671, 0.026563203153137736,
    1.1988688183759824, 0.84380355349906944, 0.84175451021543923, 0.14188498053401297,
    0.0096919291030514616, 0.10667411960265075, 0.010547187425054155, 0.099255067877690575,
    0.10109060222352279, 1.4021344976612606, 6.2776895713872915e-05, 0.00052177911570168737,
    0.0001736397930230321, 0.0014450993661177904, 0.0021229493286398751, 0.00579242082378783,
    0.040491037544416519, 0.1108518108602187, 0.11076465707219832, 1.5978725428130127,
    1.8968642308062974e-05, 0.00016378990283962843, 5.2777411245289246e-05, 0.00045672452336554826,
    0.0016794418821862588, 0.031397197685559625, 0.004585858264575941, 0.085986895966844487,
    0.080557724593994337, 0.22761196405137435, 0.00021193933718863467, 0.0020488340077195162,
    0.0005975443705160615, 0.0052972267055226329, 0.00029910444603555069, 0.0029693026237939315,
    3.1470547826269416e-06, 2.5161817916513332e-05, 8.606522362179655e-06, 6.8866518131974487e-05,
    3.7697241384819067e-07, 3.0641301052194068e-06, 1.0057238312910504e-06, 8.1702914145199308e-06,
    0.0001429590015459817, 0.0013305513060813926, 5.8019033785397614e-07, 4.5122834945431993e-06,
    1.5931133838876886e-06, 1.2407918516639697e-05, 8.0313746658564234e-07, 6.6654992768923343e-06,
    2.1738853581366672e-06, 1.804573289804983e-05, 0.00013774814790311799, 5.7903550936478199e-05,
    0.088902259783777152, 0.029435314605181041, 0.21814907496459773, 0.12097699195341904,
    0.62633894495337616, 0.20638837454794659, 0.011518709606583806, 0.20812064475390102,
    0.018266532557512687, 0.094572038412347473, 0.78919322549762994,
};

// A constant light keeps schedule lookup out of the timings and makes the rates independent of
// time.
constexpr double baseLight = 0.05;

// The codes 1-73 and the ten constitutive-copy states: a selection that reads back the
// state vector, as the base case's output list has it.
std::vector<double> stateCodes() {
  // Codes are stored as doubles because selectOutputs takes its code list as a pointer to double.
  std::vector<double> codes;
  for (int k = 1; k <= 73; ++k) codes.push_back(k);
  // Two runs with a stride of 6, the second offset by 3; together with the 73 above they give 73 +
  // 10 = 83 codes, one per state.
  for (double c : {222, 228, 234, 240, 246, 225, 231, 237, 243, 249}) codes.push_back(c);
  return codes;
}

// The upper end of the selection's cost. The list follows numOutputCodes, so its timing grows with
// any code added to the model.
std::vector<double> everyCode() {
  std::vector<double> codes;
  for (int k = 1; k <= numOutputCodes; ++k) codes.push_back(k);
  return codes;
}

void BM_rates(benchmark::State& bench) {
  // A local copy, since the compiler knows the contents of the constexpr array. Once the address
  // of y has escaped through DoNotOptimize, ClobberMemory makes the compiler assume that y has
  // changed, so no iteration can reuse the result of the one before.
  std::array<double, numStates> y = baseStates;
  std::array<double, numStates> dydt{};
  for (auto _ : bench) {
    benchmark::DoNotOptimize(y.data());
    rates(y.data(), baseParams.data(), baseLight, dydt.data());
    benchmark::DoNotOptimize(dydt.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_rates);

// BENCHMARK_CAPTURE builds the code list anew for each call of this function, before the timed
// loop starts, and the temporary outlives the loop, so holding it by reference is enough.
void BM_selectOutputs(benchmark::State& bench, const std::vector<double>& codes) {
  std::array<double, numStates> y = baseStates;
  // One slot per code, allocated before the loop: selectOutputs gets only a bare pointer and
  // cannot make room itself.
  std::vector<double> out(codes.size());
  for (auto _ : bench) {
    benchmark::DoNotOptimize(y.data());
    selectOutputs(y.data(), baseParams.data(), baseLight, codes.data(), codes.size(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_selectOutputs, stateCodes, stateCodes());
BENCHMARK_CAPTURE(BM_selectOutputs, everyCode, everyCode());

void BM_exactJacobianDense(benchmark::State& bench) {
  RateJacobian jacobian;
  // J starts empty, so giving it its size falls to the first call inside the timed loop; later
  // iterations pass the same matrix again.
  Eigen::MatrixXd J;
  for (auto _ : bench) {
    jacobian.dense(baseStates.data(), baseParams.data(), baseLight, J);
    benchmark::DoNotOptimize(J.data());
  }
  // A plain counter is reported as it stands, neither divided by the iterations nor turned into a
  // rate.
  bench.counters["passes"] = jacobian.passes();
}
BENCHMARK(BM_exactJacobianDense);

void BM_exactJacobianSparse(benchmark::State& bench) {
  RateJacobian jacobian;
  Eigen::SparseMatrix<double> J;
  for (auto _ : bench) {
    jacobian.sparse(baseStates.data(), baseParams.data(), baseLight, J);
    benchmark::DoNotOptimize(J.valuePtr());
  }
}
BENCHMARK(BM_exactJacobianSparse);

// The same by dual numbers, the evaluation the generated code is checked against.
void BM_exactJacobianByDualNumbers(benchmark::State& bench) {
  RateJacobian jacobian;
  Eigen::SparseMatrix<double> J;
  for (auto _ : bench) {
    jacobian.sparseByDualNumbers(baseStates.data(), baseParams.data(), baseLight, J);
    benchmark::DoNotOptimize(J.valuePtr());
  }
}
BENCHMARK(BM_exactJacobianByDualNumbers);

void BM_inputDerivatives(benchmark::State& bench) {
  InputJacobian inputs;
  Eigen::MatrixXd D;
  for (auto _ : bench) {
    inputs.dense(baseStates.data(), baseParams.data(), baseLight, D);
    benchmark::DoNotOptimize(D.data());
  }
  bench.counters["passes"] = inputs.passes();
}
BENCHMARK(BM_inputDerivatives);

// Adapts the model to the library's rate signature. The time argument is ignored because the light
// is fixed, and the result is written through a raw pointer, so dydt must already hold numStates
// entries when this is called.
odesuite::RateFn baseRates() {
  return [](double, const Eigen::VectorXd& y, Eigen::VectorXd& dydt) {
    rates(y.data(), baseParams.data(), baseLight, dydt.data());
  };
}

// Forward differences with the pattern's column groups (one evaluation per group), or with
// every column a group of its own (the pattern of a dense Jacobian).
void BM_differenceJacobian(benchmark::State& bench, const odesuite::SparsityPattern& pattern) {
  const odesuite::RateFn f = baseRates();
  const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(baseStates.data(), numStates);
  // Sized before the call, as the adapter does not resize it. The rates at the base point are
  // computed once here, outside both the timing and the evaluation counter.
  Eigen::VectorXd fy(numStates);
  f(0, y, fy);
  // The same threshold for every state, although many of the base states lie far below it.
  const Eigen::VectorXd threshold = Eigen::VectorXd::Constant(numStates, 1e-3);
  odesuite::GroupedDifferenceJacobian differences(pattern);
  Eigen::MatrixXd J;
  // Holds the count of the latest Jacobian, not a sum over iterations, so the counter reads as
  // evaluations per Jacobian.
  long evaluations = 0;
  for (auto _ : bench) {
    evaluations = differences.compute(f, 0, y, fy, threshold, J);
    benchmark::DoNotOptimize(J.data());
  }
  bench.counters["evaluations"] = static_cast<double>(evaluations);
}
BENCHMARK_CAPTURE(BM_differenceJacobian, columnGroups, jacobianPattern());
// A full pattern lets no two columns share a group, so the 83 columns make 83 groups; the gap to
// the run above is what grouping saves.
BENCHMARK_CAPTURE(BM_differenceJacobian, everyColumn, odesuite::SparsityPattern::dense(numStates, numStates));

}  // namespace
