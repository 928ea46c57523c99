/*
 * Checks the text files that writeOutputFiles makes from a finished run's Context, a row count and
 * a directory. Each test fills the tables by hand, writes into a scratch directory, then reads the
 * files back byte for byte and often compares the directory's whole listing. That listing also
 * catches optional files that should not exist and temporary ones left behind. The later tests
 * block a name on purpose, to pin down the order of the files and what survives a failure.
 */
#include "output/output_files.hpp"

#include "context/failure.hpp"
#include "context/scratch_dir.hpp"
#include "output/temporary_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace kelvor {
namespace {

using OutputFilesTest = testing::ScratchDir;

// Each inner row must hold at least `columns` values: appendRow gets a bare pointer and cannot see
// the vector's length.
Table tableOf(std::size_t columns, const std::vector<std::vector<double>>& rows) {
  Table table;
  table.create(columns, rows.size());
  for (const auto& row : rows) table.appendRow(row.data());
  return table;
}

// Five recorded rows, of which the run reports three: the last two must not be written.
Context recordedContext() {
  Context ctx;
  ctx.TIME_POINTS = tableOf(1, {{0}, {0.5}, {1}, {1.5}, {2}});
  ctx.RESULTS = tableOf(2, {{1, 0.2}, {-0.25, 12.5}, {1234.5, 0}, {9, 9}, {9, 9}});
  return ctx;
}

TEST_F(OutputFilesTest, TimeAndDataHoldTheFirstUboundRows) {
  writeOutputFiles(recordedContext(), 3, dir_);
  EXPECT_EQ(read("Time.txt"), "0.000000\n0.500000\n1.000000\n");
  EXPECT_EQ(read("Data.txt"),
            "1.000000\t0.200000\t\n"
            "-0.250000\t12.500000\t\n"
            "1234.500000\t0.000000\t\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"Data.txt", "Time.txt"}));
}

TEST_F(OutputFilesTest, AnUboundBeyondTheRecordedRowsWritesThemAll) {
  Context ctx = recordedContext();
  ctx.TIME_POINTS = tableOf(1, {{0}, {1}});
  ctx.RESULTS = tableOf(2, {{1, 2}, {3, 4}});
  writeOutputFiles(ctx, 50, dir_);
  EXPECT_EQ(read("Time.txt"), "0.000000\n1.000000\n");
  EXPECT_EQ(read("Data.txt"), "1.000000\t2.000000\t\n3.000000\t4.000000\t\n");
  // A count of 0 is valid input, and the two rows written by the call before must not survive it.
  writeOutputFiles(ctx, 0, dir_);
  EXPECT_EQ(read("Time.txt"), "");
  EXPECT_EQ(read("Data.txt"), "");
}

TEST_F(OutputFilesTest, OptionalFilesFollowTheirInputs) {
  Context ctx = recordedContext();
  ctx.HAS_LD = 2;
  // Four rows against a count of 3: the row of sevens must stay out of the file, here and in the
  // two tables below.
  ctx.LD_CYCLE = tableOf(2, {{0.05, 1}, {0, 1}, {0.05, 0}, {7, 7}});
  ctx.HAS_TEMP = 1;
  ctx.TEMP_CYCLE = tableOf(1, {{20}, {25.5}, {-3}, {7}});
  ctx.HAS_VERN = 1;
  // The explicit length 3 keeps the zero byte; built from the bare literal, the string would end
  // before it and be empty.
  ctx.VERN_VALS = {"a b\r\n", std::string("\0x\n", 3), "last"};
  ctx.PETURBED_PARAMS = {3, 12};
  ctx.PARAMETERS = tableOf(2, {{4, 1}, {2, 1}, {4, 0.5}, {7, 7}});
  writeOutputFiles(ctx, 3, dir_);
  EXPECT_EQ(read("LD.txt"), "0.050000\t1.000000\t\n0.000000\t1.000000\t\n0.050000\t0.000000\t\n");
  EXPECT_EQ(read("Temp.txt"), "20.000000\n25.500000\n-3.000000\n");
  // The pieces are joined as they are, with no separator or newline added: 5 + 3 + 4 = 12 bytes,
  // the zero byte included.
  EXPECT_EQ(read("Vern.txt"), std::string("a b\r\n\0x\nlast", 12));
  // The first line holds the numbers of the perturbed parameters, printed like any other value;
  // the rows of PARAMETERS follow, so a count of 3 gives four lines.
  EXPECT_EQ(read("ParamVals.txt"),
            "3.000000\t12.000000\t\n"
            "4.000000\t1.000000\t\n"
            "2.000000\t1.000000\t\n"
            "4.000000\t0.500000\t\n");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"Data.txt", "LD.txt", "ParamVals.txt", "Temp.txt", "Time.txt", "Vern.txt"}));
}

