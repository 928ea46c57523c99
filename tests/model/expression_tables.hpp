// An evaluator for the model's expression tables, kept apart from the production code:
// tests/data/model holds the rate expressions, the output quantities and the derived sums
// as plain text, and this reads, parses and evaluates them over named values, so a wrong
// sign, a swapped name or a dropped term in the compiled model shows up as a mismatch.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvor::model::testing {

// Named values an expression can read: the 83 states, the 46 parameters, C, Rn, LD_VAL(1).
class Symbols {
 public:
  Symbols();
  int slot(const std::string& name) const;  // throws for a name that is not known
  int count() const { return static_cast<int>(names_.size()); }
  const std::string& name(int slot) const { return names_[slot]; }

  static constexpr const char* light = "LD_VAL(1)";

 private:
  std::vector<std::string> names_;
  std::map<std::string, int> slots_;
};

struct Evaluation {
  double value;
  double magnitude;  // the same expression over the absolute values: scales the round-off
};

// A parsed expression. Sums and products are evaluated left to right, a leading minus
// negates the first factor of its term, x^n multiplies x by itself left to right.
class Expression {
 public:
  struct Node;
  Expression(const std::string& text, const Symbols& symbols);
  ~Expression();
  Expression(Expression&&) noexcept;
  Expression& operator=(Expression&&) noexcept;

  Evaluation evaluate(const std::vector<double>& values) const;  // values indexed by slot
  int operations() const { return operations_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::unique_ptr<Node> root_;
  int operations_ = 0;
};

// One line of a table file: a number, an optional name, and the expression.
struct TableEntry {
  int number;
  std::string name;  // empty where the file gives none
  std::string text;
};

std::vector<TableEntry> readTable(const std::string& fileName);  // under tests/data/model

// The tables parsed once, with an evaluation of the whole model at given inputs.
class ModelTables {
 public:
  ModelTables();

  const Symbols& symbols() const { return symbols_; }
  // Values for all slots: y (83), p (at least 46), the light, and C and Rn derived from
  // their own formula texts.
  std::vector<double> values(const double* y, const double* p, double light) const;
  // The same over absolute values, with C and Rn replaced by the absolute sums of their
  // terms: evaluated there, an expression bounds the size of everything its round-off
  // can come from, the round-off of C and Rn included.
  std::vector<double> magnitudes(const double* y, const double* p, double light) const;
  Evaluation rate(int stateNumber, const std::vector<double>& values) const;  // 1..83
  Evaluation output(int code, const std::vector<double>& values) const;       // 1..251
  const Expression& freeC() const { return *freeC_; }
  const Expression& nuclearR() const { return *nuclearR_; }
  int rateOperations(int stateNumber) const;
  int outputOperations(int code) const;
  std::vector<TableEntry> rateEntries;
  std::vector<TableEntry> outputEntries;

 private:
  Symbols symbols_;
  std::unique_ptr<Expression> freeC_;
  std::unique_ptr<Expression> nuclearR_;
  std::map<int, Expression> rates_;
  std::map<int, Expression> outputs_;
};

// The tables read once for the whole test program.
const ModelTables& tables();

// |a - b| within a few units of round-off of an expression with `operations` operations
// whose absolute-value evaluation is `magnitude`.
bool withinRoundOff(double a, double b, double magnitude, int operations);

}  // namespace kelvor::model::testing
