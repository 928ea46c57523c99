// Runs that meet in one working directory: two started at once, as a controlling program that
// does not wait would; and runs stopped by SIGTERM or SIGINT at random moments, or killed, with
// the run that comes after them. Every file left is compared byte for byte with what one
// complete run leaves.
#include "e2e/child_process.hpp"
#include "e2e/file_tree.hpp"
#include "e2e/run_dir.hpp"

#include <sys/file.h>

#include <algorithm>
#include <random>

namespace kelvor::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool isTemporaryName(const std::string& name) { return name[0] == '.' && name.find(".partial-") != std::string::npos; }

ChildOptions direct() {
  ChildOptions options;
  options.measurePeak = false;  // the child is the program itself, so signals reach it alone
  return options;
}

TEST(OverlappingRuns, TwoStartedAtOnceInOneDirectoryGiveOneCompleteRunAndOneThatTouchedNothing) {
  RunDir alone;
  alone.withExample();
  ASSERT_EQ(alone.run({"kelvor_03", "120"}).exitCode, 0);
  const FileTree complete = fileTree(alone.path());

  constexpr int kPairs = 20;
  ChildOptions held = direct();
  held.held = true;
  for (int k = 0; k < kPairs; ++k) {
    RunDir d;
    d.withExample();
    Child first(d.path(), {"kelvor_03", "120"}, held);
    Child second(d.path(), {"kelvor_03", "120"}, held);
    first.release();  // both start within microseconds of each other
    second.release();
    const ChildEnd a = first.wait();
    const ChildEnd b = second.wait();
    ASSERT_TRUE(endedCleanly(a)) << k;
    ASSERT_TRUE(endedCleanly(b)) << k;
    const ChildEnd& ran = a.exitCode == 0 ? a : b;
    const ChildEnd& refused = a.exitCode == 0 ? b : a;
    EXPECT_EQ(ran.exitCode, 0) << "pair " << k;
    EXPECT_EQ(ran.console, "");
    EXPECT_EQ(refused.exitCode, 3) << "pair " << k << ": " << refused.console;
    EXPECT_NE(refused.console.find("another run"), std::string::npos) << refused.console;
    ASSERT_TRUE(sameTree(complete, fileTree(d.path()))) << "pair " << k;
  }
}

TEST(OverlappingRuns, ARunThatFindsTheDirectoryLockedTouchesNothingAndExitsWith3) {
  RunDir d;
  d.withExample().write("ReturnMsg.txt", "the other run's message");
  const FileTree before = fileTree(d.path());
  // The other run: a process that holds the directory's lock.
  const int held = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"kelvor_03", "24"}, {"kelvor_03", "24", "final"}, {}}) {
    const Captured run = runCapturing(d.path(), args);
    EXPECT_EQ(run.exitCode, 3) << args.size() << " arguments";
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("another run"), std::string::npos) << run.err;
    EXPECT_TRUE(sameTree(before, fileTree(d.path())));
  }
  ::close(held);
  const Captured free = runCapturing(d.path(), {"kelvor_03", "24"});
  EXPECT_EQ(free.exitCode, 0) << d.read("ReturnMsg.txt");
}

// A large run: about 36 MB of Data.txt, long enough to be stopped while it integrates and while
// it writes.
void prepareLargeRun(RunDir& d) {
  d.withExample().write("Settings.txt", "solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=16\n");
}
const std::string kLargeTmax = "150";
const std::vector<std::string> kInputs = {"Settings.txt", "Params.txt", "States.txt", "LD.txt"};
const std::vector<std::string> kOutputs = {"Time.txt", "Data.txt", "LD.txt"};

// The size of the temporary file of output `name`, not counting the files named in `ignoring`
// (left by runs before).
std::uintmax_t temporarySize(const RunDir& d, const std::string& name, const std::vector<std::string>& ignoring = {}) {
  for (const std::string& entry : d.files()) {
    if (entry.rfind("." + name + ".partial-", 0) != 0) continue;
    if (std::find(ignoring.begin(), ignoring.end(), entry) != ignoring.end()) continue;
    std::error_code gone;
    const std::uintmax_t size = fs::file_size(d.path() / entry, gone);
    return gone ? 0 : size;
  }
  return 0;
}

