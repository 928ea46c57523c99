// Checks every stage an implicit integrator accepts against the true root of its equation
// z = base + alpha*f(t, z): the root is found by a full Newton iteration with a Jacobian by
// central differences formed afresh at every iterate, started once from the accepted stage and
// once from the iteration's own guess, so that a stage near some other root is told apart.
// Distances are in the units of the error test (errorRatio), where 1 is the whole local error
// a step is allowed.
#pragma once

#include "ode/integrator_core.hpp"
#include "ode/newton.hpp"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace odesuite::audit {

struct StageAuditResult {
  long stages = 0;
  long firstCorrectionStages = 0;  // accepted after a single correction
  double worst = 0;                // the largest distance of an accepted stage from its root
  double worstInTolerances = 0;    // the same, as a multiple of the iteration's tolerance
  double worstFirstCorrection = 0; // the largest among those accepted after one correction
  double worstT = 0;
  int worstCorrections = 0;  // how the worst one was accepted
  double worstRate = 0;
  long otherRoot = 0;    // stages whose root from the guess is another one
  long rootNotFound = 0; // stages where the full Newton iteration did not converge
};

// The root of z = base + alpha*f(t, z) by Newton's method with a fresh Jacobian at each iterate,
// from `start`; empty when it does not converge.
inline std::optional<Vector> stageRoot(const RateFn& f, const detail::AcceptedStage& s, const Vector& start,
                                       double relTol, double absTol) {
  const Eigen::Index n = start.size();
  Vector z = start, fz(n), fp(n), fm(n), dz(n);
  Matrix G(n, n);
  const double threshold = absTol / relTol;
  for (int iteration = 0; iteration < 100; ++iteration) {
    f(s.t, z, fz);
    const Vector residual = z - s.base - s.alpha * fz;
    for (Eigen::Index j = 0; j < n; ++j) {
      const double zj = z[j], step = std::cbrt(std::numeric_limits<double>::epsilon()) * std::max(std::abs(zj), threshold);
      z[j] = zj + step;
      f(s.t, z, fp);
      z[j] = zj - step;
      f(s.t, z, fm);
      z[j] = zj;
      G.col(j) = -s.alpha * (fp - fm) / (2 * step);
      G(j, j) += 1;
    }
    dz = G.partialPivLu().solve(-residual);
    if (!dz.allFinite()) return std::nullopt;
    z += dz;
    if (detail::errorRatio(dz, s.y, z, relTol, absTol) * relTol <= 1e-14) return z;
  }
  return std::nullopt;
}

// Runs `integrate` with every accepted stage checked (see above).
template <class Integrate>
StageAuditResult auditAcceptedStages(const RateFn& f, double relTol, double absTol, Integrate integrate) {
  StageAuditResult r;
  detail::observeAcceptedStages([&](const detail::AcceptedStage& s) {
    ++r.stages;
    if (s.corrections == 1) ++r.firstCorrectionStages;
    const auto fromStage = stageRoot(f, s, s.z, relTol, absTol);
    if (!fromStage) {
      ++r.rootNotFound;
      return;
    }
    const auto fromGuess = stageRoot(f, s, s.guess, relTol, absTol);
    if (fromGuess && detail::errorRatio(*fromGuess - *fromStage, s.y, *fromStage, relTol, absTol) > 1e-6) ++r.otherRoot;
    const double distance = detail::errorRatio(s.z - *fromStage, s.y, *fromStage, relTol, absTol);
    if (distance > r.worst) {
      r.worst = distance;
      r.worstT = s.t;
      r.worstCorrections = s.corrections;
      r.worstRate = s.rate;
    }
    r.worstInTolerances = std::max(r.worstInTolerances, distance / s.tolerance);
    if (s.corrections == 1) r.worstFirstCorrection = std::max(r.worstFirstCorrection, distance);
  });
  integrate();
  detail::observeAcceptedStages({});
  return r;
}

}  // namespace odesuite::audit
