// features, get, set, execute: camera features by name, through the node map.
#include <CLI/CLI.hpp>
#include <memory>
#include <set>

#include "camera_features.h"
#include "cli.h"
#include "json.h"
#include "session.h"
#include "tool.h"

namespace vexatool {

using namespace vexa::genicam;

namespace {

// A feature's value for --json: numbers as numbers, booleans as booleans, the
// rest as text. Throws ToolError like Features::Get.
Json JsonValue(Features& f, INode& n) {
  return f.Guard("reading " + n.GetName(), [&]() -> Json {
    if (n.AsEnumeration() || n.AsString() || (n.AsRegister() && !n.AsInteger() && !n.AsFloat())) return n.ToString();
    if (IBoolean* b = n.AsBoolean()) return b->GetValue();
    if (IInteger* i = n.AsInteger()) return i->GetValue();
    if (IFloat* x = n.AsFloat()) return x->GetValue();
    return n.ToString();
  });
}

void PrintWarnings(const Features& f, Io& io) {
  for (const std::string& w : f.Warnings()) io.err << "vexa-tool: description file: " << Printable(w) << "\n";
}

// A feature command's result: under --json one document naming the device and
// then `fields` in order, else the text.
void Report(const GlobalOptions& g, Io& io, const std::string& device, std::vector<std::pair<const char*, Json>> fields,
            const std::string& text) {
  // Without --json only the prepared text is written and `fields` is ignored.
  if (!g.json) {
    io.out << text;
    return;
  }
  Json j = Json::object();
  j["device"] = device;
  // A key that appears twice in `fields` keeps the later value.
  for (auto& [key, value] : fields) j[key] = std::move(value);
  io.out << DumpJson(j) << "\n";
}

// ---- features ----

struct FeaturesArgs {
  // Listing from "Root" prints no header line for it. Any other starting category prints its own
  // name as the first line.
  std::string category = "Root";
  bool all = false;
};

void ListFeatures(const GlobalOptions& g, const FeaturesArgs& a, Io& io) {
  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_READONLY);
  Features f(*dev);
  PrintWarnings(f, io);
  // The starting node must be a category; a plain feature given as CATEGORY is a usage error.
  INode& top = f.Need(a.category);
  if (!top.AsCategory())
    throw ToolError(kExitUsage, "features: " + a.category + " is a " + top.GetTypeName() + ", not a category");

  Json list = Json::array();
  std::string text;
  // Depth-first with an explicit stack; a category reached twice is shown once.
  struct Item {
    INode* node;
    int depth;
    std::string path;
  };
  // The walk starts at depth 0 with an empty path, so the top category's path becomes its bare
  // name.
  std::vector<Item> stack{{&top, 0, ""}};
  std::set<INode*> seen;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    INode& n = *it.node;
    // Any node reached a second time through another category is skipped. This applies to features
    // as well as categories, and it keeps a category cycle from looping.
    if (!seen.insert(&n).second) continue;
    const EAccessMode mode = f.Guard("reading the access mode of " + n.GetName(), [&] { return n.GetAccessMode(); });
    // Without --all, invisible and not-implemented nodes are dropped. For a category this drops
    // its whole subtree, since its children are never pushed.
    if (!a.all && (n.GetVisibility() == Invisible || mode == NI)) continue;
    const std::string indent(static_cast<size_t>(it.depth) * 2, ' ');
    if (ICategory* c = n.AsCategory()) {
      if (it.depth > 0 || a.category != "Root") text += indent + n.GetName() + "\n";
      // The slash-joined chain of category names becomes the "category" field of each feature
      // below it, e.g. Root/ImageFormatControl.
      const std::string path = it.path.empty() ? n.GetName() : it.path + "/" + n.GetName();
      const auto children = c->GetFeatures();
      // Children are pushed in reverse so that popping the stack visits them in the category's own
      // order.
      for (auto ch = children.rbegin(); ch != children.rend(); ++ch)
        stack.push_back({*ch, it.depth + (it.depth > 0 || a.category != "Root" ? 1 : 0), path});
      continue;
    }
    Json j = Json::object();
    j["name"] = n.GetName();
    j["category"] = it.path;
    j["type"] = ValueKind(n);
    j["access"] = AccessModeName(mode);
    std::string value;
    // Values are read only for readable non-commands. A read that throws ToolError is kept as an
    // "error" field and shown as <message>, so one bad feature does not end the listing.
    if ((mode == RO || mode == RW) && !n.AsCommand()) {
      try {
        j["value"] = JsonValue(f, n);
        value = n.ToString();
      } catch (const ToolError& e) {
        j["error"] = e.what();
        value = std::string("<") + e.what() + ">";
      }
    }
    if (IFloat* x = n.AsFloat(); x && !x->GetUnit().empty()) j["unit"] = x->GetUnit();
    list.push_back(j);
    std::string line = indent + n.GetName();
    if (!value.empty()) line += " = " + Printable(value);
    // The unit follows the text value only when a value was shown.
    if (IFloat* x = n.AsFloat(); x && !value.empty() && !x->GetUnit().empty()) line += " " + x->GetUnit();
    text += line + "  [" + AccessModeName(mode) + (n.AsCommand() ? ", command" : "") + "]\n";
  }
  // JSON lists features flat in visit order, while the text shows the tree through indentation.
  Report(g, io, dev->Entry().name, {{"category", a.category}, {"features", std::move(list)}}, text);
}

