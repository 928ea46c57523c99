/*
 * Gives every caller the same mutable, process-wide Context.
 */
#include "context/context.hpp"

namespace kelvor {

Context& context() {
  // Built once, on first call, even with concurrent callers.
  static Context instance;
  return instance;
}

}  // namespace kelvor
