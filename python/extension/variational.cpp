#include "variational.hpp"

#include <unsupported/Eigen/MatrixFunctions>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace kelvor::pymodule {

namespace {

odesuite::Solution integratePiece(const VectorField& field, const Eigen::VectorXd& y0, const LightPiece& piece,
                                  const Integration& integration, bool dense) {
  odesuite::IntegratorFn method = odesuite::findIntegrator(integration.method);
  if (method == nullptr) throw std::invalid_argument("no integrator " + integration.method);
  odesuite::Options options;
  options.relTol = integration.relTol;
  options.absTol = integration.absTol;
  options.dense = dense;
  options.keep = odesuite::Keep::LastPoint;
  options.rateAtOutputPoints = false;
  const double light = piece.light;
  options.jacobian = [&field, light](double, const odesuite::Vector& y, odesuite::Matrix& J) {
    field.jacobian(y, light, J);
  };
  auto rate = [&field, light](double, const odesuite::Vector& y, odesuite::Vector& dydt) {
    field.rates(y, light, dydt);
  };
  odesuite::Solution solution = method(rate, odesuite::Span{0.0, piece.duration}, y0, options);
  if (solution.status != odesuite::Status::Success)
    throw std::runtime_error("the orbit's integration failed: " + solution.message);
  return solution;
}

// exp of the fourth-order Magnus expansion over a step of length h from the Jacobians at its two
// Gauss points.
Eigen::MatrixXd magnusStep(const Eigen::MatrixXd& A1, const Eigen::MatrixXd& A2, double h) {
  const Eigen::MatrixXd omega = 0.5 * h * (A1 + A2) + (std::sqrt(3.0) / 12.0) * h * h * (A2 * A1 - A1 * A2);
  return omega.exp();
}

}  // namespace

Eigen::VectorXd flowThrough(const VectorField& field, const Eigen::VectorXd& y0, const std::vector<LightPiece>& pieces,
                            const Integration& integration) {
  Eigen::VectorXd y = y0;
  for (const LightPiece& piece : pieces) y = integratePiece(field, y, piece, integration, false).y.back();
  return y;
}

VariationalOrbit::VariationalOrbit(VectorField field, const Eigen::VectorXd& y0, std::vector<LightPiece> pieces,
                                   double stepsPerHour, const Integration& integration, int threads)
    : field_(std::move(field)), pieces_(std::move(pieces)) {
  if (pieces_.empty()) throw std::invalid_argument("an orbit needs at least one piece");
  if (y0.size() != field_.states) throw std::invalid_argument("the start has the wrong number of states");
  for (const LightPiece& piece : pieces_)
    if (!(piece.duration > 0)) throw std::invalid_argument("every piece needs a positive duration");
  if (!(stepsPerHour > 0)) throw std::invalid_argument("steps per hour must be positive");
  integrate(y0, integration);
  propagate(stepsPerHour, std::max(1, threads));
}

void VariationalOrbit::integrate(const Eigen::VectorXd& y0, const Integration& integration) {
  Eigen::VectorXd y = y0;
  double start = 0;
  for (const LightPiece& piece : pieces_) {
    odesuite::Solution solution = integratePiece(field_, y, piece, integration, true);
    y = solution.y.back();
    dense_.push_back(std::move(solution.dense));
    pieceStart_.push_back(start);
    start += piece.duration;
  }
  endState_ = y;
}

Eigen::VectorXd VariationalOrbit::stateAt(double t) const {
  std::size_t i = 0;
  while (i + 1 < pieces_.size() && t >= pieceStart_[i + 1]) ++i;
  const double local = std::clamp(t - pieceStart_[i], 0.0, pieces_[i].duration);
  return dense_[i](local);
}

