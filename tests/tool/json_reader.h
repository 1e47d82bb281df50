// A strict JSON reader for the tests of --json output: a document either parses
// completely (one value, only whitespace around it) or not at all.
#pragma once
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa::tooltest {

// A tagged value: only the fields that match kind carry data. Objects use std::map, so member
// order from the input is lost and members come back sorted by key.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // A missing key returns a shared static Null value, so chained lookups such as v["a"]["b"][0]
  // never throw and end in Null.
  const JsonValue& operator[](const std::string& key) const {
    static const JsonValue missing;
    auto it = members.find(key);
    return it == members.end() ? missing : it->second;
  }
  // An index out of range returns the same kind of shared Null value.
  const JsonValue& operator[](size_t i) const {
    static const JsonValue missing;
    return i < items.size() ? items[i] : missing;
  }
  // Tells an absent key apart from a key that is present with a null value, which operator[]
  // cannot do.
  bool Has(const std::string& key) const { return members.count(key) != 0; }
};

class JsonReader {
 public:
  // Skips whitespace, parses exactly one value, skips whitespace again, and fails unless the whole
  // input was consumed. For example, "[1] x" fails the final position check.
  static std::optional<JsonValue> Parse(const std::string& s) {
    JsonReader r(s);
    JsonValue v;
    r.Space();
    if (!r.Value(&v, 0)) return std::nullopt;
    r.Space();
    if (r.pos_ != s.size()) return std::nullopt;
    return v;
  }

 private:
  // Keeps only a reference, so the string must outlive the reader; Parse keeps both in the same
  // scope.
  explicit JsonReader(const std::string& s) : s_(s) {}

  // Accepts only the four JSON whitespace characters; any other byte, such as a form feed, is left
  // in place and makes the parse fail.
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches a literal at pos_ without checking what follows. "nullx" passes here, then fails later
  // at a separator or at Parse's end check.
  bool Word(const char* w) {
    const std::string word = w;
    if (s_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }
  // Appends the decoded characters to *out and returns false on an unterminated string, a raw
  // control character or an unknown escape.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          const std::string hex = s_.substr(pos_, 4);
          if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
          const long cp = std::strtol(hex.c_str(), nullptr, 16);
          pos_ += 4;
          if (cp < 0x80)
            out->push_back(static_cast<char>(cp));
          else
            out->push_back('?');  // the tests only look at ASCII
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // Checks the JSON number grammar first and only then converts the checked span with strtod. A
  // lone "-" fails, and "01" reads as 0 and leaves "1", which the caller then rejects.
  bool Number(double* out) {
    const size_t start = pos_;
    Take('-');
    if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) return false;
    // A leading zero must stand alone.
    if (s_[pos_] == '0')
      ++pos_;
    else
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    // A fraction needs at least one digit after the dot, so "1." is refused.
    if (Take('.')) {
      if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) return false;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // The exponent sign is optional, but at least one digit must follow it.
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) return false;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    *out = std::strtod(s_.substr(start, pos_ - start).c_str(), nullptr);
    return true;
  }
  // Refuses values deeper than depth 64, which bounds recursion; the position check also makes
  // empty input fail.
  bool Value(JsonValue* v, int depth) {
    if (depth > 64 || pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      v->kind = JsonValue::Kind::Object;
      Space();
      // Only an empty object may close right after '{'. A '}' after a comma fails in String, so
      // trailing commas are refused.
      if (Take('}')) return true;
      for (;;) {
        std::string key;
        Space();
        if (!String(&key)) return false;
        Space();
        if (!Take(':')) return false;
        Space();
        JsonValue member;
        if (!Value(&member, depth + 1)) return false;
        if (v->members.count(key)) return false;  // duplicate keys are a defect of the writer
        v->members[key] = std::move(member);
        Space();
        if (Take('}')) return true;
        if (!Take(',')) return false;
      }
    }
    if (c == '[') {
      ++pos_;
      v->kind = JsonValue::Kind::Array;
      Space();
      // The same rule applies to arrays: a ']' after a comma fails when parsing the next value.
      if (Take(']')) return true;
      for (;;) {
        Space();
        JsonValue item;
        if (!Value(&item, depth + 1)) return false;
        v->items.push_back(std::move(item));
        Space();
        if (Take(']')) return true;
        if (!Take(',')) return false;
      }
    }
    if (c == '"') {
      v->kind = JsonValue::Kind::String;
      return String(&v->text);
    }
    if (Word("true")) {
      v->kind = JsonValue::Kind::Bool;
      v->boolean = true;
      return true;
    }
    if (Word("false")) {
      v->kind = JsonValue::Kind::Bool;
      return true;
    }
    // null keeps the default Kind::Null.
    if (Word("null")) return true;
    // Any other leading character is tried as a number, and an invalid one fails inside Number.
    v->kind = JsonValue::Kind::Number;
    return Number(&v->number);
  }

  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace vexa::tooltest
