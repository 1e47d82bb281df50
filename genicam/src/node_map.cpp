// The node map: loading a description file into nodes (iteratively, bounded), and
// the nodes' reads, writes, access modes, caching and invalidation.
#include "vexa/genicam/node_map.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <unordered_map>

#include "vexa/common/zip.h"
#include "vexa/genicam/formula.h"

namespace vexa::genicam {

// Gives the short text of an access mode for error messages, such as "is not readable (access mode
// WO)". A value outside the five modes yields "?".
const char* AccessModeName(EAccessMode mode) {
  switch (mode) {
    case NI:
      return "NI";
    case NA:
      return "NA";
    case WO:
      return "WO";
    case RO:
      return "RO";
    case RW:
      return "RW";
  }
  return "?";
}

class Node;

namespace {

// Every node type the loader knows. The kKinds table maps description-file element names onto
// these, and the Is...Kind predicates below group them by the interfaces a node offers.
enum class Kind {
  kCategory,
  kInteger,
  kIntReg,
  kMaskedIntReg,
  kFloat,
  kFloatReg,
  kConverter,
  kIntConverter,
  kSwissKnife,
  kIntSwissKnife,
  kBoolean,
  kCommand,
  kEnumeration,
  kEnumEntry,
  kString,
  kStringReg,
  kRegister,
  kStructEntry,
  kPort,
};

struct KindName {
  const char* name;
  Kind kind;
};
// The loader searches this table linearly, and a tag with no row is skipped with a warning.
// StructReg maps to kStructEntry because each of its entries becomes its own node. EnumEntry has
// no row because entries are only created inside an Enumeration.
constexpr KindName kKinds[] = {
    {"Category", Kind::kCategory},
    {"Integer", Kind::kInteger},
    {"IntReg", Kind::kIntReg},
    {"MaskedIntReg", Kind::kMaskedIntReg},
    {"Float", Kind::kFloat},
    {"FloatReg", Kind::kFloatReg},
    {"Converter", Kind::kConverter},
    {"IntConverter", Kind::kIntConverter},
    {"SwissKnife", Kind::kSwissKnife},
    {"IntSwissKnife", Kind::kIntSwissKnife},
    {"Boolean", Kind::kBoolean},
    {"Command", Kind::kCommand},
    {"Enumeration", Kind::kEnumeration},
    {"String", Kind::kString},
    {"StringReg", Kind::kStringReg},
    {"Register", Kind::kRegister},
    {"StructReg", Kind::kStructEntry},
    {"Port", Kind::kPort},
};

// These kinds keep their value in device memory behind a pPort. Only these are validated by
// checkRegister, read through ReadBytes, and dropped from the cache by InvalidateNode.
bool IsRegisterKind(Kind k) {
  return k == Kind::kIntReg || k == Kind::kMaskedIntReg || k == Kind::kFloatReg || k == Kind::kStringReg ||
         k == Kind::kRegister || k == Kind::kStructEntry;
}
// Kinds that expose IInteger. StructEntry counts because each entry is a bit field that reads like
// a masked integer register.
bool IsIntegerKind(Kind k) {
  return k == Kind::kInteger || k == Kind::kIntReg || k == Kind::kMaskedIntReg || k == Kind::kIntConverter ||
         k == Kind::kIntSwissKnife || k == Kind::kStructEntry;
}
// Kinds that expose IFloat. ReadAny hands their values to formulas as floats, and GetMin/GetMax
// derive integer bounds from FloatMin/FloatMax.
bool IsFloatKind(Kind k) {
  return k == Kind::kFloat || k == Kind::kFloatReg || k == Kind::kConverter || k == Kind::kSwissKnife;
}

// Upper bound on any register's Length, checked at load. It is also the maximum text length
// reported for a String node that has no register.
constexpr int64_t kMaxRegisterLength = 64 * 1024;

// A number or a reference to a node giving it.
struct Operand {
  // True once a literal or reference element was read, so an absent bound can be told apart from a
  // literal zero. A literal fills both i and d, so integer and float readers can use either view.
  bool set = false;
  std::string ref;       // node name when given by reference
  Node* node = nullptr;  // resolved reference
  int64_t i = 0;
  double d = 0;
};

// Trims whitespace, takes an optional sign and a 0x prefix, and needs the rest to be digits of
// that base with nothing left over. For example, "-0x10" gives -16. "0x" alone fails, because the
// prefix is only taken when at least one character follows it and from_chars then stops at the x.
bool ParseInt(std::string_view s, int64_t* out) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (negative) {
    // A magnitude of exactly 2^63 is allowed so that -9223372036854775808 parses. The unsigned
    // subtraction 0 - v then casts to the matching negative value.
    if (v > uint64_t{1} << 63) return false;
    *out = static_cast<int64_t>(0 - v);
  } else {
    // Hexadecimal values are bit patterns (0xFFFFFFFFFFFFFFFF is -1); decimal must fit.
    if (base == 10 && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(v);
  }
  return true;
}

// Copies the view into a string so strtod sees a terminating NUL. Only text that strtod consumes
// completely is accepted. Surrounding whitespace is ignored, blank text fails, and results flagged
// ERANGE or equal to NaN are rejected.
bool ParseFloat(std::string_view s, double* out) {
  std::string t(s);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  size_t b = 0;
  while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
  if (b == t.size()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str() + b, &end);
  // end pointing at anything but the terminating NUL means trailing characters, so "1.5mm" fails.
  if (*end || errno == ERANGE || std::isnan(v)) return false;
  *out = v;
  return true;
}

}  // namespace

// Holds the nodes owned by one CNodeMapRef, the name index into them, load warnings, one
// reference-depth counter and the register cache. Every Node keeps a reference to this object, so
// all reads and writes share the same counter and the same cache.
class NodeMapImpl {
 public:
  std::string deviceName;
  // Owns the nodes in creation order. byName points into these objects, so the two must be cleared
  // together, as LoadXMLFromString does after a failed load.
  std::vector<std::unique_ptr<Node>> nodes;
  std::unordered_map<std::string, Node*> byName;
  std::vector<std::string> warnings;
  bool loaded = false;
  // Current number of open DepthGuard scopes across all nodes of this map. It is a single counter,
  // so nesting through any chain of different nodes adds up towards the limit.
  int depth = 0;
  // Register cache: (port node, address) -> bytes.
  std::map<std::pair<const Node*, int64_t>, std::vector<uint8_t>> cache;

