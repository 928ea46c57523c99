/*
 * Writes small files into a scratch directory and checks what each reader makes of them, both
 * well-formed and malformed. A test passes the path from write() to a reader, which returns its
 * data or throws a Failure. failureOf turns that throw into its message, and expectMentions looks
 * for fragments in it, so the rest of the wording stays free. expectRefusals chains these steps
 * over a table of bad contents. The last tests cover random bytes, deletion, symbolic links and
 * directories standing where a file is expected.
 */
#include "context/readers.hpp"

#include "context/failure.hpp"
#include "context/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace kelvor {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// The message of the Failure that `call` throws; fails the test when it throws none.
std::string failureOf(const std::function<void()>& call) {
  // Only Failure is caught; another exception type passes through and fails the test by itself.
  // The message is copied into the returned string, because the pointer from what() does not
  // outlive the exception.
  try {
    call();
  } catch (const Failure& failure) {
    return failure.what();
  }
  // ADD_FAILURE records the failure and carries on; FAIL would return without a value, which does
  // not compile in a function that returns a string.
  ADD_FAILURE() << "no Failure was thrown";
  return "";
}

// Parts are searched independently, so their order in the message does not matter. Each missing
// part is reported on its own, with the whole message beside it.
void expectMentions(const std::string& message, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) EXPECT_NE(message.find(part), std::string::npos) << message << "\nlacks: " << part;
}

// A file content that a reader must refuse, and what its message must mention besides the file.
struct BadFile {
  std::string content;
  std::vector<std::string> mentions;
};

class ReadersTest : public testing::ScratchDir {
 protected:
  // Writes each case as the file `name` and expects `read` to fail naming the file and the parts.
  void expectRefusals(const std::string& name, const std::vector<BadFile>& cases,
                      const std::function<void(const std::string&)>& read) {
    // The same name serves all cases, so each write has to replace the content of the case before.
    // The path is known only after writing, hence it is added to a copy of the case's list here.
    for (const BadFile& c : cases) {
      const std::string file = write(name, c.content);
      std::vector<std::string> mentions = c.mentions;
      mentions.push_back(file);
      expectMentions(failureOf([&] { read(file); }), mentions);
    }
  }
};

// Builds the expected matrix from nested braces. The first row sets the column count, so the other
// rows must have the same length: a longer one would index outside the matrix and a shorter one
// would leave entries unset.
Eigen::MatrixXd matrix(std::initializer_list<std::initializer_list<double>> rows) {
  // With no rows there is no first row to ask for its size, so the column count is then 0.
  Eigen::MatrixXd m(static_cast<Eigen::Index>(rows.size()), rows.size() ? static_cast<Eigen::Index>(rows.begin()->size()) : 0);
  Eigen::Index r = 0;
  for (const auto& row : rows) {
    Eigen::Index c = 0;
    for (double v : row) m(r, c++) = v;
    ++r;
  }
  return m;
}

// --- Settings.txt -------------------------------------------------------------------------------

TEST_F(ReadersTest, SettingsSplitEachLineAtItsFirstEquals) {
  const std::string file = write("Settings.txt",
                                 "solver=ode45\n"
                                 "relt=1e-6\r\n"
                                 "\n"
                                 "key =v\n"
                                 "noequals\n"
                                 "empty=\n"
                                 "a=b=c\n"
                                 "  \t\n"
                                 "twocr=x\r\r\n"
                                 "inner=p\rq\n"
                                 "last=x");
  // One CR before the LF belongs to the line end, so "x\r\r" keeps one CR, and a CR inside a value
  // stays. Spaces around a key are kept, as in "key ". A line without an equals sign becomes a key
  // with an empty value, while empty and blank lines give no entry.
  const Settings expected = {{"solver", "ode45"}, {"relt", "1e-6"}, {"key ", "v"},     {"noequals", ""},
                             {"empty", ""},       {"a", "b=c"},     {"twocr", "x\r"}, {"inner", "p\rq"},
                             {"last", "x"}};
  EXPECT_EQ(readSettings(file), expected);
}

TEST_F(ReadersTest, SettingsKeepRepeatedKeysInFileOrder) {
  // Repeats are neither merged nor refused; choosing between the two values is left to the caller.
  const Settings expected = {{"relt", "1"}, {"relt", "2"}};
  EXPECT_EQ(readSettings(write("Settings.txt", "relt=1\nrelt=2\n")), expected);
  EXPECT_TRUE(readSettings(write("Empty.txt", "")).empty());
}

