/*
 * Takes the lock that keeps two runs out of one directory and reports the result as a state,
 * leaving it to the caller to stop or throw.
 */
#include "app/working_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvor {

const char* const kBusyMessage =
    "kelvor_03: another run of kelvor_03 is working in this directory (it holds the directory's lock); "
    "this run touched nothing and stops with exit status 3.\n";

WorkingDirectoryLock lockWorkingDirectory() {
  WorkingDirectoryLock lock;
  lock.fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0) {
    lock.reason = std::string("The working directory could not be opened to lock it against a second run: ") +
                  std::strerror(errno) + ".";
    return lock;
  }
  // A signal that interrupts flock only repeats the attempt. On other errors errno is saved before
  // close, which may overwrite it, and EWOULDBLOCK alone counts as another holder.
  while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(lock.fd);
    lock.fd = -1;
    if (error == EWOULDBLOCK) {
      lock.state = WorkingDirectoryLock::State::Busy;
    } else {
      lock.reason = std::string("The working directory could not be locked against a second run: ") +
                    std::strerror(error) + ".";
    }
    return lock;
  }
  lock.state = WorkingDirectoryLock::State::Held;
  return lock;
}

}  // namespace kelvor
