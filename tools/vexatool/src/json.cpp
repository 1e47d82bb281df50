// JSON text of the --json output.
#include "json.h"

#include <cmath>
#include <cstdio>

namespace vexatool {

Json& Json::Set(const std::string& key, Json value) {
  members_.emplace_back(key, std::move(value));
  return members_.back().second;
}

Json& Json::Push(Json value) {
  items_.push_back(std::move(value));
  return items_.back();
}

std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Bytes from a camera are not promised to be UTF-8: escape everything outside ASCII.
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void Json::DumpTo(std::string* out) const {
  switch (kind_) {
    case Kind::Null: *out += "null"; break;
    case Kind::Bool: *out += bool_ ? "true" : "false"; break;
    case Kind::Int: *out += std::to_string(int_); break;
    case Kind::Uint: *out += std::to_string(uint_); break;
    case Kind::Double: {
      if (!std::isfinite(double_)) {
        *out += "null";
        break;
      }
      char b[64];
      std::snprintf(b, sizeof b, "%.6g", double_);
      *out += b;
      break;
    }
    case Kind::String: *out += JsonQuote(string_); break;
    case Kind::Array: {
      *out += "[";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) *out += ",";
        items_[i].DumpTo(out);
      }
      *out += "]";
      break;
    }
    case Kind::Object: {
      *out += "{";
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i) *out += ",";
        *out += JsonQuote(members_[i].first) + ":";
        members_[i].second.DumpTo(out);
      }
      *out += "}";
      break;
    }
  }
}

std::string Json::Dump() const {
  std::string out;
  DumpTo(&out);
  return out;
}

}  // namespace vexatool
