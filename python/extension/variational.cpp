#include "variational.hpp"

#include <Eigen/SparseCore>
#include <unsupported/Eigen/MatrixFunctions>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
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

// exp(A) by way of a diagonal similarity D^-1 A D whose rows and columns are balanced (powers of
// two so that the scaling is exact): the model's Jacobians shrink fourfold in norm by it, which
// lowers the degree of the exponential's Pade approximant. Each sweep scales every index at once
// from the whole matrix's row and column sums (two passes over it, where Osborne's one index at a
// time reads a row across the column-major storage for each); any scaling is a valid similarity,
// so a sweep limit costs only a less balanced matrix.
Eigen::MatrixXd balancedExp(Eigen::MatrixXd A) {
  const Eigen::Index n = A.rows();
  Eigen::VectorXd d = Eigen::VectorXd::Ones(n);
  Eigen::VectorXd f(n);
  for (int sweep = 0; sweep < 10; ++sweep) {
    const Eigen::VectorXd diagonal = A.diagonal().cwiseAbs();
    const Eigen::VectorXd column = A.cwiseAbs().colwise().sum().transpose() - diagonal;
    const Eigen::VectorXd row = A.cwiseAbs().rowwise().sum() - diagonal;
    bool changed = false;
    for (Eigen::Index i = 0; i < n; ++i) {
      f(i) = column(i) == 0 || row(i) == 0 ? 1.0 : std::exp2(std::round(0.25 * std::log2(row(i) / column(i))));
      changed = changed || f(i) != 1;
    }
    if (!changed) break;
    A = f.cwiseInverse().asDiagonal() * A * f.asDiagonal();
    d = d.cwiseProduct(f);
  }
  return d.asDiagonal() * A.exp() * d.cwiseInverse().asDiagonal();
}

// The Pade approximant of exp(A) of degrees (1, 2): third order and L-stable (it decays in the
// stiff directions as the exponential does), for a fraction of the exponential's cost. A rational
// function of A commutes with any similarity, so balancing would not change it.
Eigen::MatrixXd rationalExp(const Eigen::MatrixXd& A) {
  const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(A.rows(), A.cols());
  Eigen::MatrixXd denominator = I - (2.0 / 3.0) * A;
  denominator.noalias() += (1.0 / 6.0) * (A * A);
  return denominator.partialPivLu().solve(I + A / 3.0);
}

// exp of the fourth-order Magnus expansion from the Jacobians at the two Gauss points of a step.
// The Jacobians are sparse (a sixth of the model's entries), so their commutator is formed as
// sparse products, which costs a small part of one dense product.
Eigen::MatrixXd magnusStep(const Eigen::MatrixXd& A1, const Eigen::MatrixXd& A2, double h, bool rational) {
  const Eigen::SparseMatrix<double> S1 = A1.sparseView(0.0, 0.0);
  const Eigen::SparseMatrix<double> S2 = A2.sparseView(0.0, 0.0);
  const Eigen::SparseMatrix<double> commutator = S2 * S1 - S1 * S2;
  Eigen::MatrixXd omega = 0.5 * h * (A1 + A2);
  omega += ((std::sqrt(3.0) / 12.0) * h * h) * Eigen::MatrixXd(commutator);
  return rational ? rationalExp(omega) : balancedExp(std::move(omega));
}

Eigen::MatrixXd commutator(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) { return a * b - b * a; }

// exp of the sixth-order Magnus expansion over a step of length h from the Jacobians A at its
// three Gauss points (Blanes, Casas and Ros; for Y' = A Y, whence the signs), in the combinations B1 = h A(1/2),
// B2 = sqrt(15) h (A3 - A1) / 3, B3 = 10 h (A3 - 2 A2 + A1) / 3.
Eigen::MatrixXd magnusStep(const Eigen::MatrixXd& A1, const Eigen::MatrixXd& A2, const Eigen::MatrixXd& A3,
                           double h) {
  const Eigen::MatrixXd B1 = h * A2;
  const Eigen::MatrixXd B2 = (std::sqrt(15.0) * h / 3.0) * (A3 - A1);
  const Eigen::MatrixXd B3 = (10.0 * h / 3.0) * (A3 - 2.0 * A2 + A1);
  const Eigen::MatrixXd B12 = commutator(B1, B2);
  const Eigen::MatrixXd omega = B1 + B3 / 12.0 - B12 / 12.0 + commutator(B2, B3) / 240.0 +
                                commutator(B1, commutator(B1, B3)) / 360.0 - commutator(B2, B12) / 240.0 -
                                commutator(B1, commutator(B1, B12)) / 720.0;
  return balancedExp(omega);
}

