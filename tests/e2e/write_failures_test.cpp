// Writes that fail, of every kind the surroundings can cause: a file-size limit (`ulimit -f`), a
// full disk, a working directory removed under the run. Each ends the run as a failure with the
// file named and the system's reason: in ReturnMsg.txt, or on standard error when that file
// cannot be written either; exit status 1; no temporary file left, no half file under an
// output's name.
#include "e2e/child_process.hpp"
#include "e2e/file_tree.hpp"
#include "e2e/run_dir.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace kelvor::e2e {
namespace {

namespace fs = std::filesystem;

std::string couldNotWrite(const std::string& name, int error) {
  return "Could not write \"" + name + "\": " + std::strerror(error) + ".";
}

bool isTemporaryName(const std::string& name) { return name[0] == '.' && name.find(".partial-") != std::string::npos; }

// The files of a complete run of the example over `hours`, by name.
FileTree completeRun(const std::string& hours) {
  RunDir d;
  d.withExample();
  EXPECT_EQ(d.run({"kelvor_03", hours}).exitCode, 0);
  return fileTree(d.path());
}

ChildOptions direct() {
  ChildOptions options;
  options.measurePeak = false;
  return options;
}

struct SizeLimitCase {
  const char* name;
  rlim_t limit;
  bool timeFits;     // Time.txt fits under the limit and is written whole
  bool messageFits;  // the return message fits under the limit
};

class FileSizeLimit : public ::testing::TestWithParam<SizeLimitCase> {};

TEST_P(FileSizeLimit, EndsTheRunWithTheFileAndTheReasonAndNoHalfFile) {
  const SizeLimitCase& c = GetParam();
  const FileTree complete = completeRun("240");
  ASSERT_LT(complete.at("Time.txt").content.size(), 256u << 10);
  ASSERT_GT(complete.at("Data.txt").content.size(), 1u << 20);

  RunDir d;
  d.withExample();
  const Captured run = runCapturing(d.path(), {"kelvor_03", "240"}, c.limit);
  EXPECT_EQ(run.exitCode, 1) << "the size limit must not kill the run (a signal shows as 128 + its number)\n" << run.err;
  EXPECT_EQ(run.out, "");
  const std::string& console = run.err;

  const std::string failedFile = c.timeFits ? "Data.txt" : "Time.txt";
  const std::string message = couldNotWrite(failedFile, EFBIG);
  FileTree expected;
  expected["kelvor_03.ops"] = complete.at("kelvor_03.ops");
  if (c.timeFits) expected["Time.txt"] = complete.at("Time.txt");
  if (c.messageFits) {
    expected["ReturnMsg.txt"] = createdFile(message);
    EXPECT_EQ(console, "");
  } else {
    // Not even the message fits: it goes to standard error, with why the file is missing.
    EXPECT_NE(console.find(message), std::string::npos) << console;
    EXPECT_NE(console.find(couldNotWrite("ReturnMsg.txt", EFBIG)), std::string::npos) << console;
  }
  EXPECT_TRUE(sameTree(expected, fileTree(d.path())));
}

INSTANTIATE_TEST_SUITE_P(
    WriteFailures, FileSizeLimit,
    ::testing::Values(SizeLimitCase{"Data_txt_passes_it", 256 << 10, true, true},
                      SizeLimitCase{"Time_txt_passes_it", 64 << 10, false, true},
                      SizeLimitCase{"nothing_fits", 0, false, false}),
    [](const ::testing::TestParamInfo<SizeLimitCase>& instance) { return std::string(instance.param.name); });

// A small file system of its own, mounted for the test (root only; skipped where mounting is
// not allowed).
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at_);
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
    else error_ = errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(WriteFailures, AFullDiskEndsTheRunWithTheFileAndTheReasonAndNoHalfFile) {
  const FileTree complete = completeRun("240");
  RunDir outer;
  const fs::path work = outer.path() / "disk";
  const SmallDisk disk(work, "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(disk.error());
  for (const auto& entry : fs::directory_iterator(KELVOR_EXAMPLE_DIR)) fs::copy_file(entry.path(), work / entry.path().filename());
  const ChildEnd end = runChild(work, {"kelvor_03", "240"}, direct());
  ASSERT_TRUE(endedCleanly(end));
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_EQ(end.console, "");
  FileTree expected;
  expected["kelvor_03.ops"] = complete.at("kelvor_03.ops");
  expected["Time.txt"] = complete.at("Time.txt");
  expected["ReturnMsg.txt"] = createdFile(couldNotWrite("Data.txt", ENOSPC));
  FileTree left = fileTree(work);
  EXPECT_TRUE(sameTree(expected, left));
}

// The run's working directory is removed while the run goes on, before it writes or while it
// writes: nothing can be written any more, and the message goes to standard error.
struct VanishCase {
  const char* name;
  bool whileWriting;
};

class VanishedDirectory : public ::testing::TestWithParam<VanishCase> {};

TEST_P(VanishedDirectory, EndsTheRunWithTheMessageOnStandardError) {
  RunDir outer;
  const fs::path work = outer.path() / "work";
  fs::create_directory(work);
  for (const auto& entry : fs::directory_iterator(KELVOR_EXAMPLE_DIR)) fs::copy_file(entry.path(), work / entry.path().filename());
  std::ofstream(work / "Settings.txt") << "solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=16\n";
  Child run(work, {"kelvor_03", "250"}, direct());
  auto seen = [&](auto predicate) {
    std::error_code gone;
    for (const auto& entry : fs::directory_iterator(work, gone))
      if (predicate(entry.path().filename().string())) return true;
    return false;
  };
  // Before the writing: once the inputs are consumed; while writing: once a temporary file is seen.
  while (run.running() && !(GetParam().whileWriting ? seen(isTemporaryName) : !seen([](const std::string& n) {
           return n == "States.txt";
         })))
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::error_code error;
  while (fs::exists(work) && run.running()) fs::remove_all(work, error);  // a file may appear meanwhile
  const ChildEnd& end = run.wait();
  if (fs::exists(work)) GTEST_SKIP() << "the run ended before its directory could be removed";
  ASSERT_TRUE(endedCleanly(end));
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_NE(end.console.find("Could not write \""), std::string::npos) << end.console;
  EXPECT_NE(end.console.find(std::strerror(ENOENT)), std::string::npos) << end.console;
  EXPECT_NE(end.console.find(couldNotWrite("ReturnMsg.txt", ENOENT)), std::string::npos) << end.console;
  EXPECT_FALSE(fs::exists(work)) << "the run made its directory again";
  EXPECT_TRUE(fs::is_empty(outer.path()));
}

INSTANTIATE_TEST_SUITE_P(WriteFailures, VanishedDirectory,
                         ::testing::Values(VanishCase{"before_the_writing", false}, VanishCase{"while_writing", true}),
                         [](const ::testing::TestParamInfo<VanishCase>& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace kelvor::e2e