// ---- get ----

void GetFeatures(const GlobalOptions& g, const std::vector<std::string>& names, Io& io) {
  // Fails before any session is opened.
  if (names.empty()) UsageError("get", "missing NAME");
  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_READONLY);
  Features f(*dev);
  PrintWarnings(f, io);
  Json values = Json::object();
  std::string text;
  // Each name is read as it comes, but Report runs only after the loop. A name that throws
  // therefore stops the command with nothing printed.
  for (const std::string& name : names) {
    INode& n = f.Need(name);
    // The value is read twice: once for JSON and once as text through Get. A repeated name
    // overwrites its JSON key but adds a second text line.
    values[name] = JsonValue(f, n);
    text += name + " = " + Printable(f.Get(name)) + "\n";
  }
  Report(g, io, dev->Entry().name, {{"features", std::move(values)}}, text);
}

// ---- set ----

void SetFeatures(const GlobalOptions& g, const std::vector<std::string>& assignments, Io& io) {
  if (assignments.empty()) UsageError("set", "missing NAME=VALUE");
  std::vector<std::pair<std::string, std::string>> todo;
  // Every assignment is split before the camera is opened, so a malformed NAME=VALUE fails without
  // touching the device.
  for (const std::string& a : assignments) todo.push_back(SplitAssignment("set", a));
  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_EXCLUSIVE_CONTROL);
  Features f(*dev);
  PrintWarnings(f, io);
  Json values = Json::object();
  std::string text;
  for (const auto& [name, value] : todo) {
    // Assignments apply in the given order. Ones made before a later throw stay applied.
    f.Set(name, value);
    INode& n = f.Need(name);
    const EAccessMode mode = n.GetAccessMode();
    // A readable feature is read back after the write. A write-only one can only echo the
    // requested text.
    if (mode == RW || mode == RO) {
      values[name] = JsonValue(f, n);
      text += name + " = " + Printable(f.Get(name)) + "\n";
    } else {
      values[name] = value;
      text += name + " = " + Printable(value) + " (write-only)\n";
    }
  }
  Report(g, io, dev->Entry().name, {{"features", std::move(values)}}, text);
}

// ---- execute ----

struct ExecuteArgs {
  std::string command;
  // Default wait for the command to report done; 0 to 3600000 ms (one hour) is accepted.
  int timeoutMs = 3000;
};

void ExecuteFeature(const GlobalOptions& g, const ExecuteArgs& a, Io& io) {
  if (a.command.empty()) UsageError("execute", "missing COMMAND");
  if (a.timeoutMs < 0 || a.timeoutMs > 3600000) UsageError("execute", "--timeout must be 0 to 3600000 ms");
  Session s(g);
  auto dev = s.OpenSelected(DEVICE_ACCESS_EXCLUSIVE_CONTROL);
  Features f(*dev);
  PrintWarnings(f, io);
  const bool done = f.Execute(a.command, a.timeoutMs);
  Report(g, io, dev->Entry().name, {{"command", a.command}, {"done", done}},
         a.command + (done ? " done" : " sent; the camera has not reported it done") + "\n");
  // Report runs before the throw, so the result is printed even when the tool exits with the
  // timeout code.
  if (!done) throw ToolError(kExitTimeout, a.command + " was not done within " + std::to_string(a.timeoutMs) + " ms");
}

}  // namespace

CommandRunner AddFeatures(CLI::App& sub, const GlobalOptions& g) {
  // The argument storage that CLI11 binds to is held in a shared_ptr so it outlives this function
  // and is shared with the runner. `g` is captured by reference, so it must outlive the runner.
  auto a = std::make_shared<FeaturesArgs>();
  sub.add_option("CATEGORY", a->category);
  sub.add_flag("--all", a->all);
  return [&g, a](Io& io) { ListFeatures(g, *a, io); };
}

CommandRunner AddGet(CLI::App& sub, const GlobalOptions& g) {
  auto names = std::make_shared<std::vector<std::string>>();
  sub.add_option("NAME", *names);
  return [&g, names](Io& io) { GetFeatures(g, *names, io); };
}

CommandRunner AddSet(CLI::App& sub, const GlobalOptions& g) {
  auto assignments = std::make_shared<std::vector<std::string>>();
  sub.add_option("NAME=VALUE", *assignments);
  return [&g, assignments](Io& io) { SetFeatures(g, *assignments, io); };
}

CommandRunner AddExecute(CLI::App& sub, const GlobalOptions& g) {
  auto a = std::make_shared<ExecuteArgs>();
  sub.add_option("COMMAND", a->command);
  sub.add_option("--timeout", a->timeoutMs);
  return [&g, a](Io& io) { ExecuteFeature(g, *a, io); };
}

}  // namespace vexatool