// The classical Runge-Kutta method is stable for h lambda within 2.6 of the origin in every
// direction of the left half-plane (2.79 on the real axis): a step keeps h rho(J) below this.
constexpr double rungeKuttaReach = 2.5;
constexpr double radiusSpacing = 0.25;  // hours between the samples of rho(J) along a piece

// rho(J) from above, nearly: the largest |J w| over the last of some power iterations on the unit
// vector w, which settles at rho for a real dominant eigenvalue and swings about it for a
// complex pair; the margin covers what the swing may leave.
double spectralRadiusEstimate(const Eigen::MatrixXd& J) {
  const Eigen::SparseMatrix<double> S = J.sparseView(0.0, 0.0);
  Eigen::VectorXd w = Eigen::VectorXd::Ones(J.rows()).normalized();
  double largest = 0;
  for (int iteration = 0; iteration < 48; ++iteration) {
    const Eigen::VectorXd v = S * w;
    const double norm = v.norm();
    if (!(norm > 0)) return largest;
    if (iteration >= 32) largest = std::max(largest, norm);
    w = v / norm;
  }
  return 1.05 * largest;
}

// Sparse copies of dense Jacobians by gathering the entries of a pattern (those seen nonzero
// along the orbit before), which costs a fraction of a conversion that finds them afresh; a
// Jacobian with a nonzero outside the pattern is converted in full.
class SparseJacobians {
 public:
  using Rows = Eigen::SparseMatrix<double, Eigen::RowMajor>;
  explicit SparseJacobians(const Eigen::MatrixXd& seen) : pattern_(seen.sparseView(0.0, 0.0)) {
    for (Eigen::Index i = 0; i < pattern_.outerSize(); ++i)
      for (Rows::InnerIterator it(pattern_, i); it; ++it) rowOf_.push_back(static_cast<int>(i));
  }
  std::shared_ptr<const Rows> operator()(const Eigen::MatrixXd& J) const {
    Rows S = pattern_;
    double* values = S.valuePtr();
    const int* columns = S.innerIndexPtr();
    Eigen::Index kept = 0;
    for (std::size_t k = 0; k < rowOf_.size(); ++k) {
      values[k] = J(rowOf_[k], columns[k]);
      kept += values[k] != 0;
    }
    if (kept != (J.array() != 0).count()) return std::make_shared<const Rows>(J.sparseView(0.0, 0.0));
    return std::make_shared<const Rows>(std::move(S));
  }

 private:
  Rows pattern_;
  std::vector<int> rowOf_;
};

// One Runge-Kutta stage on a block of the rows' columns: y = J x over the row i, then
// next = base + a y and acc = base + b y (`first`) or acc += b y, for the W vectors of four
// columns from column c0. The sums stay in registers across the row's entries; a macro, not a
// function, so that it is compiled inside each clone of the kernel with that clone's instructions.
#define KELVOR_STAGE_BLOCK(W, c0)                                                  \
  {                                                                                \
    Lanes sum[W];                                                                  \
    for (int w = 0; w < (W); ++w) sum[w] = Lanes{0, 0, 0, 0};                       \
    for (int p = outer[i]; p < outer[i + 1]; ++p) {                                \
      const double v = values[p];                                                  \
      const Lanes scale = {v, v, v, v};                                            \
      const double* in = x + static_cast<std::ptrdiff_t>(inner[p]) * stride + (c0); \
      for (int w = 0; w < (W); ++w) {                                              \
        Lanes column;                                                              \
        std::memcpy(&column, in + 4 * w, sizeof column);                           \
        sum[w] += scale * column;                                                  \
      }                                                                            \
    }                                                                              \
    for (int w = 0; w < (W); ++w) {                                                \
      const std::ptrdiff_t at = row + (c0) + 4 * w;                                \
      Lanes from, total;                                                           \
      std::memcpy(&from, base + at, sizeof from);                                  \
      const Lanes stageIn = from + nextScale * sum[w];                             \
      std::memcpy(next + at, &stageIn, sizeof stageIn);                            \
      if (first)                                                                   \
        total = from;                                                              \
      else                                                                         \
        std::memcpy(&total, acc + at, sizeof total);                               \
      total += accScale * sum[w];                                                  \
      std::memcpy(acc + at, &total, sizeof total);                                 \
    }                                                                              \
  }

