// A small JSON value for the --json output: objects keep their keys in insertion order.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vexatool {

class Json {
 public:
  Json() : kind_(Kind::Null) {}
  Json(bool b) : kind_(Kind::Bool), bool_(b) {}
  Json(int v) : kind_(Kind::Int), int_(v) {}
  Json(int64_t v) : kind_(Kind::Int), int_(v) {}
  Json(uint32_t v) : kind_(Kind::Int), int_(v) {}
  Json(uint64_t v) : kind_(Kind::Uint), uint_(v) {}
  Json(double v) : kind_(Kind::Double), double_(v) {}
  Json(const char* s) : kind_(Kind::String), string_(s ? s : "") {}
  Json(std::string s) : kind_(Kind::String), string_(std::move(s)) {}

  static Json Object() { Json j; j.kind_ = Kind::Object; return j; }
  static Json Array() { Json j; j.kind_ = Kind::Array; return j; }

  // Object member (replaces nothing: keys are set once by the callers).
  Json& Set(const std::string& key, Json value);
  // Array element.
  Json& Push(Json value);

  std::string Dump() const;

 private:
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  void DumpTo(std::string* out) const;

  Kind kind_;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  std::string string_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

// A JSON string literal with its quotes.
std::string JsonQuote(const std::string& s);

}  // namespace vexatool
