// Formulas of SwissKnife and Converter nodes: parsed once into postfix code,
// evaluated on explicit stacks (no recursion per nesting level, no code execution).
// Division by zero, integer overflow and non-finite results are errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::genicam {

// A value inside a formula: an integer until something makes it a float.
struct FormulaValue {
  bool isInt = true;
  int64_t i = 0;
  double d = 0.0;

  static FormulaValue Int(int64_t v) { return {true, v, static_cast<double>(v)}; }
  static FormulaValue Float(double v) { return {false, 0, v}; }
  double AsFloat() const { return isInt ? static_cast<double>(i) : d; }
};

class Formula {
 public:
  // Longest formula text and deepest bracket nesting accepted.
  static constexpr size_t kMaxLength = 16 * 1024;
  static constexpr size_t kMaxDepth = 256;

  // Parses `text`; throws InvalidArgumentException naming `owner` on a syntax error.
  // In integer mode numbers stay 64-bit integers where they can (IntSwissKnife);
  // otherwise every number is a double.
  Formula(std::string_view text, bool integerMode, const std::string& owner);

  // Names of the variables the formula uses, in first-use order.
  const std::vector<std::string>& Variables() const { return variables_; }

  // Evaluates with `lookup` giving each variable's value (called only for variables
  // reached: the untaken branch of ?: is skipped). Throws with the owner's name.
  FormulaValue Evaluate(const std::function<FormulaValue(const std::string&)>& lookup) const;

  const std::string& Text() const { return text_; }

  enum class Op : uint8_t;

 private:
  struct Instr {
    Op op;
    FormulaValue value;  // constants
    uint32_t arg = 0;    // variable index, jump target, function id
  };
  std::string text_;
  std::string owner_;
  bool integerMode_;
  std::vector<Instr> code_;
  std::vector<std::string> variables_;
};

}  // namespace vexa::genicam
