/*
 * Reads the model's formulas from text tables, parses them into expression trees and evaluates
 * them as a reference for numerical comparisons. Symbols gives every name a fixed slot, the parser
 * turns names into slots, and evaluation reads a vector of values laid out in that order.
 * ModelTables ties these together: its values or magnitudes are computed first and then passed to
 * rate or output. Each evaluation carries a magnitude beside the value, and each expression a
 * count of its operations, from which withinRoundOff derives how far two results may differ.
 * Malformed tables and formulas end in an exception.
 */
#include "tests/model/expression_tables.hpp"

#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace kelvor::model::testing {
namespace {

std::string dataPath(const std::string& fileName) {
  return std::string(KELVOR_TEST_DATA_DIR) + "/model/" + fileName;
}

// The numbers in the file must run 1, 2, 3 and so on, because a name's position in the result
// becomes its slot. A gap, a repeat or a wrong total throws, as it would shift every later name
// onto another value.
std::vector<std::string> readNames(const std::string& fileName, int expected) {
  std::vector<std::string> names;
  for (const TableEntry& e : readTable(fileName)) {
    if (e.number != static_cast<int>(names.size()) + 1) {
      throw std::runtime_error(fileName + ": entry " + std::to_string(e.number) + " out of order");
    }
    names.push_back(e.text);
  }
  if (static_cast<int>(names.size()) != expected) throw std::runtime_error(fileName + ": count");
  return names;
}

}  // namespace

// ---- symbols ----------------------------------------------------------------------------

Symbols::Symbols() {
  // Slots 0 to 82 are the states, 83 to 128 the parameters, then C at 129, Rn at 130 and the light
  // at 131. ModelTables::values fills its vector by the same layout, so the two must change
  // together.
  names_ = readNames("states.txt", 83);
  for (const std::string& n : readNames("params.txt", 46)) names_.push_back(n);
  names_.insert(names_.end(), {"C", "Rn", light});
  for (int i = 0; i < count(); ++i) {
    // emplace refuses a name it already holds; without the check, both uses of the name would
    // silently read the first slot.
    if (!slots_.emplace(names_[i], i).second) throw std::runtime_error("duplicate " + names_[i]);
  }
}

int Symbols::slot(const std::string& name) const {
  auto it = slots_.find(name);
  if (it == slots_.end()) throw std::runtime_error("unknown name '" + name + "'");
  return it->second;
}

// ---- parser -----------------------------------------------------------------------------

struct Expression::Node {
  enum Kind { Number, Name, Negate, Add, Subtract, Multiply, Power } kind;
  // An exponent is kept here as a plain number, so a Power node has only a left child.
  double number = 0;  // Number; the exponent of Power
  int slot = -1;      // Name
  std::unique_ptr<Node> left, right;
};

namespace {

using Node = Expression::Node;
using NodePtr = std::unique_ptr<Node>;

NodePtr makeNode(Node::Kind kind, NodePtr left = nullptr, NodePtr right = nullptr) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  n->left = std::move(left);
  n->right = std::move(right);
  return n;
}

// Recursive descent over:  sum := product (('+'|'-') product)*
//   product := factor ('*' factor)*   factor := '-' factor | atom ('^' integer)?
//   atom := number | name | name '(' integer ')' | '(' sum ')'
class Parser {
 public:
  // Keeps references only, so the text and the symbols must outlive the parser.
  Parser(const std::string& text, const Symbols& symbols) : s_(text), symbols_(symbols) {}

  NodePtr parseAll(int& operations) {
    NodePtr root = sum();
    skipBlanks();
    // Text left over means the grammar stopped early. In "a^2^3" the second '^' is such a
    // leftover, since a factor takes a single exponent.
    if (pos_ != s_.size()) fail("unexpected text");
    operations = operations_;
    return root;
  }

 private:
  NodePtr sum() {
    NodePtr left = product();
    while (true) {
      skipBlanks();
      if (peek() != '+' && peek() != '-') return left;
      const Node::Kind kind = s_[pos_++] == '+' ? Node::Add : Node::Subtract;
      ++operations_;
      // The tree so far becomes the left child, which makes the operators group from the left: a -
      // b - c is (a - b) - c.
      left = makeNode(kind, std::move(left), product());
    }
  }

  NodePtr product() {
    NodePtr left = factor();
    while (true) {
      skipBlanks();
      if (peek() != '*') return left;
      ++pos_;
      ++operations_;
      left = makeNode(Node::Multiply, std::move(left), factor());
    }
  }