TEST_F(ReadersTest, MissingSettingsOrOutputCodesSayFileNotFound) {
  // The whole message is compared here, not fragments: for these two readers a missing file gives
  // this fixed text without the path, unlike the readers that name the file and the system's
  // reason.
  EXPECT_EQ(failureOf([&] { readSettings(path("Settings.txt")); }), "File not found.");
  EXPECT_EQ(failureOf([&] { readOutputCodes(path("kelvor_03.ops")); }), "File not found.");
}

// --- output codes -------------------------------------------------------------------------------

TEST_F(ReadersTest, OutputCodesAreWholeNumbersSeparatedByWhiteSpace) {
  // Line ends count as plain white space, and "251.0" and "7e0" pass because their values are
  // whole.
  const std::vector<double> expected = {1, 2, 3, 4, 251, 7};
  EXPECT_EQ(readOutputCodes(write("m.ops", "1 2\n3\t\r\n  4\n251.0 7e0\n\n")), expected);
  EXPECT_TRUE(readOutputCodes(write("empty.ops", " \n\n")).empty());
}

TEST_F(ReadersTest, AnOutputCodeThatIsNotWholeFailsNamingFileAndEntry) {
  // Entries are counted from 1 through the whole file, not per line: in "1\nabc\n" the bad one is
  // entry 2. 1e400 is refused because it overflows to infinity, which is not whole.
  expectRefusals("m.ops",
                 {
                     {"1 2.5 3", {"entry 2", "\"2.5\""}},
                     {"1\nabc\n", {"entry 2", "\"abc\""}},
                     {"0x10", {"entry 1", "\"0x10\""}},
                     {"1 2 3 nan", {"entry 4", "\"nan\""}},
                     {"1 1e400", {"entry 2"}},
                 },
                 [](const std::string& file) { readOutputCodes(file); });
}

// --- number streams -----------------------------------------------------------------------------

