// The working directory as one run holds it: locked against a second run from start to exit.
#pragma once

#include <string>

namespace kelvor {

struct WorkingDirectoryLock {
  enum class State { Held, Busy, Failed };
  State state = State::Failed;
  int fd = -1;         // the directory, open while the lock is held (for the life of the process)
  std::string reason;  // why the lock could not be taken (Failed)
};

// Takes an exclusive lock (flock) on the working directory itself, without waiting and without a
// lock file; it lasts until the process ends. Busy when another run holds it.
WorkingDirectoryLock lockWorkingDirectory();

// The message on standard error of a run that found the working directory locked.
extern const char* const kBusyMessage;

}  // namespace kelvor
