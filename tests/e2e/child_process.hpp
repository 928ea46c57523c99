// The built program as a child process with its limits watched: started in a working directory
// without a shell, waited on with a time limit, its peak memory taken from the kernel, its console
// output kept outside the directory, and killed whenever a test says so.
//
// The kernel's peak of a process counts the memory of the process it was forked from, and a test
// binary (with sanitizers above all) is far bigger than a run. So the peak is taken by GNU time,
// a small process that starts the program itself and reports the program's own peak.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvor::e2e {

// How a child ended.
struct ChildEnd {
  bool timedOut = false;
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
  long peakKiB = -1;  // largest resident set of the program, -1 when it was not measured
  std::string console;  // what it wrote to standard output and standard error
};

struct ChildOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::optional<uid_t> runAs;  // drop to this user (and its group) before the program starts
  bool measurePeak = true;     // through /usr/bin/time, when it is there; pid() is then time's
  // The child waits before it starts the program until release() is called, so that a test can
  // prepare the directory knowing the child's process number (which the program keeps).
  bool held = false;
};

inline const char* const kTimeCommand = "/usr/bin/time";

class Child {
 public:
  Child(const std::filesystem::path& dir, const std::vector<std::string>& args, const ChildOptions& options = {})
      : options_(options) {
    consolePath_ = temporaryFile();
    const int consoleFd = ::open(consolePath_.c_str(), O_WRONLY);
    // Everything the child needs is made before the fork: it only calls what is safe there.
    std::vector<std::string> argv;
    if (options_.measurePeak && ::access(kTimeCommand, X_OK) == 0) {
      peakPath_ = temporaryFile();
      argv = {kTimeCommand, "-f", "%M", "-o", peakPath_};
    }
    argv.push_back(KELVOR_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const std::string where = dir.string();
    int hold[2] = {-1, -1};
    if (options_.held && ::pipe2(hold, O_CLOEXEC) != 0) hold[0] = hold[1] = -1;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (hold[0] >= 0) {
        ::close(hold[1]);
        char go = 0;
        while (::read(hold[0], &go, 1) < 0 && errno == EINTR) {
        }
      }
      startProgram(where.c_str(), raw.data(), consoleFd);
    }
    ::setpgid(pid_, pid_);  // as the child does too: whichever comes first, kill() finds the group
    ::close(consoleFd);
    if (hold[0] >= 0) ::close(hold[0]);
    holdFd_ = hold[1];
    started_ = std::chrono::steady_clock::now();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    release();
    if (!end_) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
    std::filesystem::remove(consolePath_);
    if (!peakPath_.empty()) std::filesystem::remove(peakPath_);
  }

  pid_t pid() const { return pid_; }

  // Lets a held child start the program.
  void release() {
    if (holdFd_ < 0) return;
    ::close(holdFd_);
    holdFd_ = -1;
    started_ = std::chrono::steady_clock::now();
  }

  // The child's resident set now, in KiB; empty once it has ended, and before it runs the program
  // (until then it is a copy of the test binary).
  std::optional<long> residentKiB() const {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
    if (error || exe != std::filesystem::canonical(KELVOR_BINARY, error)) return std::nullopt;
    return statusField("VmRSS:");
  }

