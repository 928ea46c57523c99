// The integrators by identifier, and the stepping interface over any of them.
#include "ode/integration.hpp"

#include <array>
#include <utility>

namespace odesuite {
namespace {

using IntegrationFn = std::unique_ptr<detail::Integration> (*)(const RateFn&, Span, const Vector&, const Options&);

struct Method {
  IntegratorFn solve;
  IntegrationFn integration;
};

// The methods in the order of their identifiers, integratorIds.
constexpr std::array<Method, integratorIds.size()> methods{{
    {&ode45, &detail::ode45Integration},
    {&ode23, &detail::ode23Integration},
    {&ode113, &detail::ode113Integration},
    {&ode23s, &detail::ode23sIntegration},
    {&ode23t, &detail::ode23tIntegration},
    {&ode23tb, &detail::ode23tbIntegration},
    {&ode15s, &detail::ode15sIntegration},
}};

const Method* findMethod(std::string_view name) {
  for (std::size_t i = 0; i < integratorIds.size(); ++i)
    if (integratorIds[i] == name) return &methods[i];
  return nullptr;
}

}  // namespace


// An unknown name gives null here, while the Stepper constructor throws InvalidOptions for it.
IntegratorFn findIntegrator(std::string_view name) {
  const Method* m = findMethod(name);
  return m ? m->solve : nullptr;
}

// The integration refers to the rate function, the initial state and the options: they live beside it, on the heap,
// so that a Stepper can move.
struct Stepper::Owned {
  RateFn f;
  Vector y0;
  Options opts;
  // Declared last, so it is destroyed first, while the function, state and options it refers to
  // still exist.
  std::unique_ptr<detail::Integration> run;
};

Stepper::Stepper(std::string_view method, RateFn f, Span span, const Vector& y0, Options opts)
    : owned_(new Owned{std::move(f), y0, std::move(opts), nullptr}) {
  const Method* m = findMethod(method);
  if (!m) throw InvalidOptions("there is no integrator \"" + std::string(method) + "\"");
  // Built from the members of owned_, not the arguments: f and opts have been moved from, and y0
  // belongs to the caller, whereas the integration outlives this call.
  owned_->run = m->integration(owned_->f, span, owned_->y0, owned_->opts);
}

// Defaulted here because Owned is a complete type only from its definition above.
Stepper::~Stepper() = default;
Stepper::Stepper(Stepper&&) noexcept = default;
Stepper& Stepper::operator=(Stepper&&) noexcept = default;

bool Stepper::step() { return owned_->run->step(); }
bool Stepper::finished() const { return owned_->run->finished(); }
double Stepper::t() const { return owned_->run->t(); }
const Vector& Stepper::y() const { return owned_->run->y(); }
double Stepper::end() const { return owned_->run->end(); }
const Stats& Stepper::stats() const { return owned_->run->solution().stats; }
Status Stepper::status() const { return owned_->run->solution().status; }
const std::string& Stepper::message() const { return owned_->run->solution().message; }
const Solution& Stepper::solution() const { return owned_->run->solution(); }
void Stepper::setEnd(double tf) { owned_->run->setEnd(tf); }

}  // namespace odesuite
