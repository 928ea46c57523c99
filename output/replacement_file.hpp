// An output file under construction: written under a temporary name of its own
// (output/temporary_files.hpp), renamed into place by commit(); removed when it is dropped
// without a commit (a failure on the way).
#pragma once

#include "output/format.hpp"
#include "output/temporary_files.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvor {

// Fails the run naming `path` and the system's reason for `error`.
[[noreturn]] void failToWrite(const std::string& path, int error);

class ReplacementFile {
 public:
  // Creates the temporary file for `path`; fails naming `path` when it cannot.
  explicit ReplacementFile(std::string path);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Appends the bytes and starts their way to the disk; fails naming the file.
  void write(std::string_view bytes);
  // Writes what the buffer holds and empties it.
  void drain(OutputBuffer& buffer) {
    write(buffer.view());
    buffer.clear();
  }
  // Flushes the file to the disk and renames it into place; fails naming the file.
  void commit();

 private:
  std::string path_;
  std::array<char, kMaxTemporaryPath> temporary_{};
  int fd_ = -1;
  std::size_t written_ = 0;
};

}  // namespace kelvor