void VariationalOrbit::propagate(double stepsPerHour, int threads) {
  // The nodes, and the Jacobians at the Gauss points of each step: in this thread, where the
  // field (perhaps Python's) may be called.
  const double c = std::sqrt(3.0) / 6.0;
  std::vector<double> stepLength;
  std::vector<Eigen::MatrixXd> gauss;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const double duration = pieces_[i].duration;
    int n = static_cast<int>(std::ceil(duration * stepsPerHour));
    n = std::max(2, n + (n % 2));
    const double h = duration / n;
    pieceNodes_.push_back(times_.size());
    for (int k = 0; k < n; ++k) {
      const double local = k * h;
      times_.push_back(pieceStart_[i] + local);
      states_.push_back(dense_[i](local));
      lights_.push_back(pieces_[i].light);
      stepPiece_.push_back(i);
      stepLength.push_back(h);
      for (double at : {0.5 - c, 0.5 + c}) {
        Eigen::MatrixXd J(field_.states, field_.states);
        field_.jacobian(dense_[i](std::min(local + at * h, duration)), pieces_[i].light, J);
        gauss.push_back(std::move(J));
      }
    }
  }
  times_.push_back(pieceStart_.back() + pieces_.back().duration);
  states_.push_back(endState_);
  lights_.push_back(pieces_.back().light);
  pieceNodes_.push_back(times_.size() - 1);

  const std::size_t count = stepLength.size();
  steps_.assign(count, Eigen::MatrixXd());
  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    for (std::size_t k = next++; k < count; k = next++)
      steps_[k] = magnusStep(gauss[2 * k], gauss[2 * k + 1], stepLength[k]);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();

  monodromy_ = Eigen::MatrixXd::Identity(field_.states, field_.states);
  for (const Eigen::MatrixXd& E : steps_) monodromy_ = E * monodromy_;
}

Eigen::MatrixXd VariationalOrbit::fundamentalAt(std::size_t node) const {
  if (node > steps_.size()) throw std::out_of_range("no such node");
  Eigen::MatrixXd phi = Eigen::MatrixXd::Identity(field_.states, field_.states);
  for (std::size_t k = 0; k < node; ++k) phi = steps_[k] * phi;
  return phi;
}

Eigen::MatrixXd VariationalOrbit::adjoint(const Eigen::VectorXd& zEnd, std::size_t jumpNode,
                                          const Eigen::VectorXd& jump) const {
  if (zEnd.size() != field_.states || jump.size() != field_.states)
    throw std::invalid_argument("the adjoint's end and jump need one value a state");
  const std::size_t nodes = times_.size();
  Eigen::MatrixXd Z(static_cast<Eigen::Index>(nodes), field_.states);
  Eigen::VectorXd z = zEnd;
  if (jumpNode == nodes - 1) z += jump;
  Z.row(static_cast<Eigen::Index>(nodes - 1)) = z;
  for (std::size_t k = nodes - 1; k-- > 0;) {
    z = steps_[k].transpose() * z;
    if (k == jumpNode) z += jump;
    Z.row(static_cast<Eigen::Index>(k)) = z;
  }
  return Z;
}

std::vector<Eigen::MatrixXd> VariationalOrbit::weightedInputs(const Eigen::MatrixXd& Z) const {
  if (Z.rows() != static_cast<Eigen::Index>(times_.size()) || Z.cols() != field_.states)
    throw std::invalid_argument("one row of weights a node, one column a state");
  std::vector<Eigen::MatrixXd> out;
  Eigen::MatrixXd D(field_.states, field_.inputs);
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const std::size_t first = pieceNodes_[i];
    const std::size_t last = pieceNodes_[i + 1];
    Eigen::MatrixXd rows(static_cast<Eigen::Index>(last - first + 1), field_.inputs);
    for (std::size_t k = first; k <= last; ++k) {
      field_.inputDerivatives(states_[k], pieces_[i].light, D);
      rows.row(static_cast<Eigen::Index>(k - first)) = Z.row(static_cast<Eigen::Index>(k)) * D;
    }
    out.push_back(std::move(rows));
  }
  return out;
}

}  // namespace kelvor::pymodule
