// The simulation driver: a run from its inputs to its recorded tables. The mode "run" of the
// program takes the inputs from the working directory's files and writes the tables out as files;
// a run in-process takes them from memory and hands the tables back.
#pragma once

#include "app/run_inputs.hpp"
#include "context/context.hpp"
#include "solve/options.hpp"

#include <Eigen/Dense>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvor {

// A run filled from its inputs, ready to solve. The context sits on the heap: the option set's
// output function refers to it.
struct PreparedRun {
  std::unique_ptr<Context> ctx = std::make_unique<Context>();
  OptionSet options;
  Eigen::MatrixXd timespans;
  Eigen::VectorXd initialState;
  std::string solver;
};

// Reads every input of the run, consuming each as the program does (the seed of the limit-cycle
// search only when the search starts; `inputs` must outlive solving), and builds its option set.
// The search's outcome message goes to `reportOutcome`. Fails with the program's messages.
// `rowsHint` is the rows the run is expected to record (the last run of a worker's, say): the
// tables reserve room for them up front instead of growing and copying their first block.
PreparedRun prepareRun(RunInputs& inputs, const std::string& modelname, const std::string& tmaxText,
                       std::function<void(const std::string&)> reportOutcome, std::size_t rowsHint = 0);

// Solves the prepared run; returns the number of rows the outputs hold (ubound).
std::size_t solvePrepared(PreparedRun& run);

// The outcome of a run in memory: its context with the recorded tables, the rows of its outputs
// and, for the limit-cycle search, its outcome message.
struct FinishedRun {
  std::unique_ptr<Context> ctx;
  std::size_t rows = 0;
  std::optional<std::string> message;
};

// A whole run in memory; `stop`, when given, stops it once another thread sets it to a signal
// number (RunStopped); `rowsHint` as for prepareRun. Fails with the program's messages.
FinishedRun runInMemory(RunInputs& inputs, const std::string& modelname, const std::string& tmaxText,
                        const std::atomic<int>* stop = nullptr, std::size_t rowsHint = 0);

// The mode "run": the inputs from the working directory's files, the outputs written there.
void run(const std::string& modelname, const std::string& tmax);

}  // namespace kelvor