bool writingSeen(const RunDir& d) {
  const auto names = d.files();
  return std::any_of(names.begin(), names.end(), isTemporaryName);
}

// Waits until the run is seen writing Data.txt and its temporary file (none of `ignoring`) has
// reached `bytes`.
void awaitDataWritten(const Child& run, const RunDir& d, double bytes, const std::vector<std::string>& ignoring = {}) {
  while (run.running() && !(writingSeen(d) && static_cast<double>(temporarySize(d, "Data.txt", ignoring)) >= bytes))
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

TEST(OverlappingRuns, ARunStoppedBySigtermOrSigintAtAnyMomentCleansUpAndSaysSo) {
  RunDir full;
  prepareLargeRun(full);
  const auto start = Clock::now();
  ASSERT_EQ(full.run({"kelvor_03", kLargeTmax}).exitCode, 0);
  const double duration = std::chrono::duration<double>(Clock::now() - start).count();
  const FileTree complete = fileTree(full.path());
  RunDir inputs;
  prepareLargeRun(inputs);
  const FileTree given = fileTree(inputs.path());

  // One stop in four at any moment of the run, the others while Data.txt is being written.
  std::mt19937 random(11);
  const double dataSize = static_cast<double>(complete.at("Data.txt").content.size());
  constexpr int kStops = 16;
  int duringWriting = 0, cutShort = 0;
  for (int k = 0; k < kStops; ++k) {
    const int sig = k % 2 == 0 ? SIGTERM : SIGINT;
    RunDir d;
    prepareLargeRun(d);
    Child run(d.path(), {"kelvor_03", kLargeTmax}, direct());
    if (k % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::uniform_real_distribution<double>(0, duration)(random)));
    } else {
      awaitDataWritten(run, d, std::uniform_real_distribution<double>(0, 0.95)(random) * dataSize);
    }
    const bool wasWriting = writingSeen(d);
    run.kill(sig);
    const ChildEnd& end = run.wait();
    if (end.signal == sig) {
      // The signal came before the program had taken its stop signals, so early in its start
      // that it had not read or written anything yet.
      EXPECT_TRUE(fileTree(d.path()) == given) << "stop " << k << ": ended by the signal after touching files";
      continue;
    }
    ASSERT_TRUE(endedCleanly(end)) << "stop " << k;
    if (end.exitCode == 0) continue;  // it had finished before the signal came
    EXPECT_EQ(end.exitCode, 1) << "stop " << k;
    duringWriting += wasWriting;
    // A program that took the signal only at its end would leave a complete Data.txt every time.
    const FileTree leftNow = fileTree(d.path());
    cutShort += !(leftNow.count("Data.txt") && leftNow.at("Data.txt") == complete.at("Data.txt"));

    // Left: the message, the model file, each output complete or not there, each input as it
    // was given or consumed; LD.txt may be either the input or the output.
    const FileTree left = fileTree(d.path());
    EXPECT_EQ(left.count("ReturnMsg.txt"), 1u);
    if (left.count("ReturnMsg.txt")) {
      EXPECT_EQ(left.at("ReturnMsg.txt"), createdFile("Run stopped by signal " + std::to_string(sig) + "."));
    }
    for (const auto& [name, entry] : left) {
      if (name == "ReturnMsg.txt") continue;
      const bool asGiven = given.count(name) && given.at(name) == entry;
      const bool asComplete = complete.count(name) && complete.at(name) == entry;
      EXPECT_TRUE(asGiven || asComplete) << "stop " << k << ": " << name << " is neither as given nor complete";
    }
  }
  EXPECT_GE(duringWriting, kStops / 2) << "too few stops fell on the writing of the outputs";
  EXPECT_GE(cutShort, kStops / 4) << "too few stops cut the writing of Data.txt short";
}

