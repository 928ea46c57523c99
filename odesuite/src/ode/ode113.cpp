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
#include <limits>

namespace odesuite {
namespace detail {
namespace {

constexpr const char* name = "ode113";

class AdamsIntegration final : public Integration {
 public:
  AdamsIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts)
      : Integration(name, f, span, y0, opts), method_(p_, CountedRate(f, sol_.stats.rateEvals)) {}

 private:
  friend class Integration;
  bool advance() override { return advanceLoop(*this); }

  bool begin() override {
    if (!method_.start(p_.t0, y0_)) return fail(p_.t0, notFiniteCause, false);
    if (!startOutput(p_.t0, y0_)) return false;
    proposed_ = method_.firstStep();
    return true;
  }

  double currentT() const override { return method_.t(); }
  const Vector& currentY() const override { return method_.y(); }
  double proposedStep() const override { return std::abs(proposed_); }
  // The end sits where it is: land on it rather than leave a remainder shorter than the
  // smallest step there.
  double endSlack(double) const override { return minimumStep(p_.tf); }

  const Rejection* attempt(double h, double tnew) override {
    told_ = method_.t();
    h_ = h;
    if (method_.attempt(h, tnew)) return nullptr;
    why_ = Rejection{Rejection::Kind::ErrorTest,
                     method_.rejectedNonFinite() ? std::numeric_limits<double>::infinity() : method_.errorRatio()};
    return &why_;
  }
  void rejected(const Rejection&, double) override { proposed_ = method_.proposedStep(); }
  const Vector& accept(double) override {
    proposed_ = method_.proposedStep();
    return method_.y();
  }

  void refinePoint(int j, double& tout, Vector& yout) override {
    tout = told_ + (static_cast<double>(j) / p_.refine) * h_;
    method_.interpolate(tout, yout);
  }
  void interpolate(double t, Vector& out) override { method_.interpolate(t, out); }
  std::shared_ptr<const StepInterpolant> keepStep() const override { return detail::keepStep(method_.keptStep()); }
  void moveOn() override {}

  AdamsPece method_;
  Rejection why_;
  double proposed_ = 0;
  double told_ = 0, h_ = 0;  // the last attempt's start and step
};

}  // namespace

std::unique_ptr<Integration> ode113Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return std::make_unique<AdamsIntegration>(f, span, y0, opts);
}

}  // namespace detail

Solution ode113(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  detail::AdamsIntegration run(f, span, y0, opts);
  return detail::runToEnd(run);
}

}  // namespace odesuite
