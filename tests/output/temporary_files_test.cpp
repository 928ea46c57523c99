/*
 * Checks how output files are written under hidden temporary names and then moved to their real
 * ones, and how leftovers are cleaned up. The random part of a name comes from a replaceable token
 * source; a counting one makes names predictable, so that a test can occupy them beforehand. The
 * tests cover the naming pattern, names already taken, file permissions, the removal of leftovers,
 * and the record of temporary files not yet committed. Token source and umask are shared by the
 * whole process, so each test that changes one puts it back.
 */
#include "output/temporary_files.hpp"

#include "context/failure.hpp"
#include "context/scratch_dir.hpp"
#include "output/output_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvor {
namespace {

namespace fs = std::filesystem;
using TemporaryFilesTest = testing::ScratchDir;

// A known sequence of random parts, so that a test can plant things at the names in advance.
std::uint64_t nextToken = 0;
std::uint64_t countingTokens() { return nextToken++; }

// Holds the counting source in place for one scope; the destructor restores the default even when
// an assertion leaves the test early. Instances must not overlap, since they share nextToken.
struct KnownTokens {
  explicit KnownTokens(std::uint64_t first) {
    nextToken = first;
    setTemporaryTokenSource(countingTokens);
  }
  ~KnownTokens() { setTemporaryTokenSource(nullptr); }
};

std::string temporaryFor(const std::string& path, std::uint64_t token) {
  char out[kMaxTemporaryPath];
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(formatTemporaryPath(path.c_str(), token, out, sizeof out));
  return out;
}

TEST(TemporaryNames, AreHiddenBesideTheFinalNameWithSixteenHexDigits) {
  EXPECT_EQ(temporaryFor("Data.txt", 0x0123456789abcdefULL), ".Data.txt.partial-0123456789abcdef");
  // The dot goes before the last part of the path, not before the whole path, which keeps the
  // temporary file in the final file's directory; short tokens are padded with zeros.
  EXPECT_EQ(temporaryFor("/tmp/x/ReturnMsg.txt", 0xff), "/tmp/x/.ReturnMsg.txt.partial-00000000000000ff");
  char small[20];
  // The name needs 18 + 16 characters and a terminating zero, 35 bytes in all. With only 20 the
  // call reports failure instead of giving a cut name.
  EXPECT_FALSE(formatTemporaryPath("Data.txt", 1, small, sizeof small));
}

TEST(TemporaryNames, OnlyThisProgramsOwnNamesCountAsItsTemporaryFiles) {
  struct Case {
    const char* name;
    bool own;
  };
  const Case cases[] = {
      {".Data.txt.partial-0123456789abcdef", true},
      {".ReturnMsg.txt.partial-00000000000000ff", true},
      {".ParamVals.txt.partial-12345", true},  // the process number of earlier versions
      {".Time.txt.partial-0123456789abcdef0", false},  // 17 digits
      {".Time.txt.partial-", false},
      {".Time.txt.partial-0123456789ABCDEF", false},
      {".Time.txt.partial-12x4", false},
      {".Params.txt.partial-1234", false},  // an input's name
      {"Data.txt.partial-1234", false},
      {".Data.txt.partial-1234.keep", false},
      {"Data.txt", false},
      {".hidden", false},
  };
  // A name counts only if every part fits: leading dot, a known output name, ".partial-", then one
  // to sixteen lowercase hex digits and nothing after them. Decimal digits pass as hex.
  for (const Case& c : cases) EXPECT_EQ(isTemporaryName(c.name), c.own) << c.name;
}

TEST_F(TemporaryFilesTest, PlantedLinksAndFilesAtTheNamesAreSkippedAndLeftAsTheyWere) {
  // Outside the directory: the file that a link would have the run overwrite.
  const std::string outside = dir_ + "-victim";
  { std::ofstream(outside) << "victim"; }
  const std::string dataPath = path("Data.txt");
  fs::create_symlink(outside, temporaryFor(dataPath, 100));            // a link to a file
  // Opening through this link would create the file it points to, which the check on "-nothing"
  // below would catch.
  fs::create_symlink(dir_ + "-nothing", temporaryFor(dataPath, 101));  // a dangling link
  write(fs::path(temporaryFor(dataPath, 102)).filename(), "planted");  // a file
  fs::create_directory(temporaryFor(dataPath, 103));
  {
    // Tokens 100 to 103 are all taken, so replaceFile has to go on to 104, the first free name.
    const KnownTokens tokens(100);
    replaceFile(dataPath, "the data\n");
  }
  EXPECT_EQ(read("Data.txt"), "the data\n");
  // symlink_status looks at the name itself and does not follow a link, so this shows that
  // Data.txt is a real file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dataPath)));
  std::ifstream victim(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
  EXPECT_FALSE(fs::exists(dir_ + "-nothing"));
  EXPECT_TRUE(fs::is_symlink(temporaryFor(dataPath, 100)));
  EXPECT_TRUE(fs::is_symlink(temporaryFor(dataPath, 101)));
  EXPECT_EQ(read(fs::path(temporaryFor(dataPath, 102)).filename()), "planted");
  EXPECT_EQ(entries().size(), 5u);  // the four planted names and Data.txt, nothing else
  fs::remove(outside);
}

TEST_F(TemporaryFilesTest, TheFileGetsTheModeOfAFreshFileUnderTheUmask) {
  // A fresh file asks for mode 0666, and 0666 without the bits of 027 is 0640. A temporary file
  // made with the private mode 0600 and then renamed would fail this test.
  const mode_t previous = ::umask(027);
  replaceFile(path("Time.txt"), "0.000000\n");
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat(path("Time.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(TemporaryFilesTest, LeftoversOfKilledRunsAreRemovedAndNothingElse) {
  const std::vector<std::string> leftovers = {".Data.txt.partial-00000000000000aa", ".Time.txt.partial-4242",
                                              ".ReturnMsg.txt.partial-ffffffffffffffff"};
  for (const std::string& name : leftovers) write(name, "half a file");
  // Each hidden name here breaks the pattern in one place: digits that are not hex, a name that is
  // not an output's, or a suffix after the digits.
  const std::vector<std::string> kept = {"Data.txt", ".Data.txt.partial-xyz", ".Params.txt.partial-1234",
                                         ".Data.txt.partial-12.bak", "notes.partial-1234"};
  for (const std::string& name : kept) write(name, "keep me");
  // A link and a directory under the program's naming are not its files either.
  const std::string outside = dir_ + "-victim";
  { std::ofstream(outside) << "victim"; }
  // The names of the link and the directory fit the pattern in full, so only the kind of entry can
  // spare them.
  fs::create_symlink(outside, path(".LD.txt.partial-1111111111111111"));
  fs::create_directory(path(".Temp.txt.partial-2222222222222222"));

  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The result counts the files removed, so it must be 3, without the link and the directory.
  EXPECT_EQ(removeLeftoverTemporaryFiles(fd), leftovers.size());
  ::close(fd);
  for (const std::string& name : leftovers) EXPECT_FALSE(exists(name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(read(name), "keep me") << name;
  EXPECT_TRUE(fs::is_symlink(path(".LD.txt.partial-1111111111111111")));
  EXPECT_TRUE(fs::is_directory(path(".Temp.txt.partial-2222222222222222")));
  std::ifstream victim(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
  fs::remove(outside);
}

TEST_F(TemporaryFilesTest, TheRecordHoldsExactlyTheTemporaryFilesThatExist) {
  char first[kMaxTemporaryPath], second[kMaxTemporaryPath];
  const int a = createTemporaryFile(path("Data.txt").c_str(), first);
  const int b = createTemporaryFile(path("ReturnMsg.txt").c_str(), second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(::write(a, "x", 1), 1);
  ASSERT_EQ(commitTemporaryFile(a, first, path("Data.txt").c_str()), 0);
  // `second` holds a full path with a random token. Cutting it after the length of the directory
  // and ".ReturnMsg.txt" leaves the ".partial-" ending, from which the bare name is rebuilt.
  EXPECT_EQ(entries(), (std::vector<std::string>{".ReturnMsg.txt" + std::string(second).substr(path(".ReturnMsg.txt").size()), "Data.txt"}));
  // What a stop signal's handler does: the one uncommitted file goes, the committed one stays.
  removeRecordedTemporaryFiles();
  EXPECT_EQ(entries(), (std::vector<std::string>{"Data.txt"}));
  ::close(b);
  // A repeated call has nothing left to remove and must still leave the committed Data.txt alone.
  removeRecordedTemporaryFiles();
  EXPECT_EQ(read("Data.txt"), "x");
}

}  // namespace
}  // namespace kelvor
