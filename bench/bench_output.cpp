// Formatting Data.txt for a table of 2,000 rows by 83 columns: appendFixed6 into one buffer against
// snprintf("%f\t") per value, and the whole file write through writeOutputFiles.
#include "context/context.hpp"
#include "output/format.hpp"
#include "output/output_files.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// With the 83 columns this makes 166,000 values per iteration, the figure behind the values/s
// counter.
constexpr std::size_t kRows = 2000;
constexpr std::size_t kCols = 83;

// Values like a model's outputs: positive concentrations over several decades.
kelvor::Table modelLikeTable() {
  // The fixed seed gives each benchmark the same table, so the two formatters are compared on
  // identical numbers.
  std::mt19937_64 random(3);
  // The exponent is what is uniform: -3 gives 0.001 and 2 gives 100, so each decade gets about the
  // same share of values.
  std::uniform_real_distribution<double> decade(-3, 2);
  kelvor::Table table;
  table.create(kCols, kRows);
  std::vector<double> row(kCols);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (double& v : row) v = std::pow(10.0, decade(random));
    table.appendRow(row.data());
  }
  return table;
}

// Call it after the timed loop, when iterations() is final; bytesPerIteration is the text of one
// pass, not a total.
void setBytesProcessed(benchmark::State& state, std::size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows * kCols), benchmark::Counter::kIsRate);
}

void BM_DataTxt_appendFixed6(benchmark::State& state) {
  const kelvor::Table table = modelLikeTable();
  kelvor::OutputBuffer buffer;
  for (auto _ : state) {
    // Clearing first, not last, leaves one full table in the buffer after the loop, whose size is
    // then reported.
    buffer.clear();
    buffer.appendTable(table, kRows, '\t');
    benchmark::DoNotOptimize(buffer.data());
  }
  setBytesProcessed(state, buffer.size());
}
BENCHMARK(BM_DataTxt_appendFixed6)->Unit(benchmark::kMillisecond);

void BM_DataTxt_snprintf(benchmark::State& state) {
  const kelvor::Table table = modelLikeTable();
  std::string text;
  // The extra bytes leave room for the tab and the terminating zero.
  char value[kelvor::kMaxFixed6Chars + 8];
  for (auto _ : state) {
    text.clear();
    for (std::size_t r = 0; r < kRows; ++r) {
      for (std::size_t c = 0; c < kCols; ++c) {
        // The returned length counts the tab but not the terminating zero.
        const int length = std::snprintf(value, sizeof value, "%f\t", table.at(r, c));
        text.append(value, static_cast<std::size_t>(length));
      }
      text += '\n';
    }
    benchmark::DoNotOptimize(text.data());
  }
  setBytesProcessed(state, text.size());
}
BENCHMARK(BM_DataTxt_snprintf)->Unit(benchmark::kMillisecond);

// The whole output step for Time.txt and Data.txt, file writes and renames included.
void BM_DataTxt_writeOutputFiles(benchmark::State& state) {
  // mkdtemp writes the final name into this array, so it must be writable.
  char pattern[] = "/tmp/kelvor_bench_XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  kelvor::Context ctx;
  ctx.RESULTS = modelLikeTable();
  ctx.TIME_POINTS.create(1, kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    const double t = 0.024 * static_cast<double>(r);
    ctx.TIME_POINTS.appendRow(&t);
  }
  for (auto _ : state) kelvor::writeOutputFiles(ctx, kRows, dir);
  // Only Data.txt is counted, though the time covers Time.txt too; the size must be read before
  // the directory goes.
  setBytesProcessed(state, std::filesystem::file_size(dir + "/Data.txt"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DataTxt_writeOutputFiles)->Unit(benchmark::kMillisecond);

}  // namespace