TEST(OverlappingRuns, TheRunAfterKilledRunsRemovesTheirTemporaryFilesAndNothingElse) {
  RunDir outside;
  outside.write("victim", "not the run's\n");
  RunDir d;
  // What an earlier version left, under its temporary name of the process number.
  d.write(".Data.txt.partial-12345", std::string(1 << 20, '1'));
  // Three runs killed while writing Data.txt: each removes what the one before left, and leaves
  // its own half files behind (its table files are written side by side: a half Data.txt, and
  // at most one temporary file of each other output).
  std::vector<std::string> leftBefore = {".Data.txt.partial-12345"};
  for (int k = 0; k < 3; ++k) {
    prepareLargeRun(d);
    Child run(d.path(), {"kelvor_03", kLargeTmax}, direct());
    awaitDataWritten(run, d, 4 << 20, leftBefore);
    run.kill(SIGKILL);
    ASSERT_EQ(run.wait().signal, SIGKILL) << "the run finished before it was killed";
    std::vector<std::string> leftBehind;
    for (const std::string& name : d.files())
      if (isTemporaryName(name)) leftBehind.push_back(name);
    for (const std::string& earlier : leftBefore)
      EXPECT_EQ(std::count(leftBehind.begin(), leftBehind.end(), earlier), 0) << "after kill " << k << ": " << earlier;
    for (const std::string& output : kOutputs) {
      const auto own = std::count_if(leftBehind.begin(), leftBehind.end(), [&](const std::string& name) {
        return name.rfind("." + output + ".partial-", 0) == 0;
      });
      EXPECT_LE(own, 1) << "after kill " << k << ": " << output;
      if (output == "Data.txt") {
        ASSERT_EQ(own, 1) << "after kill " << k;
      }
    }
    ASSERT_LE(leftBehind.size(), kOutputs.size()) << "after kill " << k;
    EXPECT_GE(temporarySize(d, "Data.txt", leftBefore), std::uintmax_t{4} << 20);
    leftBefore = leftBehind;
  }

  // Names beside them that are not this program's temporary files, or not files.
  d.write("notes.txt", "the user's\n")
      .write(".Data.txt.partial-mine", "the user's\n")
      .write(".Params.txt.partial-1234", "the user's\n")
      .write("Data.txt.partial-1234", "the user's\n");
  fs::create_symlink(outside.path() / "victim", d.path() / ".Time.txt.partial-0000000000000001");
  fs::create_directory(d.path() / ".Temp.txt.partial-2");
  prepareLargeRun(d);
  FileTree expected = fileTree(d.path());
  for (auto it = expected.begin(); it != expected.end();) {
    const bool gone = it->second.kind == 'f' && isTemporaryName(it->first) && it->first.find("partial-mine") == std::string::npos &&
                      it->first.rfind(".Params.txt", 0) != 0;
    const bool consumed = std::find(kInputs.begin(), kInputs.end(), it->first) != kInputs.end();
    it = gone || consumed ? expected.erase(it) : std::next(it);
  }
  const FileTree outsideBefore = fileTree(outside.path());

  const ChildEnd end = runChild(d.path(), {"kelvor_03", kLargeTmax}, direct());
  ASSERT_TRUE(endedCleanly(end));
  ASSERT_EQ(end.exitCode, 0) << d.read("ReturnMsg.txt");
  RunDir full;
  prepareLargeRun(full);
  ASSERT_EQ(full.run({"kelvor_03", kLargeTmax}).exitCode, 0);
  const FileTree complete = fileTree(full.path());
  for (const std::string& name : kOutputs) expected[name] = complete.at(name);
  EXPECT_TRUE(sameTree(expected, fileTree(d.path())));
  EXPECT_TRUE(sameTree(outsideBefore, fileTree(outside.path())));
}

}  // namespace
}  // namespace kelvor::e2e
