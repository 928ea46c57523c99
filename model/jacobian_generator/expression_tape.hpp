// A scalar that records the operations made on it: the rate expressions evaluated on it, states,
// parameters and light alike, leave their computation as a list of nodes, from which the
// generator writes the code of the Jacobian.
#pragma once

#include <vector>

namespace kelvor::model::generator {

struct Node {
  enum class Kind { State, Param, Light, Constant, Negate, Add, Subtract, Multiply, Divide };
  Kind kind;
  int a = -1, b = -1;  // operand nodes
  int index = -1;      // of the state or parameter
  double constant = 0;
};

class ExpressionTape {
 public:
  int add(const Node& n) {
    nodes_.push_back(n);
    return static_cast<int>(nodes_.size()) - 1;
  }
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  std::vector<Node> nodes_;
};

// A recorded value: a node of a tape, or a constant not yet on one.
class Recorded {
 public:
  Recorded() = default;
  Recorded(double constant) : constant_(constant) {}  // NOLINT(google-explicit-constructor)
  Recorded(ExpressionTape& tape, int node) : tape_(&tape), node_(node) {}

  // The node of this value on `tape`, a constant put on it first.
  int nodeOn(ExpressionTape& tape) const {
    if (tape_) return node_;
    return tape.add({Node::Kind::Constant, -1, -1, -1, constant_});
  }

  friend Recorded operator-(const Recorded& a) { return unary(Node::Kind::Negate, a); }
  friend Recorded operator+(const Recorded& a, const Recorded& b) { return binary(Node::Kind::Add, a, b); }
  friend Recorded operator-(const Recorded& a, const Recorded& b) { return binary(Node::Kind::Subtract, a, b); }
  friend Recorded operator*(const Recorded& a, const Recorded& b) { return binary(Node::Kind::Multiply, a, b); }
  friend Recorded operator/(const Recorded& a, const Recorded& b) { return binary(Node::Kind::Divide, a, b); }

 private:
  // Constants among themselves are computed as plain doubles would be.
  static Recorded unary(Node::Kind kind, const Recorded& a) {
    if (!a.tape_) return Recorded(-a.constant_);
    ExpressionTape& tape = *a.tape_;
    return {tape, tape.add({kind, a.node_, -1, -1, 0})};
  }
  static Recorded binary(Node::Kind kind, const Recorded& a, const Recorded& b) {
    if (!a.tape_ && !b.tape_) return Recorded(constantOf(kind, a.constant_, b.constant_));
    ExpressionTape& tape = a.tape_ ? *a.tape_ : *b.tape_;
    const int na = a.nodeOn(tape), nb = b.nodeOn(tape);
    return {tape, tape.add({kind, na, nb, -1, 0})};
  }

  static double constantOf(Node::Kind kind, double a, double b) {
    switch (kind) {
      case Node::Kind::Add: return a + b;
      case Node::Kind::Subtract: return a - b;
      case Node::Kind::Multiply: return a * b;
      default: return a / b;
    }
  }

  ExpressionTape* tape_ = nullptr;
  int node_ = -1;
  double constant_ = 0;
};

}  // namespace kelvor::model::generator