  NodePtr factor() {
    skipBlanks();
    if (peek() == '-') {
      ++pos_;
      // The operand is a whole factor, so -x^2 is -(x^2). Negation is not counted as an operation
      // because it does not round.
      return makeNode(Node::Negate, factor());
    }
    NodePtr base = atom();
    skipBlanks();
    if (peek() != '^') return base;
    ++pos_;
    NodePtr power = makeNode(Node::Power, std::move(base));
    power->number = integer();
    // x^3 counts as two operations, matching the two multiplications that evaluateNode does for
    // it.
    operations_ += static_cast<int>(power->number) - 1;
    return power;
  }

  NodePtr atom() {
    skipBlanks();
    if (peek() == '(') {
      ++pos_;
      NodePtr inner = sum();
      expect(')');
      return inner;
    }
    // Numbers are unsigned integers. In "0.5" the parse stops at the point and the expression is
    // rejected.
    if (std::isdigit(static_cast<unsigned char>(peek()))) {
      NodePtr n = makeNode(Node::Number);
      n->number = integer();
      return n;
    }
    std::string name;
    while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') name += s_[pos_++];
    if (name.empty()) fail("expected a name");
    // The parenthesis must follow the name directly. The index is written back without blanks, so
    // "LD_VAL( 1 )" looks up the same symbol as "LD_VAL(1)".
    if (peek() == '(') {  // an indexed value: LD_VAL(1)
      ++pos_;
      name += '(';
      name += std::to_string(static_cast<int>(integer()));
      name += ')';
      expect(')');
    }
    NodePtr n = makeNode(Node::Name);
    n->slot = symbols_.slot(name);
    return n;
  }

  double integer() {
    skipBlanks();
    std::size_t start = pos_;
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    if (start == pos_) fail("expected a number");
    return std::stod(s_.substr(start, pos_ - start));
  }

  void expect(char c) {
    skipBlanks();
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }
  // The '\0' at the end matches no operator, digit or letter, so the loops that peek stop there
  // without checks of their own.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skipBlanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error(why + " at " + std::to_string(pos_) + " in '" + s_ + "'");
  }

  const std::string& s_;
  const Symbols& symbols_;
  std::size_t pos_ = 0;
  int operations_ = 0;
};

// The magnitude is the same formula worked with absolute values and with every subtraction turned
// into an addition. For 5 - 5 the value is 0 but the magnitude is 10, which keeps the scale of the
// rounding error that cancellation hides. Slots index v unchecked, so v must cover every symbol.
Evaluation evaluateNode(const Node& n, const std::vector<double>& v) {
  switch (n.kind) {
    case Node::Number: return {n.number, std::abs(n.number)};
    case Node::Name: return {v[n.slot], std::abs(v[n.slot])};
    case Node::Negate: {
      const Evaluation a = evaluateNode(*n.left, v);
      return {-a.value, a.magnitude};
    }
    case Node::Power: {
      const Evaluation a = evaluateNode(*n.left, v);
      Evaluation r = a;
      // Starts at 1 because r already holds the first factor. Repeated multiplication, unlike
      // std::pow, keeps the work equal to the operations the parser counted.
      for (int i = 1; i < static_cast<int>(n.number); ++i) {
        r.value = r.value * a.value;
        r.magnitude = r.magnitude * a.magnitude;
      }
      return r;
    }
    default: break;
  }
  const Evaluation a = evaluateNode(*n.left, v);
  const Evaluation b = evaluateNode(*n.right, v);
  switch (n.kind) {
    case Node::Add: return {a.value + b.value, a.magnitude + b.magnitude};
    case Node::Subtract: return {a.value - b.value, a.magnitude + b.magnitude};
    default: return {a.value * b.value, a.magnitude * b.magnitude};
  }
}

}  // namespace

Expression::Expression(const std::string& text, const Symbols& symbols) : text_(text) {
  root_ = Parser(text_, symbols).parseAll(operations_);
}
// Node is a complete type from here on, and a std::unique_ptr to it can only be destroyed where
// that holds.
Expression::~Expression() = default;
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(Expression&&) noexcept = default;

Evaluation Expression::evaluate(const std::vector<double>& values) const {
  return evaluateNode(*root_, values);
}

// ---- table files ------------------------------------------------------------------------

