// The simulation driver: the whole of the mode "run", from the settings to the output files.
#pragma once

#include <string>

namespace kelvor {

void run(const std::string& modelname, const std::string& tmax);

}  // namespace kelvor
