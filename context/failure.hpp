// The program's one failure type: every failure carries the message that ends up in
// "ReturnMsg.txt". It is caught only by the entry point and by the limit-cycle search's guard.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvor {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kelvor
