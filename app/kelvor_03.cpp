#include "app/kelvor_03.hpp"

#include "app/run.hpp"
#include "app/stop_signals.hpp"
#include "app/working_directory.hpp"
#include "context/failure.hpp"
#include "output/return_msg.hpp"
#include "output/temporary_files.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>

namespace kelvor {
namespace {

// Takes a required argument or fails naming it.
const std::string& required(const std::optional<std::string>& arg, const char* name) {
  if (!arg) throw Failure(std::string("Missing input argument: ") + name + " was not given.");
  return *arg;
}

// Writes the captured failure's message; when even that file cannot be written, the message goes
// to standard error so that it is not lost. A person at a terminal sees it there too; a
// controlling program (no terminal) finds it in the file alone.
void report(const std::string& msgstr) {
  try {
    ReturnMsg(msgstr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n(%s)\n", msgstr.c_str(), e.what());
    return;
  }
  if (::isatty(2)) std::fprintf(stderr, "%s\n", msgstr.c_str());
}

}  // namespace

std::string capturedFailureMessage() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "Out of memory: the run needed more memory than the machine could give.";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure.";
  }
}

void final(const std::string&) {}

void DoCalculations(const std::string&) {}

int kelvor_03(std::optional<std::string> modelname, std::optional<std::string> tmax,
              std::optional<std::string> mode) {
  const std::string chosen = mode ? *mode : "run";
  const bool isRun = chosen == "run";
  if (!isRun && chosen != "final") return 2;
  // A file-size limit then makes a write fail with EFBIG, an ordinary failure with a message,
  // instead of killing the process in the middle of a file.
  ::signal(SIGXFSZ, SIG_IGN);
  const WorkingDirectoryLock lock = lockWorkingDirectory();
  if (lock.state == WorkingDirectoryLock::State::Busy) {
    std::fputs(kBusyMessage, stderr);
    return 3;
  }
  installStopHandlers();
  std::string msgstr;
  try {
    if (lock.state == WorkingDirectoryLock::State::Failed) throw Failure(lock.reason);
    if (isRun) {
      removeLeftoverTemporaryFiles(lock.fd);
      const std::string& name = required(modelname, "modelname");
      run(name, required(tmax, "tmax"));
    } else {
      final(required(modelname, "modelname"));
    }
    return 0;
  } catch (...) {
    msgstr = capturedFailureMessage();
  }
  report(msgstr);
  return 1;
}

}  // namespace kelvor
