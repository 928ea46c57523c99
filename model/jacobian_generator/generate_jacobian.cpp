// Writes the C++ code of the model's exact Jacobian, run at build time: the rate expressions,
// evaluated once on a recording scalar, leave their computation as a list of operations; for
// every operation it writes the operation itself and, for each state its result depends on, the
// derivative as forward-mode differentiation forms it (the operations of odesuite::Dual, in
// their order), where a derivative known to be zero is left out and one known to be 1 or -1 is
// written as that constant. The Jacobian it writes is so the dual evaluation's, entry for entry,
// and costs only the nonzeros of the pattern.
//
//   kelvor_jacobian_generator OUTPUT.cpp
#include "model/jacobian_generator/expression_tape.hpp"
#include "model/layout.hpp"

// The rate expressions themselves, compiled here for the recording scalar.
#include "model/rates.cpp"
#include "model/rates_cytoplasm.cpp"
#include "model/rates_nucleus.cpp"
#include "model/rates_sites_transcripts.cpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace kelvor::model::generator {
namespace {

using Kind = Node::Kind;
// d(node)/d(state j) for the states j the node depends on: "1.0", "-1.0" or a variable.
using Derivatives = std::map<int, std::string>;

std::string literal(double c) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", c);
  return std::string("(") + text + ")";
}

std::string negated(const std::string& e) {
  if (e == "1.0") return "-1.0";
  return e.front() == '-' ? e.substr(1) : "-" + e;
}

class CodeWriter {
 public:
  explicit CodeWriter(const ExpressionTape& tape) : nodes_(tape.nodes()), value_(nodes_.size()), d_(nodes_.size()) {
    for (std::size_t n = 0; n < nodes_.size(); ++n) visit(static_cast<int>(n));
  }

  const Derivatives& derivatives(int node) const { return d_[static_cast<std::size_t>(node)]; }
  std::string body() const { return body_.str(); }

 private:
  void visit(int n) {
    const Node& node = nodes_[static_cast<std::size_t>(n)];
    std::string& v = value_[static_cast<std::size_t>(n)];
    Derivatives& d = d_[static_cast<std::size_t>(n)];
    switch (node.kind) {
      case Kind::State:
        v = "y[" + std::to_string(node.index) + "]";
        d[node.index] = "1.0";
        return;
      case Kind::Param:
        v = "p[" + std::to_string(node.index) + "]";
        return;
      case Kind::Light:
        v = "light";
        return;
      case Kind::Constant:
        v = literal(node.constant);
        return;
      default:
        break;
    }
    const std::string& va = value_[static_cast<std::size_t>(node.a)];
    const Derivatives& da = d_[static_cast<std::size_t>(node.a)];
    if (node.kind == Kind::Negate) {
      v = define("v", "-" + va);
      for (const auto& [j, e] : da) d[j] = negated(e);
      return;
    }
    const std::string& vb = value_[static_cast<std::size_t>(node.b)];
    const Derivatives& db = d_[static_cast<std::size_t>(node.b)];
    static constexpr const char* symbols[] = {"", "", "", "", "", " + ", " - ", " * ", " / "};
    v = define("v", va + symbols[static_cast<int>(node.kind)] + vb);
    std::map<int, std::pair<const std::string*, const std::string*>> both;
    for (const auto& [j, e] : da) both[j].first = &e;
    for (const auto& [j, e] : db) both[j].second = &e;
    for (const auto& [j, ab] : both) d[j] = derivative(node.kind, v, va, vb, ab.first, ab.second);
  }