  void Load(std::string_view xml);
  Node* Find(const std::string& name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
  }
  // Drops every cached block of the given port that overlaps the half-open range [address, address
  // + length). For a 4-byte block cached at 0x100, Forget(port, 0x102, 4) erases it (0x100 < 0x106
  // and 0x102 < 0x104), while a block at 0x106 stays. The walk covers the whole cache.
  void Forget(const Node* port, int64_t address, int64_t length) {
    for (auto it = cache.begin(); it != cache.end();) {
      const bool overlaps = it->first.first == port && it->first.second < address + length &&
                            address < it->first.second + static_cast<int64_t>(it->second.size());
      it = overlaps ? cache.erase(it) : std::next(it);
    }
  }
};

namespace {

// Bounds the chain of references one evaluation follows: a cycle or a hostile
// chain ends in a clear error instead of exhausting the stack.
class DepthGuard {
 public:
  // The counter is restored before throwing because no destructor runs for an object whose
  // constructor threw. Without this step, each rejected evaluation would leave the depth
  // permanently raised.
  DepthGuard(NodeMapImpl& map, const std::string& name) : map_(map) {
    if (++map_.depth > CNodeMapRef::kMaxReferenceDepth) {
      --map_.depth;
      VEXA_GC_THROW(LogicalErrorException, "Node '" + name + "': references nested deeper than " +
                                               std::to_string(CNodeMapRef::kMaxReferenceDepth) +
                                               " nodes (a cyclic reference?)");
    }
  }
  // Runs whether the guarded call returns or throws, so the counter unwinds together with the call
  // stack.
  ~DepthGuard() { --map_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  NodeMapImpl& map_;
};

}  // namespace

// One class serves every node kind, and the kind field selects the behaviour inside each method.
// The As... methods hand out this object, or a facet, only for interfaces that fit the kind.
// Integer, command, enumeration, entry and register interfaces are inherited directly; float,
// string and boolean come through the member facets.
class Node final : public INode,
                   public ICategory,
                   public IInteger,
                   public ICommand,
                   public IEnumeration,
                   public IEnumEntry,
                   public IRegister {
 public:
  NodeMapImpl& map;
  Kind kind;
  std::string name, typeName, toolTip, description, displayName, unit;
  EVisibility visibility = Beginner;
  // Only references are read here. An unresolved pIsImplemented makes the node NI, while
  // unresolved pIsAvailable or pIsLocked names are simply not consulted by GetAccessMode.
  Operand isImplemented, isAvailable, isLocked;  // refs only
  bool hasImposed = false;
  EAccessMode imposed = RW;
  std::vector<Operand> invalidators, selected, features, variables;
  // Filled during reference resolution as the reverse of other nodes' invalidators, so Changed
  // reaches dependants without searching all nodes.
  std::vector<Node*> invalidates;  // nodes that name this one as their invalidator
  std::vector<Node*> entries;      // enumeration
  Node* owner = nullptr;           // an entry's enumeration
  // Value nodes hold either a literal (i, d) or a pValue reference here. Converters always use it
  // as the reference to the converted node. An enumeration entry keeps its numeric value in
  // value.i.
  Operand value;                   // Value / pValue
  // Also holds an enumeration entry's symbolic name, which GetEntryByName, GetCurrentEntry callers
  // and ToString compare or print.
  std::string stringValue;         // String with a Value
  Operand min, max, inc, commandValue;
  // Registers
  int64_t address = 0;
  // Every pAddress is added to Address by EffectiveAddress, however many there are.
  std::vector<Operand> addresses;  // pAddress
  Operand index;                   // pIndex
  // When neither Offset nor pOffset is given, checkRegister sets this to Length once the whole
  // element has been read.
  Operand indexOffset;             // Offset / pOffset of pIndex
  // The 4-byte default applies when the element has no <Length>.
  int64_t length = 4;
  Operand port;
  // The register's own AccessMode. GetAccessMode then narrows it by the mode of the connected
  // port.
  EAccessMode registerAccess = RO;
  // Cachable text other than NoCache or WriteAround also selects WriteThrough.
  ECachingMode caching = WriteThrough;
  bool bigEndian = false;
  bool isSigned = false;
  // -1 means the whole register is the value. checkRegister keeps these only for MaskedIntReg and
  // StructEntry and resets them for every other register kind.
  int lsb = -1, msb = -1;
  // Formulas
  std::unique_ptr<Formula> formula, formulaTo, formulaFrom;
  // Pairs of variable name and referenced node, searched in file order by Evaluate; the first
  // matching name wins.
  std::vector<std::pair<std::string, Operand>> namedVariables;
  // Boolean
  int64_t onValue = 1, offValue = 0;
  // Port
  IPort* connected = nullptr;

  Node(NodeMapImpl& m, Kind k, std::string n, std::string t)
      : map(m), kind(k), name(std::move(n)), typeName(std::move(t)) {}

  // INode
  const std::string& GetName() const override { return name; }
  const std::string& GetTypeName() const override { return typeName; }
  EVisibility GetVisibility() const override { return visibility; }
  const std::string& GetToolTip() const override { return toolTip; }
  const std::string& GetDescription() const override { return description; }
  // Falls back to the node name when the element has no DisplayName.
  const std::string& GetDisplayName() const override { return displayName.empty() ? name : displayName; }
  EAccessMode GetAccessMode() override;
  // Each As... method returns null when the kind does not offer that interface, so callers test
  // the result instead of catching an exception.
  ICategory* AsCategory() override { return kind == Kind::kCategory ? this : nullptr; }
  IInteger* AsInteger() override { return IsIntegerKind(kind) ? this : nullptr; }
  IFloat* AsFloat() override { return IsFloatKind(kind) ? &floatFacet : nullptr; }
  IString* AsString() override { return kind == Kind::kString || kind == Kind::kStringReg ? &stringFacet : nullptr; }
  IBoolean* AsBoolean() override { return kind == Kind::kBoolean ? &booleanFacet : nullptr; }
  ICommand* AsCommand() override { return kind == Kind::kCommand ? this : nullptr; }
  IEnumeration* AsEnumeration() override { return kind == Kind::kEnumeration ? this : nullptr; }
  IEnumEntry* AsEnumEntry() override { return kind == Kind::kEnumEntry ? this : nullptr; }
  IRegister* AsRegister() override { return IsRegisterKind(kind) ? this : nullptr; }
  std::string ToString() override;
  void FromString(const std::string& text) override;
  void InvalidateNode() override;

  // ICategory
  std::vector<INode*> GetFeatures() const override {
    std::vector<INode*> out;
    // pFeature names that did not resolve at load are left out rather than reported.
    for (const Operand& f : features)
      if (f.node) out.push_back(f.node);
    return out;
  }

  // IInteger (also IEnumeration's integer value)
  int64_t GetValue() override { return ReadInt(true); }
  // Goes through WriteInt with access, Min, Max and Inc checks, then invalidates dependants.
  void SetValue(int64_t v) override { WriteInt(v, true); }
  int64_t GetMin() override;
  int64_t GetMax() override;
  int64_t GetInc() override;

  // IFloat, IString and IBoolean share member names with IInteger, so they are
  // small facets of the node.
  struct FloatFacet final : IFloat {
    Node& n;
    explicit FloatFacet(Node& node) : n(node) {}
    double GetValue() override { return n.ReadFloat(true); }
    void SetValue(double v) override { n.WriteFloat(v, true); }
    double GetMin() override { return n.FloatMin(); }
    double GetMax() override { return n.FloatMax(); }
    std::string GetUnit() const override { return n.unit; }
  } floatFacet{*this};
  struct StringFacet final : IString {
    Node& n;
    explicit StringFacet(Node& node) : n(node) {}
    std::string GetValue() override { return n.ReadString(true); }
    void SetValue(const std::string& v) override { n.WriteString(v, true); }
    // A StringReg holds at most Length bytes. A String without a register reports the general
    // register limit.
    int64_t GetMaxLength() override { return n.kind == Kind::kStringReg ? n.length : kMaxRegisterLength; }
  } stringFacet{*this};
  struct BooleanFacet final : IBoolean {
    Node& n;
    explicit BooleanFacet(Node& node) : n(node) {}
    // A register value other than the on or off value is an out-of-range error, rather than being
    // read as true or false.
    bool GetValue() override {
      const int64_t v = n.ReadInt(true);
      if (v == n.onValue) return true;
      if (v == n.offValue) return false;
      n.Fail("range", "value " + std::to_string(v) + " is neither its on value nor its off value");
    }
    void SetValue(bool v) override { n.WriteInt(v ? n.onValue : n.offValue, true); }
  } booleanFacet{*this};
  double FloatMin();
  double FloatMax();

  // ICommand
  void Execute() override;
  bool IsDone() override;

  // IEnumeration
  std::vector<IEnumEntry*> GetEntries() override {
    std::vector<IEnumEntry*> out;
    for (Node* e : entries) out.push_back(e);
    return out;
  }
  // Matches the symbolic name exactly and returns unavailable entries too. Availability is checked
  // later, when FromString passes the entry's value to WriteInt.
  IEnumEntry* GetEntryByName(const std::string& symbolic) override {
    for (Node* e : entries)
      if (e->stringValue == symbolic) return e;
    return nullptr;
  }
  // Returns the first entry whose value equals the current integer, or null when the device holds
  // a value that no entry has.
  IEnumEntry* GetCurrentEntry() override {
    const int64_t v = ReadInt(true);
    for (Node* e : entries)
      if (e->value.i == v) return e;
    return nullptr;
  }
  int64_t GetIntValue() override { return ReadInt(true); }
  void SetIntValue(int64_t v) override { WriteInt(v, true); }

  // IEnumEntry
  int64_t GetValue() const override { return value.i; }
  std::string GetSymbolic() const override { return stringValue; }
  INode* GetNode() override { return this; }

  // IRegister
  int64_t GetAddress() override { return EffectiveAddress(); }
  int64_t GetLength() override { return length; }
  void Get(uint8_t* buffer, int64_t len) override;
  void Set(const uint8_t* buffer, int64_t len) override;

  // Evaluation, shared by the interfaces above and by references between nodes.
  int64_t ReadInt(bool checkAccess);
  void WriteInt(int64_t v, bool checkAccess);
  double ReadFloat(bool checkAccess);
  void WriteFloat(double v, bool checkAccess);
  std::string ReadString(bool checkAccess);
  void WriteString(const std::string& v, bool checkAccess);
  FormulaValue ReadAny();
  void WriteAny(const FormulaValue& v, bool checked = false);
  // Converters use this so that the converted value still passes the target node's access and
  // range checks.
  void WriteChecked(const FormulaValue& v) { WriteAny(v, true); }
  int64_t EffectiveAddress();
  std::vector<uint8_t> ReadBytes();
  void WriteBytes(const std::vector<uint8_t>& bytes);
  void Changed();

  [[noreturn]] void Fail(const char* type, const std::string& why) const;
  void NeedReadable();
  void NeedWritable();
  // Returns the node a reference resolved to at load. If the name matched no node, it throws a
  // logical error naming that reference.
  Node* Ref(const Operand& o, const char* what) const {
    if (o.node) return o.node;
    VEXA_GC_THROW(LogicalErrorException,
                  "Node '" + name + "': its " + what + " '" + o.ref + "' is not a node of the description file");
  }
  // A literal operand yields its integer directly; a reference is read without access checks.
  int64_t OperandIntOf(Operand& o, const char* what) { return o.ref.empty() ? o.i : Ref(o, what)->ReadInt(false); }
  FormulaValue Evaluate(const Formula& f, const char* special, const FormulaValue* specialValue);
  // Register width in bits, e.g. 32 for a 4-byte register.
  uint64_t RegisterBits() const { return static_cast<uint64_t>(length) * 8; }
};

// Builds "Node 'name': why" and picks the exception from the type word. "access", "range" and
// "argument" each have their own exception; any other word, such as "logic", gives a logical
// error.
void Node::Fail(const char* type, const std::string& why) const {
  const std::string text = "Node '" + name + "': " + why;
  if (!std::strcmp(type, "access")) VEXA_GC_THROW(AccessException, text);
  if (!std::strcmp(type, "range")) VEXA_GC_THROW(OutOfRangeException, text);
  if (!std::strcmp(type, "argument")) VEXA_GC_THROW(InvalidArgumentException, text);
  VEXA_GC_THROW(LogicalErrorException, text);
}

// Checks run in this order: implemented, available, the kind's base mode, then the lock and the
// imposed mode, each of which can only narrow. A register combines its own AccessMode with the
// connected port's: an RW register on an RO port is RO, and a WO register on an RO port is NA. A
// value node with pValue takes the referenced node's mode.
EAccessMode Node::GetAccessMode() {
  DepthGuard guard(map, name);
  // pIsImplemented reading 0 gives NI, and so does a pIsImplemented whose name resolved to no
  // node.
  if (isImplemented.node && isImplemented.node->ReadInt(false) == 0) return NI;
  if (!isImplemented.ref.empty() && !isImplemented.node) return NI;
  if (isAvailable.node && isAvailable.node->ReadInt(false) == 0) return NA;
  EAccessMode mode = RW;
  switch (kind) {
    case Kind::kCategory:
    case Kind::kEnumEntry:
      mode = RO;
      break;
    case Kind::kSwissKnife:
    case Kind::kIntSwissKnife:
      mode = RO;
      break;
    case Kind::kPort:
      // A Port's mode is whatever the connected device access object reports.
      mode = connected ? connected->GetAccessMode() : NA;
      break;
    case Kind::kIntReg:
    case Kind::kMaskedIntReg:
    case Kind::kFloatReg:
    case Kind::kStringReg:
    case Kind::kRegister:
    case Kind::kStructEntry: {
      mode = registerAccess;
      const Node* p = port.node;
      // Without a resolved Port, or without a connection on it, nothing can be read or written.
      if (!p || !p->connected) return NA;
      const EAccessMode pm = p->connected->GetAccessMode();
      if (pm == NI || pm == NA) return pm;
      if (pm == RO) mode = mode == WO ? NA : (mode == RW ? RO : mode);
      if (pm == WO) mode = mode == RO ? NA : (mode == RW ? WO : mode);
      break;
    }
    default:
      if (!value.ref.empty()) {
        if (!value.node) return NA;
        mode = value.node->GetAccessMode();
      }
      break;
  }
  if (mode == NI || mode == NA) return mode;
  // A locked node loses write access: RW becomes RO and WO becomes NA.
  if (isLocked.node && isLocked.node->ReadInt(false) != 0) mode = mode == RW ? RO : (mode == WO ? NA : mode);
  // The imposed mode only narrows. RO removes writing, WO removes reading, NA and NI replace the
  // mode outright, and an imposed RW changes nothing.
  if (hasImposed) {
    if (imposed == RO)
      mode = mode == WO ? NA : (mode == RW ? RO : mode);
    else if (imposed == WO)
      mode = mode == RO ? NA : (mode == RW ? WO : mode);
    else if (imposed == NA || imposed == NI)
      mode = imposed;
  }
  return mode;
}

// Throws an access error unless the mode is RO or RW, and names the mode it found.
void Node::NeedReadable() {
  const EAccessMode m = GetAccessMode();
  if (m != RO && m != RW) Fail("access", std::string("is not readable (access mode ") + AccessModeName(m) + ")");
}

void Node::NeedWritable() {
  const EAccessMode m = GetAccessMode();
  if (m != WO && m != RW) Fail("access", std::string("is not writable (access mode ") + AccessModeName(m) + ")");
}

// Adds every pAddress to Address, then pIndex times its offset, checking each step for overflow.
// Example: Address 0x100, a pIndex node reading 3 and the default offset of Length 4 give 0x100 +
// 12 = 0x10C. A negative total is rejected.
int64_t Node::EffectiveAddress() {
  int64_t a = address;
  for (Operand& o : addresses) {
    if (__builtin_add_overflow(a, OperandIntOf(o, "pAddress"), &a)) Fail("range", "its address overflows");
  }
  if (!index.ref.empty()) {
    const int64_t i = OperandIntOf(index, "pIndex");
    const int64_t step = OperandIntOf(indexOffset, "pIndex offset");
    int64_t off = 0;
    if (__builtin_mul_overflow(i, step, &off) || __builtin_add_overflow(a, off, &a))
      Fail("range", "its indexed address overflows");
  }
  if (a < 0) Fail("range", "its address " + std::to_string(a) + " is negative");
  return a;
}

// Serves the read from the cache only when caching is on and the entry for this port and exact
// address has exactly Length bytes. Otherwise it reads from the device. Before a fresh block is
// stored, overlapping older blocks are dropped, so stale copies of the same bytes do not linger.
std::vector<uint8_t> Node::ReadBytes() {
  Node* p = Ref(port, "pPort");
  if (!p->connected) Fail("access", "its port '" + p->name + "' is not connected");
  const int64_t a = EffectiveAddress();
  const auto key = std::make_pair(static_cast<const Node*>(p), a);
  if (caching != NoCache) {
    auto it = map.cache.find(key);
    if (it != map.cache.end() && static_cast<int64_t>(it->second.size()) == length) return it->second;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  try {
    // Device errors are rethrown as access errors with the size and hex address, e.g. "reading 4
    // bytes at 0x10C failed: ...".
    p->connected->Read(bytes.data(), a, length);
  } catch (const GenericException& e) {
    Fail(
        "access", std::string("reading ") + std::to_string(length) + " bytes at 0x" +
                      [&] {
                        char b[24];
                        std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(a));
                        return std::string(b);
                      }() +
                      " failed: " + e.GetDescription());
  }
  if (caching != NoCache) {
    map.Forget(p, a, length);
    map.cache[key] = bytes;
  }
  return bytes;
}

// Overlapping cached blocks are forgotten before the device write, so even a failed write leaves
// no cached copy of the range. WriteThrough then stores the written bytes as the new block.
// WriteAround and NoCache leave the range uncached, so the next read goes to the device.
void Node::WriteBytes(const std::vector<uint8_t>& bytes) {
  Node* p = Ref(port, "pPort");
  if (!p->connected) Fail("access", "its port '" + p->name + "' is not connected");
  const int64_t a = EffectiveAddress();
  map.Forget(p, a, length);
  try {
    p->connected->Write(bytes.data(), a, static_cast<int64_t>(bytes.size()));
  } catch (const GenericException& e) {
    char b[24];
    std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(a));
    Fail("access", std::string("writing ") + std::to_string(bytes.size()) + " bytes at 0x" + b +
                       " failed: " + e.GetDescription());
  }
  if (caching == WriteThrough) map.cache[{p, a}] = bytes;
}

// A write reached this node: nodes that name it as their invalidator, and the
// nodes it selects, forget their cached registers.
void Node::Changed() {
  // Collects the dependants first. Each InvalidateNode call then walks down from that node through
  // its value references.
  std::vector<Node*> todo = invalidates;
  for (Operand& s : selected)
    if (s.node) todo.push_back(s.node);
  for (Node* n : todo) n->InvalidateNode();
}

// Forgets the cached bytes of this node and of every register reachable through value, variables
// and pVariable references, so the next read of any of them goes to the device. The seen set stops
// cycles, and nodes shared by several paths are visited once.
void Node::InvalidateNode() {
  // Walks the references below this node with an explicit stack.
  std::vector<Node*> stack{this};
  std::set<Node*> seen;
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (!seen.insert(n).second) continue;
    // Computing the address may itself read pAddress or pIndex nodes, which is why this is
    // guarded.
    if (IsRegisterKind(n->kind) && n->port.node) {
      try {
        map.Forget(n->port.node, n->EffectiveAddress(), n->length);
      } catch (const GenericException&) {
        map.cache.clear();  // the address itself cannot be read now: forget everything
      }
    }
    auto push = [&](Operand& o) {
      if (o.node) stack.push_back(o.node);
    };
    push(n->value);
    for (Operand& v : n->variables) push(v);
    for (auto& nv : n->namedVariables) push(nv.second);
  }
}