TEST_F(OutputFilesTest, ATableLargerThanOneWritePieceArrivesWhole) {
  Context ctx;
  ctx.TIME_POINTS.create(1, 0);
  ctx.RESULTS.create(10, 0);
  std::string expectedTime;
  std::string expectedData;
  char text[64];
  std::vector<double> row(10);
  for (int r = 0; r < 60000; ++r) {  // about 7 MB of text
    const double t = r * 0.125;
    ctx.TIME_POINTS.appendRow(&t);
    std::snprintf(text, sizeof text, "%f\n", t);
    expectedTime += text;
    for (int c = 0; c < 10; ++c) {
      // Column c is scaled by 10^(c - 5), so row 0 runs from -0.3 to -300000000 and the sign
      // changes at row 30000. The longest number takes 17 characters, well within `text`.
      row[c] = (r - 30000) * std::pow(10.0, c - 5);
      std::snprintf(text, sizeof text, "%f\t", row[c]);
      expectedData += text;
    }
    expectedData += '\n';
    ctx.RESULTS.appendRow(row.data());
  }
  writeOutputFiles(ctx, 60000, dir_);
  // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing megabytes of text, as
  // EXPECT_EQ would.
  EXPECT_TRUE(read("Time.txt") == expectedTime);
  EXPECT_TRUE(read("Data.txt") == expectedData);
}

TEST_F(OutputFilesTest, NonFiniteValuesPrintAsPrintfDoes) {
  Context ctx;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ctx.TIME_POINTS = tableOf(1, {{-0.0}});
  ctx.RESULTS = tableOf(4, {{inf, -inf, nan, -nan}});
  writeOutputFiles(ctx, 1, dir_);
  EXPECT_EQ(read("Time.txt"), "-0.000000\n");
  EXPECT_EQ(read("Data.txt"), "inf\t-inf\tnan\t-nan\t\n");
}

TEST_F(OutputFilesTest, FilesWithoutTheirInputStayUntouched) {
  write("Temp.txt", "from an earlier run");
  Context ctx = recordedContext();
  // -1 is nonzero, so a mere test for nonzero would wrongly write LD.txt here.
  ctx.HAS_LD = -1;  // an LD.txt without numbers
  writeOutputFiles(ctx, 3, dir_);
  EXPECT_EQ(read("Temp.txt"), "from an earlier run");
  EXPECT_FALSE(exists("LD.txt"));
  EXPECT_FALSE(exists("Vern.txt"));
  EXPECT_FALSE(exists("ParamVals.txt"));
}

TEST_F(OutputFilesTest, AFileThatCannotBeWrittenFailsNamingItAndKeepsTheEarlierOnes) {
  std::filesystem::create_directory(path("Data.txt"));  // the real name cannot be replaced
  Context ctx = recordedContext();
  ctx.HAS_TEMP = 1;
  ctx.TEMP_CYCLE = tableOf(1, {{20}});
  try {
    writeOutputFiles(ctx, 3, dir_);
    FAIL() << "no Failure";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find(path("Data.txt")), std::string::npos) << failure.what();
  }
  // The files are written in turn and the first failure ends the call: Time.txt is already
  // complete, Data.txt fails, and Temp.txt is not reached.
  EXPECT_EQ(read("Time.txt"), "0.000000\n0.500000\n1.000000\n");
  EXPECT_FALSE(exists("Temp.txt"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"Data.txt", "Time.txt"})) << "no temporary file may stay behind";
}

// Every name tried is the same one, already taken: no temporary file can be made.
std::uint64_t alwaysTheSameToken() { return 0x1234; }

TEST_F(OutputFilesTest, TheRealNameKeepsItsOldContentUntilTheNewOneIsComplete) {
  write("Time.txt", "old content");
  char blocked[kMaxTemporaryPath];
  // The test works out the temporary name from the same fixed token and puts a directory there, so
  // each try at making the file meets a taken name.
  ASSERT_TRUE(formatTemporaryPath(path("Time.txt").c_str(), alwaysTheSameToken(), blocked, sizeof blocked));
  std::filesystem::create_directory(blocked);
  setTemporaryTokenSource(alwaysTheSameToken);
  EXPECT_THROW(writeOutputFiles(recordedContext(), 3, dir_), Failure);
  // The token source outlives the test, so it must be reset before the next write. EXPECT_THROW,
  // unlike ASSERT_THROW, goes on to this line even when it fails.
  setTemporaryTokenSource(nullptr);
  EXPECT_EQ(read("Time.txt"), "old content");
  std::filesystem::remove(blocked);
  // With names of its own, the file is replaced whole.
  writeOutputFiles(recordedContext(), 3, dir_);
  EXPECT_EQ(read("Time.txt"), "0.000000\n0.500000\n1.000000\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"Data.txt", "Time.txt"}));
}

}  // namespace
}  // namespace kelvor
