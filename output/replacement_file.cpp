/*
 * Owns a temporary file's descriptor, where fd_ >= 0 means the file is still to be discarded, and
 * turns failed calls into exceptions naming the final path.
 */
#include "output/replacement_file.hpp"

#include "context/failure.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvor {

void failToWrite(const std::string& path, int error) {
  throw Failure("Could not write \"" + path + "\": " + std::strerror(error) + ".");
}

ReplacementFile::ReplacementFile(std::string path) : path_(std::move(path)) {
  fd_ = createTemporaryFile(path_.c_str(), temporary_.data());
  if (fd_ < 0) failToWrite(path_, errno);
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) discardTemporaryFile(fd_, temporary_.data());
}

void ReplacementFile::write(std::string_view bytes) {
  if (!writeAll(fd_, bytes.data(), bytes.size())) failToWrite(path_, errno);
  // written_ is still the offset at which these bytes begin, so it advances only afterwards.
  startWriteback(fd_, written_, bytes.size());
  written_ += bytes.size();
}

void ReplacementFile::commit() {
  const int fd = fd_;
  // Cleared before the call, so the destructor attempts no discard even when the commit fails and
  // this throws.
  fd_ = -1;
  if (commitTemporaryFile(fd, temporary_.data(), path_.c_str()) != 0) failToWrite(path_, errno);
}

}  // namespace kelvor