TEST_F(ReadersTest, NumberStreamReadsUpToTheFirstTextThatIsNoNumber) {
  struct Case {
    std::string content;
    std::vector<double> expected;
  };
  // Text that is no number ends the reading without a failure, and what was read before it is
  // kept. A number glued to other text still counts: "1,5 2" gives 1, then the comma stops the
  // stream and the 2 is not reached. Overflow does not stop it, so 1e400 comes back as infinity.
  const std::vector<Case> cases = {
      {"1 2\n3\r\n", {1, 2, 3}},
      {"  0.5\t-2e1\n\n7", {0.5, -20, 7}},
      {"1 2 abc 3", {1, 2}},
      {"1,5 2", {1}},
      {"12abc 4", {12}},
      {"", {}},
      {"words first 1 2", {}},
      {std::string("5 \0 6", 5), {5}},
      {"1e400 -1e400", {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readNumberStream(write("Params.txt", c.content)), c.expected) << c.content;
  }
  // These values are checked one by one because comparing vectors would fail on NaN and would not
  // notice a lost sign on -0.
  const auto special = readNumberStream(write("States.txt", "-0 nan -nan"));
  ASSERT_EQ(special.size(), 3u);
  EXPECT_TRUE(special[0] == 0 && std::signbit(special[0]));
  EXPECT_TRUE(std::isnan(special[1]) && !std::signbit(special[1]));
  EXPECT_TRUE(std::isnan(special[2]) && std::signbit(special[2]));
}

TEST_F(ReadersTest, UnopenableFilesFailNamingTheFileAndTheReason) {
  const std::string missing = path("Params.txt");
  // The reason is taken from strerror, so the expectation follows the platform's own wording for
  // the error.
  expectMentions(failureOf([&] { readNumberStream(missing); }),
                 {missing, "could not be opened for reading", std::strerror(ENOENT)});
  // A directory opens but cannot be read.
  std::filesystem::create_directory(path("States.txt"));
  expectMentions(failureOf([&] { readNumberStream(path("States.txt")); }), {path("States.txt"), std::strerror(EISDIR)});
  // The numbers 46 and 83 are the highest parameter and state numbers the perturbation readers
  // accept. They play no part here, since opening the file already fails.
  for (const auto& reader : std::vector<std::function<void(const std::string&)>>{
           [](const std::string& p) { readLightSchedule(p); }, [](const std::string& p) { readTemperatureSchedule(p); },
           [](const std::string& p) { readVernLines(p); }, [](const std::string& p) { readParamPerturbations(p, 46); },
           [](const std::string& p) { readStatePerturbations(p, 83); }}) {
    expectMentions(failureOf([&] { reader(missing); }), {missing, std::strerror(ENOENT)});
  }
}

// --- LD.txt -------------------------------------------------------------------------------------

TEST_F(ReadersTest, LightScheduleTakesTheLeadingNumbersOfEachLine) {
  struct Case {
    std::string content;
    Eigen::MatrixXd expected;
  };
  // Text ends only its own line, unlike in readNumberStream: "6 0 x 9" gives the row 6, 0 and
  // reading goes on with the next line. Lines that do not begin with a number, such as a heading
  // or an empty line, add no row.
  const std::vector<Case> cases = {
      {"0 0.05\n12 0\n", matrix({{0, 0.05}, {12, 0}})},
      {"0 0.05\r\n12 0\r\n", matrix({{0, 0.05}, {12, 0}})},
      {"time light\n0 1\n\n6 0\n", matrix({{0, 1}, {6, 0}})},
      {"0 1 2\n", matrix({{0, 1, 2}})},
      {"0\n12\n", matrix({{0}, {12}})},
      {"  0\t1 # first\n6 0 x 9\n18 1", matrix({{0, 1}, {6, 0}, {18, 1}})},
      {"", Eigen::MatrixXd(0, 0)},
      {"only words\nhere\n", Eigen::MatrixXd(0, 0)},
  };
  for (const Case& c : cases) {
    const Eigen::MatrixXd got = readLightSchedule(write("LD.txt", c.content));
    // The sizes are asserted first because Eigen's == requires equal dimensions and would abort on
    // a mismatch in builds with assertions.
    ASSERT_EQ(got.rows(), c.expected.rows()) << c.content;
    ASSERT_EQ(got.cols(), c.expected.cols()) << c.content;
    EXPECT_TRUE(got == c.expected) << c.content;
  }
}

TEST_F(ReadersTest, LightScheduleRowsOfUnequalLengthFailNamingTheLine) {
  const std::string file = write("LD.txt", "0 1\n\n6 0 5\n");
  expectMentions(failureOf([&] { readLightSchedule(file); }), {file, "line 3", "3 numbers", "hold 2"});
  const std::string shorter = write("LD2.txt", "0 1 1\n6 0\n");
  expectMentions(failureOf([&] { readLightSchedule(shorter); }), {shorter, "line 2", "2 numbers", "hold 3"});
}

TEST_F(ReadersTest, LightScheduleReadsALineOfAMegabyte) {
  // One number plus 250000 pieces of four characters makes a line of 1000001 characters and 250001
  // columns, which a line buffer of modest fixed size would cut.
  std::string line = "0";
  for (int k = 0; k < 250000; ++k) line += " 1.5";
  const Eigen::MatrixXd got = readLightSchedule(write("LD.txt", line + "\n"));
  ASSERT_EQ(got.rows(), 1);
  ASSERT_EQ(got.cols(), 250001);
  EXPECT_EQ(got(0, 0), 0);
  EXPECT_EQ(got(0, 250000), 1.5);
  // Exact equality is sound here: each partial sum is a multiple of 0.5 far below the limit of a
  // double's precision, so nothing is rounded in whatever order Eigen adds.
  EXPECT_EQ(got.sum(), 1.5 * 250000);
}

// --- Temp.txt -----------------------------------------------------------------------------------

TEST_F(ReadersTest, TemperatureScheduleTakesNumbersInPairs) {
  // Pairs are formed from the sequence of numbers, not from lines: 0 and 20 on separate lines
  // still make one row.
  EXPECT_TRUE(readTemperatureSchedule(write("Temp.txt", "0 20 12 25")) == matrix({{0, 20}, {12, 25}}));
  EXPECT_TRUE(readTemperatureSchedule(write("Temp.txt", "0\n20\r\n12 25\n\n")) == matrix({{0, 20}, {12, 25}}));
  const Eigen::MatrixXd empty = readTemperatureSchedule(write("Temp.txt", ""));
  // An empty file keeps the two columns, unlike the light schedule, which comes back as 0 by 0.
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_EQ(empty.cols(), 2);
}

TEST_F(ReadersTest, TemperatureScheduleFailsOnAnOddCountOrOnText) {
  // The third number would be a time without a temperature, so the whole file is refused instead
  // of dropping it.
  const std::string odd = write("Temp.txt", "0 20 12");
  expectMentions(failureOf([&] { readTemperatureSchedule(odd); }), {odd, "odd", "(3)"});
  const std::string text = write("Temp2.txt", "0 20 abc 25\n");
  expectMentions(failureOf([&] { readTemperatureSchedule(text); }), {text, "\"abc\"", "after 2 numbers"});
  // Here 20 is read and ",5" is left over. The count of numbers is even at that point, so it is
  // the leftover text that causes the failure.
  const std::string comma = write("Temp3.txt", "0 20,5");
  expectMentions(failureOf([&] { readTemperatureSchedule(comma); }), {comma, "\",5\""});
}

// --- Vern.txt -----------------------------------------------------------------------------------

TEST_F(ReadersTest, VernLinesKeepEveryByteAndTheirLineEnds) {
  struct Case {
    std::string content;
    std::vector<std::string> expected;
  };
  // Joining the pieces must give the file back, so a final line without a line end stays without
  // one, and "\n\n" makes two lines, not three. Null bytes are ordinary content; the lengths are
  // passed explicitly so that the literals keep them.
  const std::vector<Case> cases = {
      {"a\nb\r\nc", {"a\n", "b\r\n", "c"}},
      {"one\ntwo\nthree\n", {"one\n", "two\n", "three\n"}},
      {"", {}},
      {"\n\n", {"\n", "\n"}},
      {std::string("x\0y\n\0", 5), {std::string("x\0y\n", 4), std::string("\0", 1)}},
  };
  for (const Case& c : cases) EXPECT_EQ(readVernLines(write("Vern.txt", c.content)), c.expected);
}

// --- perturbation files -------------------------------------------------------------------------

TEST_F(ReadersTest, ParameterPerturbationsAreReadLineByLine) {
  // Five lines give three records, as the empty line and the one of spaces are skipped. Numeric
  // fields may be written like 1e1, and no order is required between on and off: the last record
  // has on 10 and off 0.
  const auto records = readParamPerturbations(write("m.pmpt", "3 2 5 0.5 f\n\n  \n12 0 48 -1 x\r\n46\t1e1 0 2.5 a"), 46);
  // The records are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].param, 3);
  EXPECT_EQ(records[0].on, 2);
  EXPECT_EQ(records[0].off, 5);
  EXPECT_EQ(records[0].size, 0.5);
  EXPECT_EQ(records[0].type, 'f');
  EXPECT_EQ(records[1].param, 12);
  EXPECT_EQ(records[1].size, -1);
  EXPECT_EQ(records[1].type, 'x');
  EXPECT_EQ(records[2].param, 46);
  EXPECT_EQ(records[2].on, 10);
  EXPECT_EQ(records[2].off, 0);
  EXPECT_EQ(records[2].type, 'a');
  EXPECT_TRUE(readParamPerturbations(write("e.pmpt", "\n\n"), 46).empty());
}

TEST_F(ReadersTest, StatePerturbationsAreReadLineByLine) {
  // 83 is both the limit passed in and the state on the last line, which shows that the upper
  // bound itself is accepted.
  const auto records = readStatePerturbations(write("m.stpt", "5 6 -3 a\r\n\n83 30.5 2 f\n"), 83);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].state, 5);
  EXPECT_EQ(records[0].time, 6);
  EXPECT_EQ(records[0].size, -3);
  EXPECT_EQ(records[0].type, 'a');
  EXPECT_EQ(records[1].state, 83);
  EXPECT_EQ(records[1].time, 30.5);
  EXPECT_EQ(records[1].size, 2);
  EXPECT_EQ(records[1].type, 'f');
}