// Lines are "number text" (a name list) or "number [name] = expression".
std::vector<TableEntry> readTable(const std::string& fileName) {
  std::ifstream in(dataPath(fileName));
  if (!in) throw std::runtime_error("cannot open " + dataPath(fileName));
  std::vector<TableEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    TableEntry e;
    std::istringstream head(line);
    head >> e.number;
    if (!head) throw std::runtime_error(fileName + ": bad line '" + line + "'");
    // The blanks around '=' are required, and the first " = " splits the line.
    const std::size_t eq = line.find(" = ");
    if (eq == std::string::npos) {
      head >> e.text;
    } else {
      std::string name;
      // With no name before the sign, as in "12 = a*b", the next word is "=" itself and the name
      // stays empty.
      if (head >> name && name != "=") e.name = name;
      e.text = line.substr(eq + 3);
    }
    entries.push_back(e);
  }
  return entries;
}

// ---- the whole model --------------------------------------------------------------------

namespace {

std::string formulaOf(const std::string& name) {
  std::ifstream in(dataPath("derived.txt"));
  std::string line;
  const std::string lead = name + " = ";
  while (std::getline(in, line)) {
    // Only a match at the start of the line counts, and the lead includes " = ", so looking for
    // "C" does not stop at a longer name that begins with C.
    if (line.rfind(lead, 0) == 0) return line.substr(lead.size());
  }
  throw std::runtime_error("derived.txt: no formula for " + name);
}

}  // namespace

ModelTables::ModelTables()
    : rateEntries(readTable("rates.txt")), outputEntries(readTable("outputs.txt")) {
  freeC_ = std::make_unique<Expression>(formulaOf("C"), symbols_);
  nuclearR_ = std::make_unique<Expression>(formulaOf("Rn"), symbols_);
  for (const TableEntry& e : rateEntries) rates_.emplace(e.number, Expression(e.text, symbols_));
  for (const TableEntry& e : outputEntries) {
    outputs_.emplace(e.number, Expression(e.text, symbols_));
  }
}

// y must hold 83 values and p 46. The order of the last three steps matters: C may use the light,
// and Rn may use C as well.
std::vector<double> ModelTables::values(const double* y, const double* p, double light) const {
  // A formula that reads a slot before it is filled yields NaN, which then fails every comparison
  // instead of passing as a plausible number.
  std::vector<double> v(symbols_.count(), std::numeric_limits<double>::quiet_NaN());
  for (int i = 0; i < 83; ++i) v[i] = y[i];
  for (int i = 0; i < 46; ++i) v[83 + i] = p[i];
  v[symbols_.slot(Symbols::light)] = light;
  v[symbols_.slot("C")] = freeC_->evaluate(v).value;
  v[symbols_.slot("Rn")] = nuclearR_->evaluate(v).value;
  return v;
}

std::vector<double> ModelTables::magnitudes(const double* y, const double* p,
                                            double light) const {
  std::vector<double> v = values(y, p, light);
  for (double& x : v) x = std::abs(x);
  // Takes the magnitude, not the absolute value: if C were 5 - 3, its slot would hold 8 and not 2.
  // Rn comes after it, so that it builds on this larger C.
  v[symbols_.slot("C")] = freeC_->evaluate(v).magnitude;
  v[symbols_.slot("Rn")] = nuclearR_->evaluate(v).magnitude;
  return v;
}

Evaluation ModelTables::rate(int stateNumber, const std::vector<double>& values) const {
  // at() throws std::out_of_range for a number that has no entry in the table.
  return rates_.at(stateNumber).evaluate(values);
}
Evaluation ModelTables::output(int code, const std::vector<double>& values) const {
  return outputs_.at(code).evaluate(values);
}
int ModelTables::rateOperations(int stateNumber) const {
  return rates_.at(stateNumber).operations();
}
int ModelTables::outputOperations(int code) const { return outputs_.at(code).operations(); }

const ModelTables& tables() {
  // Built on the first call and shared afterwards, so the files are read and parsed once.
  static const ModelTables t;
  return t;
}

// Allows four epsilons of the magnitude per operation, plus one operation for the inputs. Nine
// operations at magnitude 2 allow 4 * 10 * 2.2e-16 * 2, about 1.8e-14. The comparison includes
// equality, so two zeros agree at magnitude 0, and a NaN on either side gives false.
bool withinRoundOff(double a, double b, double magnitude, int operations) {
  const double eps = std::numeric_limits<double>::epsilon();
  return std::abs(a - b) <= 4.0 * (operations + 1) * eps * magnitude;
}

}  // namespace kelvor::model::testing
