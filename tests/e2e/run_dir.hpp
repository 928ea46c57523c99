// A fresh working directory for one run of the built program, filled from the shipped example,
// and the helpers to run the program there and read what it leaves.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvor::e2e {

namespace fs = std::filesystem;

struct RunResult {
  int exitCode;
  std::string stderrText;
};

class RunDir {
 public:
  RunDir() {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("kelvor_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~RunDir() { fs::remove_all(dir_); }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;

  const fs::path& path() const { return dir_; }

  // Copies every file of the shipped example (model "kelvor_03").
  RunDir& withExample() {
    for (const auto& entry : fs::directory_iterator(KELVOR_EXAMPLE_DIR))
      fs::copy_file(entry.path(), dir_ / entry.path().filename(), fs::copy_options::overwrite_existing);
    return *this;
  }
  RunDir& write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return *this;
  }
  RunDir& remove(const std::string& name) {
    fs::remove(dir_ / name);
    return *this;
  }
  bool has(const std::string& name) const { return fs::exists(dir_ / name); }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs the program in this directory with the given arguments (each quoted for the shell).
  RunResult run(const std::vector<std::string>& args) const {
    std::string command = "cd '" + dir_.string() + "' && '" KELVOR_BINARY "'";
    for (const std::string& a : args) {
      std::string quoted = "'";
      for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      command += " " + quoted + "'";
    }
    command += " 2>'" + (dir_ / ".stderr").string() + "'";
    const int status = std::system(command.c_str());
    RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ""};
    r.stderrText = read(".stderr");
    fs::remove(dir_ / ".stderr");
    return r;
  }

 private:
  fs::path dir_;
};

// The numbers of a text, in order (white space between them).
inline std::vector<double> numbersOf(const std::string& text) {
  std::vector<double> v;
  std::istringstream in(text);
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// The rows of a Data.txt-like text: one row per line.
inline std::vector<std::vector<double>> rowsOf(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) rows.push_back(numbersOf(line));
  return rows;
}

}  // namespace kelvor::e2e