TEST_F(ReadersTest, MalformedParameterPerturbationLinesFailNamingTheLine) {
  expectRefusals("m.pmpt", {
      {"3 2 5 0.5\n", {"line 1", "4 fields", "needs 5"}},
      {"3 2 5 0.5 f extra\n", {"line 1", "6 fields"}},
      {"1 0 1 1 a\n\n2.5 2 5 .5 f\n", {"line 3", "\"2.5\"", "whole number"}},
      {"3 x 5 .5 f", {"line 1", "on \"x\"", "not a number"}},
      {"3 2 5,1 .5 f", {"line 1", "off \"5,1\""}},
      {"3 2 5 .5 ab", {"line 1", "type \"ab\""}},
      {"0 2 5 .5 f", {"line 1", "parameter 0", "outside 1 to 46"}},
      {"1 2 3 4 a\n47 2 5 .5 f", {"line 2", "parameter 47", "outside 1 to 46"}},
      {"-3 2 5 .5 f", {"line 1", "parameter -3"}},
      {"1e300 2 5 .5 f", {"line 1", "parameter 1e+300"}},
  }, [](const std::string& file) { readParamPerturbations(file, 46); });
}

TEST_F(ReadersTest, MalformedStatePerturbationLinesFailNamingTheLine) {
  // These lines have four fields, with a single time in place of on and off. The line number again
  // includes the empty line before state 84.
  expectRefusals("m.stpt", {
      {"5 6 -3\n", {"line 1", "3 fields", "needs 4"}},
      {"5 6 -3 a b\n", {"line 1", "5 fields"}},
      {"5 six -3 a", {"line 1", "time \"six\""}},
      {"5 6 -3 aa", {"line 1", "type \"aa\""}},
      {"\n84 6 -3 a", {"line 2", "state 84", "outside 1 to 83"}},
  }, [](const std::string& file) { readStatePerturbations(file, 83); });
}

