/*
 * Checks that the message file holds just the last message written, that a failure names the file,
 * and that ReturnMsg, which takes no directory, writes to the current one.
 */
#include "output/return_msg.hpp"

#include "context/failure.hpp"
#include "context/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelvor {
namespace {

using ReturnMsgTest = testing::ScratchDir;

TEST_F(ReturnMsgTest, HoldsExactlyTheLatestMessage) {
  writeReturnMsg(dir_, "BVS does not converge! Using seed instead.");
  // This message is shorter than the first, 31 bytes against 42, so writing over the old file
  // without cutting it would leave a tail.
  writeReturnMsg(dir_, "Limit cycle found successfully!");
  EXPECT_EQ(read("ReturnMsg.txt"), "Limit cycle found successfully!");
  EXPECT_EQ(read("ReturnMsg.txt").size(), 31u);
  writeReturnMsg(dir_, "first line\nsecond line\n");
  EXPECT_EQ(read("ReturnMsg.txt"), "first line\nsecond line\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"ReturnMsg.txt"}));
}

TEST_F(ReturnMsgTest, AFileThatCannotBeWrittenFailsNamingIt) {
  std::filesystem::create_directory(path("ReturnMsg.txt"));
  try {
    writeReturnMsg(dir_, "message");
    FAIL() << "no Failure";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("ReturnMsg.txt"), std::string::npos) << failure.what();
  }
}

TEST_F(ReturnMsgTest, WritesIntoTheWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  ReturnMsg("File not found.");
  // The working directory belongs to the whole process, so it is put back before the checks.
  std::filesystem::current_path(previous);
  EXPECT_EQ(read("ReturnMsg.txt"), "File not found.");
}

}  // namespace
}  // namespace kelvor