// Gives formulas a float for float kinds and an integer for every other kind, without access
// checks.
FormulaValue Node::ReadAny() {
  DepthGuard guard(map, name);
  if (IsFloatKind(kind)) return FormulaValue::Float(ReadFloat(false));
  return FormulaValue::Int(ReadInt(false));
}

// Float targets take the value as a float. Integer targets take integers unchanged and round
// floats to the nearest integer, halves away from zero (2.5 becomes 3). Rounded values outside
// -2^63..2^63 fail.
void Node::WriteAny(const FormulaValue& v, bool checked) {
  if (IsFloatKind(kind)) {
    WriteFloat(v.AsFloat(), checked);
    return;
  }
  if (v.isInt) {
    WriteInt(v.i, checked);
    return;
  }
  const double r = std::round(v.d);
  // The negated comparison also rejects NaN, which fails every comparison.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) Fail("range", "a value outside the 64-bit range");
  WriteInt(static_cast<int64_t>(r), checked);
}

// A literal Min or a pMin wins. A Float with a float pValue inherits its target's minimum;
// otherwise the result is the lowest finite double.
double Node::FloatMin() {
  DepthGuard guard(map, name);
  if (min.set) return min.ref.empty() ? min.d : Ref(min, "pMin")->ReadFloat(false);
  if (kind == Kind::kFloat && value.node && IsFloatKind(value.node->kind)) return value.node->FloatMin();
  return -std::numeric_limits<double>::max();
}

double Node::FloatMax() {
  DepthGuard guard(map, name);
  if (max.set) return max.ref.empty() ? max.d : Ref(max, "pMax")->ReadFloat(false);
  if (kind == Kind::kFloat && value.node && IsFloatKind(value.node->kind)) return value.node->FloatMax();
  return std::numeric_limits<double>::max();
}