  // Whether the child is still running (not yet ended; it is reaped by wait()).
  bool running() const {
    if (end_) return false;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  // Signals the child's process group: the program, and time when it measures the peak.
  void kill(int sig = SIGKILL) {
    if (!end_) ::kill(-pid_, sig);
  }

  // Waits for the end, killing the child when the time limit passes first.
  const ChildEnd& wait() {
    while (!end_) {
      if (std::chrono::steady_clock::now() - started_ > options_.timeout) {
        ::kill(-pid_, SIGKILL);
        reap(0);
        end_->timedOut = true;
      } else if (!reap(WNOHANG)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return *end_;
  }

 private:
  [[noreturn]] void startProgram(const char* dir, char* const* argv, int consoleFd) const {
    const int nullFd = ::open("/dev/null", O_RDONLY);
    ::dup2(nullFd, 0);
    ::dup2(consoleFd, 1);
    ::dup2(consoleFd, 2);
    ::setpgid(0, 0);
    // The program starts as from a shell: default signal actions, nothing blocked.
    for (int sig : {SIGINT, SIGTERM, SIGXFSZ, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(dir) != 0) ::_exit(126);
    if (options_.runAs) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*options_.runAs) != 0 || ::setuid(*options_.runAs) != 0)
        ::_exit(126);
    }
    ::execv(argv[0], argv);
    ::_exit(127);
  }

  // One wait4; true when the child has ended and its end is recorded.
  bool reap(int flags) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, flags);
    if (got != pid_) return false;
    ChildEnd e;
    if (WIFEXITED(status)) e.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    e.console = contentOf(consolePath_);
    if (!peakPath_.empty()) readPeak(e);
    end_ = e;
    return true;
  }

  static std::string temporaryFile() {
    char pattern[] = "/tmp/kelvor_child_XXXXXX";
    ::close(::mkstemp(pattern));
    return pattern;
  }

  static std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // time's report: "Command terminated by signal N" when a signal ended the program (time then
  // exits with 128 + N), and the peak in KiB on its last line. Without a report (time itself was
  // killed) nothing is known of the peak.
  void readPeak(ChildEnd& e) const {
    std::istringstream report(contentOf(peakPath_));
    std::string line, last;
    while (std::getline(report, line)) {
      if (line.rfind("Command terminated by signal ", 0) == 0) {
        e.signal = std::atoi(line.c_str() + 28);
        e.exitCode = -1;
      }
      if (!line.empty()) last = line;
    }
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) e.peakKiB = std::atol(last.c_str());
  }

  std::optional<long> statusField(const std::string& field) const {
    if (end_) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    }
    return std::nullopt;
  }

  ChildOptions options_;
  pid_t pid_ = -1;
  std::string consolePath_;
  std::string peakPath_;  // time's report, when it measures the peak
  std::chrono::steady_clock::time_point started_;
  std::optional<ChildEnd> end_;
  int holdFd_ = -1;  // the write end of the pipe a held child waits on
};

inline ChildEnd runChild(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         const ChildOptions& options = {}) {
  Child child(dir, args, options);
  return child.wait();
}

// What a run printed on each of its standard outputs, each on a pipe of its own (which, unlike
// a file, no file-size limit bounds), and its exit status (128 + N after signal N).
struct Captured {
  int exitCode = -1;
  std::string out;
  std::string err;
};

inline Captured runCapturing(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             std::optional<rlim_t> fileSizeLimit = std::nullopt) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv{KELVOR_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    const int nullFd = ::open("/dev/null", O_RDONLY);
    ::dup2(nullFd, 0);
    for (int sig : {SIGINT, SIGTERM, SIGXFSZ}) ::signal(sig, SIG_DFL);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (fileSizeLimit) {
      const rlimit limit{*fileSizeLimit, *fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Captured c;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* into[2] = {&c.out, &c.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(fds[k].fd, chunk, sizeof chunk);
      if (got > 0) {
        into[k]->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return c;
}

// A run that ended by itself, with one of the program's exit statuses (0 to 3), and without a report of a
// sanitizer (a build with them prints one where a run would otherwise go wrong unseen).
inline ::testing::AssertionResult endedCleanly(const ChildEnd& e) {
  if (e.timedOut) return ::testing::AssertionFailure() << "did not end within its time limit";
  if (e.signal != 0) return ::testing::AssertionFailure() << "ended by signal " << e.signal << "\n" << e.console;
  if (e.exitCode < 0 || e.exitCode > 3) return ::testing::AssertionFailure() << "exit status " << e.exitCode << "\n" << e.console;
  if (e.console.find("Sanitizer") != std::string::npos || e.console.find("runtime error:") != std::string::npos)
    return ::testing::AssertionFailure() << "a sanitizer reported:\n" << e.console;
  return ::testing::AssertionSuccess();
}

}  // namespace kelvor::e2e
