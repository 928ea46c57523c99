// The simulation context: the one record of a run's state that the program's parts share.
// Each run owns its own; readers fill it, the rate function and the output function refresh and
// record its evaluation fields, and the driver writes its recording tables out at the end.
// Nothing of a run lives outside it, so runs one after another, or on several threads at once,
// each see only their own.
#pragma once

#include "context/table.hpp"

#include <Eigen/Dense>

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kelvor {

// One line of the parameter-perturbation file. Numbers are 1-based, as in the file.
struct ParamPerturbation {
  int param = 0;
  double on = 0;
  double off = 0;
  double size = 0;
  char type = 0;
};

// One line of the state-perturbation file.
struct StatePerturbation {
  int state = 0;
  double time = 0;
  double size = 0;
  char type = 0;
};

// Where the latest schedule lookups stopped: the next lookup walks on from there.
struct ScheduleCursors {
  std::size_t light = 0;
  std::size_t temperature = 0;
};

// The output codes as whole numbers, converted once from OPREQUIRED and again only when it changes.
struct OutputCodeCache {
  std::vector<double> convertedFrom;
  std::vector<int> codes;
};

// What the output function keeps between its calls.
struct RecordingState {
  std::size_t maxValues = std::numeric_limits<std::size_t>::max();  // all tables together
  std::string runDescription;  // names the run in the message when the budget is passed
  bool firstRowRecorded = false;  // the run's first "init" has been handled
  std::vector<double> zeros;      // a row for a value not yet set
  std::vector<double> gathered;   // the perturbed parameters of the row being recorded
  std::function<void()> rowRecorded;  // when set, told after each recorded row (the streamed writer)
};

struct Context {
  std::string ENVFILE;
  double HAS_LD = 0;
  double HAS_TEMP = 0;
  double HAS_VERN = 0;
  Eigen::MatrixXd LD_DEF;    // column 0 the time, then one column per light channel
  Eigen::MatrixXd TEMP_DEF;  // time, temperature
  std::vector<std::string> VERN_VALS;  // each line with its line end
  Eigen::VectorXd PARAM_VALS;
  std::vector<ParamPerturbation> PARAM_PET;
  std::vector<int> PETURBED_PARAMS;  // distinct parameter numbers, ascending
  std::vector<StatePerturbation> STATE_PET;
  std::vector<double> OPREQUIRED;    // output codes, whole numbers

  // Values of the latest evaluation of the rate function.
  Eigen::RowVectorXd LD_VAL;           // HAS_LD values, or empty
  std::optional<double> TEMP_VAL;      // empty without a temperature schedule
  Eigen::VectorXd P;                   // parameters in force
  Eigen::RowVectorXd OUTPUT;           // one value per output code

  // Recording tables, one row per output point.
  Table TIME_POINTS;  // one column
  Table RESULTS;      // OUTPUT
  Table LD_CYCLE;     // LD_VAL
  Table TEMP_CYCLE;   // TEMP_VAL
  Table PARAMETERS;   // entries of P listed in PETURBED_PARAMS

  ScheduleCursors cursors;
  OutputCodeCache outputCodes;
  RecordingState recording;

  // Set by another thread to a signal number when the run is to stop (an ensemble's stop);
  // the driver looks at it at every output point. None: the run is stopped only by its process.
  const std::atomic<int>* stopRequest = nullptr;
};

// The signal number of a stop asked of the run, or 0.
inline int stopRequested(const Context& ctx) {
  return ctx.stopRequest ? ctx.stopRequest->load(std::memory_order_relaxed) : 0;
}

}  // namespace kelvor