// Resolves each variable of the formula in this order: the special name (TO or FROM for
// converters), then the pVariable names in file order. Each referenced node is read through
// ReadAny.
FormulaValue Node::Evaluate(const Formula& f, const char* special, const FormulaValue* specialValue) {
  return f.Evaluate([&](const std::string& var) -> FormulaValue {
    if (special && var == special) return *specialValue;
    for (auto& [n, o] : namedVariables)
      if (n == var) return Ref(o, "pVariable")->ReadAny();
    Fail("argument", "its formula uses '" + var + "', which no pVariable names");
  });
}

// Value nodes return their literal or read their pValue. Integer registers assemble their bytes
// into a number, cut out the bit field of masked registers, and sign-extend it when Signed.
int64_t Node::ReadInt(bool checkAccess) {
  DepthGuard guard(map, name);
  if (checkAccess) NeedReadable();
  switch (kind) {
    case Kind::kInteger:
    case Kind::kEnumeration:
    case Kind::kBoolean:
    case Kind::kCommand:
      if (!value.ref.empty()) return Ref(value, "pValue")->ReadInt(false);
      return value.i;
    case Kind::kEnumEntry:
      return value.i;
    case Kind::kIntReg:
    case Kind::kMaskedIntReg:
    case Kind::kStructEntry: {
      const std::vector<uint8_t> b = ReadBytes();
      uint64_t raw = 0;
      // The loop builds raw most significant byte first. Bytes {0x01, 0x02} give 0x0102 in a
      // big-endian register and 0x0201 in a little-endian one.
      for (int64_t i = 0; i < length; ++i) raw = (raw << 8) | b[static_cast<size_t>(bigEndian ? i : length - 1 - i)];
      int lo = 0, bits = static_cast<int>(RegisterBits());
      // Big-endian bit numbers count from the most significant bit, so they are flipped. In a
      // 4-byte big-endian register, LSB 31 and MSB 24 give lo 0, hi 7, i.e. 8 bits.
      if (lsb >= 0) {
        lo = bigEndian ? static_cast<int>(RegisterBits()) - 1 - lsb : lsb;
        const int hi = bigEndian ? static_cast<int>(RegisterBits()) - 1 - msb : msb;
        bits = hi - lo + 1;
      }
      uint64_t v = bits >= 64 ? raw >> lo : (raw >> lo) & ((uint64_t{1} << bits) - 1);
      // A 4-bit signed field holding 0b1010 (10) has its top bit set, so the upper bits are filled
      // with ones and it reads as -6.
      if (isSigned && bits < 64 && (v >> (bits - 1)) & 1) v |= ~uint64_t{0} << bits;
      return static_cast<int64_t>(v);
    }
    // A float formula result is rounded with the same 64-bit range check as WriteAny.
    case Kind::kIntSwissKnife: {
      const FormulaValue r = Evaluate(*formula, nullptr, nullptr);
      if (r.isInt) return r.i;
      const double d = std::round(r.d);
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) Fail("range", "formula result out of range");
      return static_cast<int64_t>(d);
    }
    // Reads the converted node, binds it as TO, and evaluates FormulaFrom to get this node's
    // value.
    case Kind::kIntConverter: {
      const FormulaValue to = Ref(value, "pValue")->ReadAny();
      const FormulaValue r = Evaluate(*formulaFrom, "TO", &to);
      if (r.isInt) return r.i;
      const double d = std::round(r.d);
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) Fail("range", "formula result out of range");
      return static_cast<int64_t>(d);
    }
    default:
      // Float kinds read as integers are rounded, e.g. 2.5 reads as 3.
      if (IsFloatKind(kind)) {
        const double d = std::round(ReadFloat(false));
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) Fail("range", "value out of integer range");
        return static_cast<int64_t>(d);
      }
      Fail("logic", "a " + typeName + " node has no integer value");
  }
}

// With checkAccess, an enumeration accepts only the value of an available entry, and integer kinds
// check Min, Max and Inc. The value is then stored according to the kind, and Changed invalidates
// dependants. Writes passed on through pValue skip these checks.
void Node::WriteInt(int64_t v, bool checkAccess) {
  DepthGuard guard(map, name);
  if (checkAccess) {
    NeedWritable();
    if (kind == Kind::kEnumeration) {
      bool found = false;
      for (Node* e : entries) {
        if (e->value.i != v) continue;
        const EAccessMode m = e->GetAccessMode();
        if (m == NI || m == NA) Fail("access", "its entry '" + e->stringValue + "' is not available");
        found = true;
        break;
      }
      if (!found) Fail("argument", std::to_string(v) + " is the value of none of its entries");
    } else if (IsIntegerKind(kind)) {
      const int64_t lo = GetMin(), hi = GetMax(), step = GetInc();
      if (v < lo) Fail("range", "value " + std::to_string(v) + " is below its minimum " + std::to_string(lo));
      if (v > hi) Fail("range", "value " + std::to_string(v) + " is above its maximum " + std::to_string(hi));
      // The difference is taken in unsigned arithmetic so extreme bounds cannot overflow. With Min
      // -10 and Inc 4, a value of 2 is accepted (12 is a multiple of 4) and 3 is not.
      if (step > 1 && (static_cast<uint64_t>(v) - static_cast<uint64_t>(lo)) % static_cast<uint64_t>(step) != 0)
        Fail("range", "value " + std::to_string(v) + " is not a multiple of its increment " + std::to_string(step) +
                          " above " + std::to_string(lo));
    }
  }
  switch (kind) {
    case Kind::kInteger:
    case Kind::kEnumeration:
    case Kind::kBoolean:
    case Kind::kCommand:
      if (!value.ref.empty()) {
        Ref(value, "pValue")->WriteInt(v, false);
      } else {
        value.i = v;
      }
      break;
    case Kind::kIntReg:
    case Kind::kMaskedIntReg:
    case Kind::kStructEntry: {
      const int bitsTotal = static_cast<int>(RegisterBits());
      std::vector<uint8_t> b(static_cast<size_t>(length), 0);
      uint64_t raw = 0;
      // A field write reads the register first, so the bits outside the field keep their values.
      // That read may be served from the cache.
      if (lsb >= 0) {
        b = ReadBytes();
        for (int64_t i = 0; i < length; ++i) raw = (raw << 8) | b[static_cast<size_t>(bigEndian ? i : length - 1 - i)];
        const int lo = bigEndian ? bitsTotal - 1 - lsb : lsb;
        const int hi = bigEndian ? bitsTotal - 1 - msb : msb;
        const int bits = hi - lo + 1;
        const uint64_t field = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
        // Field limits: 4 signed bits allow -8..7, and 4 unsigned bits allow 0..15.
        const int64_t fmin = isSigned ? -(int64_t{1} << (bits - 1)) : 0;
        const uint64_t fmax = isSigned ? field >> 1 : field;
        if (bits < 64 && (v < fmin || (v >= 0 && static_cast<uint64_t>(v) > fmax)))
          Fail("range", "value " + std::to_string(v) + " does not fit its " + std::to_string(bits) + " bits");
        raw = (raw & ~(field << lo)) | ((static_cast<uint64_t>(v) & field) << lo);
      } else {
        // A whole 2-byte register accepts 0..65535 unsigned or -32768..32767 signed. An 8-byte
        // register accepts any value.
        if (bitsTotal < 64) {
          const int64_t fmin = isSigned ? -(int64_t{1} << (bitsTotal - 1)) : 0;
          const int64_t fmax = isSigned ? (int64_t{1} << (bitsTotal - 1)) - 1 : (int64_t{1} << bitsTotal) - 1;
          if (v < fmin || v > fmax)
            Fail("range", "value " + std::to_string(v) + " does not fit its " + std::to_string(length) + " bytes");
        }
        raw = static_cast<uint64_t>(v);
      }
      // Writes raw back least significant byte first, reversed for big-endian registers; this is
      // the inverse of the assembly in ReadInt.
      for (int64_t i = 0; i < length; ++i)
        b[static_cast<size_t>(bigEndian ? length - 1 - i : i)] = static_cast<uint8_t>(raw >> (8 * i));
      WriteBytes(b);
      break;
    }
    // FROM is bound to the new value, and FormulaTo's result is written to the converted node with
    // that node's own checks.
    case Kind::kIntConverter: {
      const FormulaValue from = FormulaValue::Int(v);
      Ref(value, "pValue")->WriteChecked(Evaluate(*formulaTo, "FROM", &from));
      break;
    }
    default:
      if (IsFloatKind(kind)) {
        WriteFloat(static_cast<double>(v), false);
        break;
      }
      Fail("access", "a " + typeName + " node cannot be written");
  }
  // Reached only when the write did not throw, so dependants are invalidated only after a
  // successful store.
  Changed();
}

