// A working directory that another user can write, in which that user has planted links: at
// the names the program writes and at the names under which it used to write its temporary
// files (the process number, which a planter learns as soon as the run starts). The run is made
// as the unprivileged user "nobody", whose own files outside the directory the links point at:
// as root every write would succeed anyway, and nothing would tell a written victim from a
// refused one. Nothing outside the directory may change, byte for byte, and every output must be
// a file of its own.
#include "e2e/child_process.hpp"
#include "e2e/file_tree.hpp"
#include "e2e/run_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace kelvor::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::vector<std::string> kWrittenNames = {"Time.txt", "Data.txt",      "LD.txt",       "Temp.txt",
                                                "Vern.txt", "ParamVals.txt", "ReturnMsg.txt"};

void giveTo(const fs::path& path, uid_t user) { ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path; }

// The example with every optional input, so that every output name is written.
void prepare(RunDir& d, bool failing) {
  d.withExample()
      .write("Temp.txt", "0 20 12 25\n")
      .write("Vern.txt", "handed back\n")
      .write("kelvor_03.pmpt", "26 2 6 0.5 f\n");
  if (failing) d.write("Params.txt", "1 2 3\n");  // too few: the run fails and writes its message
}

struct PlantCase {
  const char* name;
  bool failing;
};

class PlantedLinks : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedLinks, WriteNothingOutsideTheWorkingDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting for another user and running as nobody needs root";
  const bool failing = GetParam().failing;
  RunDir reference;
  prepare(reference, failing);
  ASSERT_EQ(reference.run({"kelvor_03", "24"}).exitCode, failing ? 1 : 0);

  // Outside: nobody's own files, which a link would have the run overwrite.
  RunDir outside;
  giveTo(outside.path(), kNobody);
  for (const std::string& name : kWrittenNames) {
    outside.write("victim-" + name, "nobody's own " + name + "\n");
    giveTo(outside.path() / ("victim-" + name), kNobody);
  }
  outside.write("light-schedule", RunDir().withExample().read("LD.txt"));
  giveTo(outside.path() / "light-schedule", kNobody);

  RunDir work;
  prepare(work, failing);
  for (const std::string& name : work.files()) fs::permissions(work.path() / name, fs::perms(0644));
  fs::permissions(work.path(), fs::perms::all);  // anyone may write here
  // The light schedule is read through a link, and the names the run writes are links.
  work.remove("LD.txt");
  fs::create_symlink(outside.path() / "light-schedule", work.path() / "LD.txt");
  for (const std::string name : {"Time.txt", "Data.txt", "ParamVals.txt", "ReturnMsg.txt"})
    fs::create_symlink(outside.path() / ("victim-" + name), work.path() / name);

  ChildOptions options;
  options.measurePeak = false;  // the child is the program, whose process number is known
  options.runAs = kNobody;
  options.held = true;
  Child run(work.path(), {"kelvor_03", "24"}, options);
  std::vector<std::string> planted;
  for (const std::string& name : kWrittenNames) {
    planted.push_back("." + name + ".partial-" + std::to_string(run.pid()));
    fs::create_symlink(outside.path() / ("victim-" + name), work.path() / planted.back());
  }
  const FileTree outsideBefore = fileTree(outside.path());
  run.release();
  const ChildEnd& end = run.wait();
  if (end.exitCode == 127) GTEST_SKIP() << "the user nobody cannot start " KELVOR_BINARY;
  ASSERT_TRUE(endedCleanly(end));
  EXPECT_EQ(end.exitCode, failing ? 1 : 0) << work.read("ReturnMsg.txt");

  EXPECT_TRUE(sameTree(outsideBefore, fileTree(outside.path())));
  // Inside: the planted links as they were, and every output a file of nobody's, byte for byte
  // that of the same run in a directory of its own. The light schedule's link was consumed.
  FileTree expected;
  for (const std::string& name : planted)
    expected[name] = TreeEntry{'l', 0777, 0, (outside.path() / ("victim-" + name.substr(1, name.find(".partial-") - 1))).string()};
  for (const auto& [name, entry] : fileTree(reference.path())) {
    expected[name] = entry;
    if (name != "kelvor_03.ops" && name != "kelvor_03.pmpt") expected[name].owner = kNobody;
  }
  // A name that the run does not write keeps its link: the outputs after a failure before the
  // writing, the message after a success.
  const std::vector<std::string> unwritten =
      failing ? std::vector<std::string>{"Time.txt", "Data.txt", "ParamVals.txt"} : std::vector<std::string>{"ReturnMsg.txt"};
  for (const std::string& name : unwritten)
    expected[name] = TreeEntry{'l', 0777, 0, (outside.path() / ("victim-" + name)).string()};
  EXPECT_TRUE(sameTree(expected, fileTree(work.path())));
}

INSTANTIATE_TEST_SUITE_P(Surroundings, PlantedLinks,
                         ::testing::Values(PlantCase{"a_run_that_writes_every_output", false},
                                           PlantCase{"a_run_that_fails_and_writes_its_message", true}),
                         [](const ::testing::TestParamInfo<PlantCase>& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace kelvor::e2e
