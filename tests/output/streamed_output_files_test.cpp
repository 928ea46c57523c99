// The table files written while rows are recorded: the same bytes as printf("%f") gives, the
// files under their own names only once finished, nothing left behind by a stream that is
// dropped, and every trouble on the way ending as the writer after the run would end.
#include "output/streamed_output_files.hpp"

#include "context/failure.hpp"
#include "context/scratch_dir.hpp"
#include "output/write_data.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kelvor {
namespace {

using StreamedOutputFilesTest = testing::ScratchDir;

constexpr int kOutputs = 10;

// A context as the driver leaves it before solving: ten outputs, two light channels and a
// temperature, tables with a small preset so that they grow.
Context drivenContext() {
  Context ctx;
  ctx.HAS_LD = 2;
  ctx.HAS_TEMP = 1;
  ctx.OUTPUT = Eigen::RowVectorXd::Zero(kOutputs);
  ctx.LD_VAL = Eigen::RowVectorXd::Zero(2);
  ctx.TIME_POINTS.create(1, 500);
  ctx.RESULTS.create(kOutputs, 500);
  ctx.LD_CYCLE.create(2, 500);
  ctx.TEMP_CYCLE.create(1, 500);
  return ctx;
}

// The files' expected text, built with printf's own "%f".
struct ExpectedText {
  std::string time, data, light, temperature;
};

void appendPrintf(std::string& text, double v, char separator) {
  char number[400];
  std::snprintf(number, sizeof number, "%f", v);
  text += number;
  text += separator;
}

// Records row r (values spread over many magnitudes and both signs) and adds it to `expected`.
void recordRowNumber(Context& ctx, int r, ExpectedText& expected) {
  const double t = r * 0.0625;
  for (int c = 0; c < kOutputs; ++c) ctx.OUTPUT[c] = (r - 30000) * std::pow(10.0, c - 6) + 1.0 / (r + 3);
  ctx.LD_VAL << (r % 3 == 0 ? 0.05 : 0.0), r * 1e-3;
  ctx.TEMP_VAL = 20 + std::sin(r);
  recordRow(ctx, t);
  appendPrintf(expected.time, t, '\n');
  for (int c = 0; c < kOutputs; ++c) appendPrintf(expected.data, ctx.OUTPUT[c], '\t');
  expected.data += '\n';
  for (int c = 0; c < 2; ++c) appendPrintf(expected.light, ctx.LD_VAL[c], '\t');
  expected.light += '\n';
  appendPrintf(expected.temperature, *ctx.TEMP_VAL, '\n');
}

// Text of the first `rows` lines of `text`.
std::string firstLines(const std::string& text, std::size_t rows) {
  std::size_t end = 0;
  for (std::size_t k = 0; k < rows; ++k) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

bool isTemporary(const std::string& name) { return name[0] == '.' && name.find(".partial-") != std::string::npos; }

// 60,000 rows: several blocks of the ten-column table settle (and are streamed) while rows go on.
constexpr int kManyRows = 60000;

TEST_F(StreamedOutputFilesTest, RowsStreamedWhileRecordedArriveAsPrintfWritesThem) {
  Context ctx = drivenContext();
  ExpectedText expected;
  {
    StreamedOutputFiles streamed(ctx, dir_);
    bool sawOnlyTemporaryNames = true, sawTemporaryData = false;
    for (int r = 0; r < kManyRows; ++r) {
      recordRowNumber(ctx, r, expected);
      if (r % 5000 != 4999) continue;
      for (const std::string& name : entries()) {
        sawOnlyTemporaryNames = sawOnlyTemporaryNames && isTemporary(name);
        sawTemporaryData = sawTemporaryData || name.rfind(".Data.txt.partial-", 0) == 0;
      }
    }
    EXPECT_TRUE(sawOnlyTemporaryNames) << "an output's own name appeared before the run ended";
    EXPECT_TRUE(sawTemporaryData) << "the rows were not written while they were recorded";
    streamed.finish(kManyRows);
  }
  EXPECT_TRUE(read("Time.txt") == expected.time);
  EXPECT_TRUE(read("Data.txt") == expected.data);
  EXPECT_TRUE(read("LD.txt") == expected.light);
  EXPECT_TRUE(read("Temp.txt") == expected.temperature);
  EXPECT_EQ(entries(), (std::vector<std::string>{"Data.txt", "LD.txt", "Temp.txt", "Time.txt"}));
}

// Runs that end in other ways: the rows kept are the first `ubound` (fewer than were streamed:
// the files are written again from the tables), and a run too short to settle a block.
struct EndCase {
  const char* name;
  int rows;
  std::size_t ubound;
};

class StreamedRunEnd : public StreamedOutputFilesTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamedRunEnd, TheFilesHoldTheFirstUboundRows) {
  const EndCase& c = GetParam();
  Context ctx = drivenContext();
  ExpectedText expected;
  StreamedOutputFiles streamed(ctx, dir_);
  for (int r = 0; r < c.rows; ++r) recordRowNumber(ctx, r, expected);
  streamed.finish(c.ubound);
  EXPECT_TRUE(read("Time.txt") == firstLines(expected.time, c.ubound));
  EXPECT_TRUE(read("Data.txt") == firstLines(expected.data, c.ubound));
  EXPECT_TRUE(read("LD.txt") == firstLines(expected.light, c.ubound));
  EXPECT_TRUE(read("Temp.txt") == firstLines(expected.temperature, c.ubound));
  EXPECT_EQ(entries(), (std::vector<std::string>{"Data.txt", "LD.txt", "Temp.txt", "Time.txt"}));
}

INSTANTIATE_TEST_SUITE_P(StreamedOutputFiles, StreamedRunEnd,
                         ::testing::Values(EndCase{"ubound_below_the_streamed_rows", kManyRows, 1234},
                                           EndCase{"too_short_to_stream", 300, 300},
                                           EndCase{"no_rows", 0, 0}),
                         [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

TEST_F(StreamedOutputFilesTest, AStreamDroppedUnfinishedLeavesNoFile) {
  Context ctx = drivenContext();
  ExpectedText expected;
  {
    StreamedOutputFiles streamed(ctx, dir_);
    for (int r = 0; r < kManyRows; ++r) recordRowNumber(ctx, r, expected);
    ASSERT_FALSE(entries().empty()) << "nothing was streamed";
  }  // as when the run fails and unwinds
  EXPECT_TRUE(entries().empty());
  recordRowNumber(ctx, kManyRows, expected);  // the stream no longer listens
  EXPECT_EQ(ctx.TIME_POINTS.rows(), kManyRows + 1u);
}

// A file-size limit between Time.txt's size and Data.txt's: the streamed write of Data.txt fails
// on the writer thread, and the run ends as the writer after the run ends it.
TEST_F(StreamedOutputFilesTest, AWriteThatFailsWhileStreamingEndsAsWithoutStreaming) {
  Context run = drivenContext();
  ExpectedText expected;
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit limit = previous;
  limit.rlim_cur = 1 << 20;
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string message;
  try {
    StreamedOutputFiles streamed(run, dir_);
    for (int r = 0; r < kManyRows; ++r) recordRowNumber(run, r, expected);
    streamed.finish(kManyRows);
  } catch (const Failure& failure) {
    message = failure.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previousHandler);

  ASSERT_LT(expected.time.size(), 1u << 20);
  ASSERT_GT(expected.data.size(), 2u << 20);
  EXPECT_EQ(message, "Could not write \"" + path("Data.txt") + "\": " + std::strerror(EFBIG) + ".");
  EXPECT_TRUE(read("Time.txt") == expected.time);
  EXPECT_EQ(entries(), (std::vector<std::string>{"Time.txt"})) << "no temporary file may stay behind";
}

}  // namespace
}  // namespace kelvor