// Float nodes return their literal or read their pValue, converting an integer target. FloatReg
// decodes 4 or 8 bytes. SwissKnife and Converter evaluate their formulas. Every other kind reads
// as an integer.
double Node::ReadFloat(bool checkAccess) {
  DepthGuard guard(map, name);
  if (checkAccess) NeedReadable();
  switch (kind) {
    case Kind::kFloat:
      if (!value.ref.empty()) {
        Node* v = Ref(value, "pValue");
        return IsFloatKind(v->kind) ? v->ReadFloat(false) : static_cast<double>(v->ReadInt(false));
      }
      return value.d;
    case Kind::kFloatReg: {
      const std::vector<uint8_t> b = ReadBytes();
      // The bytes are put least significant first, reversed for big-endian registers, before
      // memcpy reinterprets them as a float or double. checkRegister ensures Length is 4 or 8, so
      // the 8-byte buffer suffices.
      uint8_t ordered[8];
      for (int64_t i = 0; i < length; ++i) ordered[i] = b[static_cast<size_t>(bigEndian ? length - 1 - i : i)];
      if (length == 4) {
        float f;
        std::memcpy(&f, ordered, 4);
        return f;
      }
      double d;
      std::memcpy(&d, ordered, 8);
      return d;
    }
    case Kind::kSwissKnife:
      return Evaluate(*formula, nullptr, nullptr).AsFloat();
    case Kind::kConverter: {
      const FormulaValue to = Ref(value, "pValue")->ReadAny();
      return Evaluate(*formulaFrom, "TO", &to).AsFloat();
    }
    default:
      return static_cast<double>(ReadInt(false));
  }
}

// Infinities and NaN are rejected before any other check. With checkAccess, the bounds are
// FloatMin and FloatMax.
void Node::WriteFloat(double v, bool checkAccess) {
  DepthGuard guard(map, name);
  if (!std::isfinite(v)) Fail("argument", "a value that is not a finite number");
  if (checkAccess) {
    NeedWritable();
    const double lo = FloatMin(), hi = FloatMax();
    if (v < lo) Fail("range", "value " + std::to_string(v) + " is below its minimum " + std::to_string(lo));
    if (v > hi) Fail("range", "value " + std::to_string(v) + " is above its maximum " + std::to_string(hi));
  }
  switch (kind) {
    case Kind::kFloat:
      if (!value.ref.empty()) {
        Ref(value, "pValue")->WriteAny(FormulaValue::Float(v));
      } else {
        value.d = v;
      }
      break;
    case Kind::kFloatReg: {
      uint8_t ordered[8];
      if (length == 4) {
        const float f = static_cast<float>(v);
        // A finite double beyond float range, such as 1e40, becomes infinity when narrowed, so it
        // is refused instead of written.
        if (std::isinf(f)) Fail("range", "value " + std::to_string(v) + " does not fit a 4-byte float");
        std::memcpy(ordered, &f, 4);
      } else {
        std::memcpy(ordered, &v, 8);
      }
      std::vector<uint8_t> b(static_cast<size_t>(length));
      for (int64_t i = 0; i < length; ++i) b[static_cast<size_t>(bigEndian ? length - 1 - i : i)] = ordered[i];
      WriteBytes(b);
      break;
    }
    case Kind::kConverter: {
      const FormulaValue from = FormulaValue::Float(v);
      Ref(value, "pValue")->WriteChecked(Evaluate(*formulaTo, "FROM", &from));
      break;
    }
    case Kind::kSwissKnife:
      // Fail does not return, so control never falls into the integer branch below.
      Fail("access", "a SwissKnife cannot be written");
    // Non-float kinds round and write through WriteInt, which calls Changed itself; the return
    // avoids a second call.
    default: {
      const double r = std::round(v);
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) Fail("range", "value out of integer range");
      WriteInt(static_cast<int64_t>(r), false);
      return;
    }
  }
  Changed();
}

// A float node's minimum is rounded up and clamped at -9.2e18 so it fits int64. Otherwise a
// literal or pMin wins, and an Integer with an integer pValue inherits its target's minimum.
// Unsigned registers start at 0 and signed ones at -2^(bits-1), e.g. -128 for 8 bits.
int64_t Node::GetMin() {
  DepthGuard guard(map, name);
  if (IsFloatKind(kind)) return static_cast<int64_t>(std::ceil(std::max(FloatMin(), -9.2e18)));
  if (min.set) return OperandIntOf(min, "pMin");
  if (kind == Kind::kInteger && !value.ref.empty() && value.node && IsIntegerKind(value.node->kind))
    return value.node->GetMin();
  if ((kind == Kind::kIntReg || kind == Kind::kMaskedIntReg || kind == Kind::kStructEntry) && isSigned) {
    // |msb - lsb| + 1 is the field width under either bit numbering.
    const int bits = lsb >= 0 ? std::abs(msb - lsb) + 1 : static_cast<int>(RegisterBits());
    return bits >= 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
  }
  if (kind == Kind::kIntReg || kind == Kind::kMaskedIntReg || kind == Kind::kStructEntry) return 0;
  return std::numeric_limits<int64_t>::min();
}

// A signed field loses one bit to the sign, so 8 signed bits give 127 and 8 unsigned bits give
// 255. Widths of 63 bits or more give the int64 maximum.
int64_t Node::GetMax() {
  DepthGuard guard(map, name);
  if (IsFloatKind(kind)) return static_cast<int64_t>(std::floor(std::min(FloatMax(), 9.2e18)));
  if (max.set) return OperandIntOf(max, "pMax");
  if (kind == Kind::kInteger && !value.ref.empty() && value.node && IsIntegerKind(value.node->kind))
    return value.node->GetMax();
  if (kind == Kind::kIntReg || kind == Kind::kMaskedIntReg || kind == Kind::kStructEntry) {
    int bits = lsb >= 0 ? std::abs(msb - lsb) + 1 : static_cast<int>(RegisterBits());
    if (isSigned) --bits;
    return bits >= 63 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << bits) - 1;
  }
  return std::numeric_limits<int64_t>::max();
}

// A literal Inc or pInc below 1 is a range error. An Integer with an integer pValue inherits its
// target's increment; otherwise the step is 1.
int64_t Node::GetInc() {
  DepthGuard guard(map, name);
  if (inc.set) {
    const int64_t step = OperandIntOf(inc, "pInc");
    if (step < 1) Fail("range", "its increment " + std::to_string(step) + " is below 1");
    return step;
  }
  if (kind == Kind::kInteger && !value.ref.empty() && value.node && IsIntegerKind(value.node->kind))
    return value.node->GetInc();
  return 1;
}

// After the access check, writes the command value without range checks, and the write invalidates
// the command's dependants.
void Node::Execute() {
  NeedWritable();
  DepthGuard guard(map, name);
  const int64_t cv = OperandIntOf(commandValue, "pCommandValue");
  WriteInt(cv, false);
}

// A command that cannot be read counts as done. Otherwise its cached registers are forgotten so
// the device is asked again, and it is done once the value no longer equals the command value.
bool Node::IsDone() {
  DepthGuard guard(map, name);
  const EAccessMode m = GetAccessMode();
  if (m != RW && m != RO) return true;
  InvalidateNode();
  return ReadInt(false) != OperandIntOf(commandValue, "pCommandValue");
}

// A StringReg's text ends at the first NUL byte, or at Length when the bytes contain none.
std::string Node::ReadString(bool checkAccess) {
  DepthGuard guard(map, name);
  if (checkAccess) NeedReadable();
  if (kind == Kind::kString) {
    if (!value.ref.empty()) return Ref(value, "pValue")->ReadString(false);
    return stringValue;
  }
  if (kind != Kind::kStringReg) Fail("logic", "a " + typeName + " node has no string value");
  const std::vector<uint8_t> b = ReadBytes();
  const auto* p = reinterpret_cast<const char*>(b.data());
  return std::string(p, strnlen(p, b.size()));
}

// A StringReg write is padded with NUL bytes up to Length. Texts longer than Length, or containing
// a NUL, are refused, since a read would stop at the first NUL.
void Node::WriteString(const std::string& v, bool checkAccess) {
  DepthGuard guard(map, name);
  if (checkAccess) NeedWritable();
  if (kind == Kind::kString) {
    if (!value.ref.empty()) {
      Ref(value, "pValue")->WriteString(v, false);
    } else {
      stringValue = v;
    }
  } else if (kind == Kind::kStringReg) {
    if (static_cast<int64_t>(v.size()) > length)
      Fail("range", "a text of " + std::to_string(v.size()) + " bytes is longer than its " + std::to_string(length));
    if (v.find('\0') != std::string::npos) Fail("argument", "a text with a NUL character");
    std::vector<uint8_t> b(static_cast<size_t>(length), 0);
    std::memcpy(b.data(), v.data(), v.size());
    WriteBytes(b);
  } else {
    Fail("logic", "a " + typeName + " node has no string value");
  }
  Changed();
}

// The buffer must be exactly Length bytes. The register's raw bytes are copied without any byte
// reordering.
void Node::Get(uint8_t* buffer, int64_t len) {
  NeedReadable();
  if (len != length) Fail("argument", "a buffer of " + std::to_string(len) + " bytes for " + std::to_string(length));
  const std::vector<uint8_t> b = ReadBytes();
  std::memcpy(buffer, b.data(), b.size());
}

// Also runs Changed, as value writes do, so nodes depending on this register forget their cache.
void Node::Set(const uint8_t* buffer, int64_t len) {
  NeedWritable();
  if (len != length) Fail("argument", "a buffer of " + std::to_string(len) + " bytes for " + std::to_string(length));
  WriteBytes(std::vector<uint8_t>(buffer, buffer + len));
  Changed();
}

