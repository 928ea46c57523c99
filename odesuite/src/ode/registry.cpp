// The one-call integrators, the integrators by identifier, and the stepping interface over any of them.
#include "ode/integration.hpp"

#include <array>
#include <utility>

namespace odesuite {
namespace {

using IntegrationFn = std::unique_ptr<detail::Integration> (*)(const RateFn&, Span, const Vector&, const Options&);

struct Method {
  std::string_view id;
  IntegratorFn solve;
  IntegrationFn integration;
};

constexpr std::array<Method, 7> methods{{
    {"ode45", &ode45, &detail::ode45Integration},
    {"ode23", &ode23, &detail::ode23Integration},
    {"ode113", &ode113, &detail::ode113Integration},
    {"ode23s", &ode23s, &detail::ode23sIntegration},
    {"ode23t", &ode23t, &detail::ode23tIntegration},
    {"ode23tb", &ode23tb, &detail::ode23tbIntegration},
    {"ode15s", &ode15s, &detail::ode15sIntegration},
}};

const Method* findMethod(std::string_view name) {
  for (const Method& m : methods)
    if (m.id == name) return &m;
  return nullptr;
}

}  // namespace

// Each one-call integrator is its integration run to the end.
template <auto integration>
Solution toEnd(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::runToEnd(*integration(f, span, y0, opts));
}

Solution ode45(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return toEnd<detail::ode45Integration>(f, span, y0, opts);
}
Solution ode23(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return toEnd<detail::ode23Integration>(f, span, y0, opts);
}
Solution ode113(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return toEnd<detail::ode113Integration>(f, span, y0, opts);
}
Solution ode23s(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return toEnd<detail::ode23sIntegration>(f, span, y0, opts);
}
Solution ode23t(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return toEnd<detail::ode23tIntegration>(f, span, y0, opts);
}
Solution ode23tb(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return toEnd<detail::ode23tbIntegration>(f, span, y0, opts);
}
Solution ode15s(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return toEnd<detail::ode15sIntegration>(f, span, y0, opts);
}

IntegratorFn findIntegrator(std::string_view name) {
  const Method* m = findMethod(name);
  return m ? m->solve : nullptr;
}

// The integration refers to the rate function and the options: they live beside it, on the heap,
// so that a Stepper can move.
struct Stepper::Owned {
  RateFn f;
  Options opts;
  std::unique_ptr<detail::Integration> run;
};

Stepper::Stepper(std::string_view method, RateFn f, Span span, const Vector& y0, Options opts)
    : owned_(new Owned{std::move(f), std::move(opts), nullptr}) {
  const Method* m = findMethod(method);
  if (!m) throw InvalidOptions("there is no integrator \"" + std::string(method) + "\"");
  owned_->run = m->integration(owned_->f, span, y0, owned_->opts);
}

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
