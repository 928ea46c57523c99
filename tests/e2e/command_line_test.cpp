// The program's command line for people: --help and --version on standard output, and a failed
// run's message on a terminal too, while a controlling program (no terminal) sees nothing new.
#include "e2e/child_process.hpp"
#include "e2e/file_tree.hpp"
#include "e2e/run_dir.hpp"

#include <pty.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace kelvor::e2e {
namespace {

TEST(CommandLine, HelpExplainsUsageFilesAndExitStatusesAndTouchesNothing) {
  RunDir d;
  d.withExample();
  const FileTree before = fileTree(d.path());
  const Captured help = runCapturing(d.path(), {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: kelvor_03 modelname tmax [mode]\n", 0), 0u) << help.out;
  for (const char* file : {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt", "Vern.txt",
                           "modelname.ops", "modelname.pmpt", "modelname.stpt", "Time.txt", "Data.txt",
                           "ParamVals.txt", "ReturnMsg.txt"})
    EXPECT_NE(help.out.find(file), std::string::npos) << file;
  for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "})
    EXPECT_NE(help.out.find(status), std::string::npos) << "exit status" << status;
  EXPECT_TRUE(sameTree(before, fileTree(d.path())));
}

TEST(CommandLine, VersionPrintsTheNameAndVersion) {
  RunDir d;
  const Captured version = runCapturing(d.path(), {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, "kelvor_03 1.0.0\n");
  EXPECT_TRUE(d.files().empty());
}

// Why no pseudo-terminal can be opened here, or empty when one can: a build root may mount /dev
// without /dev/pts, and a test that needs a terminal then has nothing to ask.
std::string whyNoPseudoTerminal() {
  int controller = -1;
  int terminal = -1;
  if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0)
    return std::string("no pseudo-terminal can be opened here (is /dev/pts mounted?): ") + std::strerror(errno);
  ::close(terminal);
  ::close(controller);
  return {};
}

// Runs the program in `dir` with its standard input, output and error on a pseudo-terminal;
// what the terminal showed and the exit status.
// `during`, when given, runs beside the reading with the program's process number.
std::pair<int, std::string> runOnATerminal(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                           const std::function<void(pid_t)>& during = {}) {
  std::vector<std::string> argv{KELVOR_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return {-1, ""};
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  std::thread beside;
  if (during) beside = std::thread(during, pid);
  std::string shown;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(terminal, chunk, sizeof chunk);
    if (got > 0) shown.append(chunk, static_cast<std::size_t>(got));
    else if (got < 0 && errno == EINTR) continue;
    else break;  // EIO once the program has closed its side
  }
  if (beside.joinable()) beside.join();
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

TEST(CommandLine, AFailedRunsMessageIsShownOnATerminalAndOnlyThere) {
  const std::string message = "File not found.";  // no Settings.txt
  RunDir controlled;
  const Captured run = runCapturing(controlled.path(), {"kelvor_03", "24"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(controlled.read("ReturnMsg.txt"), message);

  if (const std::string why = whyNoPseudoTerminal(); !why.empty()) GTEST_SKIP() << why;
  RunDir atTerminal;
  const auto [status, shown] = runOnATerminal(atTerminal.path(), {"kelvor_03", "24"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(shown, message + "\r\n");  // the terminal turns the line end into CR LF
  EXPECT_EQ(atTerminal.read("ReturnMsg.txt"), message);
}

TEST(CommandLine, ARunStoppedBySigtermSaysSoOnATerminal) {
  if (const std::string why = whyNoPseudoTerminal(); !why.empty()) GTEST_SKIP() << why;
  RunDir d;
  d.withExample();
  const auto [status, shown] = runOnATerminal(d.path(), {"kelvor_03", "2400"}, [&](pid_t pid) {
    while (d.has("States.txt")) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(pid, SIGTERM);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(shown, "Run stopped by signal 15.\r\n");
  EXPECT_EQ(d.read("ReturnMsg.txt"), "Run stopped by signal 15.");
}

TEST(CommandLine, ASuccessfulRunShowsNothingOnATerminal) {
  if (const std::string why = whyNoPseudoTerminal(); !why.empty()) GTEST_SKIP() << why;
  RunDir d;
  d.withExample();
  const auto [status, shown] = runOnATerminal(d.path(), {"kelvor_03", "24"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown, "");
  EXPECT_FALSE(d.has("ReturnMsg.txt"));
}

}  // namespace
}  // namespace kelvor::e2e