// Categories, ports and commands have no text. An enumeration gives the current entry's name, or
// the number when no entry matches. A Boolean prints "true" only for the on value. Floats use up
// to 10 significant digits. A plain Register prints its bytes in register order as hex, e.g.
// {0x0A, 0xFF} gives "0x0AFF".
std::string Node::ToString() {
  if (kind == Kind::kCategory || kind == Kind::kPort) return "";
  if (kind == Kind::kCommand) return "";
  if (kind == Kind::kEnumEntry) return stringValue;
  if (kind == Kind::kEnumeration) {
    const int64_t v = ReadInt(true);
    for (Node* e : entries)
      if (e->value.i == v) return e->stringValue;
    return std::to_string(v);
  }
  if (kind == Kind::kBoolean) return ReadInt(true) == onValue ? "true" : "false";
  if (kind == Kind::kString || kind == Kind::kStringReg) return ReadString(true);
  if (IsFloatKind(kind)) {
    char b[64];
    std::snprintf(b, sizeof b, "%.10g", ReadFloat(true));
    return b;
  }
  if (IsIntegerKind(kind)) return std::to_string(ReadInt(true));
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  Get(bytes.data(), length);
  std::string out = "0x";
  char h[3];
  for (uint8_t c : bytes) {
    std::snprintf(h, sizeof h, "%02X", c);
    out += h;
  }
  return out;
}

// Parses the text according to the kind and writes it with full checks. An unknown enumeration
// name produces an error listing the currently available entries. Booleans accept true/1/on and
// false/0/off in any letter case. For a command, any text executes it.
void Node::FromString(const std::string& text) {
  if (kind == Kind::kEnumeration) {
    NeedWritable();
    IEnumEntry* e = GetEntryByName(text);
    if (!e) {
      std::string names;
      for (Node* n : entries) {
        const EAccessMode m = n->GetAccessMode();
        if (m != NI && m != NA) names += (names.empty() ? "" : ", ") + n->stringValue;
      }
      Fail("argument", "has no entry '" + text + "' (entries: " + names + ")");
    }
    WriteInt(e->GetValue(), true);
    return;
  }
  if (kind == Kind::kBoolean) {
    std::string t;
    for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool v;
    if (t == "true" || t == "1" || t == "on")
      v = true;
    else if (t == "false" || t == "0" || t == "off")
      v = false;
    else
      Fail("argument", "'" + text + "' is not a boolean (true or false)");
    booleanFacet.SetValue(v);
    return;
  }
  if (kind == Kind::kString || kind == Kind::kStringReg) {
    WriteString(text, true);
    return;
  }
  if (kind == Kind::kCommand) {
    Execute();
    return;
  }
  if (IsFloatKind(kind)) {
    double v;
    if (!ParseFloat(text, &v)) Fail("argument", "'" + text + "' is not a number");
    WriteFloat(v, true);
    return;
  }
  if (IsIntegerKind(kind)) {
    int64_t v;
    if (!ParseInt(text, &v)) {
      // Dotted IPv4 addresses for the address features.
      unsigned a, b, c, d;
      char tail;
      if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 &&
          d < 256) {
        v = (int64_t{a} << 24) | (b << 16) | (c << 8) | d;
      } else {
        Fail("argument", "'" + text + "' is not an integer");
      }
    }
    WriteInt(v, true);
    return;
  }
  Fail("access", "a " + typeName + " node cannot be set from text");
}

// ---- Loading -------------------------------------------------------------------

namespace {

// Every load error about a node's content becomes an invalid-argument error naming that node.
[[noreturn]] void BadNode(const std::string& node, const std::string& why) {
  VEXA_GC_THROW(InvalidArgumentException, "Node '" + node + "': " + why);
}

// Trims spaces, tabs, CR and LF at both ends. Whitespace-only content gives an empty string.
std::string Text(const pugi::xml_node& e) {
  std::string t = e.child_value();
  const size_t b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

// The error quotes at most 64 characters of the offending text.
int64_t IntOf(const std::string& node, const pugi::xml_node& e) {
  int64_t v;
  if (!ParseInt(Text(e), &v))
    BadNode(node, "<" + std::string(e.name()) + "> \"" + Text(e).substr(0, 64) + "\" is not an integer");
  return v;
}

double FloatOf(const std::string& node, const pugi::xml_node& e) {
  double v;
  if (!ParseFloat(Text(e), &v))
    BadNode(node, "<" + std::string(e.name()) + "> \"" + Text(e).substr(0, 64) + "\" is not a number");
  return v;
}

// Only the five exact mode words are accepted. Anything else is a load error quoting at most 32
// characters.
EAccessMode AccessOf(const std::string& node, const pugi::xml_node& e) {
  const std::string t = Text(e);
  if (t == "RO") return RO;
  if (t == "WO") return WO;
  if (t == "RW") return RW;
  if (t == "NA") return NA;
  if (t == "NI") return NI;
  BadNode(node, "access mode \"" + t.substr(0, 32) + "\" is none of RO, WO, RW, NA, NI");
}

// A reference or a value, from <Min>/<pMin> and the like.
void ReadOperand(const std::string& node, const pugi::xml_node& e, bool isRef, bool isFloat, Operand* o) {
  // Marks the operand present for references too, so GetMin and similar methods know a pMin
  // exists.
  o->set = true;
  if (isRef) {
    o->ref = Text(e);
    if (o->ref.empty()) BadNode(node, "an empty <" + std::string(e.name()) + ">");
  } else if (isFloat) {
    o->d = FloatOf(node, e);
    // The integer view of a float literal is clamped so the cast to int64 stays defined; 1e30 is
    // stored as 9.2e18.
    o->i = static_cast<int64_t>(std::clamp(o->d, -9.2e18, 9.2e18));
  } else {
    o->i = IntOf(node, e);
    o->d = static_cast<double>(o->i);
  }
}

}  // namespace

// Parses the XML, creates a node per element in document order, resolves references by name, and
// finally rejects cyclic value references. loaded is set only on success, so after a failure the
// caller can clear the nodes and load another file.
void NodeMapImpl::Load(std::string_view xml) {
  if (loaded) VEXA_GC_THROW(LogicalErrorException, "the node map has a description file already");
  // The size is checked before parsing, so an oversized input is never handed to the XML parser.
  if (xml.size() > CNodeMapRef::kMaxXmlSize)
    VEXA_GC_THROW(RuntimeException,
                  "the description file is larger than " + std::to_string(CNodeMapRef::kMaxXmlSize) + " bytes");
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!parsed)
    VEXA_GC_THROW(RuntimeException, std::string("the description file is not well-formed XML: ") +
                                        parsed.description() + " at byte " + std::to_string(parsed.offset));
  const pugi::xml_node root = doc.document_element();
  if (std::strcmp(root.name(), "RegisterDescription") != 0)
    VEXA_GC_THROW(RuntimeException, std::string("the description file's top element is <") + root.name() +
                                        ">, not <RegisterDescription>");

  // Names must be non-empty, at most 256 characters long, and unique across all nodes, enumeration
  // entries included. The node count is capped at kMaxNodes.
  auto add = [&](Kind kind, const std::string& nodeName, const std::string& typeName) -> Node* {
    if (nodeName.empty()) VEXA_GC_THROW(InvalidArgumentException, "a <" + typeName + "> node without a Name");
    if (nodeName.size() > 256) BadNode(nodeName.substr(0, 64) + "...", "a name longer than 256 characters");
    if (nodes.size() >= CNodeMapRef::kMaxNodes)
      VEXA_GC_THROW(RuntimeException,
                    "the description file has more than " + std::to_string(CNodeMapRef::kMaxNodes) + " nodes");
    auto node = std::make_unique<Node>(*this, kind, nodeName, typeName);
    Node* n = node.get();
    if (!byName.emplace(nodeName, n).second) BadNode(nodeName, "two nodes have this name");
    nodes.push_back(std::move(node));
    return n;
  };