using Lanes = double __attribute__((vector_size(32)));

constexpr int blockVectors = 11;  // 44 columns of sums: 11 of the 16 vector registers

// The stage above for every row of J (compressed rows) and every column of the matrices, which
// are `stride` doubles a row, stride a multiple of four (padding columns are zero and stay so).
// Plain loops on raw arrays so that the clone for x86-64-v3 (AVX2 and FMA, chosen at run time on
// Intel and AMD processors alike) sits beside the generic one.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void rungeKuttaStage(
    const int* outer, const int* inner, const double* values, int rows, int stride, const double* x,
    const double* base, double a, double b, double* next, double* acc, bool first) {
  const Lanes nextScale = {a, a, a, a};
  const Lanes accScale = {b, b, b, b};
  const int vectors = stride / 4;
  for (int i = 0; i < rows; ++i) {
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(i) * stride;
    // Split the row's vectors into nearly equal blocks of at most blockVectors each.
    const int blocks = (vectors + blockVectors - 1) / blockVectors;
    int c0 = 0;
    for (int block = 0; block < blocks; ++block) {
      const int width = (vectors - c0 / 4 + (blocks - block) - 1) / (blocks - block);
      switch (width) {
        case 11: KELVOR_STAGE_BLOCK(11, c0) break;
        case 10: KELVOR_STAGE_BLOCK(10, c0) break;
        case 9: KELVOR_STAGE_BLOCK(9, c0) break;
        case 8: KELVOR_STAGE_BLOCK(8, c0) break;
        case 7: KELVOR_STAGE_BLOCK(7, c0) break;
        case 6: KELVOR_STAGE_BLOCK(6, c0) break;
        case 5: KELVOR_STAGE_BLOCK(5, c0) break;
        case 4: KELVOR_STAGE_BLOCK(4, c0) break;
        case 3: KELVOR_STAGE_BLOCK(3, c0) break;
        case 2: KELVOR_STAGE_BLOCK(2, c0) break;
        default: KELVOR_STAGE_BLOCK(1, c0) break;
      }
      c0 += 4 * width;
    }
  }
}
#undef KELVOR_STAGE_BLOCK

// next = base + a J x, and acc = base + b J x (first) or acc += b J x.
template <typename Rows>
void stage(const Eigen::SparseMatrix<double, Eigen::RowMajor>& J, const Rows& x, const Rows& base, double a, double b,
           Rows& next, Rows& acc, bool first) {
  next.resize(x.rows(), x.cols());
  acc.resize(x.rows(), x.cols());
  rungeKuttaStage(J.outerIndexPtr(), J.innerIndexPtr(), J.valuePtr(), static_cast<int>(J.rows()),
                  static_cast<int>(x.cols()), x.data(), base.data(), a, b, next.data(), acc.data(), first);
}

}  // namespace

Eigen::VectorXd flowThrough(const VectorField& field, const Eigen::VectorXd& y0, const std::vector<LightPiece>& pieces,
                            const Integration& integration) {
  Eigen::VectorXd y = y0;
  for (const LightPiece& piece : pieces) y = integratePiece(field, y, piece, integration, false).y.back();
  return y;
}

