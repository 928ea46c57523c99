/*
 * Writes the closing message by two routes: the ordinary one goes through replaceFile and throws
 * on failure, while the signal handler's takes the create, write and commit steps itself and
 * returns false.
 */
#include "output/return_msg.hpp"

#include "output/format.hpp"
#include "output/output_files.hpp"
#include "output/temporary_files.hpp"

#include <array>

namespace kelvor {

void writeReturnMsg(const std::string& directory, const std::string& s) {
  replaceFile(pathIn(directory, "ReturnMsg.txt"), s);
}

void ReturnMsg(const std::string& s) { writeReturnMsg("", s); }

bool ReturnMsgFromSignalHandler(const char* text, std::size_t size) {
  static constexpr char kName[] = "ReturnMsg.txt";
  // A stack array, as ReplacementFile would bring in a std::string and exceptions.
  std::array<char, kMaxTemporaryPath> temporary{};
  const int fd = createTemporaryFile(kName, temporary.data());
  if (fd < 0) return false;
  if (!writeAll(fd, text, size)) {
    discardTemporaryFile(fd, temporary.data());
    return false;
  }
  return commitTemporaryFile(fd, temporary.data(), kName) == 0;
}

}  // namespace kelvor
