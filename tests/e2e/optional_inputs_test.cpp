// An optional input that is there as a name but cannot be read (a dangling link, a link loop, a
// directory, a file its user may not read) fails the run naming the file and the reason, at its
// own step: the inputs before it consumed, it and those after it as they were, no output
// written. Only a name that is not there at all is an absent optional input.
#include "e2e/child_process.hpp"
#include "e2e/file_tree.hpp"
#include "e2e/run_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvor::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// The inputs in the order the run reads them; the model's own files are never deleted.
const std::vector<std::string> kReadOrder = {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt",
                                             "Vern.txt",     "kelvor_03.pmpt", "kelvor_03.stpt"};
bool consumedWhenRead(const std::string& name) { return name.rfind("kelvor_03.", 0) != 0; }

enum class Broken { DanglingLink, LinkLoop, Directory, Unreadable };

struct BrokenCase {
  std::string input;
  Broken how;
};

std::string reasonFor(Broken how) {
  switch (how) {
    case Broken::DanglingLink:
      return "it is a symbolic link to a file that does not exist";
    case Broken::LinkLoop:
      return std::strerror(ELOOP);
    case Broken::Directory:
      return std::strerror(EISDIR);
    case Broken::Unreadable:
      return std::strerror(EACCES);
  }
  return "";
}

std::string caseName(const ::testing::TestParamInfo<BrokenCase>& instance) {
  static const char* const hows[] = {"a_dangling_link", "a_link_loop", "a_directory", "unreadable"};
  std::string name = instance.param.input + "_" + hows[static_cast<int>(instance.param.how)];
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

void breakInput(const RunDir& d, const RunDir& outside, const BrokenCase& c) {
  const fs::path at = d.path() / c.input;
  fs::remove(at);
  switch (c.how) {
    case Broken::DanglingLink:
      fs::create_symlink(outside.path() / "never-there", at);
      break;
    case Broken::LinkLoop:
      fs::create_symlink(outside.path() / "loop", at);
      fs::create_symlink(at, outside.path() / "loop");
      break;
    case Broken::Directory:
      fs::create_directory(at);
      break;
    case Broken::Unreadable:
      std::ofstream(at) << "0 20\n";
      fs::permissions(at, fs::perms::none);
      break;
  }
}

class PresentOptionalInput : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(PresentOptionalInput, ThatCannotBeReadFailsTheRunNamingItAndTheReason) {
  const BrokenCase& c = GetParam();
  // Root reads any file: as root the run is made as nobody, in a directory anyone may write.
  const bool asNobody = ::geteuid() == 0;
  RunDir outside;
  RunDir d;
  d.withExample()
      .write("Temp.txt", "0 20 12 25\n")
      .write("Vern.txt", "handed back\n")
      .write("kelvor_03.pmpt", "26 2 6 0.5 f\n")
      .write("kelvor_03.stpt", "7 5 2 a\n");
  for (const std::string& name : d.files()) fs::permissions(d.path() / name, fs::perms(0644));
  breakInput(d, outside, c);
  fs::permissions(d.path(), fs::perms::all);
  const FileTree outsideBefore = fileTree(outside.path());
  FileTree expected = fileTree(d.path());
  for (const std::string& name : kReadOrder) {
    if (name == c.input) break;
    if (consumedWhenRead(name)) expected.erase(name);
  }
  const std::string message = "\"" + c.input + "\"";

  ChildOptions options;
  options.measurePeak = false;
  if (asNobody) options.runAs = kNobody;
  const ChildEnd end = runChild(d.path(), {"kelvor_03", "24"}, options);
  if (end.exitCode == 127) GTEST_SKIP() << "the user nobody cannot start " KELVOR_BINARY;
  ASSERT_TRUE(endedCleanly(end));
  EXPECT_EQ(end.exitCode, 1);
  const std::string returned = d.read("ReturnMsg.txt");
  EXPECT_NE(returned.find(message), std::string::npos) << returned;
  EXPECT_NE(returned.find(reasonFor(c.how)), std::string::npos) << returned;
  expected["ReturnMsg.txt"] = createdFile(returned, asNobody ? kNobody : ::geteuid());
  EXPECT_TRUE(sameTree(expected, fileTree(d.path())));
  EXPECT_TRUE(sameTree(outsideBefore, fileTree(outside.path())));
}

std::vector<BrokenCase> allCases() {
  std::vector<BrokenCase> cases;
  for (const char* input : {"LD.txt", "Temp.txt", "Vern.txt", "kelvor_03.pmpt", "kelvor_03.stpt"})
    for (Broken how : {Broken::DanglingLink, Broken::LinkLoop, Broken::Directory, Broken::Unreadable})
      cases.push_back({input, how});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Surroundings, PresentOptionalInput, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
}  // namespace kelvor::e2e
