/*
 * Prepares the initial guess and moves the solution from one mesh to the next. prepareGuess()
 * checks the input and leaves a strictly monotone mesh, ascending or descending, on which the
 * other two functions rely. nextMesh() splits or merges intervals according to their residual
 * norms, and carryOver() then evaluates the old cubics at the new points. Both ends of the mesh
 * stay in place throughout.
 */
#include "bvp/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace odesuite::bvp {

namespace {

// The residual norm of an interval shrinks like h^3.5 where the solution is smooth: the
// pointwise residual of the cubic is O(h^3), and the L2 norm over the interval adds sqrt(h).
constexpr double kResidualOrder = 3.5;
// Merging aims at a tenth of the tolerance, so that a merged interval is unlikely to need
// splitting again at once.
constexpr double kMergeShare = 0.1;
constexpr std::size_t kMaxMerged = 4;

}  // namespace

void prepareGuess(const std::vector<double>& xinit, const Matrix& yinit, Mesh& x, Matrix& Y) {
  const std::size_t points = xinit.size();
  if (points < 2) {
    throw SolverFailure("the initial mesh has " + std::to_string(points) + " points; at least 2 are needed");
  }
  if (yinit.rows() < 1) throw SolverFailure("the initial guess has no components");
  if (static_cast<std::size_t>(yinit.cols()) != points) {
    throw SolverFailure("the initial guess has " + std::to_string(yinit.cols()) + " columns for " +
                        std::to_string(points) + " mesh points");
  }
  for (std::size_t k = 0; k < points; ++k) {
    if (!std::isfinite(xinit[k])) throw SolverFailure("mesh point " + std::to_string(k + 1) + " is not finite");
  }
  if (!yinit.allFinite()) throw SolverFailure("the initial guess holds values that are not finite");

  const bool increasing = xinit.back() > xinit.front();
  // Without distinct ends there is no direction to test the steps against. Distinct ends also
  // guarantee that at least two points are kept below.
  if (xinit.back() == xinit.front()) throw SolverFailure("the mesh starts and ends at the same point");
  std::vector<Eigen::Index> kept{0};
  for (std::size_t k = 1; k < points; ++k) {
    // Compared with the last point kept, so a run of equal points collapses to one: {0, 1, 1, 2}
    // keeps columns 0, 1 and 3.
    const double step = xinit[k] - xinit[kept.back()];
    if (step == 0) continue;  // a repeated point: the first of the run stands
    if ((step > 0) != increasing) {
      throw SolverFailure("the mesh is not monotone at point " + std::to_string(k + 1));
    }
    kept.push_back(static_cast<Eigen::Index>(k));
  }
  x.resize(kept.size());
  Y.resize(yinit.rows(), static_cast<Eigen::Index>(kept.size()));
  for (std::size_t k = 0; k < kept.size(); ++k) {
    x[k] = xinit[static_cast<std::size_t>(kept[k])];
    Y.col(static_cast<Eigen::Index>(k)) = yinit.col(kept[k]);
  }
}

Mesh nextMesh(const Mesh& x, const Vector& residuals, double relTol, bool refine, bool coarsen,
              const JumpBrackets& jumps) {
  const std::size_t intervals = x.size() - 1;
  Mesh out{x.front()};
  std::size_t i = 0;
  while (i < intervals) {
    const double h = x[i + 1] - x[i];
    const double r = residuals(static_cast<Eigen::Index>(i));
    if (refine && r > relTol) {
      // jumps may be shorter than the mesh, even empty; intervals beyond its end count as having
      // no jump.
      const bool jump = i < jumps.size() && jumps[i].has_value();
      if (jump) {
        const auto [left, right] = *jumps[i];
        // A bracket end that coincides with a mesh point is left out, since it would make an
        // interval of zero length.
        if (left != x[i]) out.push_back(left);
        if (right != x[i + 1]) out.push_back(right);
      } else if (r > 100 * relTol) {
        out.push_back(x[i] + h / 3);
        out.push_back(x[i] + 2 * h / 3);
      } else {
        out.push_back(x[i] + h / 2);
      }
      out.push_back(x[i + 1]);
      ++i;
      continue;
    }
    // Without a merge the interval is copied as it is.
    std::size_t end = i + 1;
    if (coarsen) {
      double growth = 0;  // largest r / h^3.5 over the run
      for (std::size_t k = i; k < std::min(i + kMaxMerged, intervals); ++k) {
        const double rk = residuals(static_cast<Eigen::Index>(k));
        if (rk > kMergeShare * relTol) break;
        growth = std::max(growth, rk / std::pow(std::abs(x[k + 1] - x[k]), kResidualOrder));
        const double width = std::abs(x[k + 1] - x[i]);
        // Predicts the norm of the merged interval from the worst growth in the run. For equal
        // widths and residuals r, two intervals give 11.3 r and four give 128 r, so merging four
        // needs r below about 0.0008 RelTol.
        if (growth * std::pow(width, kResidualOrder) > kMergeShare * relTol) break;
        end = k + 1;
      }
    }
    out.push_back(x[end]);
    i = end;
  }
  return out;
}

// F must hold f at the points of from for the same Y. to must run in the same direction as from,
// because the interval index only moves forward.
Matrix carryOver(const Mesh& from, const Matrix& Y, const Matrix& F, const Mesh& to) {
  const Eigen::Index n = Y.rows();
  // Multiplying by the sign lets one comparison serve ascending and descending meshes.
  const double direction = from.back() > from.front() ? 1.0 : -1.0;
  Matrix out(n, static_cast<Eigen::Index>(to.size()));
  Vector y0(n), y1(n), f0(n), f1(n), value(n);
  std::size_t i = 0;
  for (std::size_t k = 0; k < to.size(); ++k) {
    const double t = to[k];
    while (i + 2 < from.size() && (t - from[i + 1]) * direction > 0) ++i;
    const auto col = static_cast<Eigen::Index>(k);
    const auto left = static_cast<Eigen::Index>(i);
    // Points common to both meshes take their column unchanged, free of round-off from the cubic.
    // With from = {0, 1, 2}, t = 1 is found as the right end of interval 0, and t = 0.5 goes to
    // the cubic at s = 0.5.
    if (t == from[i]) {
      out.col(col) = Y.col(left);
    } else if (t == from[i + 1]) {
      out.col(col) = Y.col(left + 1);
    } else {
      const double h = from[i + 1] - from[i];
      y0 = Y.col(left);
      y1 = Y.col(left + 1);
      f0 = F.col(left);
      f1 = F.col(left + 1);
      hermite(h, (t - from[i]) / h, y0, y1, f0, f1, value, nullptr);
      out.col(col) = value;
    }
  }
  return out;
}

}  // namespace odesuite::bvp
