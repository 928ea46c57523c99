// The model's parameter perturbations: lines "param on off size type" checked when read, so that
// applying them never leaves the parameter vector.
#include "context/failure.hpp"
#include "context/readers.hpp"
#include "forcing/perturbations.hpp"
#include "fuzz/fuzz_file.hpp"

#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  std::vector<kelvor::ParamPerturbation> pets;
  try {
    pets = kelvor::readParamPerturbations(asFile(asText(data, size), "kelvor_03.pmpt"), 46);
  } catch (const kelvor::Failure& f) {
    require(std::string_view(f.what()).find("kelvor_03.pmpt\" line ") != std::string_view::npos,
            "the failure names the line");
    return 0;
  }
  const Eigen::VectorXd base = Eigen::VectorXd::Ones(46);
  Eigen::VectorXd P;
  std::vector<double> times = {0, 1e300, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (const auto& p : pets) {
    require(p.param >= 1 && p.param <= 46, "parameter numbers lie in the vector");
    times.push_back(p.on);
    times.push_back(p.off);
  }
  for (double t : times) {
    kelvor::applyParamPerturbations(base, pets, t, P);  // throws on a number outside the vector
    require(P.size() == 46, "the vector keeps its size");
  }
  return 0;
}
