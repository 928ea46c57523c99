#include "output/temporary_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvor {
namespace {

constexpr std::string_view kMarker = ".partial-";
constexpr std::size_t kTokenDigits = 16;
// The names whose temporary files this program makes: its outputs and the return message.
constexpr std::array<std::string_view, 7> kOwnNames = {"Time.txt", "Data.txt",      "LD.txt",       "Temp.txt",
                                                       "Vern.txt", "ParamVals.txt", "ReturnMsg.txt"};
// A taken name is retried with a fresh one; 64 random bits make a second collision all but
// impossible unless someone plants names faster than they can be guessed.
constexpr int kCreateAttempts = 32;

std::uint64_t kernelRandomToken() {
  std::uint64_t token = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&token);
  std::size_t got = 0;
  while (got < sizeof token) {
    const ssize_t n = ::getrandom(bytes + got, sizeof token - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
  }
  if (got == sizeof token) return token;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < sizeof token) {
      const ssize_t n = ::read(fd, bytes + got, sizeof token - got);
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (n == 0 || errno != EINTR) break;
    }
    ::close(fd);
  }
  return token;
}

TemporaryTokenSource tokenSource = kernelRandomToken;

// The record of the temporary files that exist: a few fixed slots, so that a signal handler can
// read it without allocating. Changed only while the stop signals are blocked. A run streams its
// table files (up to four) at once, and its return message may follow.
constexpr std::size_t kSlots = 8;
struct Slot {
  volatile sig_atomic_t used = 0;
  char path[kMaxTemporaryPath] = {};
};
std::array<Slot, kSlots> record;

// Blocks the stop signals for its lifetime, so that the record and the files agree whenever a
// handler looks.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous_);
  }
  ~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

Slot* freeSlot() {
  for (Slot& slot : record)
    if (!slot.used) return &slot;
  return nullptr;
}

void forget(const char* temporary) {
  for (Slot& slot : record)
    if (slot.used && std::strcmp(slot.path, temporary) == 0) slot.used = 0;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

void setTemporaryTokenSource(TemporaryTokenSource source) { tokenSource = source ? source : kernelRandomToken; }

bool formatTemporaryPath(const char* path, std::uint64_t token, char* out, std::size_t cap) {
  const char* slash = std::strrchr(path, '/');
  const std::size_t nameStart = slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
  const std::size_t length = std::strlen(path);
  const std::size_t needed = length + 1 + kMarker.size() + kTokenDigits + 1;
  if (needed > cap) return false;
  char* at = out;
  std::memcpy(at, path, nameStart);
  at += nameStart;
  *at++ = '.';
  std::memcpy(at, path + nameStart, length - nameStart);
  at += length - nameStart;
  std::memcpy(at, kMarker.data(), kMarker.size());
  at += kMarker.size();
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t k = 0; k < kTokenDigits; ++k) *at++ = kDigits[(token >> (60 - 4 * k)) & 0xf];
  *at = '\0';
  return true;
}

bool isTemporaryName(std::string_view name) {
  if (name.empty() || name.front() != '.') return false;
  const std::size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos) return false;
  const std::string_view own = name.substr(1, marker - 1);
  const std::string_view digits = name.substr(marker + kMarker.size());
  if (digits.empty() || digits.size() > kTokenDigits) return false;
  for (char c : digits)
    if (!isLowerHex(c)) return false;
  for (std::string_view known : kOwnNames)
    if (own == known) return true;
  return false;
}

int createTemporaryFile(const char* path, char* temporary) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (!formatTemporaryPath(path, tokenSource(), temporary, kMaxTemporaryPath)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const StopSignalsBlocked blocked;
    Slot* slot = freeSlot();
    if (!slot) {
      errno = EMFILE;
      return -1;
    }
    // O_EXCL with O_CREAT never follows a link at the name, O_NOFOLLOW says so once more.
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::memcpy(slot->path, temporary, std::strlen(temporary) + 1);
      slot->used = 1;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int commitTemporaryFile(int fd, const char* temporary, const char* path) {
  // A disk that is full or failing may tell only now, when the written data reach it.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int error = errno;
    discardTemporaryFile(fd, temporary);
    errno = error;
    return -1;
  }
  const StopSignalsBlocked blocked;
  int error = 0;
  if (::close(fd) != 0) error = errno;
  else if (::rename(temporary, path) != 0) error = errno;
  if (error != 0) ::unlink(temporary);
  forget(temporary);
  errno = error;
  return error == 0 ? 0 : -1;
}

void startWriteback(int fd, std::size_t offset, std::size_t length) {
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void discardTemporaryFile(int fd, const char* temporary) {
  const StopSignalsBlocked blocked;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  ::unlink(temporary);
  forget(temporary);
  errno = error;
}

void removeRecordedTemporaryFiles() {
  for (Slot& slot : record) {
    if (!slot.used) continue;
    ::unlink(slot.path);
    slot.used = 0;
  }
}

std::size_t removeLeftoverTemporaryFiles(int directoryFd) {
  const int listingFd = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
  if (listingFd < 0) return 0;
  DIR* listing = ::fdopendir(listingFd);
  if (!listing) {
    ::close(listingFd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTemporaryName(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    removed += ::unlinkat(directoryFd, entry->d_name, 0) == 0;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace kelvor
