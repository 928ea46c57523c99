// The program's one failure type: every failure carries the message that ends up in
// "ReturnMsg.txt". It is caught only by the entry point (or the in-process run) and by the
// limit-cycle search's guard, which lets a stop through.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvor {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run stopped from outside while it solved (its context's stop request set): it ends like a
// failure, with the stop message of `signal` that whoever runs it writes.
class RunStopped : public Failure {
 public:
  explicit RunStopped(int sig) : Failure("Run stopped."), signal(sig) {}
  int signal;
};

}  // namespace kelvor
