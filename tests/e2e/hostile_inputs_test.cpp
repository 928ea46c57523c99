// Whole runs on input files that people's settings, scripts and hand edits can produce: empty
// files, binary garbage, NUL bytes, lines of a megabyte, odd number notations, malformed lines,
// directories, pipes and devices where files belong. Each run ends by itself within its time
// limit, with an exit status of the program (no signal, no sanitizer report), within memory in
// proportion to its input, and either works or leaves a message that names the file and what is
// wrong; the files left afterwards are exactly those that the run must leave.
#include "e2e/child_process.hpp"
#include "e2e/run_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <random>

namespace kelvor::e2e {
namespace {

using Names = std::vector<std::string>;

// Objects at namespace scope in one source file are initialized from top to bottom, and the tables
// below copy these strings, so the definitions have to stay above them.
const std::string kOps = "kelvor_03.ops";
const std::string kPmpt = "kelvor_03.pmpt";
const std::string kStpt = "kelvor_03.stpt";
const std::string kNotFound = "Limit cycle not found! Using seed instead.";

// The sorted union of name lists.
Names names(std::initializer_list<Names> parts) {
  // Duplicates are kept: a name given in two parts appears twice, while a directory holds it once,
  // so the parts of one call must not overlap. Sorting lets table rows list names in whatever
  // order reads best.
  Names all;
  for (const Names& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::sort(all.begin(), all.end());
  return all;
}

// What a run on the example leaves when it works, and when it fails after consuming every input.
const Names kWorked = {"Data.txt", "LD.txt", "Time.txt", kOps};
// The four input files are gone because the program removes each as it consumes it. LD.txt is in
// kWorked all the same, since a working run writes it anew with one row per line of Time.txt; a
// run that fails after its inputs are consumed leaves none.
const Names kAllConsumed = {"ReturnMsg.txt", kOps};
// What a failure while reading the output list leaves: only Settings.txt is consumed by then.
const Names kOnlySettingsConsumed = {"LD.txt", "Params.txt", "ReturnMsg.txt", "States.txt", kOps};

// One entry of the working directory, laid over the example's.
struct Entry {
  // Absent takes the example's file of that name away and puts nothing in its place.
  enum Kind { Text, Directory, Fifo, Symlink, Absent } kind;
  std::string name;
  std::string text;  // the content, or the target of a link
};
// The content is a std::string, so NUL bytes inside it survive, provided the caller built it with
// an explicit length.
Entry text(std::string name, std::string content) { return {Entry::Text, std::move(name), std::move(content)}; }
Entry directory(std::string name) { return {Entry::Directory, std::move(name), ""}; }
Entry fifo(std::string name) { return {Entry::Fifo, std::move(name), ""}; }
Entry symlink(std::string name, std::string target) { return {Entry::Symlink, std::move(name), std::move(target)}; }
Entry absent(std::string name) { return {Entry::Absent, std::move(name), ""}; }

// An aggregate: table rows fill the members by position and may stop early, leaving the last two
// at their defaults. A member added anywhere but at the end shifts the meaning of every row that
// is written out in full.
struct Hostile {
  std::string name;
  std::vector<Entry> entries;
  // Handed to the program as its argument just as written, so it can be malformed too.
  std::string tmax;
  int exitCode;
  Names says;  // parts of the message (ReturnMsg.txt; the console when that cannot be written)
  // In any order, as the test sorts it before comparing. The comparison is exact: a file too many
  // fails as surely as one missing.
  Names left;  // every name in the directory afterwards
  std::function<void(const RunDir&)> check = nullptr;
  // Such a run may also leave ReturnMsg.txt with exit code 0, which the test forbids otherwise,
  // and its first time need not be 0.
  bool seedHandedOn = false;  // limit-cycle mode: Time.txt and Data.txt may differ in length
};

// GoogleTest prints the parameter of a failed case through this operator. The name is enough; the
// contents can be a megabyte of garbage.
std::ostream& operator<<(std::ostream& out, const Hostile& h) { return out << h.name; }

// ---- contents ----

std::string repeat(const std::string& piece, std::size_t times) {
  // The final size is known, so one reservation spares the repeated reallocations on the way to a
  // megabyte.
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t k = 0; k < times; ++k) s += piece;
  return s;
}

constexpr std::size_t kMegabyte = 1 << 20;

// Bytes from `low` to 255 in a fixed random order: garbage without digits or signs when low is
// 128, everything (NUL and line ends included) when low is 0.
std::string garbage(int low, std::size_t size = 4000) {
  // The engine is created anew with a fixed seed in each call, so the bytes do not depend on which
  // calls came before, and a failing case fails again with the same input.
  std::mt19937 random(20241222);
  // The distribution is over int because the standard does not allow character types here; the
  // cast below turns each value into a byte.
  std::uniform_int_distribution<int> byte(low, 255);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(byte(random));
  return s;
}

// The directory is a temporary that lasts until the end of this statement. Some tables call this
// through withLine while they are being initialized, before main, where an exception would end the
// whole test program before its first test.
std::string example(const std::string& name) { return RunDir().withExample().read(name); }

// The example's file with line `line` (1-based) replaced by `replacement`.
std::string withLine(const std::string& name, int line, const std::string& replacement) {
  // A number past the last line changes nothing. The result ends in a line end even if the file
  // did not, and the replacement may hold any bytes, NUL included.
  std::istringstream in(example(name));
  std::string out, l;
  for (int k = 1; std::getline(in, l); ++k) out += (k == line ? replacement : l) + "\n";
  return out;
}

// Ends in a line end so that a case can append lines of its own. When a case appends a second relt
// line, that later value is the one the message has to quote.
const std::string kOde45 = "solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=4\n";

// Expects text with bare line feeds: an existing "\r\n" would become "\r\r\n".
std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The seed of a limit-cycle run: `times` and `rows` rows of 83 values of 0.5.
std::vector<Entry> seed(const std::string& times, int rows, const std::string& settingsText = "solver=bvp4c\nNMax=200\n") {
  // The number of times and the number of rows are independent, so that a case can make them
  // disagree: seed("0\n12\n24\n36\n", 3) gives four times and three rows. Each row ends in a tab
  // before its line end.
  const std::string row = repeat("0.5\t", 83) + "\n";
  return {text("Settings.txt", settingsText), text("Time.txt", times), text("Data.txt", repeat(row, rows))};
}
// A limit-cycle run that finds no cycle counts as a success with a message: exit code 0, the
// output files, and ReturnMsg.txt holding kNotFound.
const Names kSeedHandedOn = {"Data.txt", "LD.txt", "ReturnMsg.txt", "Time.txt", kOps};

// A final line end opens no further line: "a\nb\n" gives two lines, "\n\n" two empty ones and ""
// none. The row counts below rely on this, also where the rows are empty.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

// ---- checks after a run that worked ----

std::function<void(const RunDir&)> fileIs(const std::string& name, const std::string& expected) {
  // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both contents on failure, up to a
  // megabyte each. The lambda captures copies, as it is kept in a table long after the arguments
  // are gone.
  return [=](const RunDir& d) { EXPECT_TRUE(d.read(name) == expected) << name << " differs from what was put in"; };
}

// Every value of `name` (one row per line of Time.txt) is one of `allowed`.
std::function<void(const RunDir&)> valuesAmong(const std::string& name, std::vector<double> allowed) {
  // Values are compared exactly, which works because the allowed ones are short decimals that read
  // back as the same double. A NaN equals nothing and therefore always fails.
  return [=](const RunDir& d) {
    const auto rows = rowsOf(d.read(name));
    // Without the row count an empty file would pass, because the loop below would have nothing to
    // check.
    EXPECT_EQ(rows.size(), numbersOf(d.read("Time.txt")).size());
    for (const auto& row : rows)
      for (double v : row) EXPECT_NE(std::find(allowed.begin(), allowed.end(), v), allowed.end()) << name << ": " << v;
  };
}

// ---- the run ----

void lay(RunDir& d, const Entry& e) {
  // The example may already hold this name, and a pipe or a link cannot be created where something
  // exists, so the old entry goes first. A name that is not there is no error for remove_all.
  const auto path = d.path() / e.name;
  std::filesystem::remove_all(path);
  switch (e.kind) {
    case Entry::Text: d.write(e.name, e.text); break;
    case Entry::Directory: std::filesystem::create_directory(path); break;
    // ASSERT_EQ needs a function that returns void. When it fails it leaves lay alone: the test is
    // marked as failed but goes on to the next entry.
    case Entry::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    // create_symlink takes the target first and the new link second.
    case Entry::Symlink: std::filesystem::create_symlink(e.text, path); break;
    // The removal above has already done the work.
    case Entry::Absent: break;
  }
}

// Memory in proportion to the input: the program's own footprint (a build with sanitizers takes
// more) and a small multiple of what was put in.
long memoryBoundKiB(const std::vector<Entry>& entries) {
  // 96 MiB plus 16 times the input: one entry of 1048576 bytes gives 98304 + 16384 = 114688 KiB. A
  // link counts with the length of its target's path, so a link to an endless device earns no
  // extra room and the run has to stay within the base amount.
  std::size_t bytes = 0;
  for (const Entry& e : entries) bytes += e.text.size();
  return 96 * 1024 + static_cast<long>(16 * bytes / 1024);
}

// Holds no state of its own. Each table below instantiates the one test that follows, so a new
// hostile input is a new table row and seldom new test code.
class HostileInput : public ::testing::TestWithParam<Hostile> {};

// Lays the entries over the example, runs the program once, and then judges the end of the
// process, its memory, the exit code, the message and the files, in that order. Most checks are
// EXPECTs, so that one run reports everything that is wrong with it.
TEST_P(HostileInput, EndsCleanlyAsTheProtocolSaysOrNamingTheFileAndTheFault) {
  const Hostile& h = GetParam();
  RunDir d;
  d.withExample();
  // Entries are laid in order, so a later one replaces an earlier one of the same name.
  for (const Entry& e : h.entries) lay(d, e);
  const ChildEnd end = runChild(d.path(), {"kelvor_03", h.tmax});
  // After a signal or a timeout the files say nothing about the program's rules, so the test stops
  // here.
  ASSERT_TRUE(endedCleanly(end));
  // A negative peak would pass under any bound without having shown anything, so it is left out of
  // the comparison.
  if (end.peakKiB >= 0) {
    EXPECT_LT(end.peakKiB, memoryBoundKiB(h.entries));
  }

  EXPECT_EQ(end.exitCode, h.exitCode) << d.read("ReturnMsg.txt") << end.console;
  // One case puts a directory at ReturnMsg.txt. Asking for a regular file, not just for the name,
  // sends that case to the console for its message.
  const bool msgFile = std::filesystem::is_regular_file(d.path() / "ReturnMsg.txt");
  const std::string message = msgFile ? d.read("ReturnMsg.txt") : end.console;
  // A run that worked has nothing to report, so a message beside exit code 0 is itself a failure,
  // except in the seed cases.
  if (h.exitCode == 0 && !h.seedHandedOn) {
    EXPECT_FALSE(msgFile) << message;
  }
  // Parts are looked for one by one, anywhere in the message; their order is not checked, and an
  // empty list checks nothing.
  for (const std::string& part : h.says) EXPECT_NE(message.find(part), std::string::npos) << "[" << message << "]";
  EXPECT_EQ(d.files(), names({h.left}));

  // Goes by the actual exit code, not the expected one, because a run that failed may have left no
  // Time.txt to read.
  if (end.exitCode == 0) {
    // The assertion on the next line protects times.front() further down from an empty file.
    const auto times = linesOf(d.read("Time.txt"));
    ASSERT_FALSE(times.empty());
    if (!h.seedHandedOn) {
      EXPECT_EQ(linesOf(d.read("Data.txt")).size(), times.size());
      EXPECT_EQ(times.front(), "0.000000");
    }
  }
  // Runs after the general checks, even when some of the EXPECTs above have failed.
  if (h.check) h.check(d);
}

// GoogleTest accepts letters, digits and underscores in a case name and requires names to be
// unique within an instantiation. Everything else becomes an underscore: "number -1" turns into
// "number__1". Two names in one table must therefore differ in more than punctuation.
std::string caseName(const ::testing::TestParamInfo<Hostile>& instance) {
  std::string n;
  // std::isalnum is undefined for negative values, which a plain char can have; hence the cast.
  for (char c : instance.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

// ---- the table ----

const std::string kHighBytes = garbage(128);
// Goes into Vern.txt alone, the file that is handed through unread: it is the one place where
// arbitrary bytes must come back unchanged.
const std::string kAllBytes = garbage(0);

// Empty is an error for the settings, the parameters, the states, the light and the temperatures,
// each of which has to supply something. An empty output list, perturbation file or Vern.txt is
// valid and simply asks for nothing.
const Hostile kEmptyFiles[] = {
    {"Settings", {text("Settings.txt", "")}, "24", 1, {"ODESolver", "Settings.txt"}, kAllConsumed},
    {"output list", {text(kOps, "")}, "24", 0, {}, kWorked,
     [](const RunDir& d) {  // no columns: one empty line per row
       // Three times would give exactly "\n\n\n": the rows are still there, with nothing in them.
       EXPECT_EQ(d.read("Data.txt"), std::string(linesOf(d.read("Time.txt")).size(), '\n'));
     }},
    {"Params", {text("Params.txt", "")}, "24", 1, {"Params.txt", "held 0"}, kAllConsumed},
    {"States", {text("States.txt", "")}, "24", 1, {"States.txt", "held 0"}, kAllConsumed},
    {"LD", {text("LD.txt", "")}, "24", 1, {"LD.txt", "light"}, kAllConsumed},
    {"Temp", {text("Temp.txt", "")}, "24", 1, {"Temp.txt", "no rows"}, kAllConsumed},
    {"Vern", {text("Vern.txt", "")}, "24", 0, {}, names({kWorked, {"Vern.txt"}}), fileIs("Vern.txt", "")},
    {"pmpt", {text(kPmpt, "")}, "24", 0, {}, names({kWorked, {kPmpt}})},
    {"stpt", {text(kStpt, "")}, "24", 0, {}, names({kWorked, {kStpt}})},
    {"seed Time", seed("", 3), "24", 1, {"no output rows"}, kAllConsumed},
};
// ValuesIn takes the whole array, so a row added to the table becomes a test without any further
// step. The first argument is the prefix of the test's full name and has to differ between the
// instantiations of HostileInput.
INSTANTIATE_TEST_SUITE_P(EmptyFiles, HostileInput, ::testing::ValuesIn(kEmptyFiles), caseName);

const Hostile kGarbage[] = {
    {"Settings", {text("Settings.txt", kHighBytes)}, "24", 1, {"ODESolver"}, kAllConsumed},
    {"output list", {text(kOps, kHighBytes)}, "24", 1, {"\"kelvor_03.ops\" entry 1", "not a whole number"},
     kOnlySettingsConsumed},
    {"Params", {text("Params.txt", kHighBytes)}, "24", 1, {"Params.txt", "held 0"}, kAllConsumed},
    {"States", {text("States.txt", kHighBytes)}, "24", 1, {"States.txt", "held 0"}, kAllConsumed},
    {"LD", {text("LD.txt", kHighBytes)}, "24", 1, {"LD.txt", "light"}, kAllConsumed},
    {"Temp", {text("Temp.txt", kHighBytes), text("Vern.txt", "v\n")}, "24", 1, {"\"Temp.txt\"", "only numbers"},
     names({kAllConsumed, {"Temp.txt", "Vern.txt"}})},
    {"Vern comes back byte for byte", {text("Vern.txt", kAllBytes)}, "24", 0, {}, names({kWorked, {"Vern.txt"}}),
     fileIs("Vern.txt", kAllBytes)},
    {"pmpt", {text(kPmpt, kHighBytes)}, "24", 1, {"\"kelvor_03.pmpt\" line 1"}, names({kAllConsumed, {kPmpt}})},
    {"stpt", {text(kStpt, kHighBytes)}, "24", 1, {"\"kelvor_03.stpt\" line 1"}, names({kAllConsumed, {kStpt}})},
    {"seed Data",
     {text("Settings.txt", "solver=bvp4c\nNMax=200\n"), text("Time.txt", "0\n12\n24\n"), text("Data.txt", kHighBytes)},
     "24", 1, {"\"Data.txt\" line 1", "where a number belongs"}, names({kAllConsumed, {"Data.txt"}})},
};
INSTANTIATE_TEST_SUITE_P(Garbage, HostileInput, ::testing::ValuesIn(kGarbage), caseName);

// The strings carry an explicit length because a constructor from a plain literal would stop at
// the first NUL. The length must be recounted after any edit: "1\0 2\n" is 5 bytes. No digit may
// directly follow \0, as it would become part of the octal escape. In the light case, 7 is not
// among the allowed values, which shows that the rest of the line after the NUL is ignored.
const Hostile kNulBytes[] = {
    {"in a setting value", {text("Settings.txt", std::string("solver=ode45\0x\n", 15) + "relt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=4\n")},
     "24", 1, {"Unknown solver \"ode45"}, kAllConsumed},
    {"in the output list", {text(kOps, std::string("1\0 2\n", 5))}, "24", 1, {"\"kelvor_03.ops\" entry 1"},
     kOnlySettingsConsumed},
    {"ends the parameter stream", {text("Params.txt", withLine("Params.txt", 10, std::string("0.5\0", 4)))}, "24", 1,
     {"Params.txt", "held 10"}, kAllConsumed},
    {"ends a light line", {text("LD.txt", std::string("0 0.05\0 7\n12 0\n", 15))}, "24", 0, {}, kWorked,
     valuesAmong("LD.txt", {0.05, 0})},
    {"in a perturbation type", {text(kPmpt, std::string("3 1 2 0.5 f\0\n", 13))}, "24", 1,
     {"\"kelvor_03.pmpt\" line 1", "type"}, names({kAllConsumed, {kPmpt}})},
};
INSTANTIATE_TEST_SUITE_P(NulBytes, HostileInput, ::testing::ValuesIn(kNulBytes), caseName);

// 262144 numbers on one line of a megabyte: a light schedule of one row with 262143 channels.
const std::string kWideLight = repeat("0 0.05 ", kMegabyte / 7 / 2 * 2) + "\n";

// Length alone is no error; what the line says decides. A megabyte of ones overflows as a
// tolerance and is refused, whereas 0. with a megabyte of zeros before its 5 underflows to a light
// of 0 and works. The 5 behind the blanks in Params.txt comes after the last parameter and must
// not disturb the run.
const Hostile kLongLines[] = {
    {"an unknown setting", {text("Settings.txt", kOde45 + std::string(kMegabyte, 'x') + "\n")}, "24", 0, {}, kWorked},
    {"a setting value", {text("Settings.txt", kOde45 + "relt=" + std::string(kMegabyte, '1') + "\n")}, "24", 1,
     {"relt (RelTol) = \"111"}, kAllConsumed},
    {"a light header of words", {text("LD.txt", repeat("time light ", kMegabyte / 11) + "\n" + example("LD.txt"))}, "24",
     0, {}, kWorked, valuesAmong("LD.txt", {0.05, 0})},
    {"a light row of a megabyte", {text("LD.txt", kWideLight)}, "1e-6", 0, {}, kWorked,
     [](const RunDir& d) {
       // This case runs to 1e-6 because LD.txt repeats all channels on each output row; a long run
       // would multiply an already huge row.
       const auto rows = rowsOf(d.read("LD.txt"));
       ASSERT_FALSE(rows.empty());
       // 1048576 / 7 = 149796 whole pairs, an even number already, so / 2 * 2 leaves it as it is.
       // That makes 299592 numbers on the input line, and without the leading time 299591 channels
       // in each output row.
       for (const auto& row : rows) EXPECT_EQ(row.size(), kMegabyte / 7 / 2 * 2 * 2 - 1);
     }},
    {"a pass-through line", {text("Vern.txt", std::string(kMegabyte, 'v') + "\n")}, "24", 0, {},
     names({kWorked, {"Vern.txt"}}), fileIs("Vern.txt", std::string(kMegabyte, 'v') + "\n")},
    {"blanks between parameters", {text("Params.txt", example("Params.txt") + std::string(kMegabyte, ' ') + "5\n")},
     "24", 0, {}, kWorked},
    {"blanks between output codes", {text(kOps, "1" + std::string(kMegabyte, ' ') + "2\n")}, "24", 0, {}, kWorked},
    {"a perturbation type", {text(kPmpt, "3 1 2 0.5 " + std::string(kMegabyte, 'f') + "\n")}, "24", 1,
     {"\"kelvor_03.pmpt\" line 1", "type"}, names({kAllConsumed, {kPmpt}})},
    {"a number of a megabyte of digits", {text("LD.txt", "0 0." + std::string(kMegabyte, '0') + "5\n12 0\n")}, "24", 0,
     {}, kWorked, valuesAmong("LD.txt", {0})},
};
INSTANTIATE_TEST_SUITE_P(LongLines, HostileInput, ::testing::ValuesIn(kLongLines), caseName);

// 1e400 is beyond the largest double and becomes infinity. Whether that ends the run depends on
// where it goes: in a state or the light it reaches the solver, which reports a value that is not
// finite, while a temperature is passed on to the output. Output codes are stricter than the other
// numbers: an entry with text left over, such as 0x10 or 3,4, is refused as a whole.
const Hostile kNotation[] = {
    {"state 1e400", {text("States.txt", withLine("States.txt", 5, "1e400"))}, "24", 1, {"ode45", "not finite"},
     kAllConsumed},
    {"state nan", {text("States.txt", withLine("States.txt", 5, "nan"))}, "24", 1, {"ode45", "not finite"},
     kAllConsumed},
    {"state -0", {text("States.txt", withLine("States.txt", 5, "-0"))}, "24", 0, {}, kWorked},
    {"parameter nan", {text("Params.txt", withLine("Params.txt", 5, "nan"))}, "24", 1, {"ode45", "not finite"},
     kAllConsumed},
    // "0x10" reads as 0 followed by text, "1,5" as 1 followed by text: the stream ends there.
    {"last parameter 0x10", {text("Params.txt", withLine("Params.txt", 46, "0x10"))}, "24", 0, {}, kWorked},
    {"parameter 1,5 before the last", {text("Params.txt", withLine("Params.txt", 45, "1,5"))}, "24", 1,
     {"Params.txt", "held 45"}, kAllConsumed},
    {"light 1,5", {text("LD.txt", "0 1,5\n12 0\n")}, "24", 0, {}, kWorked, valuesAmong("LD.txt", {1, 0})},
    {"light 1e400", {text("LD.txt", "0 1e400\n12 0\n")}, "24", 1, {"ode45", "not finite"}, kAllConsumed},
    {"temperature 1e400", {text("Temp.txt", "0 1e400\n")}, "24", 0, {}, names({kWorked, {"Temp.txt"}}),
     [](const RunDir& d) {
       // The output rows hold the temperature without its time.
       for (const std::string& l : linesOf(d.read("Temp.txt"))) EXPECT_EQ(l, "inf");
     }},
    {"temperature 1,5", {text("Temp.txt", "0 1,5\n")}, "24", 1, {"\"Temp.txt\"", "\",5\""},
     names({kAllConsumed, {"Temp.txt"}})},
    {"output code -0", {text(kOps, "1\n-0\n")}, "24", 0, {}, kWorked,
     [](const RunDir& d) {  // a code outside 1 to 251: a column of 0
       // -0 is a whole number and so passes the check of the list, unlike 2.5; it then names no
       // output. The size is asserted first because the next line indexes the row.
       for (const auto& row : rowsOf(d.read("Data.txt"))) {
         ASSERT_EQ(row.size(), 2u);
         EXPECT_EQ(row[1], 0);
       }
     }},
    {"output codes 2.0 2e0 1e300 300", {text(kOps, "2.0 2e0 1e300 300\n")}, "24", 0, {}, kWorked,
     [](const RunDir& d) {  // the same state twice; codes outside 1 to 251 give columns of 0
       // 2.0 and 2e0 both mean code 2, so their columns must be identical to the last digit. 1e300
       // is a whole number too, though far too large for an int, and has to be handled like the
       // plain 300.
       for (const auto& row : rowsOf(d.read("Data.txt"))) {
         ASSERT_EQ(row.size(), 4u);
         EXPECT_EQ(row[0], row[1]);
         EXPECT_EQ(row[2], 0);
         EXPECT_EQ(row[3], 0);
       }
     }},
    {"output code 1e400", {text(kOps, "1\n1e400\n")}, "24", 1, {"\"kelvor_03.ops\" entry 2 \"1e400\""}, kOnlySettingsConsumed},
    {"output code 0x10", {text(kOps, "1\n0x10\n")}, "24", 1, {"\"kelvor_03.ops\" entry 2 \"0x10\""}, kOnlySettingsConsumed},
    {"output code 2.5", {text(kOps, "1\n2.5\n")}, "24", 1, {"\"kelvor_03.ops\" entry 2 \"2.5\""}, kOnlySettingsConsumed},
    {"output code nan", {text(kOps, "1\nnan\n")}, "24", 1, {"\"kelvor_03.ops\" entry 2 \"nan\""}, kOnlySettingsConsumed},
    {"output code 3,4", {text(kOps, "1\n3,4\n")}, "24", 1, {"\"kelvor_03.ops\" entry 2 \"3,4\""}, kOnlySettingsConsumed},
    {"output code word", {text(kOps, "1\nMnPo\n")}, "24", 1, {"\"kelvor_03.ops\" entry 2 \"MnPo\""}, kOnlySettingsConsumed},
};
INSTANTIATE_TEST_SUITE_P(Notation, HostileInput, ::testing::ValuesIn(kNotation), caseName);

// Keys must match exactly, so a blank on either side of "solver" makes the run fail as if no
// solver had been given. Blanks around a numeric value are harmless, but the solver's name is
// taken with its blank, as the quoted " ode45" in the message shows.
const Hostile kSettingsLines[] = {
    {"no line with =", {text("Settings.txt", "solver ode45\nrelt 1e-6\nabst 1e-9\nmaxStep 1\nrefine 4\n")}, "24", 1,
     {"ODESolver"}, kAllConsumed},
    {"a blank before the key", {text("Settings.txt", " solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=4\n")}, "24",
     1, {"ODESolver"}, kAllConsumed},
    {"a blank after the key", {text("Settings.txt", "solver =ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=4\n")}, "24",
     1, {"ODESolver"}, kAllConsumed},
    {"blanks around numeric values", {text("Settings.txt", "solver=ode45\nrelt= 1e-6 \nabst=\t1e-9\nmaxStep=1 \nrefine= 4\n")},
     "24", 0, {}, kWorked},
    {"a blank before the solver", {text("Settings.txt", "solver= ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=4\n")},
     "24", 1, {"Unknown solver \" ode45\""}, kAllConsumed},
    {"an infinite maxStep", {text("Settings.txt", "solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1e400\nrefine=4\n")}, "24",
     0, {}, kWorked},
};
INSTANTIATE_TEST_SUITE_P(SettingsLines, HostileInput, ::testing::ValuesIn(kSettingsLines), caseName);

const Hostile kSchedules[] = {
    {"light lines of only a time", {text("LD.txt", "0\n12\n")}, "24", 1, {"LD.txt", "light"}, kAllConsumed},
    {"light rows of unequal length after words", {text("LD.txt", "0 0.05\nlights off\n12\n"), text("Vern.txt", "v\n")},
     "24", 1, {"\"LD.txt\" line 3"}, names({kAllConsumed, {"LD.txt", "Vern.txt"}})},
    {"light time nan", {text("LD.txt", "nan 0.05\n12 0\n")}, "24", 0, {}, kWorked, valuesAmong("LD.txt", {0.05, 0})},
    {"temperature odd count", {text("Temp.txt", "0 20 12\n"), text("Vern.txt", "v\n")}, "24", 1, {"\"Temp.txt\"", "odd"},
     names({kAllConsumed, {"Temp.txt", "Vern.txt"}})},
    {"temperature word", {text("Temp.txt", "0 20 x 25\n"), text("Vern.txt", "v\n")}, "24", 1, {"\"Temp.txt\"", "\"x\""},
     names({kAllConsumed, {"Temp.txt", "Vern.txt"}})},
};
INSTANTIATE_TEST_SUITE_P(Schedules, HostileInput, ::testing::ValuesIn(kSchedules), caseName);

// A good line and then `bad`: the failure names line 2.
Hostile badParamLine(const std::string& name, const std::string& bad, const std::string& says) {
  // The prefix keeps names apart, since both kinds of line have cases such as "missing field" and
  // "number 0" in the same table. The good first line proves that the reader got past it and
  // counted lines correctly.
  return {"pmpt " + name, {text(kPmpt, "5 1 2 2 f\n" + bad + "\n")}, "24", 1, {"\"kelvor_03.pmpt\" line 2", says},
          names({kAllConsumed, {kPmpt}})};
}
Hostile badStateLine(const std::string& name, const std::string& bad, const std::string& says) {
  // A state line has four fields, number, time, size and type, against five on a parameter line,
  // so "7 6 1" is reported as holding 3.
  return {"stpt " + name, {text(kStpt, "7 6 1 a\n" + bad + "\n")}, "24", 1, {"\"kelvor_03.stpt\" line 2", says},
          names({kAllConsumed, {kStpt}})};
}

// Numbers are tried on both sides of each range: 0, -1 and 47 for parameters, 0, -1 and 84 for
// states. State 47 has to work, which shows that the parameters' limit is not applied to states.
// The accepted parameter line also leaves ParamVals.txt, which an empty parameter perturbation
// file does not.
const Hostile kPerturbations[] = {
    badParamLine("missing field", "3 1 2 0.5", "holds 4 fields"),
    badParamLine("extra field", "3 1 2 0.5 f x", "holds 6 fields"),
    badParamLine("type word", "3 1 2 0.5 add", "type \"add\""),
    badParamLine("number 0", "0 1 2 0.5 f", "parameter 0, outside 1 to 46"),
    badParamLine("number -1", "-1 1 2 0.5 f", "parameter -1, outside 1 to 46"),
    badParamLine("number 47", "47 1 2 0.5 f", "parameter 47, outside 1 to 46"),
    badParamLine("number 1e9", "1e9 1 2 0.5 f", "outside 1 to 46"),
    badParamLine("number 2.5", "2.5 1 2 0.5 f", "\"2.5\" is not a whole number"),
    badParamLine("number word", "tmc 1 2 0.5 f", "\"tmc\" is not a whole number"),
    badParamLine("time word", "3 one 2 0.5 f", "\"one\" is not a number"),
    badStateLine("missing field", "7 6 1", "holds 3 fields"),
    badStateLine("extra field", "7 6 1 a b", "holds 5 fields"),
    badStateLine("type word", "7 6 1 set", "type \"set\""),
    badStateLine("number 0", "0 6 1 a", "state 0, outside 1 to 83"),
    badStateLine("number -1", "-1 6 1 a", "state -1, outside 1 to 83"),
    badStateLine("number 84", "84 6 1 a", "state 84, outside 1 to 83"),
    badStateLine("number 1e9", "1e9 6 1 a", "outside 1 to 83"),
    {"stpt number 47", {text(kStpt, "47 6 1 a\n")}, "24", 0, {}, names({kWorked, {kStpt}})},
    {"pmpt number 46 and a NUL type", {text(kPmpt, std::string("46 0 24 2 \0\n", 12))}, "24", 0, {},
     names({kWorked, {kPmpt, "ParamVals.txt"}})},
    // A time that is NaN starts no span and ends none: nothing would be solved.
    {"stpt time nan", {text(kStpt, "7 nan 1 a\n")}, "24", 1, {"\"kelvor_03.stpt\"", "no time span"},
     names({kAllConsumed, {kStpt}})},
    {"stpt time 0 with tmax 0", {text(kStpt, "7 0 1 a\n")}, "0", 1, {"\"kelvor_03.stpt\"", "no time span"},
     names({kAllConsumed, {kStpt}})},
    {"stpt time inf", {text(kStpt, "7 inf 1 a\n")}, "24", 1, {"span from 0 to inf"}, names({kAllConsumed, {kStpt}})},
    {"stpt size nan", {text(kStpt, "7 6 nan a\n")}, "24", 1, {"not finite"}, names({kAllConsumed, {kStpt}})},
    {"pmpt size nan", {text(kPmpt, "3 1 2 nan f\n")}, "24", 1, {"not finite"}, names({kAllConsumed, {kPmpt}})},
};
INSTANTIATE_TEST_SUITE_P(Perturbations, HostileInput, ::testing::ValuesIn(kPerturbations), caseName);

// tmax has to be a number from end to end: "24h" and "0x18" become NaN, though blanks around it
// and a plus sign are allowed. -0 equals 0 and leaves no span to solve, while 5e-324, the smallest
// positive double, is still a span and works. A bad tmax shows up after the input files have been
// consumed.
const Hostile kTmax[] = {
    {"-24", {}, "-24", 1, {"ode45 failed at t = -"}, kAllConsumed},
    {"-0", {}, "-0", 1, {"span from 0 to -0"}, kAllConsumed},
    {"1e400", {}, "1e400", 1, {"span from 0 to inf"}, kAllConsumed},
    {"24h", {}, "24h", 1, {"span from 0 to nan"}, kAllConsumed},
    {"0x18", {}, "0x18", 1, {"span from 0 to nan"}, kAllConsumed},
    {"blanks around", {}, " 24 ", 0, {}, kWorked},
    {"2.4e1", {}, "+2.4e1", 0, {}, kWorked},
    {"5e-324", {}, "5e-324", 0, {}, kWorked},
};
INSTANTIATE_TEST_SUITE_P(Tmax, HostileInput, ::testing::ValuesIn(kTmax), caseName);

Hostile seedCase(const std::string& name, std::vector<Entry> entries) {
  // Fills the members up to `left`; the flag comes after `check` and is therefore set by name.
  Hostile h{name, std::move(entries), "24", 0, {kNotFound}, kSeedHandedOn};
  h.seedHandedOn = true;
  return h;
}

// A poor seed is no error: whatever is wrong with its times or rows, the run reports that no cycle
// was found and hands the seed on with exit code 0. A seed file that is not a file at all does
// fail, and as Time.txt is read before Data.txt, the latter is then left untouched.
const Hostile kSeeds[] = {
    seedCase("more times than rows", seed("0\n12\n24\n36\n", 3)),
    seedCase("one time and one row", seed("0\n", 1)),
    seedCase("equal times", seed("5\n5\n5\n", 3)),
    seedCase("times out of order", seed("0\n12\n6\n24\n", 4)),
    seedCase("a time nan", seed("0\nnan\n24\n", 3)),
    seedCase("a time inf", seed("0\ninf\n24\n", 3)),
    seedCase("a word among the times", seed("0\n12\nabc\n24\n", 3)),
    seedCase("NMax 1", seed("0\n12\n24\n", 3, "solver=bvp4c\nNMax=1\n")),
    seedCase("NMax abc", seed("0\n12\n24\n", 3, "solver=bvp4c\nNMax=abc\n")),
    seedCase("fewer values than one row",
             {text("Settings.txt", "solver=bvp4c\nNMax=200\n"), text("Time.txt", "0\n12\n24\n"), text("Data.txt", "0.5 0.5\n")}),
    {"a seed row value nan",
     {text("Settings.txt", "solver=bvp4c\nNMax=200\n"), text("Time.txt", "0\n24\n"),
      text("Data.txt", "nan\t" + repeat("0.5\t", 82) + "\n" + repeat("0.5\t", 83) + "\n")},
     "24", 0, {kNotFound}, kSeedHandedOn, nullptr, true},
    {"Time.txt a directory", {text("Settings.txt", "solver=bvp4c\nNMax=200\n"), directory("Time.txt"), text("Data.txt", "1\n")},
     "24", 1, {"\"Time.txt\"", "directory"}, names({kAllConsumed, {"Data.txt", "Time.txt"}})},
};
INSTANTIATE_TEST_SUITE_P(Seeds, HostileInput, ::testing::ValuesIn(kSeeds), caseName);

const Hostile kNoFiles[] = {
    {"Data.txt a directory", {directory("Data.txt")}, "24", 1, {"\"Data.txt\"", "directory"},
     names({kAllConsumed, {"Data.txt", "Time.txt"}}),
     [](const RunDir& d) {  // the file written before it stays, complete
       // The last line is checked because a file cut short would end at an earlier time.
       const auto t = linesOf(d.read("Time.txt"));
       ASSERT_FALSE(t.empty());
       EXPECT_EQ(t.back(), "24.000000");
     }},
    {"Time.txt a directory", {directory("Time.txt")}, "24", 1, {"\"Time.txt\"", "directory"},
     names({kAllConsumed, {"Time.txt"}})},
    {"ParamVals.txt a directory", {directory("ParamVals.txt"), text(kPmpt, "3 1 2 2 f\n")}, "24", 1,
     {"\"ParamVals.txt\"", "directory"}, names({kWorked, {"ReturnMsg.txt", "ParamVals.txt", kPmpt}})},
    {"ReturnMsg.txt a directory", {directory("ReturnMsg.txt"), absent("Params.txt")}, "24", 1,
     {"Params.txt", "ReturnMsg.txt"}, {"LD.txt", "ReturnMsg.txt", "States.txt", kOps}},
    {"Settings.txt a directory", {directory("Settings.txt")}, "24", 1, {"\"Settings.txt\"", "directory"},
     {"LD.txt", "Params.txt", "ReturnMsg.txt", "Settings.txt", "States.txt", kOps}},
    {"Params.txt a directory", {directory("Params.txt")}, "24", 1, {"\"Params.txt\"", "directory"},
     {"LD.txt", "Params.txt", "ReturnMsg.txt", "States.txt", kOps}},
    {"Vern.txt a directory", {directory("Vern.txt")}, "24", 1, {"\"Vern.txt\"", "directory"},
     names({kAllConsumed, {"Vern.txt"}})},
    {"pmpt a directory", {directory(kPmpt)}, "24", 1, {"\"kelvor_03.pmpt\"", "directory"}, names({kAllConsumed, {kPmpt}})},
    // A pipe would wait for a writer for ever, a device never ends: neither is read.
    {"output list a named pipe", {fifo(kOps)}, "24", 1, {"\"kelvor_03.ops\"", "not a regular file"},
     kOnlySettingsConsumed},
    {"Temp.txt a named pipe", {fifo("Temp.txt")}, "24", 1, {"\"Temp.txt\"", "not a regular file"},
     names({kAllConsumed, {"Temp.txt"}})},
    {"seed Data.txt a named pipe",
     {text("Settings.txt", "solver=bvp4c\nNMax=200\n"), text("Time.txt", "0\n12\n24\n"), fifo("Data.txt")}, "24", 1,
     {"\"Data.txt\"", "not a regular file"}, names({kAllConsumed, {"Data.txt"}})},
    {"Params.txt an endless device", {symlink("Params.txt", "/dev/zero")}, "24", 1,
     {"\"Params.txt\"", "not a regular file"}, {"LD.txt", "Params.txt", "ReturnMsg.txt", "States.txt", kOps}},
};
INSTANTIATE_TEST_SUITE_P(NoFiles, HostileInput, ::testing::ValuesIn(kNoFiles), caseName);

// ---- runs that compare or watch ----

TEST(HostileRun, CarriageReturnsBeforeEveryLineEndChangeNoOutput) {
  // The perturbations and the temperatures are included so that the readers of the optional files
  // meet carriage returns as well, not just those of the example's own files.
  const std::string pmpt = "26 5 10 0.5 f\n3 20 0 7 a\n", stpt = "7 6 10 a\n", temp = "0 20\n12 25\n";
  RunDir lf, crlfDir;
  lf.withExample().write(kPmpt, pmpt).write(kStpt, stpt).write("Temp.txt", temp).write("Vern.txt", "a\nb\n");
  crlfDir.withExample();
  // kOps goes in as a C string because all elements of the braced list must have the same type for
  // it to be deduced; the loop variable makes a std::string of each.
  for (const std::string name : {"Settings.txt", "Params.txt", "States.txt", "LD.txt", kOps.c_str()})
    crlfDir.write(name, crlf(crlfDir.read(name)));
  // Vern.txt is the same in both directories: it is handed through byte for byte, so carriage
  // returns in it would rightly appear in the output.
  crlfDir.write(kPmpt, crlf(pmpt)).write(kStpt, crlf(stpt)).write("Temp.txt", crlf(temp)).write("Vern.txt", "a\nb\n");
  ASSERT_TRUE(endedCleanly(runChild(lf.path(), {"kelvor_03", "24"})));
  ASSERT_TRUE(endedCleanly(runChild(crlfDir.path(), {"kelvor_03", "24"})));
  // Checked before the loop, which reads each of these names from both directories. Together with
  // the next line it also shows that neither run left a message.
  ASSERT_EQ(crlfDir.files(), lf.files());
  EXPECT_FALSE(lf.has("ReturnMsg.txt"));
  for (const std::string& name : lf.files()) {
    // rfind with position 0 tests for a prefix. These files still differ in their line ends, as
    // the runs do not rewrite them.
    if (name.rfind("kelvor_03.", 0) == 0) continue;  // the model files stay as they were written
    EXPECT_TRUE(crlfDir.read(name) == lf.read(name)) << name;
  }
  // Makes sure that the loop really compared the outputs that depend on the optional files.
  EXPECT_TRUE(lf.has("ParamVals.txt") && lf.has("Temp.txt") && lf.has("Vern.txt"));
}

TEST(HostileRun, AReadOnlyWorkingDirectoryIsLeftAsItWasWithTheMessageOnTheConsole) {
  // Root passes every permission, so as root the run is made as the unprivileged user "nobody",
  // for whom the directory is read-only as for anyone else.
  RunDir d;
  d.withExample();
  ChildOptions options;
  options.measurePeak = false;
  if (::geteuid() == 0) options.runAs = 65534;
  // Without write permission on the directory, files in it can be read but not removed or created:
  // the run can neither consume Settings.txt nor write ReturnMsg.txt.
  std::filesystem::permissions(d.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                             std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  // Everyone may read the files, so a run as another user does not fail for want of access to its
  // input. Changing their mode still works in the read-only directory, since that needs ownership
  // of the file and not write access to its directory.
  for (const std::string& name : d.files())
    std::filesystem::permissions(d.path() / name, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                      std::filesystem::perms::others_read);
  const auto before = d.files();
  const ChildEnd end = runChild(d.path(), {"kelvor_03", "24"}, options);
  // Comes before the skip and the assertions, which can leave the test early: an ordinary user
  // could not delete anything in a directory that is still read-only.
  std::filesystem::permissions(d.path(), std::filesystem::perms::owner_all);
  // 127 is the customary status for a program that could not be started, for instance when it lies
  // below a directory closed to that user. Nothing was tested then, so the case is skipped and not
  // failed.
  if (options.runAs && end.exitCode == 127) GTEST_SKIP() << "the user nobody cannot start " KELVOR_BINARY;
  ASSERT_TRUE(endedCleanly(end));
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_EQ(d.files(), before);
  // Two names are expected: the file that stopped the run, and the message file that could not be
  // written.
  EXPECT_NE(end.console.find("\"Settings.txt\""), std::string::npos) << end.console;
  EXPECT_NE(end.console.find("\"ReturnMsg.txt\""), std::string::npos) << end.console;
}

TEST(HostileRun, AHugeTmaxReservesNoMemoryAheadOfTheOutput) {
  // 1e308 hours at steps of at most an hour could only end at the recording budget: the run is
  // watched for a second and killed. With one output code and one row per step a row holds
  // three values, so a second's rows take a few MiB; memory reserved for the rows that tmax
  // asks for would show at once, or end the run for want of it.
  RunDir d;
  d.withExample().write(kOps, "1\n").write("Settings.txt", "solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=1\n");
  ChildOptions watched;
  watched.measurePeak = false;  // the program itself is the child, so its memory can be read
  Child child(d.path(), {"kelvor_03", "1e308"}, watched);
  long largest = 0;
  // 100 readings, 10 ms apart, make up the second; the maximum is kept, so that a short peak
  // between later readings is not lost.
  for (int k = 0; k < 100; ++k) {
    if (const auto rss = child.residentKiB()) largest = std::max(largest, *rss);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // wait comes after kill, as it would otherwise block until the run ended by itself.
  child.kill();
  const ChildEnd& end = child.wait();
  // A run that had already ended would show its own exit instead of the signal, and the readings
  // would prove little.
  EXPECT_EQ(end.signal, SIGKILL) << "the run ended by itself: " << d.read("ReturnMsg.txt");
  // At least one reading must have succeeded; with none, `largest` would stay 0 and pass the bound
  // below.
  EXPECT_GT(largest, 0);
  EXPECT_LT(largest, 64 * 1024);
  // Output files are written once the solution is complete, so a killed run leaves no partial
  // Time.txt.
  EXPECT_FALSE(d.has("Time.txt"));
}

TEST(HostileRun, AHugeTmaxEndsWhenTheModelIsAtRestAndStepsGrowWithoutBound) {
  // With every rate constant 0 and no light, nothing moves: without a largest step the steps
  // grow geometrically and 1e308 hours take a handful of them.
  RunDir d;
  // One zero for each of the 46 parameters. maxStep=inf is needed here: with the limit of 1 used
  // in the test above, the run could not reach 1e308.
  d.withExample()
      .write("Params.txt", repeat("0\n", 46))
      .write("LD.txt", "0 0\n")
      .write("Settings.txt", "solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=inf\nrefine=1\n");
  // Read before the run, which consumes States.txt.
  const std::string y0 = d.read("States.txt");
  const ChildEnd end = runChild(d.path(), {"kelvor_03", "1e308"});
  ASSERT_TRUE(endedCleanly(end));
  ASSERT_EQ(end.exitCode, 0) << d.read("ReturnMsg.txt");
  const auto t = linesOf(d.read("Time.txt"));
  ASSERT_GE(t.size(), 2u);
  EXPECT_LT(t.size(), 1000u);
  // %f writes 1e308 in full: 309 digits, the point and 6 decimals, 316 characters, which fit with
  // the terminating NUL. Comparing the text shows that the run ended at tmax exactly.
  char last[400];
  std::snprintf(last, sizeof last, "%f", 1e308);
  EXPECT_EQ(t.back(), last);
  // At rest every row is the initial state.
  const auto rows = rowsOf(d.read("Data.txt"));
  // Column k is compared with state k, so the example's output list has to begin with the states
  // in their order. The tolerance of 5e-7 is half a unit in the sixth decimal place.
  const auto start = numbersOf(y0);
  ASSERT_EQ(rows.size(), t.size());
  for (const auto& row : rows)
    for (std::size_t k = 0; k < start.size(); ++k) EXPECT_NEAR(row[k], start[k], 5e-7);
}

}  // namespace
}  // namespace kelvor::e2e
