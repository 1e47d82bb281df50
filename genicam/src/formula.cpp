// The formula evaluator: a tokenizer, a shunting-yard pass that emits postfix code
// (with jumps for ?:, so an untaken branch is never evaluated) and a stack machine.
#include "vexa/genicam/formula.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "vexa/genicam/exceptions.h"

namespace vexa::genicam {

// The order of these values matters: IsUnary treats everything from kNeg through kNot as unary,
// and Evaluate handles every other value after kCall as a binary operator.
enum class Formula::Op : uint8_t {
  kConst,
  kVar,
  kJumpIfZero,
  kJump,
  kCall,
  // unary
  kNeg,
  kPlus,
  kBitNot,
  kNot,
  // binary
  kOr,
  kAnd,
  kBitOr,
  kBitXor,
  kBitAnd,
  kEq,
  kNe,
  kLt,
  kGt,
  kLe,
  kGe,
  kShl,
  kShr,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kPow,
};

namespace {

using Op = Formula::Op;

// One callable function and the number of arguments it accepts.
struct Function {
  const char* name;
  uint8_t minArgs, maxArgs;
};
// A function's position in this table is its id: the parser stores index + 1 in a '(' entry and
// encodes the index into kCall's argument, so the order must stay fixed once code exists.
constexpr Function kFunctions[] = {{"SGN", 1, 1},  {"NEG", 1, 1},   {"ATAN", 1, 1},  {"COS", 1, 1},  {"SIN", 1, 1},
                                   {"TAN", 1, 1},  {"ABS", 1, 1},   {"EXP", 1, 1},   {"LN", 1, 1},   {"LG", 1, 1},
                                   {"SQRT", 1, 1}, {"TRUNC", 1, 1}, {"FLOOR", 1, 1}, {"CEIL", 1, 1}, {"ROUND", 1, 2},
                                   {"ASIN", 1, 1}, {"ACOS", 1, 1}};

// Higher precedence binds tighter; rightAssoc keeps equal-precedence operators on the stack, so
// 2**3**2 groups as 2**(3**2).
struct BinaryInfo {
  const char* text;
  Op op;
  int precedence;
  bool rightAssoc;
};
// Longest spellings first, so "<=" is not read as "<".
constexpr BinaryInfo kBinary[] = {
    {"**", Op::kPow, 12, true},  {"<<", Op::kShl, 9, false}, {">>", Op::kShr, 9, false},   {"<=", Op::kLe, 8, false},
    {">=", Op::kGe, 8, false},   {"<>", Op::kNe, 7, false},  {"!=", Op::kNe, 7, false},    {"==", Op::kEq, 7, false},
    {"&&", Op::kAnd, 3, false},  {"||", Op::kOr, 2, false},  {"=", Op::kEq, 7, false},     {"<", Op::kLt, 8, false},
    {">", Op::kGt, 8, false},    {"+", Op::kAdd, 10, false}, {"-", Op::kSub, 10, false},   {"*", Op::kMul, 11, false},
    {"/", Op::kDiv, 11, false},  {"%", Op::kMod, 11, false}, {"&", Op::kBitAnd, 6, false}, {"|", Op::kBitOr, 4, false},
    {"^", Op::kBitXor, 5, false}};
// Unary operators bind tighter than **: in "-2**2" the '**' pops the pending kNeg first, so the
// result is (-2)**2 = 4.
constexpr int kUnaryPrecedence = 13;
// Lowest precedence, so '?' first flushes every pending binary operator of its condition.
constexpr int kTernaryPrecedence = 1;

bool IsUnary(Op op) { return op >= Op::kNeg && op <= Op::kNot; }

// Entries of the operator stack.
struct Pending {
  // kParen is an open bracket or function call, kQuestion an open '?' waiting for ':', and kColon
  // an else branch whose jump still needs its target.
  enum Kind { kOperator, kParen, kQuestion, kColon } kind;
  Op op = Op::kAdd;
  int precedence = 0;
  uint32_t at = 0;    // question/colon: the jump to patch; paren: function index + 1 (0: none)
  uint32_t args = 0;  // paren of a function: arguments seen
};

}  // namespace

// Parses in one left-to-right pass, emitting postfix code into code_ as it goes, with no
// recursion.
Formula::Formula(std::string_view text, bool integerMode, const std::string& owner)
    : text_(text), owner_(owner), integerMode_(integerMode) {
  // Errors report a 1-based character position and at most the first 200 characters of the
  // formula.
  auto fail = [&](const std::string& why, size_t at) {
    VEXA_GC_THROW(InvalidArgumentException, "Node '" + owner_ + "': formula \"" + text_.substr(0, 200) + "\": " + why +
                                                " at character " + std::to_string(at + 1));
  };
  if (text.size() > kMaxLength) fail("longer than " + std::to_string(kMaxLength) + " characters", kMaxLength);

  // Operators, brackets and ternary parts that are still waiting for their right-hand side.
  std::vector<Pending> ops;
  // Counts the brackets currently open, function calls included, against kMaxDepth.
  size_t depth = 0;
  // True where a value, a unary operator or '(' may come next; false where a binary operator, ')',
  // ',', '?' or ':' may come next.
  bool expectOperand = true;
  auto emit = [&](Op op, uint32_t arg = 0, FormulaValue v = {}) { code_.push_back({op, v, arg}); };
  // Moves one pending entry to the output (operators) or closes it (a colon's jump).
  auto flush = [&](const Pending& p, size_t at) {
    if (p.kind == Pending::kOperator) {
      emit(p.op);
    } else if (p.kind == Pending::kColon) {
      // Points the then-branch's kJump just past the else branch.
      code_[p.at].arg = static_cast<uint32_t>(code_.size());
    } else {
      fail(p.kind == Pending::kQuestion ? "'?' without ':'" : "unbalanced '('", at);
    }
  };
  // Emits pending operators that bind at least as tightly as `precedence` (or strictly tighter
  // when not inclusive), stopping at an open bracket or '?'.
  auto popAbove = [&](int precedence, bool inclusive, size_t at) {
    while (!ops.empty() && ops.back().kind != Pending::kParen && ops.back().kind != Pending::kQuestion) {
      const Pending& top = ops.back();
      // A pending ':' closes only for a new '?' (which has ternary precedence), not for an
      // ordinary binary operator.
      if (top.kind == Pending::kColon && precedence > kTernaryPrecedence) break;
      if (top.kind == Pending::kOperator &&
          (top.precedence < precedence || (top.precedence == precedence && !inclusive)))
        break;
      Pending p = top;
      ops.pop_back();
      flush(p, at);
    }
  };

  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    const size_t start = i;
    // A number starts with a digit, or with '.' followed by a digit, as in ".5".
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
      if (!expectOperand) fail("a number where an operator belongs", start);
      std::string number;
      bool isFloat = false;
      // "0x" with no digits, or with more than 16 hex digits, is rejected; 16 digits always fit
      // strtoull's 64 bits.
      if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        i += 2;
        while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) number += text[i++];
        if (number.empty() || number.size() > 16) fail("a bad hexadecimal number", start);
        const uint64_t v = std::strtoull(number.c_str(), nullptr, 16);
        // Outside integer mode a hex constant becomes a double, which can round values above 2^53.
        if (!integerMode_) {
          emit(Op::kConst, 0, FormulaValue::Float(static_cast<double>(v)));
        } else {
          // Hexadecimal constants are bit patterns: 0xFFFFFFFFFFFFFFFF is -1.
          emit(Op::kConst, 0, FormulaValue::Int(static_cast<int64_t>(v)));
        }
      } else {
        // Collects digits, dots and one exponent marker with its sign or digit; strtod then
        // rejects what it cannot read fully, such as "1.2.3".
        while (i < text.size()) {
          const char d = text[i];
          if (std::isdigit(static_cast<unsigned char>(d))) {
            number += d;
          } else if (d == '.') {
            isFloat = true;
            number += d;
          } else if ((d == 'e' || d == 'E') && i + 1 < text.size() &&
                     (std::isdigit(static_cast<unsigned char>(text[i + 1])) ||
                      ((text[i + 1] == '-' || text[i + 1] == '+') && i + 2 < text.size() &&
                       std::isdigit(static_cast<unsigned char>(text[i + 2]))))) {
            isFloat = true;
            number += d;
            number += text[++i];
          } else {
            break;
          }
          ++i;
        }
        if (number.size() > 64) fail("a number too long", start);
        char* end = nullptr;
        // A '.' or an exponent makes a number a double even in integer mode, so "1e3" becomes
        // 1000.0.
        if (isFloat || !integerMode_) {
          const double v = std::strtod(number.c_str(), &end);
          if (*end || !std::isfinite(v)) fail("a bad number", start);
          emit(Op::kConst, 0, FormulaValue::Float(v));
        } else {
          // errno is cleared so ERANGE here comes from this strtoll call alone.
          errno = 0;
          const long long v = std::strtoll(number.c_str(), &end, 10);
          if (*end || errno == ERANGE) fail("an integer out of the 64-bit range", start);
          emit(Op::kConst, 0, FormulaValue::Int(v));
        }
      }
      expectOperand = false;
      continue;
    }
    // Names may contain dots, so "A.B" is read as one variable name.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      if (!expectOperand) fail("a name where an operator belongs", start);
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '.'))
        ++i;
      const std::string name(text.substr(start, i - start));
      size_t j = i;
      while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      // A name followed by '(' (spaces allowed in between) is a function call, and only names in
      // kFunctions are accepted.
      if (j < text.size() && text[j] == '(') {
        uint32_t fn = 0;
        while (fn < std::size(kFunctions) && name != kFunctions[fn].name) ++fn;
        if (fn == std::size(kFunctions)) fail("an unknown function " + name, start);
        if (++depth > kMaxDepth) fail("nested deeper than " + std::to_string(kMaxDepth) + " levels", start);
        // Stores the function index + 1 so that 0 can mean a plain bracket.
        ops.push_back({Pending::kParen, Op::kAdd, 0, fn + 1, 0});
        i = j + 1;
        continue;  // still expecting an operand (the first argument)
      }
      // A variable already used reuses its index, so each name is looked up at most once per
      // evaluation.
      uint32_t index = 0;
      while (index < variables_.size() && variables_[index] != name) ++index;
      if (index == variables_.size()) {
        // PI and E are constants, never variables.
        if (name == "PI") {
          emit(Op::kConst, 0, FormulaValue::Float(M_PI));
          expectOperand = false;
          continue;
        }
        if (name == "E") {
          emit(Op::kConst, 0, FormulaValue::Float(M_E));
          expectOperand = false;
          continue;
        }
        variables_.push_back(name);
      }
      emit(Op::kVar, index);
      expectOperand = false;
      continue;
    }
    // Consumes one character; a two-character operator is found further down, which resets i.
    ++i;
    switch (c) {
      case '(':
        if (!expectOperand) fail("'(' where an operator belongs", start);
        if (++depth > kMaxDepth) fail("nested deeper than " + std::to_string(kMaxDepth) + " levels", start);
        ops.push_back({Pending::kParen, Op::kAdd, 0, 0, 0});
        continue;
      case ')':
      case ',': {
        if (expectOperand) fail(std::string("'") + c + "' where a value belongs", start);
        // Closes everything pending inside the innermost bracket, including an open ternary.
        while (!ops.empty() && ops.back().kind != Pending::kParen) {
          Pending p = ops.back();
          ops.pop_back();
          flush(p, start);
        }
        if (ops.empty()) fail(std::string("'") + c + "' without '('", start);
        Pending& paren = ops.back();
        if (c == ',') {
          // Commas are allowed only in a function's bracket; each one counts one more argument.
          if (paren.at == 0) fail("',' outside a function's arguments", start);
          ++paren.args;
          expectOperand = true;
          continue;
        }
        // Arguments are the commas seen plus one, so "ROUND(x, 2)" has 2.
        const uint32_t fn = paren.at, args = paren.args + 1;
        ops.pop_back();
        --depth;
        if (fn != 0) {
          const Function& f = kFunctions[fn - 1];
          if (args < f.minArgs || args > f.maxArgs)
            fail(std::string(f.name) + " with a wrong number of arguments", start);
          // Packs the function index above 8 bits and the argument count (at most 2) below them.
          emit(Op::kCall, ((fn - 1) << 8) | args);
        } else if (args != 1) {
          fail("',' outside a function's arguments", start);
        }
        expectOperand = false;
        continue;
      }
      case '?':
        if (expectOperand) fail("'?' where a value belongs", start);
        // '?' ends its condition: operators of the condition are emitted before the conditional
        // jump.
        popAbove(kTernaryPrecedence, false, start);
        emit(Op::kJumpIfZero);
        // Remembers the kJumpIfZero index so that ':' can patch its target.
        ops.push_back({Pending::kQuestion, Op::kAdd, kTernaryPrecedence, static_cast<uint32_t>(code_.size() - 1), 0});
        expectOperand = true;
        continue;
      case ':': {
        if (expectOperand) fail("':' where a value belongs", start);
        // Only operators of the then-branch may lie between ':' and its '?'; a '(' in between
        // means the ':' has no matching '?' at this level.
        while (!ops.empty() && ops.back().kind != Pending::kQuestion) {
          if (ops.back().kind == Pending::kParen) fail("':' without '?'", start);
          Pending p = ops.back();
          ops.pop_back();
          flush(p, start);
        }
        if (ops.empty()) fail("':' without '?'", start);
        emit(Op::kJump);
        // The false-condition jump lands on the first instruction of the else branch. For "a ? 1 :
        // 2" the code is kVar, kJumpIfZero→4, kConst 1, kJump→5, kConst 2.
        code_[ops.back().at].arg = static_cast<uint32_t>(code_.size());
        // The '?' entry becomes a colon entry holding the kJump that flush patches once the else
        // branch ends.
        ops.back() = {Pending::kColon, Op::kAdd, kTernaryPrecedence, static_cast<uint32_t>(code_.size() - 1), 0};
        expectOperand = true;
        continue;
      }
      default:
        break;
    }
    // In operand position, only -, +, ~ and ! are accepted, and each is read as a unary operator.
    if (expectOperand) {
      Op unary = Op::kNeg;
      if (c == '-')
        unary = Op::kNeg;
      else if (c == '+')
        unary = Op::kPlus;
      else if (c == '~')
        unary = Op::kBitNot;
      else if (c == '!')
        unary = Op::kNot;
      else
        fail(std::string("'") + c + "' where a value belongs", start);
      // Caps the pending-operator stack, as the text length does for the depth of brackets.
      if (ops.size() > kMaxLength) fail("too many operators", start);
      ops.push_back({Pending::kOperator, unary, kUnaryPrecedence, 0, 0});
      continue;
    }
    const BinaryInfo* found = nullptr;
    // The first spelling that matches wins, which is why longer spellings come first in kBinary.
    for (const BinaryInfo& b : kBinary) {
      const size_t n = std::char_traits<char>::length(b.text);
      if (text.substr(start, n) == b.text) {
        found = &b;
        break;
      }
    }
    if (!found) fail(std::string("an unknown character '") + c + "'", start);
    i = start + std::char_traits<char>::length(found->text);
    // Left-associative operators also pop pending operators of equal precedence: "8-3-2" emits the
    // first '-' before pushing the second, giving 3.
    popAbove(found->precedence, !found->rightAssoc, start);
    ops.push_back({Pending::kOperator, found->op, found->precedence, 0, 0});
    expectOperand = true;
  }
  // An empty or blank text gives "no expression"; text ending on an operator, such as "1+", gives
  // "a value missing".
  if (expectOperand) fail(code_.empty() && ops.empty() ? "no expression" : "a value missing", text.size());
  // Leftover operators and colons are emitted here; a leftover '(' or '?' fails in flush.
  while (!ops.empty()) {
    Pending p = ops.back();
    ops.pop_back();
    flush(p, text.size());
  }
}

