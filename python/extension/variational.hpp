// The linearisation of a periodic orbit: the orbit integrated from a point on it through pieces
// of constant light, and its variational equations along it by the Magnus method of
// fourth or sixth order (two or three Gauss points a step, the exact Jacobian there, a matrix
// exponential per step: exact decay for the stiff directions, which a trapezoidal product would
// turn into multipliers of modulus near one, at any step), or by the classical fourth-order
// Runge-Kutta method on the sparse Jacobians (no exponential, a few sparse products a step; stable
// only while the step times the Jacobian's largest rate stays within its region, about 2.8).
#pragma once

#include "odesuite/odesuite.hpp"

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvor::pymodule {

// A vector field in a constant light: its rates, Jacobian and derivatives with respect to its
// inputs (parameters, light), each at a state.
struct VectorField {
  int states = 0;
  int inputs = 0;
  std::function<void(const Eigen::VectorXd& y, double light, Eigen::VectorXd& f)> rates;
  std::function<void(const Eigen::VectorXd& y, double light, Eigen::MatrixXd& J)> jacobian;
  std::function<void(const Eigen::VectorXd& y, double light, Eigen::MatrixXd& D)> inputDerivatives;
  // A copy with its own workspace, for another thread; empty where the field must stay in one.
  std::function<VectorField()> copy;
};

struct LightPiece {
  double duration;
  double light;
};

struct Integration {
  std::string method = "ode15s";
  double relTol = 1e-10;
  double absTol = 1e-12;
};

// y at the end of the pieces from y0 at their start.
Eigen::VectorXd flowThrough(const VectorField& field, const Eigen::VectorXd& y0, const std::vector<LightPiece>& pieces,
                            const Integration& integration);

// MagnusRational: the fourth-order Magnus exponent with a rational approximation of its
// exponential (third order, decaying in stiff directions): cheap steps for a rough linearisation.
enum class StepScheme { Magnus, MagnusRational, RungeKutta };

class VariationalOrbit {
 public:
  // Each piece gets an even number of steps, at least stepsPerHour a hour of it, of the Magnus
  // method of `order` 4 (two Gauss points) or 6 (three), or of the Runge-Kutta method (order 4).
  VariationalOrbit(VectorField field, const Eigen::VectorXd& y0, std::vector<LightPiece> pieces, double stepsPerHour,
                   int order, const Integration& integration, int threads,
                   StepScheme scheme = StepScheme::Magnus);

  const std::vector<double>& times() const { return times_; }        // the nodes, from 0
  const std::vector<Eigen::VectorXd>& states() const { return states_; }
  const std::vector<double>& lights() const { return lights_; }      // the light of each step's piece at its start node
  const Eigen::MatrixXd& monodromy() const { return monodromy_; }
  // The state where the integration ended (the start again on an exact orbit).
  const Eigen::VectorXd& endState() const { return endState_; }
  // Phi(t_k) for the node k: the product of the steps up to it.
  Eigen::MatrixXd fundamentalAt(std::size_t node) const;
  // Phi(t_k)^T v, by products of the steps with vectors only.
  Eigen::VectorXd fundamentalTransposeTimes(std::size_t node, const Eigen::VectorXd& v) const;
  // The adjoint z' = -J^T z backwards from z(T) = zEnd: z at every node, one row each.
  Eigen::MatrixXd adjoint(const Eigen::VectorXd& zEnd, std::size_t jumpNode, const Eigen::VectorXd& jump) const;
  // For each piece, one row per node of it: z_k . D(y_k) in the piece's light, z_k the row k of Z.
  std::vector<Eigen::MatrixXd> weightedInputs(const Eigen::MatrixXd& Z) const;
  Eigen::VectorXd stateAt(double t) const;
  // Where each piece starts and ends among the nodes.
  const std::vector<std::size_t>& pieceNodes() const { return pieceNodes_; }

 private:
  void integrate(const Eigen::VectorXd& y0, const Integration& integration);
  // One step of the variational equations: its matrix (Magnus) or the sparse Jacobians at its
  // start, middle and end (Runge-Kutta), which are applied without forming the matrix.
  struct Step {
    Eigen::MatrixXd matrix;
    using SparseRows = Eigen::SparseMatrix<double, Eigen::RowMajor>;
    std::array<std::shared_ptr<const SparseRows>, 3> jacobians;  // shared with the neighbouring steps
    double length = 0;
  };
  // Row-major, so that a sparse Jacobian's product with it runs along contiguous rows.
  using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // A product of steps is kept with its rows padded to a multiple of four columns (zeros), which
  // the Runge-Kutta stages' vector kernel needs.
  static RowMatrix paddedIdentity(int states);
  struct StageWork {
    RowMatrix stage, other, sum;
  };
  // An estimate of the Jacobian's largest spectral radius along the piece (samples a
  // quarter-hour apart); adds the samples' |J| to `seen`.
  double largestRate(std::size_t piece, Eigen::MatrixXd& seen) const;
  void propagate(double stepsPerHour, int order, int threads, StepScheme scheme);
  // X <- S X and S^T z for the step S.
  static void applyStep(const Step& step, RowMatrix& X, StageWork& work);
  static Eigen::VectorXd applyStepTransposed(const Step& step, const Eigen::VectorXd& z);

  VectorField field_;
  std::vector<LightPiece> pieces_;
  std::vector<double> pieceStart_;
  std::vector<odesuite::DenseOutput> dense_;
  std::vector<double> times_;
  std::vector<Eigen::VectorXd> states_;
  std::vector<double> lights_;
  std::vector<std::size_t> pieceNodes_;
  std::vector<Step> steps_;
  Eigen::MatrixXd monodromy_;
  Eigen::VectorXd endState_;
};

}  // namespace kelvor::pymodule
