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

// Whether the run in `d` has started writing its outputs: a temporary file is there.
bool writingSeen(const RunDir& d) {
  const Names names = d.files();
  return std::any_of(names.begin(), names.end(), isTemporaryName);
}

// The size so far of the temporary file under which `name` is being written; 0 when there is none.
std::uintmax_t temporarySize(const RunDir& d, const std::string& name) {
  for (const std::string& entry : d.files()) {
    if (entry.rfind("." + name + ".partial-", 0) != 0) continue;
    std::error_code gone;  // renamed into place meanwhile
    const std::uintmax_t size = fs::file_size(d.path() / entry, gone);
    return gone ? 0 : size;
  }
  return 0;
}

TEST(UnderLoad, ARunKilledAtAnyMomentLeavesOnlyCompleteFilesUnderTheOutputNames) {
  // The complete run: how long it takes, and that it writes under temporary names.
  RunDir full;
  prepareLongRun(full);
  ChildOptions direct;
  direct.measurePeak = false;  // the program itself is the child, so its end can be watched
  Child reference(full.path(), {"kelvor_03", "250"}, direct);
  const auto start = std::chrono::steady_clock::now();
  bool sawTemporary = false;
  while (reference.running()) sawTemporary = sawTemporary || writingSeen(full);
  ASSERT_TRUE(endedCleanly(reference.wait()));
  const auto duration = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(reference.wait().exitCode, 0) << full.read("ReturnMsg.txt");
  ASSERT_TRUE(sawTemporary) << "the run was not seen writing under a temporary name";
  const Snapshot complete = snapshot(full);
  const std::string lightInput = RunDir().withExample().read("LD.txt");

  // One kill in four at any moment of the run, one as soon as the run is seen writing, and the
  // others when the temporary Data.txt has grown to a random part of its full size: so most
  // kills fall on the writing however fast or slow the machine is at the moment.
  std::mt19937 random(7);
  const double end = std::chrono::duration<double>(duration).count();
  const double dataSize = static_cast<double>(complete.at("Data.txt").size());
  int duringWriting = 0, finished = 0;
  constexpr int kKills = 24;
  for (int k = 0; k < kKills; ++k) {
    RunDir d;
    prepareLongRun(d);
    Child run(d.path(), {"kelvor_03", "250"}, direct);
    double at = 0;
    if (k % 4 == 0) {
      at = std::uniform_real_distribution<double>(0, end)(random);
    } else {
      const double part = k % 4 == 1 ? 0 : std::uniform_real_distribution<double>(0.05, 0.95)(random) * dataSize;
      while (run.running() && !(writingSeen(d) && static_cast<double>(temporarySize(d, "Data.txt")) >= part))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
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
      EXPECT_TRUE(text == complete.at(name)) << name << " is not complete after kill " << k;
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
  EXPECT_GE(duringWriting, kKills / 2) << "too few kills fell on the writing of the outputs (" << finished
                                       << " runs finished before their kill)";
}

}  // namespace
}  // namespace kelvor::e2e