namespace {

// Evaluation errors are OutOfRangeException, and parse errors are InvalidArgumentException.
[[noreturn]] void Throw(const std::string& owner, const std::string& text, const std::string& why) {
  VEXA_GC_THROW(OutOfRangeException, "Node '" + owner + "': formula \"" + text.substr(0, 200) + "\": " + why);
}

}  // namespace

FormulaValue Formula::Evaluate(const std::function<FormulaValue(const std::string&)>& lookup) const {
  auto fail = [&](const std::string& why) { Throw(owner_, text_, why); };
  // Separates NaN (for example ASIN(2)) from infinity (for example EXP(1000)).
  auto finite = [&](double v) {
    if (std::isnan(v)) fail("the result is not a number");
    if (!std::isfinite(v)) fail("floating-point overflow");
    return FormulaValue::Float(v);
  };
  // Truncates toward zero, so 3.7 becomes 3 and -3.7 becomes -3. Values outside [-2^63, 2^63), and
  // NaN, which fails both comparisons, are errors.
  auto toInt = [&](const FormulaValue& v) -> int64_t {
    if (v.isInt) return v.i;
    const double d = std::trunc(v.d);
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) fail("a value outside the 64-bit range");
    return static_cast<int64_t>(d);
  };
  std::vector<FormulaValue> stack;
  // Each instruction pushes at most one value, so the stack never grows beyond the code size.
  stack.reserve(code_.size());
  std::vector<FormulaValue> cache(variables_.size());
  std::vector<bool> known(variables_.size(), false);
  auto pop = [&] {
    FormulaValue v = stack.back();
    stack.pop_back();
    return v;
  };
  // Runs the postfix code once from the start; jumps only move forward, so the loop ends.
  size_t pc = 0;
  while (pc < code_.size()) {
    const Instr& in = code_[pc++];
    switch (in.op) {
      case Op::kConst:
        stack.push_back(in.value);
        continue;
      case Op::kVar:
        if (!known[in.arg]) {
          FormulaValue v = lookup(variables_[in.arg]);
          // Outside integer mode an integer from lookup is turned into a double, so all arithmetic
          // there is floating-point.
          cache[in.arg] = integerMode_ || !v.isInt ? v : FormulaValue::Float(v.AsFloat());
          known[in.arg] = true;
        }
        stack.push_back(cache[in.arg]);
        continue;
      case Op::kJumpIfZero: {
        const FormulaValue c = pop();
        // Both integer 0 and 0.0 select the else branch.
        if (c.isInt ? c.i == 0 : c.d == 0.0) pc = in.arg;
        continue;
      }
      case Op::kJump:
        pc = in.arg;
        continue;
      case Op::kCall: {
        const uint32_t fn = in.arg >> 8, args = in.arg & 0xFF;
        double digits = 0;
        // A second argument is on top of the stack, so it is popped before the first.
        if (args == 2) digits = pop().AsFloat();
        const FormulaValue a = pop();
        const double x = a.AsFloat();
        const std::string name = kFunctions[fn].name;
        if (name == "SGN") {
          // SGN always returns an integer, even for a double argument.
          stack.push_back(FormulaValue::Int(x > 0 ? 1 : x < 0 ? -1 : 0));
        } else if (name == "NEG" || name == "ABS") {
          if (a.isInt) {
            // The negation of INT64_MIN does not fit in int64_t, so NEG and ABS reject it.
            if (a.i == std::numeric_limits<int64_t>::min()) fail("integer overflow");
            stack.push_back(FormulaValue::Int(name == "NEG" ? -a.i : std::llabs(a.i)));
          } else {
            stack.push_back(FormulaValue::Float(name == "NEG" ? -x : std::fabs(x)));
          }
        } else if (name == "TRUNC" || name == "FLOOR" || name == "CEIL" || (name == "ROUND" && args == 1)) {
          // Integers are already whole numbers and pass through unchanged.
          if (a.isInt) {
            stack.push_back(a);
          } else {
            const double r = name == "TRUNC"   ? std::trunc(x)
                             : name == "FLOOR" ? std::floor(x)
                             : name == "CEIL"  ? std::ceil(x)
                                               : std::round(x);
            stack.push_back(finite(r));
          }
        } else if (name == "ROUND") {
          if (digits < 0 || digits > 15) fail("ROUND with a precision outside 0 to 15");
          // The precision is truncated to an integer: ROUND(3.14159, 2) scales by 100 to 314.159,
          // rounds to 314, and gives 3.14.
          const double scale = std::pow(10.0, std::trunc(digits));
          stack.push_back(finite(std::round(x * scale) / scale));
        } else {
          double r = 0;
          if (name == "ATAN")
            r = std::atan(x);
          else if (name == "COS")
            r = std::cos(x);
          else if (name == "SIN")
            r = std::sin(x);
          else if (name == "TAN")
            r = std::tan(x);
          else if (name == "EXP")
            r = std::exp(x);
          else if (name == "ASIN")
            r = std::asin(x);
          else if (name == "ACOS")
            r = std::acos(x);
          else if (name == "SQRT") {
            if (x < 0) fail("the square root of a negative number");
            r = std::sqrt(x);
          } else if (name == "LN" || name == "LG") {
            if (x <= 0) fail("the logarithm of a number not above zero");
            r = name == "LN" ? std::log(x) : std::log10(x);
          }
          stack.push_back(finite(r));
        }
        continue;
      }
      default:
        break;
    }
    if (IsUnary(in.op)) {
      const FormulaValue a = pop();
      switch (in.op) {
        case Op::kNeg:
          if (a.isInt) {
            if (a.i == std::numeric_limits<int64_t>::min()) fail("integer overflow");
            stack.push_back(FormulaValue::Int(-a.i));
          } else {
            stack.push_back(FormulaValue::Float(-a.d));
          }
          break;
        case Op::kPlus:
          stack.push_back(a);
          break;
        case Op::kBitNot:
          stack.push_back(FormulaValue::Int(~toInt(a)));
          break;
        default:
          // Logical not: 1 when the operand is zero, otherwise 0.
          stack.push_back(FormulaValue::Int(a.isInt ? a.i == 0 : a.d == 0.0));
          break;
      }
      continue;
    }
    // The right operand is on top, so b is popped before a.
    const FormulaValue b = pop(), a = pop();
    // Integer arithmetic and comparison only when both operands are integers; otherwise both are
    // used as doubles.
    const bool ints = a.isInt && b.isInt;
    const double x = a.AsFloat(), y = b.AsFloat();
    int64_t r = 0;
    switch (in.op) {
      case Op::kOr:
        stack.push_back(FormulaValue::Int((x != 0) || (y != 0)));
        continue;
      case Op::kAnd:
        stack.push_back(FormulaValue::Int((x != 0) && (y != 0)));
        continue;
      case Op::kBitOr:
        stack.push_back(FormulaValue::Int(toInt(a) | toInt(b)));
        continue;
      case Op::kBitXor:
        stack.push_back(FormulaValue::Int(toInt(a) ^ toInt(b)));
        continue;
      case Op::kBitAnd:
        stack.push_back(FormulaValue::Int(toInt(a) & toInt(b)));
        continue;
      case Op::kEq:
        stack.push_back(FormulaValue::Int(ints ? a.i == b.i : x == y));
        continue;
      case Op::kNe:
        stack.push_back(FormulaValue::Int(ints ? a.i != b.i : x != y));
        continue;
      case Op::kLt:
        stack.push_back(FormulaValue::Int(ints ? a.i < b.i : x < y));
        continue;
      case Op::kGt:
        stack.push_back(FormulaValue::Int(ints ? a.i > b.i : x > y));
        continue;
      case Op::kLe:
        stack.push_back(FormulaValue::Int(ints ? a.i <= b.i : x <= y));
        continue;
      case Op::kGe:
        stack.push_back(FormulaValue::Int(ints ? a.i >= b.i : x >= y));
        continue;
      case Op::kShl:
      case Op::kShr: {
        // Shift counts must be in 0 to 63.
        const int64_t v = toInt(a), n = toInt(b);
        if (n < 0 || n > 63) fail("a shift by " + std::to_string(n) + " bits");
        if (in.op == Op::kShr) {
          stack.push_back(FormulaValue::Int(v >> n));
        } else {
          // Shifts as unsigned and checks that shifting back restores v: 1<<62 passes, but 1<<63
          // gives INT64_MIN, which shifts back to -1, so it fails as overflow.
          const int64_t s = static_cast<int64_t>(static_cast<uint64_t>(v) << n);
          if ((s >> n) != v) fail("integer overflow");
          stack.push_back(FormulaValue::Int(s));
        }
        continue;
      }
      case Op::kAdd:
        // Mixed or floating operands go on to the floating-point switch below.
        if (!ints) break;
        if (__builtin_add_overflow(a.i, b.i, &r)) fail("integer overflow");
        stack.push_back(FormulaValue::Int(r));
        continue;
      case Op::kSub:
        if (!ints) break;
        if (__builtin_sub_overflow(a.i, b.i, &r)) fail("integer overflow");
        stack.push_back(FormulaValue::Int(r));
        continue;
      case Op::kMul:
        if (!ints) break;
        if (__builtin_mul_overflow(a.i, b.i, &r)) fail("integer overflow");
        stack.push_back(FormulaValue::Int(r));
        continue;
      case Op::kDiv:
      case Op::kMod:
        // Tested before the integer check, so a zero divisor fails for integers and doubles alike.
        if (y == 0.0) fail("division by zero");
        if (!ints) break;
        if (a.i == std::numeric_limits<int64_t>::min() && b.i == -1) fail("integer overflow");
        // Integer division truncates toward zero: -7/2 is -3 and -7%2 is -1.
        stack.push_back(FormulaValue::Int(in.op == Op::kDiv ? a.i / b.i : a.i % b.i));
        continue;
      case Op::kPow:
        // Exponentiation by squaring with overflow checks. For 3**5: result 3, base 9; then base
        // 81; then result 243. A negative exponent falls through to std::pow, so 2**-1 gives 0.5.
        if (ints && b.i >= 0) {
          int64_t result = 1, base = a.i, e = b.i;
          bool overflow = false;
          while (e > 0 && !overflow) {
            if (e & 1) overflow = __builtin_mul_overflow(result, base, &result);
            e >>= 1;
            // The base is squared only while exponent bits remain, so an unused final squaring
            // cannot report overflow.
            if (e > 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
          }
          if (overflow) fail("integer overflow");
          stack.push_back(FormulaValue::Int(result));
          continue;
        }
        break;
      default:
        break;
    }
    double d = 0;
    switch (in.op) {
      case Op::kAdd:
        d = x + y;
        break;
      case Op::kSub:
        d = x - y;
        break;
      case Op::kMul:
        d = x * y;
        break;
      case Op::kDiv:
        d = x / y;
        break;
      case Op::kMod:
        d = std::fmod(x, y);
        break;
      // Only kPow reaches this default; every other operator has already continued.
      default:
        d = std::pow(x, y);
        break;
    }
    stack.push_back(finite(d));
  }
  // A well-formed program leaves exactly one value on the stack.
  if (stack.size() != 1) fail("internal: unbalanced evaluation");
  return stack.back();
}

}  // namespace vexa::genicam
