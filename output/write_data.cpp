#include "output/write_data.hpp"

#include "context/failure.hpp"
#include "context/numbers.hpp"

#include <vector>

namespace kelvor {
namespace {

std::size_t valuesHeld(const Table& table) { return table.rows() * table.cols(); }

void checkBudget(const Context& ctx, std::size_t rowValues) {
  const std::size_t held = valuesHeld(ctx.TIME_POINTS) + valuesHeld(ctx.RESULTS) + valuesHeld(ctx.LD_CYCLE) +
                           valuesHeld(ctx.TEMP_CYCLE) + valuesHeld(ctx.PARAMETERS);
  const RecordingState& limit = ctx.recording;
  if (held <= limit.maxValues && rowValues <= limit.maxValues - held) return;
  const std::string gib = numberText(static_cast<double>(limit.maxValues) * sizeof(double) / (1u << 30), 6);
  throw Failure("The recorded output reached " + std::to_string(ctx.TIME_POINTS.rows()) +
                " rows, and one more would pass its budget of " + std::to_string(limit.maxValues) + " values (" +
                gib + " GiB); the run asks for more output points than that (" + limit.runDescription + ").");
}

// A source of one row's values for one table: `count` values at `values`, or zeros when the value
// has not been set yet (count 0).
struct RowSource {
  Table* table;
  const double* values;
  std::size_t count;
  const char* name;
};

// Zeros for a table whose value is not set yet; grows once to the widest such table.
const double* zerosFor(std::vector<double>& zeros, std::size_t columns) {
  if (zeros.size() < columns) zeros.assign(columns, 0.0);
  return zeros.data();
}

void checkShape(const RowSource& source) {
  if (source.count == source.table->cols() || source.count == 0) return;
  throw Failure(std::string("Index out of range: ") + source.name + " holds " + std::to_string(source.count) +
                " values, but its recording table has " + std::to_string(source.table->cols()) + " columns.");
}

void append(const RowSource& source, std::vector<double>& zeros) {
  source.table->appendRow(source.count == 0 ? zerosFor(zeros, source.table->cols()) : source.values);
}

// The entries of P that PETURBED_PARAMS lists, in a buffer kept for the run; empty when P has
// not been set yet.
std::size_t gatherPerturbedParams(Context& ctx, const double*& values) {
  std::vector<double>& gathered = ctx.recording.gathered;
  values = nullptr;
  if (ctx.P.size() == 0) return 0;
  if (gathered.size() != ctx.PETURBED_PARAMS.size()) gathered.resize(ctx.PETURBED_PARAMS.size());
  for (std::size_t k = 0; k < gathered.size(); ++k) {
    const int number = ctx.PETURBED_PARAMS[k];
    if (number < 1 || number > ctx.P.size()) {
      throw Failure("Index out of range: perturbed parameter " + std::to_string(number) + " is outside the " +
                    std::to_string(ctx.P.size()) + " parameters in force.");
    }
    gathered[k] = ctx.P[number - 1];
  }
  values = gathered.data();
  return gathered.size();
}

}  // namespace

void setRecordingBudget(Context& ctx, std::size_t maxValues, std::string runDescription) {
  ctx.recording.maxValues = maxValues;
  ctx.recording.runDescription = std::move(runDescription);
}

void recordRow(Context& ctx, double t) {
  RowSource sources[5];
  std::size_t count = 0;
  sources[count++] = {&ctx.TIME_POINTS, &t, 1, "the time"};
  sources[count++] = {&ctx.RESULTS, ctx.OUTPUT.data(), static_cast<std::size_t>(ctx.OUTPUT.size()), "OUTPUT"};
  if (ctx.HAS_LD > 0) {
    sources[count++] = {&ctx.LD_CYCLE, ctx.LD_VAL.data(), static_cast<std::size_t>(ctx.LD_VAL.size()), "LD_VAL"};
  }
  if (ctx.HAS_TEMP > 0) {
    sources[count++] = {&ctx.TEMP_CYCLE, ctx.TEMP_VAL ? &*ctx.TEMP_VAL : nullptr, ctx.TEMP_VAL ? 1u : 0u,
                        "TEMP_VAL"};
  }
  if (!ctx.PETURBED_PARAMS.empty()) {
    const double* values = nullptr;
    const std::size_t n = gatherPerturbedParams(ctx, values);
    sources[count++] = {&ctx.PARAMETERS, values, n, "the perturbed parameters"};
  }

  // Every check before the first append, so that the tables never disagree on their row count.
  std::size_t rowValues = 0;
  for (std::size_t k = 0; k < count; ++k) {
    checkShape(sources[k]);
    rowValues += sources[k].table->cols();
  }
  checkBudget(ctx, rowValues);
  for (std::size_t k = 0; k < count; ++k) append(sources[k], ctx.recording.zeros);
  if (ctx.recording.rowRecorded) ctx.recording.rowRecorded();
}

int WriteData(Context& ctx, double t, const Eigen::VectorXd& /*y*/, odesuite::OutputFlag flag) {
  if (flag == odesuite::OutputFlag::Point) {
    recordRow(ctx, t);
  } else if (flag == odesuite::OutputFlag::Init && !ctx.recording.firstRowRecorded) {
    ctx.recording.firstRowRecorded = true;
    recordRow(ctx, t);
  }
  return 0;
}

}  // namespace kelvor
