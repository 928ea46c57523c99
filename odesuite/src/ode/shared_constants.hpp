// The numbers the integrators share, in one place, each with where it comes from. Numbers that
// belong to one method's published formulas or rules stay with that method.
#pragma once

namespace odesuite::detail {

// The smallest usable RelTol, in machine epsilons: below about a hundred the mixed error test
// asks for more digits than a double holds. Our rule; a smaller RelTol is raised to it.
inline constexpr double smallestRelTolInEpsilons = 100;

// The smallest step, in units in the last place of t: below it t + h cannot be told from t to
// any useful accuracy, and the run fails. Our rule.
inline constexpr double smallestStepInUlps = 16;

// A one-step method stretches its last step by up to this share rather than leave a sliver to
// the end. Our rule.
inline constexpr double lastStepStretch = 0.1;

// The step-size controller of the one-step methods, h_new = h * safety * err^(-1/(p+1)) for an
// error estimate of order p (Hairer, Norsett & Wanner, Solving Ordinary Differential Equations I,
// section II.4), with the usual limits: growth at most 5 after a success (none right after a
// failure), the first failure of a step shrinks by at most 10, repeated failures halve. The
// safety factor also sets the initial step (integrator_core.cpp).
inline constexpr double controllerSafety = 0.8;
inline constexpr double controllerLargestGrowth = 5;
inline constexpr double controllerLargestShrink = 0.1;
inline constexpr double controllerRepeatedFailureShrink = 0.5;

// The implicit methods: after a failed Newton iteration the step shrinks to 0.3 of itself, after
// a singular iteration matrix (or values that are not finite) to half; more than 3 singular
// matrices in a row end the run. Our choices: a failed iteration says the step was well beyond
// the convergence region, a singular matrix only that h times an eigenvalue hit the pole of
// I - alpha J.
inline constexpr double notConvergedShrink = 0.3;
inline constexpr double singularShrink = 0.5;
inline constexpr int singularShrinks = 3;

// A factorization of I - alpha J is kept while its alpha is within this share of the one asked
// for (ode23t, ode23tb, ode15s): the iteration then converges at |alpha - alpha'| / (alpha +
// alpha'), at most 0.18, and a factorization costs as much as hundreds of evaluations. Our
// choice.
inline constexpr double factorizationShare = 0.3;

}  // namespace odesuite::detail
