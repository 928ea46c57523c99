// ode113: variable-step, variable-order Adams-Bashforth-Moulton in PECE form, predictor orders 1
// to 12 with the corrector one order higher (local extrapolation), so orders up to 13, in the
// modified divided differences of Shampine & Gordon's DE/STEP (adams_pece.hpp). It starts at
// order 1 with a small step, follows the published order and step rules, and interpolates the
// Refine points from the Adams polynomial of each step (as their INTRP does).
// Shampine & Gordon, Computer Solution of Ordinary Differential Equations (Freeman, 1975).
//
// The loop bounds every step by MaxStep and lands the last one exactly on the span's end; a
// step shortened for either reason is simply a change of step size to the method.
#include "ode/adams_pece.hpp"
#include "ode/integration.hpp"

#include <algorithm>
#include <cmath>

namespace odesuite {
namespace detail {
namespace {

constexpr const char* name = "ode113";
constexpr const char* notFinite = "the rate function returned values that are not finite";

class AdamsIntegration final : public Integration {
 public:
  AdamsIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts)
      : Integration(name, f, span, y0, opts), method_(p_, CountedRate(f, sol_.stats.rateEvals)) {}

 private:
  bool begin() override {
    if (!method_.start(p_.t0, y0_)) return fail(p_.t0, notFinite, false);
    if (!startOutput(p_.t0, y0_)) return false;
    proposed_ = method_.firstStep();
    return true;
  }

  bool advance() override {
    for (;;) {
      const double t = method_.t();
      const double hmin = minimumStep(t);
      // land on the end rather than leave a remainder shorter than the smallest step
      const StepTowardsEnd towards =
          stepTowardsEnd(std::clamp(std::abs(proposed_), hmin, std::max(hmin, p_.maxStep)), std::abs(p_.tf - t),
                         p_.maxStep, minimumStep(p_.tf));
      const bool last = towards.last;
      const double h = last ? p_.tf - t : p_.direction * towards.absh;
      if (!method_.attempt(h, last ? p_.tf : t + h)) {
        ++sol_.stats.failedSteps;
        if (std::abs(h) <= hmin)
          return fail(t, method_.rejectedNonFinite()
                             ? notFinite
                             : "the step size fell below the smallest allowed without meeting the tolerances");
        proposed_ = method_.proposedStep();
        continue;
      }
      proposed_ = method_.proposedStep();
      return stepAccepted(
          t, method_.t(), method_.y(), last,
          [&](int j, double& tout, Vector& yout) {
            tout = t + (static_cast<double>(j) / p_.refine) * h;
            method_.interpolate(tout, yout);
          },
          [&](double tq, Vector& out) { method_.interpolate(tq, out); },
          [&] { return keepStep(method_.keptStep()); });
    }
  }

  double currentT() const override { return method_.t(); }
  const Vector& currentY() const override { return method_.y(); }

  AdamsPece method_;
  double proposed_ = 0;
};

}  // namespace

std::unique_ptr<Integration> ode113Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return std::make_unique<AdamsIntegration>(f, span, y0, opts);
}

}  // namespace detail
}  // namespace odesuite
