// A run filled from texts in memory reads them as the program reads its files: a missing input
// fails with the message of its missing file, and the same texts give the same tables.
#include "app/ensemble.hpp"
#include "app/run.hpp"
#include "context/failure.hpp"
#include "context/readers.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace kelvor {
namespace {

// Each call rereads the files and returns a fresh map, so a test can erase or alter an entry
// without affecting other requests. The keys are the bare file names that the inputs are looked up
// by.
std::map<std::string, std::string> exampleTexts() {
  std::map<std::string, std::string> texts;
  for (const char* name : {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "kelvor_03.ops"})
    texts[name] = readTextFile(std::string(KELVOR_EXAMPLE_DIR) + "/" + name);
  return texts;
}

// Catches Failure only; an exception of another type passes through to the test. An empty result
// means that f did not fail.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.what();
  }
  return "";
}

TEST(TextInputs, AMissingInputFailsWithTheMessageOfItsMissingFile) {
  // The files are looked for in an empty working directory, by the same names.
  const std::filesystem::path before = std::filesystem::current_path();
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("kelvor_inputs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  // The working directory belongs to the whole process, so it is put back after the loop. The
  // checks in the loop are EXPECT, since a failed ASSERT would return before that. exampleTexts
  // runs while the directory is changed, so KELVOR_EXAMPLE_DIR has to resolve from here.
  std::filesystem::current_path(empty);
  const struct {
    const char* name;
    std::function<void(const std::string&)> readFile;
  } inputs[] = {{"Settings.txt", [](const std::string& p) { readSettings(p); }},
                {"kelvor_03.ops", [](const std::string& p) { readOutputCodes(p); }},
                {"Params.txt", [](const std::string& p) { readNumberStream(p); }},
                {"States.txt", [](const std::string& p) { readNumberStream(p); }}};
  for (const auto& input : inputs) {
    std::map<std::string, std::string> texts = exampleTexts();
    texts.erase(input.name);
    TextInputs memory(texts);
    const std::string got = failureOf([&] { runInMemory(memory, "kelvor_03", "1"); });
    const std::string fileMessage = failureOf([&] { input.readFile(input.name); });
    EXPECT_EQ(got, fileMessage) << input.name;
    // Two empty strings would also compare equal, so this rules out that neither side failed.
    EXPECT_FALSE(got.empty());
  }
  std::filesystem::current_path(before);
  std::filesystem::remove_all(empty);
}

TEST(Ensemble, RunsInMemoryAgreeWithARunAloneAndAFailureStopsNoOther) {
  TextInputs alone(exampleTexts());
  const FinishedRun expected = runInMemory(alone, "kelvor_03", "24");
  Ensemble ensemble(3);
  for (int k = 0; k < 6; ++k) {
    RunRequest request{exampleTexts(), "kelvor_03", "24"};
    // Only request 4 differs from the lone run; integratorOptions refuses its -1 because RelTol
    // must be above zero.
    if (k == 4) request.texts["Settings.txt"] += "relt=-1\n";
    ensemble.add(std::move(request));
  }
  ensemble.close();
  std::size_t seen = 0;
  // The loop ends at the first empty result, so the count and drained() afterwards show whether
  // all six members came back.
  while (auto member = ensemble.next(std::chrono::seconds(60))) {
    ++seen;
    if (member->index == 4) {
      EXPECT_EQ(member->error.rfind("ode45: invalid option relt (RelTol) = \"-1\"", 0), 0u) << member->error;
      continue;
    }
    ASSERT_TRUE(member->run) << member->error;
    const Table& got = member->run->ctx->RESULTS;
    const Table& want = expected.ctx->RESULTS;
    ASSERT_EQ(member->run->rows, expected.rows);
    // Values are compared exactly, without a tolerance: sharing the ensemble must not change a
    // single result.
    for (std::size_t r = 0; r < expected.rows; ++r)
      for (std::size_t c = 0; c < want.cols(); ++c) ASSERT_EQ(got.at(r, c), want.at(r, c));
  }
  EXPECT_EQ(seen, 6u);
  EXPECT_TRUE(ensemble.drained());
}

TEST(Ensemble, AStopEndsARunMidwayAtAnOutputPoint) {
  std::map<std::string, std::string> texts = exampleTexts();
  // Declared before the prepared run, so it outlives the context that keeps its address.
  std::atomic<int> stop{0};
  TextInputs inputs(texts);
  PreparedRun prepared = prepareRun(inputs, "kelvor_03", "1e5", nullptr);
  prepared.ctx->stopRequest = &stop;
  // The stop is asked from within the run, at its hundredth recorded row.
  prepared.ctx->recording.rowRecorded = [&] {
    if (prepared.ctx->TIME_POINTS.rows() == 100) stop = SIGINT;
  };
  try {
    solvePrepared(prepared);
    FAIL() << "the run was not stopped";
  } catch (const RunStopped& e) {
    EXPECT_EQ(e.signal, SIGINT);
    EXPECT_EQ(stopMessageText(e.signal), "Run stopped by signal 2.");
  }
  // The output wrapper checks for a stop after recording each point, so row 100 is kept and row
  // 101 is never written.
  EXPECT_EQ(prepared.ctx->TIME_POINTS.rows(), 100u);
}

}  // namespace
}  // namespace kelvor
