/*
 * Builds the text that main prints for --help, from two fixed blocks joined around a list of
 * solver names. The names come from the solver library's own identifiers, so a new integrator
 * shows up without an edit here, while everything else is plain text to be kept in step by hand.
 */
#include "app/usage.hpp"

#include "odesuite/bvp4c.hpp"
#include "odesuite/odesuite.hpp"

namespace kelvor {
namespace {

// The solver setting's values, as the help text lists them.
std::string solverChoices() {
  std::string list;
  // The separator is chosen while the list still lacks the new name, so the first gets none: "a"
  // and "b" give "a, b". The view needs the explicit conversion because it cannot be added to a
  // character pointer.
  for (std::string_view id : odesuite::integratorIds) list += (list.empty() ? "" : ", ") + std::string(id);
  // The spaces bring the second line to the column where the descriptions of the files start.
  return list + "\n                  or " + std::string(odesuite::bvp4cId);
}

}  // namespace

std::string helpText() {
  // Line breaks and spaces in a raw string are printed as they stand, and the first closing
  // parenthesis followed by a quote ends it. So the parenthesis opened after "solver" is text, and
  // the one that closes it is the first character of the second block. The 83 numbers of
  // States.txt and the exit statuses are typed out here and do not follow model::numStates or the
  // return values in the code.
  return R"(Usage: kelvor_03 modelname tmax [mode]
       kelvor_03 --help | --version

Simulates the daily oscillator model in the current working directory, which a controlling
program has filled with input files, and leaves the results there as files.

  modelname  the stem of the model files modelname.ops (required), .pmpt and .stpt (optional)
  tmax       the hours to simulate, a decimal number
  mode       "run" (the default) or "final" (does nothing)

Files read (those marked * are consumed: deleted once read):
  Settings.txt*   key=value lines: solver ()" +
         solverChoices() + R"(), relt, abst, maxStep and refine for the integrators, NMax for bvp4c
  Params.txt*     the parameter values
  States.txt*     the initial state (83 numbers)
  LD.txt*         the light schedule (optional): time, then the light values, one row per line
  Temp.txt*       the temperature schedule (optional): pairs of time and temperature
  Vern.txt*       lines handed back unchanged (optional)
  modelname.ops   the output codes, one column of Data.txt each
  modelname.pmpt  parameter perturbations (optional): param on off size type
  modelname.stpt  state perturbations (optional): state time size type
  Time.txt*, Data.txt*  the seed trajectory, with solver bvp4c

Files written:
  Time.txt, Data.txt       the time and the outputs of every recorded point
  LD.txt, Temp.txt         the light and temperature in force at each point (when given)
  Vern.txt, ParamVals.txt  the lines of Vern.txt; the perturbed parameters (when given)
  ReturnMsg.txt            the message of a failure, or the outcome of the bvp4c search

An optional input that is present but cannot be read fails the run. Only one run at a time
works in a directory (it locks the directory). SIGTERM or SIGINT stop a run: its temporary
files are removed and ReturnMsg.txt says "Run stopped by signal N.". With KELVOR_PARENT_PID
set to the starting process's id, the run is stopped so when that process ends.

Exit status:
  0  the run wrote its outputs (every bvp4c outcome included), or mode "final"
  1  the run failed; its message is in ReturnMsg.txt (on standard error when that cannot be
     written, and there too when standard error is a terminal)
  2  more than three arguments (message on standard error), or an unknown mode (silently)
  3  another run holds the working directory; nothing was touched (message on standard error)
)";
}

}  // namespace kelvor
