// The temporary files under which outputs are written before they are renamed into place.
//
// A temporary file sits in the directory of its final name (so the rename is atomic) under a name
// nobody can guess: "." + final name + ".partial-" + 16 random hexadecimal digits. It is created
// exclusively and never through a link, with the mode the final file would get under the umask.
// Every temporary file that exists is listed in a process-wide record, so that a stop signal can
// remove them all; the functions marked async-signal-safe may be called from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor {

// The longest path of a temporary file, terminating NUL included.
inline constexpr std::size_t kMaxTemporaryPath = 4096;

// The source of the random part of temporary names: 64 random bits per call. The default reads
// the kernel's random generator; tests replace it to know the names in advance.
using TemporaryTokenSource = std::uint64_t (*)();
void setTemporaryTokenSource(TemporaryTokenSource source);  // nullptr: the default

// Writes the temporary name for `path` with the random part `token` into `out` (room for `cap`
// bytes); false when it does not fit. Async-signal-safe.
bool formatTemporaryPath(const char* path, std::uint64_t token, char* out, std::size_t cap);

// Whether `name` (an entry of a directory, without a directory part) is a temporary name of this
// program: "." + one of its output names or "ReturnMsg.txt" + ".partial-" + 1 to 16 lowercase
// hexadecimal digits (the process number of earlier versions is such a run of digits).
bool isTemporaryName(std::string_view name);

// Creates a fresh temporary file for `path` (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0666 less the
// umask), trying new names while one is taken, and records it. Returns the descriptor, open for
// writing, and its path in `temporary` (room for kMaxTemporaryPath bytes); -1 with errno set
// when no file could be made. Async-signal-safe.
int createTemporaryFile(const char* path, char* temporary);

// Makes the complete temporary file the file `path`: flushes it to the disk, closes it and renames
// it into place; the record forgets it. On failure (-1, errno set) the temporary file is removed.
// Async-signal-safe.
int commitTemporaryFile(int fd, const char* temporary, const char* path);

// Asks the kernel to start writing the `length` bytes at `offset` of an open temporary file to
// the disk now, without waiting for them, so that the disk works while the next part is
// formatted and the flush of commitTemporaryFile finds little left to do. Only a hint: a failure
// here shows again, and is reported, at that flush.
void startWriteback(int fd, std::size_t offset, std::size_t length);

// Closes and removes a temporary file that will not be committed; the record forgets it.
// Async-signal-safe.
void discardTemporaryFile(int fd, const char* temporary);

// Removes every temporary file in the record, for a process about to end at once.
// Async-signal-safe.
void removeRecordedTemporaryFiles();

// Removes from the directory open as `directoryFd` every regular file whose name is a temporary
// name of this program (left by a run that was killed); nothing else. Returns how many.
std::size_t removeLeftoverTemporaryFiles(int directoryFd);

}  // namespace kelvor
