// The main function of the program: chooses the mode and runs its work inside the one failure
// capture, whose message goes to "ReturnMsg.txt".
#pragma once

#include <optional>
#include <string>

namespace kelvor {

// Exit status: 0 after a run that wrote its outputs and after "final", 1 after a captured
// failure or a stop by SIGTERM or SIGINT, 2 when the mode matches neither "run" nor "final",
// 3 when another run holds the working directory (nothing is touched then). The modes "run"
// and "final" hold the working directory's lock until the process ends; "run" first removes the
// temporary files that killed runs left there.
int kelvor_03(std::optional<std::string> modelname, std::optional<std::string> tmax,
              std::optional<std::string> mode);

// The message of the failure being handled; to be called inside a catch block. Every failure
// carries its own, save running out of memory and a failure of no known kind.
std::string capturedFailureMessage();

// The work of the mode "final": nothing.
void final(const std::string& modelname);

// The last step of a run with an 'envFile' setting: nothing.
void DoCalculations(const std::string& modelname);

}  // namespace kelvor
