// The shipped example as in-process values: its initial state, and a context filled as a run
// of it would fill it (parameters, light schedule, output codes), without touching its files.
#pragma once

#include "context/context.hpp"
#include "context/readers.hpp"
#include "odesuite/odesuite.hpp"

#include <Eigen/Dense>

#include <string>
#include <vector>

namespace kelvor::testing {

inline Eigen::VectorXd exampleState() {
  const std::vector<double> v = readNumberStream(std::string(KELVOR_EXAMPLE_DIR) + "/States.txt");
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

inline void loadExampleContext(Context& ctx) {
  const std::string dir = KELVOR_EXAMPLE_DIR;
  const std::vector<double> p = readNumberStream(dir + "/Params.txt");
  ctx.PARAM_VALS = Eigen::Map<const Eigen::VectorXd>(p.data(), static_cast<Eigen::Index>(p.size()));
  ctx.LD_DEF = readLightSchedule(dir + "/LD.txt");
  ctx.HAS_LD = static_cast<double>(ctx.LD_DEF.cols()) - 1;
  ctx.OPREQUIRED = readOutputCodes(dir + "/kelvor_03.ops");
  ctx.OUTPUT = Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(ctx.OPREQUIRED.size()));
}

// The example's settings (Settings.txt) as the library's options, keeping only the last point.
inline odesuite::Options exampleOptions() {
  odesuite::Options opts;
  opts.relTol = 1e-6;
  opts.absTol = 1e-9;
  opts.maxStep = 1;
  opts.refine = 4;
  opts.keep = odesuite::Keep::LastPoint;
  return opts;
}

}  // namespace kelvor::testing