VariationalOrbit::VariationalOrbit(VectorField field, const Eigen::VectorXd& y0, std::vector<LightPiece> pieces,
                                   double stepsPerHour, int order, const Integration& integration, int threads,
                                   StepScheme scheme)
    : field_(std::move(field)), pieces_(std::move(pieces)) {
  if (pieces_.empty()) throw std::invalid_argument("an orbit needs at least one piece");
  if (y0.size() != field_.states) throw std::invalid_argument("the start has the wrong number of states");
  for (const LightPiece& piece : pieces_)
    if (!(piece.duration > 0)) throw std::invalid_argument("every piece needs a positive duration");
  if (!(stepsPerHour > 0)) throw std::invalid_argument("steps per hour must be positive");
  if (scheme == StepScheme::Magnus && order != 4 && order != 6)
    throw std::invalid_argument("the Magnus steps are of order 4 or 6");
  if (scheme == StepScheme::MagnusRational && order != 4)
    throw std::invalid_argument("the rational Magnus steps are of order 4");
  if (scheme == StepScheme::RungeKutta && order != 4)
    throw std::invalid_argument("the Runge-Kutta steps are of order 4");
  integrate(y0, integration);
  propagate(stepsPerHour, order, std::max(1, threads), scheme);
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

void VariationalOrbit::propagate(double stepsPerHour, int order, int threads, StepScheme scheme) {
  struct Planned {
    std::size_t piece;
    double start;  // in the piece
    double length;
  };
  std::vector<Planned> plan;
  Eigen::MatrixXd seen = Eigen::MatrixXd::Zero(field_.states, field_.states);
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const double duration = pieces_[i].duration;
    int n = static_cast<int>(std::ceil(duration * stepsPerHour));
    if (scheme == StepScheme::RungeKutta)
      n = std::max(n, static_cast<int>(std::ceil(duration * largestRate(i, seen) / rungeKuttaReach)));
    n = std::max(2, n + (n % 2));
    const double h = duration / n;
    pieceNodes_.push_back(times_.size());
    for (int k = 0; k < n; ++k) {
      times_.push_back(pieceStart_[i] + k * h);
      states_.push_back(dense_[i](k * h));
      lights_.push_back(pieces_[i].light);
      plan.push_back(Planned{i, k * h, h});
    }
  }
  times_.push_back(pieceStart_.back() + pieces_.back().duration);
  states_.push_back(endState_);
  lights_.push_back(pieces_.back().light);
  pieceNodes_.push_back(times_.size() - 1);

  // A field that can be copied for each thread is worked on in threads, Jacobians and all; one
  // that cannot (Python's) in this thread alone.
  const double c6 = std::sqrt(15.0) / 10.0;
  const double c4 = std::sqrt(3.0) / 6.0;
  const bool magnus = scheme != StepScheme::RungeKutta;
  const SparseJacobians sparse(seen);
  const std::vector<double> at = !magnus    ? std::vector<double>{0.0, 0.5, 1.0}
                                 : order == 6 ? std::vector<double>{0.5 - c6, 0.5, 0.5 + c6}
                                              : std::vector<double>{0.5 - c4, 0.5 + c4};
  steps_.assign(plan.size(), Step{});
  // Each worker takes a contiguous run of steps and multiplies them up as it goes; the runs'
  // products then make the monodromy matrix in order.
  std::vector<VectorField> copies;
  if (field_.copy)
    for (int t = 1; t < threads; ++t) copies.push_back(field_.copy());
  const std::size_t workers = copies.size() + 1;
  const std::size_t run = (plan.size() + workers - 1) / workers;
  std::vector<Eigen::MatrixXd> products(workers);
  auto work = [&](VectorField& field, std::size_t worker) {
    std::array<Eigen::MatrixXd, 3> A;
    RowMatrix product = paddedIdentity(field.states);
    StageWork stages;
    for (std::size_t k = worker * run; k < std::min(plan.size(), (worker + 1) * run); ++k) {
      const Planned& step = plan[k];
      const double duration = pieces_[step.piece].duration;
      Step& out = steps_[k];
      out.length = step.length;
      // A Runge-Kutta step starts where the one before it in the piece ended.
      const bool continues = !magnus && k > worker * run && plan[k - 1].piece == step.piece;
      for (std::size_t g = continues ? 1 : 0; g < at.size(); ++g) {
        A[g].resize(field.states, field.states);
        field.jacobian(dense_[step.piece](std::min(step.start + at[g] * step.length, duration)),
                       pieces_[step.piece].light, A[g]);
      }
      if (!magnus) {
        for (std::size_t g = continues ? 1 : 0; g < at.size(); ++g)
          out.jacobians[g] = sparse(A[g]);
        if (continues) out.jacobians[0] = steps_[k - 1].jacobians[2];
      } else {
        out.matrix = order == 6 ? magnusStep(A[0], A[1], A[2], step.length)
                                : magnusStep(A[0], A[1], step.length, scheme == StepScheme::MagnusRational);
      }
      applyStep(out, product, stages);
    }
    products[worker] = product.leftCols(field.states);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < copies.size(); ++t) pool.emplace_back(work, std::ref(copies[t]), t + 1);
  work(field_, 0);
  for (std::thread& t : pool) t.join();

  monodromy_ = products.front();
  for (std::size_t w = 1; w < workers; ++w) monodromy_ = products[w] * monodromy_;
}

