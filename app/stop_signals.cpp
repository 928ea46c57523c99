#include "app/stop_signals.hpp"

#include "output/format.hpp"
#include "output/return_msg.hpp"
#include "output/temporary_files.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvor {
namespace {

// Everything here is async-signal-safe: the run is left where it stands (no unwinding, no
// allocation), its temporary files are removed through the record of them, and the process ends
// with _exit.
extern "C" void onStopSignal(int sig) {
  const int savedErrno = errno;
  removeRecordedTemporaryFiles();
  char message[48];
  const int length = stopMessage(sig, message);
  const bool written = ReturnMsgFromSignalHandler(message, static_cast<std::size_t>(length));
  if (!written || ::isatty(2)) {
    message[length] = '\n';
    writeAll(2, message, static_cast<std::size_t>(length) + 1);
  }
  errno = savedErrno;
  ::_exit(1);
}

void handle(int sig) {
  struct sigaction previous {};
  if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

int stopMessage(int sig, char* out) {
  static constexpr char kStart[] = "Run stopped by signal ";
  char* at = out;
  std::memcpy(at, kStart, sizeof kStart - 1);
  at += sizeof kStart - 1;
  char digits[12];
  int count = 0;
  unsigned value = sig > 0 ? static_cast<unsigned>(sig) : 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *at++ = digits[--count];
  *at++ = '.';
  return static_cast<int>(at - out);
}

void installStopHandlers() {
  handle(SIGTERM);
  handle(SIGINT);
  stopWithParent();
}

void stopWithParent() {
  const char* named = std::getenv("KELVOR_PARENT_PID");
  if (named == nullptr || *named == '\0') return;
  char* end = nullptr;
  const long parent = std::strtol(named, &end, 10);
  if (*end != '\0' || parent <= 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent gone before the signal was asked for would never send it. Under a wrapper (a
  // script that starts the program) the parent is the wrapper, and the named process lives.
  const auto named_pid = static_cast<pid_t>(parent);
  if (::getppid() != named_pid && ::kill(named_pid, 0) != 0 && errno == ESRCH) ::raise(SIGTERM);
}

}  // namespace kelvor
