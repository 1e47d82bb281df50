// The formula evaluator: operators, precedence, functions, lazy ?:, and every
// error a hostile formula can provoke.
#include "vexa/genicam/formula.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "vexa/genicam/exceptions.h"

using namespace vexa::genicam;

namespace {

// The formula is parsed when it is constructed, which is where the syntax errors below are thrown.
// Variables are resolved through vars.at, which throws std::out_of_range for any name not in the
// map.
FormulaValue Eval(const std::string& text, bool integer, const std::map<std::string, FormulaValue>& vars = {}) {
  Formula f(text, integer, "Test");
  return f.Evaluate([&](const std::string& name) { return vars.at(name); });
}

}  // namespace

TEST(Formula, EvaluatesLikeTheDescriptionFilesExpect) {
  const std::map<std::string, FormulaValue> vars = {{"W", FormulaValue::Int(640)},
                                                    {"H", FormulaValue::Int(480)},
                                                    {"PF", FormulaValue::Int(0x010C0006)},
                                                    {"ZERO", FormulaValue::Int(0)},
                                                    {"HALF", FormulaValue::Float(0.5)}};
  // Results are compared through AsFloat within 1e-9, so integer and float results are checked the
  // same way.
  struct Case {
    const char* text;
    bool integer;
    double expected;
  } cases[] = {
      {"1 + 2 * 3", true, 7},
      {"(1 + 2) * 3", true, 9},
      {"7 / 2", true, 3},
      {"7 / 2", false, 3.5},
      {"-7 % 3", true, -1},
      {"2 ** 10", true, 1024},
      {"2 ** 3 ** 2", true, 512},  // right-associative
      {"-2 ** 2", true, 4},        // unary minus binds tighter
      {"W * H * ((PF >> 16) & 0xFF) / 8", true, 640 * 480 * 12 / 8},
      {"1 << 4 | 1", true, 17},
      {"6 ^ 3", true, 5},
      {"~0", true, -1},
      {"!0 + !5", true, 1},
      {"(W = 640) && (H <> 481)", true, 1},
      {"W >= 640 || 0", true, 1},
      {"3 < 2", true, 0},
      {"W <= 639", true, 0},
      {"1 ? 2 : 3", true, 2},
      {"0 ? 2 : 1 ? 4 : 5", true, 4},
      {"0 ? 2 : 0 ? 4 : 5", true, 5},
      {"1 ? 0 ? 6 : 7 : 8", true, 7},
      {"(ZERO = 0) ? 0 : 100 / ZERO", true, 0},  // the untaken branch never runs
      {"W * HALF", true, 320},
      {"SQRT(16) + ABS(-3) + SGN(-9) + NEG(2)", false, 4},
      {"TRUNC(2.7) + FLOOR(-1.5) + CEIL(1.2) + ROUND(2.5)", false, 2 - 2 + 2 + 3},
      {"ROUND(3.14159, 2)", false, 3.14},
      {"LN(E) + LG(100) + EXP(0)", false, 4},
      {"COS(0) + SIN(0) + TAN(0) + ATAN(0) + ASIN(0) + ACOS(1)", false, 1},
      {"PI * 2", false, 2 * M_PI},
      {"1.5e3 + 0x10", false, 1516},
      {"0xFFFFFFFFFFFFFFFF", true, -1},
  };
  // Some cases need a closer look: in integer mode -7 % 3 gives -1, truncating toward zero, and W
  // * HALF gives 320. ROUND(2.5) rounds up to 3, and 0xFFFFFFFFFFFFFFFF wraps to -1 as a signed
  // 64-bit value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NEAR(Eval(c.text, c.integer, vars).AsFloat(), c.expected, 1e-9);
  }
  // The same text gives an integer result in integer mode, 3, and a float in float mode, 3.5.
  EXPECT_TRUE(Eval("7 / 2", true).isInt);
  EXPECT_FALSE(Eval("7 / 2", false).isInt);
}

// Evaluation faults are raised as OutOfRangeException, and each description names the node "Test".
// Syntax faults are raised at construction as InvalidArgumentException.
TEST(Formula, ReportsFaultsAsErrorsNamingTheNode) {
  const std::map<std::string, FormulaValue> vars = {{"ZERO", FormulaValue::Int(0)},
                                                    {"BIG", FormulaValue::Int(INT64_MAX)}};
  struct Case {
    const char* text;
    bool integer;
    const char* why;
  } evaluation[] = {
      {"1 / ZERO", true, "division by zero"},     {"1 % ZERO", true, "division by zero"},
      {"1.0 / ZERO", false, "division by zero"},  {"BIG + 1", true, "integer overflow"},
      {"BIG * 2", true, "integer overflow"},      {"-BIG - 2", true, "integer overflow"},
      {"2 ** 64", true, "integer overflow"},      {"1 << 64", true, "shift"},
      {"1 << 63 << 1", true, "integer overflow"}, {"10 ** 400", false, "overflow"},
      {"SQRT(-1)", false, "square root"},         {"LN(0)", false, "logarithm"},
  };
  // An exception of any other type escapes the try, and gtest reports the test as failed.
  for (const Case& c : evaluation) {
    SCOPED_TRACE(c.text);
    try {
      Eval(c.text, c.integer, vars);
      ADD_FAILURE() << "no error";
    } catch (const OutOfRangeException& e) {
      EXPECT_NE(std::string(e.GetDescription()).find(c.why), std::string::npos) << e.GetDescription();
      EXPECT_NE(std::string(e.GetDescription()).find("Node 'Test'"), std::string::npos);
    }
  }
  // The list includes an empty text, unbalanced parentheses, an unknown function, a wrong number
  // of arguments and a literal too large for 64 bits. Each one is rejected at construction.
  const char* syntax[] = {"",           "1 +",   "(1",    "1)",    "1 2",     "FOO(1)",
                          "SQRT(1, 2)", "1 ? 2", "1 : 2", "a $ b", "ROUND()", "99999999999999999999",
                          ", 1"};
  for (const char* text : syntax) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Formula(text, true, "Test"), InvalidArgumentException);
  }
}

TEST(Formula, DeepNestingIsBoundedWithoutRecursion) {
  auto nested = [](size_t depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
  // Exactly kMaxDepth pairs of parentheses are accepted, and one more pair is rejected while
  // parsing.
  EXPECT_EQ(Eval(nested(Formula::kMaxDepth), true).i, 1);
  try {
    Formula(nested(Formula::kMaxDepth + 1), true, "Deep");
    ADD_FAILURE() << "no error";
  } catch (const InvalidArgumentException& e) {
    EXPECT_NE(std::string(e.GetDescription()).find("nested deeper than"), std::string::npos);
  }
  // Long flat chains and unary runs go through the explicit stacks.
  std::string chain = "1";
  for (int i = 0; i < 4000; ++i) chain += "+1";
  // 1 followed by 4000 "+1" gives 4001. The 5000 minus signs are an even count, so the value stays
  // 1.
  EXPECT_EQ(Eval(chain, true).i, 4001);
  EXPECT_EQ(Eval(std::string(5000, '-') + "1", true).i, 1);
  // A text one character longer than kMaxLength is rejected by the constructor.
  EXPECT_THROW(Formula(std::string(Formula::kMaxLength + 1, '1'), true, "Long"), InvalidArgumentException);
}
