// The built program as a child process with its limits watched: started in a working directory
// without a shell, waited on with a time limit, its peak memory taken from the kernel, its console
// output kept outside the directory, and killed whenever a test says so.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  long peakKiB = 0;   // largest resident set, from the kernel's accounting
  std::string console;  // what it wrote to standard output and standard error
};

struct ChildOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::optional<uid_t> runAs;  // drop to this user (and its group) before the program starts
};

class Child {
 public:
  Child(const std::filesystem::path& dir, const std::vector<std::string>& args, const ChildOptions& options = {})
      : options_(options) {
    char pattern[] = "/tmp/kelvor_console_XXXXXX";
    const int consoleFd = ::mkstemp(pattern);
    consolePath_ = pattern;
    // Everything the child needs is made before the fork: it only calls what is safe there.
    std::vector<std::string> argv = {KELVOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const std::string where = dir.string();
    pid_ = ::fork();
    if (pid_ == 0) startProgram(where.c_str(), raw.data(), consoleFd);
    ::close(consoleFd);
    started_ = std::chrono::steady_clock::now();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!end_) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
    std::filesystem::remove(consolePath_);
  }

  pid_t pid() const { return pid_; }

  // The child's resident set now, in KiB; empty once it has ended.
  std::optional<long> residentKiB() const { return statusField("VmRSS:"); }

  void kill(int sig = SIGKILL) {
    if (!end_) ::kill(pid_, sig);
  }

  // Waits for the end, killing the child when the time limit passes first.
  const ChildEnd& wait() {
    while (!end_) {
      if (std::chrono::steady_clock::now() - started_ > options_.timeout) {
        ::kill(pid_, SIGKILL);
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
    rusage usage{};
    const pid_t got = ::wait4(pid_, &status, flags, &usage);
    if (got != pid_) return false;
    ChildEnd e;
    if (WIFEXITED(status)) e.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    e.peakKiB = usage.ru_maxrss;
    std::ifstream in(consolePath_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    e.console = text.str();
    end_ = e;
    return true;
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
  std::chrono::steady_clock::time_point started_;
  std::optional<ChildEnd> end_;
};

inline ChildEnd runChild(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         const ChildOptions& options = {}) {
  Child child(dir, args, options);
  return child.wait();
}

// A run that ended by itself, with one of the program's exit statuses, and without a report of a
// sanitizer (a build with them prints one where a run would otherwise go wrong unseen).
inline ::testing::AssertionResult endedCleanly(const ChildEnd& e) {
  if (e.timedOut) return ::testing::AssertionFailure() << "did not end within its time limit";
  if (e.signal != 0) return ::testing::AssertionFailure() << "ended by signal " << e.signal << "\n" << e.console;
  if (e.exitCode < 0 || e.exitCode > 2) return ::testing::AssertionFailure() << "exit status " << e.exitCode << "\n" << e.console;
  if (e.console.find("Sanitizer") != std::string::npos || e.console.find("runtime error:") != std::string::npos)
    return ::testing::AssertionFailure() << "a sanitizer reported:\n" << e.console;
  return ::testing::AssertionSuccess();
}

}  // namespace kelvor::e2e
