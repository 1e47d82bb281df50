// vexa-tool's access to camera features through the node map.
#include "camera_features.h"

#include <chrono>
#include <thread>

#include "session.h"
#include "tool.h"

namespace vexatool {

using namespace vexa::genicam;

// Reads the description file first and only then builds the port from the device's port handle, so
// the node map can be connected to it once loaded. A load failure becomes kExitFailure with the
// library's description. Connect returning false (no Port node to bind the registers to) is also
// kExitFailure, so a constructed Features always has a connected map.
Features::Features(const Device& device) {
  const std::string xml = device.DescriptionXml();
  port_ = std::make_unique<CGenTLPort>(device.Port());
  try {
    map_.LoadXMLFromString(xml);
  } catch (const GenericException& e) {
    throw ToolError(kExitFailure, std::string("the camera's description file cannot be used: ") + e.GetDescription());
  }
  if (!map_.Connect(port_.get()))
    throw ToolError(kExitFailure, "the camera's description file has no Port node for its registers");
}

// Enumeration entries are nodes of the map too, so a name that only names an entry is refused like
// an unknown name, with kExitNotFound. The reference stays valid for as long as map_ keeps the
// node.
INode& Features::Need(const std::string& name) const {
  INode* n = map_.GetNode(name);
  if (!n || n->AsEnumEntry()) throw ToolError(kExitNotFound, "the camera has no feature " + name);
  return *n;
}

// Only an AccessException whose port still holds an error keeps that error's exit code through
// ExitCodeFor. Every other GenICam exception, and an access exception with a clean port, ends as
// kExitFailure. The message is the action followed by the library's description.
void Features::Rethrow(const std::string& what, const GenericException& e) const {
  int code = kExitFailure;
  if (dynamic_cast<const AccessException*>(&e) && port_->LastError() != GC_ERR_SUCCESS)
    code = ExitCodeFor(port_->LastError());
  throw ToolError(code, what + ": " + e.GetDescription());
}

std::string Features::Get(const std::string& name) {
  INode& n = Need(name);
  return Guard("reading " + name, [&] { return n.ToString(); });
}

// Enumerations are tried before integers and give the integer value of their current entry. The
// ToolError thrown for any other type is not a GenericException, so Guard lets it pass unchanged.
int64_t Features::Integer(const std::string& name) {
  INode& n = Need(name);
  return Guard("reading " + name, [&]() -> int64_t {
    if (IEnumeration* e = n.AsEnumeration()) return e->GetIntValue();
    if (IInteger* i = n.AsInteger()) return i->GetValue();
    throw ToolError(kExitFailure, "the feature " + name + " is a " + n.GetTypeName() + ", not an integer");
  });
}

// Categories and commands are refused with kExitUsage before anything is written; for a command
// the message suggests 'execute'. Parsing the text and checking it against limits is left to the
// node's FromString inside Guard.
void Features::Set(const std::string& name, const std::string& value) {
  INode& n = Need(name);
  if (n.AsCategory() || n.AsCommand())
    throw ToolError(kExitUsage, "the feature " + name + " is a " + n.GetTypeName() + " and takes no value" +
                                    (n.AsCommand() ? " (use 'execute " + name + "')" : ""));
  Guard("setting " + name, [&] { n.FromString(value); });
}

// Runs the command, then polls IsDone every 10 ms. IsDone is checked before the deadline, so a
// command that is done on the first poll succeeds even with timeoutMs 0. A pending interrupt
// throws between polls rather than waiting out the time-out.
bool Features::Execute(const std::string& name, int timeoutMs) {
  INode& n = Need(name);
  ICommand* c = n.AsCommand();
  if (!c) throw ToolError(kExitUsage, "the feature " + name + " is a " + n.GetTypeName() + ", not a command");
  Guard("executing " + name, [&] { c->Execute(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Guard("polling " + name, [&] { return c->IsDone(); })) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ThrowIfInterrupted();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Splits at the first '=' only, so "Name=a=b" gives ("Name", "a=b") and "Name=" gives an empty
// value. A text without '=', or one that starts with it such as "=5", is a usage error.
std::pair<std::string, std::string> SplitAssignment(const std::string& command, const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0)
    throw ToolError(kExitUsage,
                    command + ": '" + text + "' is not NAME=VALUE (see 'vexa-tool " + command + " --help')");
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// The first matching interface in this order names the kind, so a node that answers more than one
// of these casts is reported by the earliest.
const char* ValueKind(INode& node) {
  if (node.AsCategory()) return "category";
  if (node.AsEnumeration()) return "enumeration";
  if (node.AsBoolean()) return "boolean";
  if (node.AsCommand()) return "command";
  if (node.AsInteger()) return "integer";
  if (node.AsFloat()) return "float";
  if (node.AsString()) return "string";
  if (node.AsRegister()) return "register";
  return "other";
}

}  // namespace vexatool
