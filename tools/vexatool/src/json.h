// The --json output: nlohmann's ordered JSON keeps members in the order they are set.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace vexatool {

using Json = nlohmann::ordered_json;

// One line of JSON text, ASCII only. Bytes from a camera are not promised to be
// UTF-8: an invalid sequence becomes U+FFFD instead of failing the whole document.
std::string DumpJson(const Json& j);

}  // namespace vexatool
