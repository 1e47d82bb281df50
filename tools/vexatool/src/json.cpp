// JSON text of the --json output.
#include "json.h"

namespace vexatool {

std::string DumpJson(const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace vexatool
