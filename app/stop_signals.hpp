// SIGTERM and SIGINT, a controlling program cancelling the run: the run ends at once, removes
// its temporary files, leaves "Run stopped by signal N." in "ReturnMsg.txt" and exits with 1.
#pragma once

namespace kelvor {

// Installs the handlers of SIGTERM and SIGINT, except for a signal that the starting process
// has set to be ignored, which stays ignored; then ``stopWithParent``.
void installStopHandlers();

// With $KELVOR_PARENT_PID set (to the controlling program's process id), the run gets SIGTERM
// (and stops as above) when its parent ends, so that a controlling program killed outright
// takes its run with it; a run whose named process has gone already stops at once.
void stopWithParent();

// The text of the return message for signal `sig`, written into `out` (room for 40 bytes);
// returns its length. Async-signal-safe.
int stopMessage(int sig, char* out);

}  // namespace kelvor