  // Properties every node kind may have; false when `e` is none of them.
  auto common = [&](Node* n, const pugi::xml_node& e) {
    const std::string tag = e.name();
    if (tag == "ToolTip")
      n->toolTip = Text(e);
    else if (tag == "Description")
      n->description = Text(e);
    else if (tag == "DisplayName")
      n->displayName = Text(e);
    else if (tag == "Visibility") {
      const std::string t = Text(e);
      // Unknown visibility text falls back to Beginner.
      n->visibility = t == "Expert" ? Expert : t == "Guru" ? Guru : t == "Invisible" ? Invisible : Beginner;
    } else if (tag == "pIsImplemented")
      ReadOperand(n->name, e, true, false, &n->isImplemented);
    else if (tag == "pIsAvailable")
      ReadOperand(n->name, e, true, false, &n->isAvailable);
    else if (tag == "pIsLocked")
      ReadOperand(n->name, e, true, false, &n->isLocked);
    else if (tag == "ImposedAccessMode") {
      n->hasImposed = true;
      n->imposed = AccessOf(n->name, e);
    } else if (tag == "pInvalidator") {
      n->invalidators.emplace_back();
      ReadOperand(n->name, e, true, false, &n->invalidators.back());
    } else if (tag == "pSelected") {
      n->selected.emplace_back();
      ReadOperand(n->name, e, true, false, &n->selected.back());
    } else if (tag == "Unit")
      n->unit = Text(e);
    else
      return false;
    return true;
  };
  // Returns false for tags that are not register properties, so fill goes on to try the value
  // tags.
  auto registerProperty = [&](Node* n, const pugi::xml_node& e) {
    const std::string tag = e.name();
    if (tag == "Address")
      n->address = IntOf(n->name, e);
    else if (tag == "pAddress") {
      n->addresses.emplace_back();
      ReadOperand(n->name, e, true, false, &n->addresses.back());
    } else if (tag == "pIndex") {
      ReadOperand(n->name, e, true, false, &n->index);
      // When both attributes are present, pOffset wins over Offset.
      const char* offset = e.attribute("Offset").value();
      const char* pOffset = e.attribute("pOffset").value();
      n->indexOffset.set = true;
      if (*pOffset) {
        n->indexOffset.ref = pOffset;
      } else if (*offset) {
        if (!ParseInt(offset, &n->indexOffset.i)) BadNode(n->name, "a pIndex Offset that is not an integer");
      } else {
        n->indexOffset.i = n->length;  // resolved against Length once it is known
        n->indexOffset.set = false;
      }
    } else if (tag == "Length")
      n->length = IntOf(n->name, e);
    else if (tag == "AccessMode")
      n->registerAccess = AccessOf(n->name, e);
    else if (tag == "pPort")
      ReadOperand(n->name, e, true, false, &n->port);
    else if (tag == "Cachable") {
      const std::string t = Text(e);
      n->caching = t == "NoCache" ? NoCache : t == "WriteAround" ? WriteAround : WriteThrough;
    } else if (tag == "Endianess")
      n->bigEndian = Text(e) == "BigEndian";
    else if (tag == "Sign")
      n->isSigned = Text(e) == "Signed";
    else if (tag == "LSB")
      n->lsb = static_cast<int>(std::clamp<int64_t>(IntOf(n->name, e), -1, 1000));
    else if (tag == "MSB")
      n->msb = static_cast<int>(std::clamp<int64_t>(IntOf(n->name, e), -1, 1000));
    else if (tag == "Bit")
      n->lsb = n->msb = static_cast<int>(std::clamp<int64_t>(IntOf(n->name, e), -1, 1000));
    else if (tag == "pLength" || tag == "IntSwissKnife")
      BadNode(n->name, "<" + tag + "> in a register is not supported");
    else
      return false;
    return true;
  };
  // Runs after all of a register's elements are read, because Length may appear after pIndex.
  auto checkRegister = [&](Node* n) {
    if (n->port.ref.empty()) BadNode(n->name, "a register without <pPort>");
    if (!n->indexOffset.set && !n->index.ref.empty()) {
      n->indexOffset.set = true;
      n->indexOffset.i = n->length;
    }
    const bool intLike = n->kind == Kind::kIntReg || n->kind == Kind::kMaskedIntReg || n->kind == Kind::kStructEntry;
    // Integer-like registers must fit in 8 bytes, since ReadInt and WriteInt assemble them into
    // one 64-bit word.
    if (intLike && (n->length < 1 || n->length > 8))
      BadNode(n->name, "an integer register of " + std::to_string(n->length) + " bytes (1 to 8)");
    if (n->kind == Kind::kFloatReg && n->length != 4 && n->length != 8)
      BadNode(n->name, "a float register of " + std::to_string(n->length) + " bytes (4 or 8)");
    if (n->length < 1 || n->length > kMaxRegisterLength)
      BadNode(n->name, "a register of " + std::to_string(n->length) + " bytes (1 to " +
                           std::to_string(kMaxRegisterLength) + ")");
    // For a 4-byte little-endian register, LSB 4 with MSB 7 is accepted and LSB 7 with MSB 4 is
    // refused. Big-endian registers need the reverse order.
    if (n->kind == Kind::kMaskedIntReg || n->kind == Kind::kStructEntry) {
      const int bits = static_cast<int>(n->length * 8);
      if (n->lsb < 0 || n->msb < 0 || n->lsb >= bits || n->msb >= bits)
        BadNode(n->name, "bits LSB " + std::to_string(n->lsb) + ", MSB " + std::to_string(n->msb) + " outside its " +
                             std::to_string(bits) + "-bit register");
      // Little-endian registers count from the least significant bit, big-endian ones from the most.
      if (n->bigEndian ? n->lsb < n->msb : n->lsb > n->msb)
        BadNode(n->name, "LSB " + std::to_string(n->lsb) + " and MSB " + std::to_string(n->msb) +
                             " in the wrong order for its byte order");
    } else {
      n->lsb = n->msb = -1;
    }
  };

  // Reads every child element of one node, then checks the elements each kind requires, compiles
  // formulas, and validates registers. Unmatched elements are ignored.
  auto fill = [&](Node* n, const pugi::xml_node& el) {
    const Kind k = n->kind;
    const bool isFloat = IsFloatKind(k);
    bool hasFormulaTo = false, hasFormulaFrom = false, hasFormula = false, hasValue = false;
    std::string formulaTo, formulaFrom, formula;
    for (pugi::xml_node e = el.first_child(); e; e = e.next_sibling()) {
      if (e.type() != pugi::node_element) continue;
      const std::string tag = e.name();
      if (common(n, e)) continue;
      if (IsRegisterKind(k) && registerProperty(n, e)) continue;
      if (tag == "pFeature" && k == Kind::kCategory) {
        n->features.emplace_back();
        ReadOperand(n->name, e, true, false, &n->features.back());
      } else if (tag == "pValue") {
        ReadOperand(n->name, e, true, false, &n->value);
        hasValue = true;
      } else if (tag == "Value" && k == Kind::kString) {
        n->stringValue = Text(e);
        hasValue = true;
      } else if (tag == "Value") {
        ReadOperand(n->name, e, false, isFloat, &n->value);
        hasValue = true;
      } else if (tag == "Min" || tag == "pMin") {
        ReadOperand(n->name, e, tag[0] == 'p', isFloat, &n->min);
      } else if (tag == "Max" || tag == "pMax") {
        ReadOperand(n->name, e, tag[0] == 'p', isFloat, &n->max);
      } else if (tag == "Inc" || tag == "pInc") {
        ReadOperand(n->name, e, tag[0] == 'p', false, &n->inc);
      } else if (tag == "CommandValue" || tag == "pCommandValue") {
        ReadOperand(n->name, e, tag[0] == 'p', false, &n->commandValue);
      } else if (tag == "OnValue") {
        n->onValue = IntOf(n->name, e);
      } else if (tag == "OffValue") {
        n->offValue = IntOf(n->name, e);
      } else if (tag == "pVariable") {
        const std::string var = e.attribute("Name").value();
        if (var.empty()) BadNode(n->name, "a <pVariable> without a Name");
        Operand o;
        ReadOperand(n->name, e, true, false, &o);
        n->namedVariables.emplace_back(var, o);
      } else if (tag == "FormulaTo") {
        formulaTo = Text(e);
        hasFormulaTo = true;
      } else if (tag == "FormulaFrom") {
        formulaFrom = Text(e);
        hasFormulaFrom = true;
      } else if (tag == "Formula") {
        formula = Text(e);
        hasFormula = true;
      } else if (tag == "EnumEntry" && k == Kind::kEnumeration) {
        const std::string entryName = e.attribute("Name").value();
        if (entryName.empty()) BadNode(n->name, "an <EnumEntry> without a Name");
        // Entries are named EnumEntry_<enumeration>_<entry> in the name index, so two entries with
        // the same name in one enumeration fail as duplicate nodes.
        Node* entry = add(Kind::kEnumEntry, "EnumEntry_" + n->name + "_" + entryName, "EnumEntry");
        entry->owner = n;
        entry->stringValue = entryName;
        bool entryValue = false;
        for (pugi::xml_node p = e.first_child(); p; p = p.next_sibling()) {
          if (p.type() != pugi::node_element || common(entry, p)) continue;
          const std::string ptag = p.name();
          if (ptag == "Value") {
            entry->value.i = IntOf(entry->name, p);
            entryValue = true;
          } else if (ptag == "Symbolic") {
            entry->stringValue = Text(p);
          }
        }
        if (!entryValue) BadNode(entry->name, "an enumeration entry without a <Value>");
        n->entries.push_back(entry);
      } else if (tag == "StructEntry" && k == Kind::kStructEntry) {
        // Handled after the StructReg's own properties are known.
      }
      // Other elements (Representation, Streamable, PollingTime, Slope, ...) change nothing here.
    }
    // These kinds have nothing to read without a Value or pValue, so their absence is a load
    // error.
    const bool needsValue = k == Kind::kInteger || k == Kind::kFloat || k == Kind::kBoolean || k == Kind::kCommand ||
                            k == Kind::kEnumeration || k == Kind::kString || k == Kind::kConverter ||
                            k == Kind::kIntConverter;
    if (needsValue && !hasValue) BadNode(n->name, "a " + n->typeName + " without <Value> or <pValue>");
    if ((k == Kind::kConverter || k == Kind::kIntConverter) && n->value.ref.empty())
      BadNode(n->name, "a converter without <pValue>");
    if (k == Kind::kCommand && !n->commandValue.set) BadNode(n->name, "a command without <CommandValue>");
    const bool integerFormula = k == Kind::kIntSwissKnife || k == Kind::kIntConverter;
    // Each variable a formula uses must be the special name or a pVariable of this node. This is
    // checked at load, so evaluation does not meet an unknown name for these formulas.
    auto compile = [&](const std::string& text, const char* special, std::unique_ptr<Formula>* out) {
      *out = std::make_unique<Formula>(text, integerFormula, n->name);
      for (const std::string& var : (*out)->Variables()) {
        bool known = special && var == special;
        for (auto& nv : n->namedVariables) known = known || nv.first == var;
        if (!known) BadNode(n->name, "its formula uses '" + var + "', which no <pVariable> names");
      }
    };
    if (k == Kind::kSwissKnife || k == Kind::kIntSwissKnife) {
      if (!hasFormula) BadNode(n->name, "a SwissKnife without <Formula>");
      compile(formula, nullptr, &n->formula);
    }
    if (k == Kind::kConverter || k == Kind::kIntConverter) {
      if (!hasFormulaTo || !hasFormulaFrom) BadNode(n->name, "a converter without <FormulaTo> and <FormulaFrom>");
      compile(formulaTo, "FROM", &n->formulaTo);
      compile(formulaFrom, "TO", &n->formulaFrom);
    }
    if (IsRegisterKind(k) && k != Kind::kStructEntry) checkRegister(n);
  };