  // The derivative of a op b from those of a and b (null: zero), as Dual's operators form it.
  std::string derivative(Kind kind, const std::string& v, const std::string& va, const std::string& vb,
                         const std::string* a, const std::string* b) {
    switch (kind) {
      case Kind::Add:
        return a && b ? define("d", *a + " + " + *b) : a ? *a : *b;
      case Kind::Subtract:
        return a && b ? define("d", *a + " - " + *b) : a ? *a : negated(*b);
      case Kind::Multiply:
        if (a && b) return define("d", *a + " * " + vb + " + " + va + " * " + *b);
        return a ? define("d", *a + " * " + vb) : define("d", va + " * " + *b);
      default:  // (a/b)' = (a' - (a/b) b') / b
        if (a && b) return define("d", "(" + *a + " - " + v + " * " + *b + ") / " + vb);
        return a ? define("d", *a + " / " + vb) : define("d", "-" + v + " * " + *b + " / " + vb);
    }
  }

  std::string define(const char* prefix, const std::string& expression) {
    const std::string name = prefix + std::to_string(defined_++);
    body_ << "  const double " << name << " = " << expression << ";\n";
    return name;
  }

  const std::vector<Node>& nodes_;
  std::vector<std::string> value_;
  std::vector<Derivatives> d_;
  std::ostringstream body_;
  int defined_ = 0;
};

int generate(const char* path) {
  ExpressionTape tape;
  std::array<Recorded, numStates> y;
  for (int k = 0; k < numStates; ++k) y[static_cast<std::size_t>(k)] = Recorded(tape, tape.add({Kind::State, -1, -1, k, 0}));
  std::array<Recorded, numParams> p;
  for (int k = 0; k < numParams; ++k) p[static_cast<std::size_t>(k)] = Recorded(tape, tape.add({Kind::Param, -1, -1, k, 0}));
  const Recorded light(tape, tape.add({Kind::Light, -1, -1, -1, 0}));
  std::array<Recorded, numStates> dydt;
  rates(y.data(), p.data(), light, dydt.data());
  std::array<int, numStates> rowNode;
  for (int i = 0; i < numStates; ++i) rowNode[static_cast<std::size_t>(i)] = dydt[static_cast<std::size_t>(i)].nodeOn(tape);

  const CodeWriter code(tape);
  // The entries by columns, rows ascending: the compressed layout of the pattern.
  std::map<std::pair<int, int>, std::string> entries;
  for (int i = 0; i < numStates; ++i)
    for (const auto& [j, e] : code.derivatives(rowNode[static_cast<std::size_t>(i)])) entries[{j, i}] = e;

  std::ostringstream out;
  out << "// Generated by kelvor_jacobian_generator from the rate expressions; do not edit.\n"
      << "#include \"model/jacobian_generated.hpp\"\n\n"
      << "// Every value of the expressions is written; those no derivative needs are left unused.\n"
      << "#pragma GCC diagnostic ignored \"-Wunused-variable\"\n\n"
      << "namespace kelvor::model::generated {\n\n"
      << "const int jacobianEntries = " << entries.size() << ";\n\n";
  std::vector<int> columnStart(numStates + 1, 0);
  for (const auto& entry : entries) ++columnStart[static_cast<std::size_t>(entry.first.first) + 1];
  for (int j = 0; j < numStates; ++j) columnStart[static_cast<std::size_t>(j) + 1] += columnStart[static_cast<std::size_t>(j)];
  out << "const int jacobianColumnStart[" << numStates + 1 << "] = {";
  for (int s : columnStart) out << s << ",";
  out << "};\n\nconst int jacobianRowIndex[" << entries.size() << "] = {";
  for (const auto& entry : entries) out << entry.first.second << ",";
  out << "};\n\nvoid jacobianValues(const double* y, const double* p, double light, double* values) {\n"
      << "  (void)light;\n" << code.body();
  int k = 0;
  for (const auto& entry : entries) out << "  values[" << k++ << "] = " << entry.second << ";\n";
  out << "}\n\n}  // namespace kelvor::model::generated\n";

  std::ofstream file(path);
  file << out.str();
  return file ? 0 : 1;
}

}  // namespace
}  // namespace kelvor::model::generator

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvor_jacobian_generator OUTPUT.cpp\n");
    return 2;
  }
  return kelvor::model::generator::generate(argv[1]);
}
