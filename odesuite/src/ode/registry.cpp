// The integrators by identifier.
#include "odesuite/odesuite.hpp"

#include <array>
#include <utility>

namespace odesuite {

IntegratorFn findIntegrator(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, IntegratorFn>, 7> integrators{{
      {"ode45", &ode45},
      {"ode23", &ode23},
      {"ode113", &ode113},
      {"ode23s", &ode23s},
      {"ode23t", &ode23t},
      {"ode23tb", &ode23tb},
      {"ode15s", &ode15s},
  }};
  for (const auto& [id, fn] : integrators)
    if (id == name) return fn;
  return nullptr;
}

}  // namespace odesuite