// --- robustness ---------------------------------------------------------------------------------

TEST_F(ReadersTest, EveryReaderEndsOnBinaryGarbage) {
  // The fixed seed gives the same 65536 bytes on each run, so a crash or hang can be repeated.
  std::mt19937 random(7);
  std::string garbage(1 << 16, '\0');
  for (char& byte : garbage) byte = static_cast<char>(random());
  const std::string file = write("garbage.bin", garbage);
  const std::vector<std::function<void()>> readers = {
      [&] { readSettings(file); },           [&] { readOutputCodes(file); },
      [&] { readNumberStream(file); },       [&] { readLightSchedule(file); },
      [&] { readTemperatureSchedule(file); }, [&] { readVernLines(file); },
      [&] { readParamPerturbations(file, 46); }, [&] { readStatePerturbations(file, 83); },
  };
  // Returning normally and throwing a Failure that names the file are both accepted. Another
  // exception type is not caught and fails the test.
  for (const auto& read : readers) {
    try {
      read();
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find(file), std::string::npos) << failure.what();
    }
  }
  // Vern.txt gives the bytes back whole.
  std::string joined;
  for (const std::string& line : readVernLines(file)) joined += line;
  EXPECT_EQ(joined, garbage);
}

// --- existence and deletion ---------------------------------------------------------------------

TEST_F(ReadersTest, ConsumedFilesAreDeletedOrTheFailureNamesThem) {
  const std::string file = write("Params.txt", "1 2 3");
  EXPECT_TRUE(namePresent(file));
  deleteConsumedFile(file);
  EXPECT_FALSE(namePresent(file));
  // Deleting a file that is already gone is an error, not a silent success.
  expectMentions(failureOf([&] { deleteConsumedFile(file); }), {file, std::strerror(ENOENT)});
  // A directory occupies the name but cannot be deleted as a file. Only the path is expected in
  // the message, and the directory must still be there afterwards.
  std::filesystem::create_directory(path("LD.txt"));
  EXPECT_TRUE(namePresent(path("LD.txt")));
  expectMentions(failureOf([&] { deleteConsumedFile(path("LD.txt")); }), {path("LD.txt")});
  EXPECT_TRUE(namePresent(path("LD.txt")));
}

TEST_F(ReadersTest, OnlyANameThatIsNotThereAtAllIsAbsent) {
  EXPECT_FALSE(namePresent(path("Temp.txt")));
  // The first link points to nothing and the second to itself, so following either one fails.
  // namePresent must therefore ask about the name and not about its target; a check that follows
  // links would call the dangling one absent.
  std::filesystem::create_symlink(path("nowhere"), path("dangling"));
  std::filesystem::create_symlink(path("loop"), path("loop"));
  std::filesystem::create_directory(path("directory"));
  for (const char* name : {"dangling", "loop", "directory"}) EXPECT_TRUE(namePresent(path(name))) << name;
  // Read, each fails naming the file and why; a dangling link is told from a missing file.
  expectMentions(failureOf([&] { readTextFile(path("dangling")); }),
                 {path("dangling"), "a symbolic link to a file that does not exist"});
  expectMentions(failureOf([&] { readTextFile(path("loop")); }), {path("loop"), std::strerror(ELOOP)});
  expectMentions(failureOf([&] { readTextFile(path("directory")); }), {path("directory"), std::strerror(EISDIR)});
  // With a dangling link the settings reader must not give its short text for a missing file,
  // since the name does exist.
  std::filesystem::create_symlink(path("nowhere"), path("Settings.txt"));
  expectMentions(failureOf([&] { readSettings(path("Settings.txt")); }),
                 {path("Settings.txt"), "a symbolic link to a file that does not exist"});
  // remove deletes the link itself and not its target. Only now is the name really absent, so the
  // same call gives the short message.
  std::filesystem::remove(path("Settings.txt"));
  EXPECT_EQ(failureOf([&] { readSettings(path("Settings.txt")); }), "File not found.");
}

}  // namespace
}  // namespace kelvor