  // Nodes sit directly under the root or inside <Group> elements, at any depth:
  // an explicit stack, never recursion.
  std::vector<pugi::xml_node> pending;
  // Children are pushed last to first, so popping the stack visits them in document order. A
  // Group's children are pushed the same way and come before the Group's later siblings.
  for (pugi::xml_node e = root.last_child(); e; e = e.previous_sibling())
    if (e.type() == pugi::node_element) pending.push_back(e);
  while (!pending.empty()) {
    const pugi::xml_node el = pending.back();
    pending.pop_back();
    const std::string tag = el.name();
    if (tag == "Group") {
      for (pugi::xml_node e = el.last_child(); e; e = e.previous_sibling())
        if (e.type() == pugi::node_element) pending.push_back(e);
      continue;
    }
    const std::string nodeName = el.attribute("Name").value();
    const KindName* kn = nullptr;
    for (const KindName& k : kKinds)
      if (tag == k.name) kn = &k;
    if (!kn) {
      if (warnings.size() < 1000)
        warnings.push_back("skipped <" + tag.substr(0, 64) + "> '" + nodeName.substr(0, 64) + "' at byte " +
                           std::to_string(el.offset_debug()) + ": unknown node type");
      continue;
    }
    // Each entry first receives the StructReg's own elements (everything except StructEntry
    // children), then its own elements, which can override them, such as its Bit, LSB or MSB. Each
    // entry needs its own Name.
    if (tag == "StructReg") {
      // Each StructEntry is a masked register over the StructReg's register.
      for (pugi::xml_node se = el.child("StructEntry"); se; se = se.next_sibling("StructEntry")) {
        Node* n = add(Kind::kStructEntry, se.attribute("Name").value(), "StructEntry");
        for (pugi::xml_node e = el.first_child(); e; e = e.next_sibling())
          if (e.type() == pugi::node_element && std::strcmp(e.name(), "StructEntry") != 0 && !common(n, e))
            registerProperty(n, e);
        for (pugi::xml_node e = se.first_child(); e; e = e.next_sibling())
          if (e.type() == pugi::node_element && !common(n, e)) registerProperty(n, e);
        checkRegister(n);
      }
      continue;
    }
    fill(add(kn->kind, nodeName, tag), el);
  }

  // Resolve references by name; a missing node is a warning, and an error when used.
  for (auto& node : nodes) {
    // Runs only after every node exists, so a reference may name a node defined later in the file.
    Node* n = node.get();
    auto resolve = [&](Operand& o, const char* what) {
      if (o.ref.empty()) return;
      o.node = Find(o.ref);
      if (!o.node && warnings.size() < 1000)
        warnings.push_back("node '" + n->name + "': its " + what + " '" + o.ref.substr(0, 64) + "' does not exist");
    };
    resolve(n->isImplemented, "pIsImplemented");
    resolve(n->isAvailable, "pIsAvailable");
    resolve(n->isLocked, "pIsLocked");
    for (Operand& o : n->invalidators) {
      resolve(o, "pInvalidator");
      // Records the reverse link, so a write to the invalidator reaches this node through Changed.
      if (o.node) o.node->invalidates.push_back(n);
    }
    for (Operand& o : n->selected) resolve(o, "pSelected");
    for (Operand& o : n->features) resolve(o, "pFeature");
    resolve(n->value, "pValue");
    resolve(n->min, "pMin");
    resolve(n->max, "pMax");
    resolve(n->inc, "pInc");
    resolve(n->commandValue, "pCommandValue");
    for (Operand& o : n->addresses) resolve(o, "pAddress");
    resolve(n->index, "pIndex");
    resolve(n->indexOffset, "pIndex offset");
    resolve(n->port, "pPort");
    // A pPort naming a node that exists but is not a Port is a hard load error, not a warning.
    if (n->port.node && n->port.node->kind != Kind::kPort)
      BadNode(n->name, "its pPort '" + n->port.ref + "' is not a Port node");
    for (auto& nv : n->namedVariables) resolve(nv.second, "pVariable");
  }

  // Cyclic references among the nodes that give values: a depth-first walk with an
  // explicit stack; the first cycle found is named in the error.
  auto edges = [](Node* n) {
    // Only value-giving references are edges. pIsImplemented, pIsAvailable, pIsLocked,
    // pInvalidator and pSelected are not followed, so loops through them pass this check.
    std::vector<Node*> out;
    auto push = [&](const Operand& o) {
      if (o.node) out.push_back(o.node);
    };
    push(n->value);
    push(n->min);
    push(n->max);
    push(n->inc);
    push(n->commandValue);
    push(n->index);
    push(n->indexOffset);
    push(n->port);
    for (const Operand& o : n->addresses) push(o);
    for (const Operand& o : n->features) push(o);
    for (const auto& nv : n->namedVariables) push(nv.second);
    return out;
  };
  // One colour per node across all starts, so each node's references are expanded at most once.
  std::unordered_map<Node*, int> color;  // 0 new, 1 on the path, 2 done
  for (auto& start : nodes) {
    if (color[start.get()] != 0) continue;
    std::vector<std::pair<Node*, std::vector<Node*>>> path;
    std::vector<size_t> next;
    path.emplace_back(start.get(), edges(start.get()));
    next.push_back(0);
    color[start.get()] = 1;
    while (!path.empty()) {
      auto& [n, out] = path.back();
      // All edges of the top node have been explored, so it is marked done and popped.
      if (next.back() == out.size()) {
        color[n] = 2;
        path.pop_back();
        next.pop_back();
        continue;
      }
      Node* m = out[next.back()++];
      // m is still on the current path, so there is a cycle. The message lists the path from m to
      // the current node and then m again, e.g. "cyclic reference A -> B -> A".
      if (color[m] == 1) {
        std::string cycle;
        size_t i = 0;
        while (path[i].first != m) ++i;
        for (; i < path.size(); ++i) cycle += path[i].first->name + " -> ";
        VEXA_GC_THROW(LogicalErrorException, "Node '" + m->name + "': cyclic reference " + cycle + m->name);
      }
      // Nodes coloured 2 are skipped, since everything reachable from them has already been
      // checked.
      if (color[m] == 0) {
        color[m] = 1;
        path.emplace_back(m, edges(m));
        next.push_back(0);
      }
    }
  }
  loaded = true;
}

// The map starts empty. Nodes appear only after a successful LoadXMLFromString or
// LoadXMLFromZIPData.
CNodeMapRef::CNodeMapRef(std::string deviceName) : impl_(std::make_unique<NodeMapImpl>()) {
  impl_->deviceName = std::move(deviceName);
}

CNodeMapRef::~CNodeMapRef() = default;

void CNodeMapRef::LoadXMLFromString(std::string_view xml) {
  // A failed load leaves the map empty, so a caller may try another file.
  try {
    // Clearing both containers on failure also drops the partly built nodes. Since loaded was not
    // set, a second load is accepted.
    impl_->Load(xml);
  } catch (...) {
    impl_->nodes.clear();
    impl_->byName.clear();
    throw;
  }
}

void CNodeMapRef::LoadXMLFromZIPData(const void* data, size_t size) {
  std::string xml, why;
  // The archive must hold a single entry, and its unpacked size is limited to kMaxXmlSize before
  // the XML is parsed.
  if (!common::UnzipSingleEntry(static_cast<const uint8_t*>(data), size, kMaxXmlSize, &xml, &why))
    VEXA_GC_THROW(RuntimeException, "the zipped description file cannot be read: " + why);
  LoadXMLFromString(xml);
}

// With a port name, only a Port node of that name is accepted. Without one, the Port named Device
// is chosen if there is one, and otherwise the first Port in document order. Returns false when no
// Port qualifies.
bool CNodeMapRef::Connect(IPort* port, const std::string& portName) {
  Node* target = nullptr;
  if (!portName.empty()) {
    target = impl_->Find(portName);
    if (target && target->kind != Kind::kPort) target = nullptr;
  } else {
    for (auto& n : impl_->nodes) {
      if (n->kind != Kind::kPort) continue;
      if (!target || n->name == "Device") target = n.get();
    }
  }
  if (!target) return false;
  target->connected = port;
  // Cached bytes may have come through an earlier connection, so the whole cache is dropped.
  impl_->cache.clear();
  return true;
}

// Returns null for an unknown name. Enumeration entries are found under their
// EnumEntry_<enumeration>_<entry> names.
INode* CNodeMapRef::GetNode(const std::string& name) const { return impl_->Find(name); }

// Returns the nodes in creation order, where each enumeration's entries follow directly after it.
std::vector<INode*> CNodeMapRef::GetNodes() const {
  std::vector<INode*> out;
  for (auto& n : impl_->nodes) out.push_back(n.get());
  return out;
}

const std::string& CNodeMapRef::GetDeviceName() const { return impl_->deviceName; }
const std::vector<std::string>& CNodeMapRef::GetWarnings() const { return impl_->warnings; }
// Drops every cached register block. Literal values held inside nodes are not affected.
void CNodeMapRef::InvalidateNodes() { impl_->cache.clear(); }

}  // namespace vexa::genicam
