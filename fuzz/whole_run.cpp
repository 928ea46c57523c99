// A whole run on a fuzzed working directory. The input is a list of files, each introduced by a
// line "--- NAME" (NAME one of the run's input files, or "tmax" for the second argument):
//
//     --- Settings.txt
//     solver=ode45
//     ...
//     --- tmax
//     2
//
// A run holds process-wide state, so each input runs in a child forked for it, in a fresh
// directory, with a time limit; a tmax beyond two days is cut to 2 hours to keep runs short.
// A finding is a child that a signal ends, one that exits with anything but the program's
// statuses 0, 1 and 2 (a sanitizer's report ends it with another), or a directory left against
// the protocol: a failure without its message, a temporary file left behind, a failed run with
// output files, an integration without its outputs or with a message, Data.txt and Time.txt of
// different lengths. A child that passes its time or memory limit is killed and only noted: the
// settings can ask for as many output points as they like (the recording budget bounds them);
// such inputs are kept in $KELVOR_FUZZ_SLOW_DIR when it is set.
#include "app/kelvor_03.hpp"
#include "context/numbers.hpp"
#include "fuzz/fuzz_file.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace kelvor::fuzz;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 11> kFiles = {"Settings.txt", "kelvor_03.ops", "Params.txt", "States.txt",
                                                    "LD.txt", "Temp.txt", "Vern.txt", "kelvor_03.pmpt",
                                                    "kelvor_03.stpt", "Time.txt", "Data.txt"};

struct Layout {
  std::vector<std::pair<std::string, std::string>> files;
  std::string tmax = "2";
};

bool isInputName(std::string_view name) {
  for (std::string_view f : kFiles)
    if (f == name) return true;
  return false;
}

// Splits the input at its "--- NAME" lines; text before the first one, and sections of other
// names, are dropped.
Layout carve(std::string_view text) {
  Layout layout;
  std::optional<std::string> name;
  std::string body;
  auto close = [&] {
    if (!name) return;
    if (*name == "tmax") {
      const double v = kelvor::parseNumber(body);
      layout.tmax = std::isfinite(v) && std::abs(v) > 48 ? "2" : body;
    } else if (isInputName(*name)) {
      layout.files.emplace_back(*name, body);
    }
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, end - pos);
    if (line.substr(0, 4) == "--- ") {
      close();
      std::string_view n = line.substr(4);
      while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.remove_suffix(1);
      name = std::string(n);
      body.clear();
    } else {
      body += line;
    }
    pos = end;
  }
  close();
  return layout;
}

double seconds(const char* variable, double fallback) {
  const char* text = std::getenv(variable);
  return text ? std::atof(text) : fallback;
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Runs the program in `dir` in a forked child; the wait status, or empty when a limit was passed.
std::optional<int> runInChild(const fs::path& dir, const std::string& tmax) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(125);
    ::_exit(kelvor::kelvor_03(std::string("kelvor_03"), tmax, std::nullopt));
  }
  const auto limit = std::chrono::duration<double>(seconds("KELVOR_FUZZ_RUN_SECONDS", 10));
  const long memoryLimitKiB = static_cast<long>(seconds("KELVOR_FUZZ_RUN_MIB", 2048) * 1024);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() - start > limit || residentKiB(pid) > memoryLimitKiB) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      std::fprintf(stderr, "note: a run passed its time or memory limit and was killed\n");
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A run killed at its limit is kept in $KELVOR_FUZZ_SLOW_DIR, when that is set, to be looked at:
// most ask for more output points than the limit allows, but one could be a hang.
void keepSlowInput(std::string_view input) {
  const char* dir = std::getenv("KELVOR_FUZZ_SLOW_DIR");
  if (!dir) return;
  const fs::path path = fs::path(dir) / ("slow-" + std::to_string(std::hash<std::string_view>{}(input)));
  std::ofstream(path, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
}

std::size_t lineCount(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

bool given(const Layout& layout, std::string_view name) {
  for (const auto& [n, body] : layout.files)
    if (n == name) return true;
  return false;
}

void checkDirectory(const fs::path& dir, const Layout& layout, int exitCode) {
  for (const auto& entry : fs::directory_iterator(dir))
    require(entry.path().filename().string().find(".partial-") == std::string::npos, "no temporary file is left");
  const bool message = fs::exists(dir / "ReturnMsg.txt");
  bool bvp = false;
  for (const auto& [n, body] : layout.files) bvp = bvp || (n == "Settings.txt" && body.find("bvp4c") != std::string::npos);
  if (exitCode == 1) {
    require(message && fs::file_size(dir / "ReturnMsg.txt") > 0, "a failure leaves its message");
    if (!given(layout, "Time.txt")) require(!fs::exists(dir / "Time.txt"), "a failed run writes no output file");
  }
  if (exitCode == 0 && !bvp) {
    require(!message, "an integration that works writes no message");
    require(fs::exists(dir / "Time.txt") && fs::exists(dir / "Data.txt"), "an integration writes Time.txt and Data.txt");
    require(lineCount(dir / "Time.txt") == lineCount(dir / "Data.txt"), "one line of Data.txt per time");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Layout layout = carve(asText(data, size));
  char pattern[] = "/tmp/kelvor_fuzz_run_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const fs::path dir = pattern;
  for (const auto& [name, body] : layout.files) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  const std::optional<int> status = runInChild(dir, layout.tmax);
  if (!status) keepSlowInput(asText(data, size));
  if (status) {
    if (WIFSIGNALED(*status)) {
      std::fprintf(stderr, "the run was ended by signal %d\n", WTERMSIG(*status));
      std::abort();
    }
    const int code = WEXITSTATUS(*status);
    if (code > 2) {
      std::fprintf(stderr, "the run exited with status %d\n", code);
      std::abort();
    }
    checkDirectory(dir, layout, code);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