VariationalOrbit::RowMatrix VariationalOrbit::paddedIdentity(int states) {
  RowMatrix X = RowMatrix::Zero(states, (states + 3) / 4 * 4);
  X.leftCols(states).setIdentity();
  return X;
}

void VariationalOrbit::applyStep(const Step& step, RowMatrix& X, StageWork& work) {
  if (step.matrix.size() != 0) {
    work.stage.noalias() = step.matrix * X;
    X.swap(work.stage);
    return;
  }
  const auto& [J0, Jm, J1] = step.jacobians;
  const double h = step.length;
  // X + h/6 (k1 + 2 k2 + 2 k3 + k4) summed into `sum` stage by stage, each stage's input in turn.
  stage(*J0, X, X, 0.5 * h, h / 6.0, work.stage, work.sum, true);
  stage(*Jm, work.stage, X, 0.5 * h, h / 3.0, work.other, work.sum, false);
  stage(*Jm, work.other, X, h, h / 3.0, work.stage, work.sum, false);
  stage(*J1, work.stage, X, 0.0, h / 6.0, work.other, work.sum, false);
  X.swap(work.sum);
}

// The transpose of the Runge-Kutta step, by running its stages backwards (reverse-mode
// differentiation of the step's linear map), so that the adjoint is the exact transpose of the
// forward product.
Eigen::VectorXd VariationalOrbit::applyStepTransposed(const Step& step, const Eigen::VectorXd& z) {
  if (step.matrix.size() != 0) return step.matrix.transpose() * z;
  const auto& [J0, Jm, J1] = step.jacobians;
  const double h = step.length;
  const Eigen::VectorXd a4 = J1->transpose() * ((h / 6.0) * z);
  const Eigen::VectorXd a3 = Jm->transpose() * ((h / 3.0) * z + h * a4);
  const Eigen::VectorXd a2 = Jm->transpose() * ((h / 3.0) * z + (0.5 * h) * a3);
  const Eigen::VectorXd a1 = J0->transpose() * ((h / 6.0) * z + (0.5 * h) * a2);
  return z + a4 + a3 + a2 + a1;
}

double VariationalOrbit::largestRate(std::size_t piece, Eigen::MatrixXd& seen) const {
  const double duration = pieces_[piece].duration;
  const int samples = std::max(2, static_cast<int>(std::ceil(duration / radiusSpacing)));
  Eigen::MatrixXd J(field_.states, field_.states);
  double largest = 0;
  for (int k = 0; k <= samples; ++k) {
    field_.jacobian(dense_[piece](std::min(duration * k / samples, duration)), pieces_[piece].light, J);
    largest = std::max(largest, spectralRadiusEstimate(J));
    seen += J.cwiseAbs();
  }
  return largest;
}

Eigen::MatrixXd VariationalOrbit::fundamentalAt(std::size_t node) const {
  if (node > steps_.size()) throw std::out_of_range("no such node");
  RowMatrix phi = paddedIdentity(field_.states);
  StageWork stages;
  for (std::size_t k = 0; k < node; ++k) applyStep(steps_[k], phi, stages);
  return phi.leftCols(field_.states);
}

Eigen::VectorXd VariationalOrbit::fundamentalTransposeTimes(std::size_t node, const Eigen::VectorXd& v) const {
  if (node > steps_.size()) throw std::out_of_range("no such node");
  if (v.size() != field_.states) throw std::invalid_argument("the vector needs one value a state");
  Eigen::VectorXd out = v;
  for (std::size_t k = node; k-- > 0;) out = applyStepTransposed(steps_[k], out);
  return out;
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
    z = applyStepTransposed(steps_[k], z);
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
