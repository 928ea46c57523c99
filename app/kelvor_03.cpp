#include "app/kelvor_03.hpp"

#include "app/run.hpp"
#include "context/failure.hpp"
#include "output/return_msg.hpp"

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
// to standard error so that it is not lost.
void report(const std::string& msgstr) {
  try {
    ReturnMsg(msgstr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n(%s)\n", msgstr.c_str(), e.what());
  }
}

}  // namespace

void final(const std::string&) {}

void DoCalculations(const std::string&) {}

int kelvor_03(std::optional<std::string> modelname, std::optional<std::string> tmax,
              std::optional<std::string> mode) {
  const std::string chosen = mode ? *mode : "run";
  const bool isRun = chosen == "run";
  if (!isRun && chosen != "final") return 2;
  std::string msgstr;
  try {
    if (isRun) {
      const std::string& name = required(modelname, "modelname");
      run(name, required(tmax, "tmax"));
    } else {
      final(required(modelname, "modelname"));
    }
    return 0;
  } catch (const std::bad_alloc&) {
    msgstr = "Out of memory: the run needed more memory than the machine could give.";
  } catch (const std::exception& e) {
    msgstr = e.what();
  } catch (...) {
    msgstr = "Unknown failure.";
  }
  report(msgstr);
  return 1;
}

}  // namespace kelvor
