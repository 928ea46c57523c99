// The model's state perturbations: lines "state time size type" checked when read; applying them
// keeps the vector's size and never leaves a changed entry below 0.
#include "context/failure.hpp"
#include "context/readers.hpp"
#include "forcing/perturbations.hpp"
#include "fuzz/fuzz_file.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  std::vector<kelvor::StatePerturbation> pets;
  try {
    pets = kelvor::readStatePerturbations(asFile(asText(data, size), "kelvor_03.stpt"), 83);
  } catch (const kelvor::Failure& f) {
    if (std::string_view(f.what()).find("kelvor_03.stpt\" line ") == std::string_view::npos)
      std::fprintf(stderr, "failure message: %s\n", f.what());
    require(std::string_view(f.what()).find("kelvor_03.stpt\" line ") != std::string_view::npos,
            "the failure names the line");
    return 0;
  }
  const Eigen::VectorXd y0 = Eigen::VectorXd::Constant(83, 2.0);
  for (const auto& p : pets) {
    require(p.state >= 1 && p.state <= 83, "state numbers lie in the vector");
    const Eigen::VectorXd y = kelvor::applyStatePerturbations(y0, pets, p.time);
    require(y.size() == 83, "the vector keeps its size");
    for (Eigen::Index k = 0; k < 83; ++k) require(!(y[k] < 0), "no entry goes below 0");
  }
  return 0;
}
