// Camera features by name for vexa-tool: the camera's description file loaded into
// a node map whose port is the opened camera's device port.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "vexa/genicam/gentl_port.h"
#include "vexa/genicam/node_map.h"

namespace vexatool {

class Device;

class Features {
 public:
  // Reads and loads the camera's description file. Throws ToolError.
  explicit Features(const Device& device);

  // The node of a feature; throws ToolError(kExitNotFound) when the camera has none.
  vexa::genicam::INode& Need(const std::string& name) const;
  vexa::genicam::INode* Find(const std::string& name) const { return map_.GetNode(name); }
  const std::vector<std::string>& Warnings() const { return map_.GetWarnings(); }

  // The value as text (enumerations by entry name).
  std::string Get(const std::string& name);
  int64_t Integer(const std::string& name);
  bool Has(const std::string& name) const { return Find(name) != nullptr; }
  // Sets from text: integers (decimal or 0x), floats, entry names, true/false, strings.
  void Set(const std::string& name, const std::string& value);
  // Executes a command and waits (up to timeoutMs) for the camera to report it done;
  // false when it has not within that time.
  bool Execute(const std::string& name, int timeoutMs);

  // Runs f, turning GenICam exceptions into a ToolError whose exit code suits the
  // failure (a refused or timed-out port access keeps its own code).
  template <typename F>
  auto Guard(const std::string& what, F&& f) -> decltype(f());

 private:
  [[noreturn]] void Rethrow(const std::string& what, const vexa::genicam::GenericException& e) const;

  vexa::genicam::CNodeMapRef map_;
  std::unique_ptr<vexa::genicam::CGenTLPort> port_;
};

template <typename F>
auto Features::Guard(const std::string& what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const vexa::genicam::GenericException& e) {
    Rethrow(what, e);
  }
}

// "NAME=VALUE" split at the first '='; throws ToolError(kExitUsage) naming `command`.
std::pair<std::string, std::string> SplitAssignment(const std::string& command, const std::string& text);

// The value of a node as JSON-ready parts: kind "integer", "float", "boolean",
// "string", "enumeration" (text is the entry), "command" or "register".
const char* ValueKind(vexa::genicam::INode& node);

}  // namespace vexatool
