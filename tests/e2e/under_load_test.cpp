// Runs under load and runs cut short. Two hundred runs started at once, each in its own working
// directory, leave exactly what the same runs leave one at a time; a run killed at any moment,
// while it integrates or while it writes its output files, leaves no file under an output's own
// name that is not complete (each is written under a temporary name and renamed into place).
#include "e2e/child_process.hpp"
#include "e2e/run_dir.hpp"

#include <map>
#include <memory>
#include <random>

namespace kelvor::e2e {
namespace {

namespace fs = std::filesystem;
using Snapshot = std::map<std::string, std::string>;  // every file of a directory, by name

Snapshot snapshot(const RunDir& d) {
  Snapshot s;
  for (const std::string& name : d.files()) s[name] = d.read(name);
  return s;
}

// Run i of the batch: its own length, solver, output points and optional inputs, a few of them
// failing, so that the batch covers the integrators, the optional files and the failure path.
struct Config {
  std::string tmax;
  std::vector<std::pair<std::string, std::string>> files;
};

Config config(int i) {
  static const char* const solvers[] = {"ode45", "ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s"};
  Config c;
  c.tmax = std::to_string(1 + i % 11) + "." + std::to_string(i % 10);
  c.files.push_back({"Settings.txt", std::string("solver=") + solvers[i % 7] + "\nrelt=1e-5\nabst=1e-8\nmaxStep=" +
                                         std::to_string(1 + i % 3) + "\nrefine=" + std::to_string(1 + i % 4) + "\n"});
  if (i % 5 == 0) c.files.push_back({"kelvor_03.stpt", "7 " + std::to_string(0.5 + i % 3) + " 5 a\n"});
  if (i % 6 == 1) c.files.push_back({"kelvor_03.pmpt", "26 0.5 3 0.5 f\n"});
  if (i % 4 == 2) c.files.push_back({"Temp.txt", "0 20 2 25\n"});
  if (i % 9 == 3) c.files.push_back({"Vern.txt", "pass " + std::to_string(i) + "\n"});
  if (i % 50 == 49) c.files.push_back({"Params.txt", "1 2 3\n"});  // fails: too few parameters
  return c;
}

void prepare(RunDir& d, const Config& c) {
  d.withExample();
  for (const auto& [name, text] : c.files) d.write(name, text);
}

TEST(UnderLoad, TwoHundredRunsAtOnceLeaveWhatTheSameRunsLeaveOneAtATime) {
  constexpr int kRuns = 200;
  std::vector<Snapshot> alone(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    RunDir d;
    prepare(d, config(i));
    ASSERT_TRUE(endedCleanly(runChild(d.path(), {"kelvor_03", config(i).tmax}))) << i;
    alone[i] = snapshot(d);
  }

  std::vector<std::unique_ptr<RunDir>> dirs;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kRuns; ++i) {
    dirs.push_back(std::make_unique<RunDir>());
    prepare(*dirs.back(), config(i));
  }
  ChildOptions options;
  options.timeout = std::chrono::minutes(10);
  options.measurePeak = false;
  for (int i = 0; i < kRuns; ++i) children.push_back(std::make_unique<Child>(dirs[i]->path(), std::vector<std::string>{"kelvor_03", config(i).tmax}, options));
  int failures = 0;
  for (int i = 0; i < kRuns; ++i) {
    const ChildEnd& end = children[i]->wait();
    ASSERT_TRUE(endedCleanly(end)) << i;
    failures += end.exitCode != 0;
    const Snapshot together = snapshot(*dirs[i]);
    ASSERT_EQ(together.size(), alone[i].size()) << "run " << i;
    for (const auto& [name, text] : alone[i]) {
      ASSERT_TRUE(together.count(name)) << "run " << i << ": " << name;
      EXPECT_TRUE(together.at(name) == text) << "run " << i << ": " << name << " differs";
    }
  }
  EXPECT_EQ(failures, kRuns / 50);  // the runs given too few parameters, and only they
}

// A long run with a big output: about 60 MB of Data.txt.
void prepareLongRun(RunDir& d) {
  d.withExample().write("Settings.txt", "solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=16\n");
}
const std::vector<std::string> kOutputs = {"Time.txt", "Data.txt", "LD.txt"};

using Names = std::vector<std::string>;

bool isTemporaryName(const std::string& name) { return name[0] == '.' && name.find(".partial-") != std::string::npos; }

TEST(UnderLoad, ARunKilledAtAnyMomentLeavesOnlyCompleteFilesUnderTheOutputNames) {
  // The complete run, and the moments at which it starts writing and ends.
  RunDir full;
  prepareLongRun(full);
  ChildOptions direct;
  direct.measurePeak = false;  // the program itself is the child, so its end can be watched
  Child reference(full.path(), {"kelvor_03", "250"}, direct);
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> writingFrom;
  while (reference.running()) {
    if (writingFrom) continue;
    const Names names = full.files();
    if (std::any_of(names.begin(), names.end(), isTemporaryName)) writingFrom = std::chrono::steady_clock::now() - start;
  }
  ASSERT_TRUE(endedCleanly(reference.wait()));
  const auto duration = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(reference.wait().exitCode, 0) << full.read("ReturnMsg.txt");
  ASSERT_TRUE(writingFrom) << "the run was not seen writing";
  const Snapshot complete = snapshot(full);
  const std::string lightInput = RunDir().withExample().read("LD.txt");

  // Kills spread over the whole run, most of them over its writing.
  std::mt19937 random(7);
  const double writeStart = std::chrono::duration<double>(*writingFrom).count();
  const double end = std::chrono::duration<double>(duration).count();
  int duringWriting = 0, finished = 0;
  constexpr int kKills = 24;
  for (int k = 0; k < kKills; ++k) {
    const double at = k % 4 == 0 ? std::uniform_real_distribution<double>(0, end)(random)
                                 : std::uniform_real_distribution<double>(writeStart * 0.9, end * 1.05)(random);
    RunDir d;
    prepareLongRun(d);
    Child run(d.path(), {"kelvor_03", "250"}, direct);
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    run.kill();
    const ChildEnd& ended = run.wait();
    finished += ended.signal == 0;
    bool sawWriting = false;
    for (const std::string& name : d.files()) {
      if (isTemporaryName(name)) {
        sawWriting = true;
        continue;
      }
      if (std::find(kOutputs.begin(), kOutputs.end(), name) == kOutputs.end()) continue;
      // An output under its own name is the complete file, byte for byte; LD.txt may still be the
      // input that the run had not consumed yet.
      const std::string text = d.read(name);
      if (name == "LD.txt" && text == lightInput) continue;
      sawWriting = true;
      EXPECT_TRUE(text == complete.at(name)) << name << " is not complete after a kill at " << at << " s";
      if (name == "Data.txt") {
        const std::string data = d.read(name);
        EXPECT_EQ(data.back(), '\n');
        EXPECT_TRUE(d.has("Time.txt"));
        EXPECT_EQ(std::count(data.begin(), data.end(), '\n'),
                  std::count(complete.at("Time.txt").begin(), complete.at("Time.txt").end(), '\n'));
      }
    }
    EXPECT_FALSE(d.has("ReturnMsg.txt"));
    duringWriting += sawWriting && ended.signal != 0;
  }
  EXPECT_GE(duringWriting, 3) << "too few kills fell on the writing of the outputs (" << finished << " runs finished)";
}

}  // namespace
}  // namespace kelvor::e2e
