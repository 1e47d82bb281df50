// A GenICam node map: a camera's description file loaded into nodes that read and
// write the camera's registers through a port. Features are reached by name; each
// node offers the interfaces of its kind (AsInteger(), AsFloat(), ...).
//
// Everything in the description file is outside input: sizes, names, formulas and
// references are checked, the loader and every evaluation run without recursion per
// level of input (reference chains are bounded), and faults are GenICam exceptions
// whose descriptions name the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/genicam/exceptions.h"

namespace vexa::genicam {

// Values as the standard numbers them; the feature explorer relies on them.
enum EAccessMode { NI = 0, NA = 1, WO = 2, RO = 3, RW = 4 };
enum EVisibility { Beginner = 0, Expert = 1, Guru = 2, Invisible = 3 };
enum ECachingMode { NoCache = 0, WriteThrough = 1, WriteAround = 2 };

const char* AccessModeName(EAccessMode mode);

// Where register accesses go. Read and Write throw a GenericException (usually an
// AccessException) when the device fails.
class IPort {
 public:
  virtual ~IPort() = default;
  virtual void Read(void* pBuffer, int64_t address, int64_t length) = 0;
  virtual void Write(const void* pBuffer, int64_t address, int64_t length) = 0;
  virtual EAccessMode GetAccessMode() const { return RW; }
};

class INode;
class IEnumEntry;

class ICategory {
 public:
  virtual ~ICategory() = default;
  virtual std::vector<INode*> GetFeatures() const = 0;
};

class IInteger {
 public:
  virtual ~IInteger() = default;
  virtual int64_t GetValue() = 0;
  virtual void SetValue(int64_t value) = 0;
  virtual int64_t GetMin() = 0;
  virtual int64_t GetMax() = 0;
  virtual int64_t GetInc() = 0;
};

class IFloat {
 public:
  virtual ~IFloat() = default;
  virtual double GetValue() = 0;
  virtual void SetValue(double value) = 0;
  virtual double GetMin() = 0;
  virtual double GetMax() = 0;
  virtual std::string GetUnit() const = 0;
};

class IString {
 public:
  virtual ~IString() = default;
  virtual std::string GetValue() = 0;
  virtual void SetValue(const std::string& value) = 0;
  virtual int64_t GetMaxLength() = 0;
};

class IBoolean {
 public:
  virtual ~IBoolean() = default;
  virtual bool GetValue() = 0;
  virtual void SetValue(bool value) = 0;
};

class ICommand {
 public:
  virtual ~ICommand() = default;
  virtual void Execute() = 0;
  // True once the device reports the command finished (its register no longer
  // reads the command value; a register that cannot be read counts as done).
  virtual bool IsDone() = 0;
};

class IEnumEntry {
 public:
  virtual ~IEnumEntry() = default;
  virtual int64_t GetValue() const = 0;
  virtual std::string GetSymbolic() const = 0;
  virtual INode* GetNode() = 0;
};

class IEnumeration {
 public:
  virtual ~IEnumeration() = default;
  // Every entry in file order (check each entry's access mode for availability).
  virtual std::vector<IEnumEntry*> GetEntries() = 0;
  virtual IEnumEntry* GetEntryByName(const std::string& symbolic) = 0;
  // The entry of the current value, or null when no entry has it.
  virtual IEnumEntry* GetCurrentEntry() = 0;
  virtual int64_t GetIntValue() = 0;
  virtual void SetIntValue(int64_t value) = 0;
};

class IRegister {
 public:
  virtual ~IRegister() = default;
  virtual int64_t GetAddress() = 0;
  virtual int64_t GetLength() = 0;
  virtual void Get(uint8_t* buffer, int64_t length) = 0;
  virtual void Set(const uint8_t* buffer, int64_t length) = 0;
};

class INode {
 public:
  virtual ~INode() = default;
  virtual const std::string& GetName() const = 0;
  // The element name in the description file: "Integer", "MaskedIntReg", ...
  virtual const std::string& GetTypeName() const = 0;
  virtual EAccessMode GetAccessMode() = 0;
  virtual EVisibility GetVisibility() const = 0;
  virtual const std::string& GetToolTip() const = 0;
  virtual const std::string& GetDescription() const = 0;
  virtual const std::string& GetDisplayName() const = 0;

  virtual ICategory* AsCategory() = 0;
  virtual IInteger* AsInteger() = 0;
  virtual IFloat* AsFloat() = 0;
  virtual IString* AsString() = 0;
  virtual IBoolean* AsBoolean() = 0;
  virtual ICommand* AsCommand() = 0;
  virtual IEnumeration* AsEnumeration() = 0;
  virtual IEnumEntry* AsEnumEntry() = 0;
  virtual IRegister* AsRegister() = 0;

  // The value as text, and set from text, by the node's kind (enumerations by entry
  // name, booleans as true/false, integers also in 0x hex, registers as hex bytes).
  virtual std::string ToString() = 0;
  virtual void FromString(const std::string& text) = 0;
  // Drops what this node has cached, so the next read asks the device.
  virtual void InvalidateNode() = 0;
};

class NodeMapImpl;

// A node map. Load once, connect a port, then reach nodes by name. Not thread-safe:
// one thread at a time.
class CNodeMapRef {
 public:
  // Bounds on outside input.
  static constexpr size_t kMaxXmlSize = 64u * 1024u * 1024u;
  static constexpr size_t kMaxNodes = 200000;
  // Deepest chain of node references followed while evaluating one value.
  static constexpr int kMaxReferenceDepth = 64;

  explicit CNodeMapRef(std::string deviceName = "Device");
  ~CNodeMapRef();
  CNodeMapRef(const CNodeMapRef&) = delete;
  CNodeMapRef& operator=(const CNodeMapRef&) = delete;

  // Throw RuntimeException (not a description file, malformed XML, too big),
  // InvalidArgumentException (a bad node: the description names it) or
  // LogicalErrorException (cyclic references). A map loads once.
  void LoadXMLFromString(std::string_view xml);
  // A zip container holding one description file.
  void LoadXMLFromZIPData(const void* data, size_t size);

  // Connects the port to the Port node `portName` ("" = the only Port node, or
  // "Device"). False when there is no such node.
  bool Connect(IPort* port, const std::string& portName = "");

  INode* GetNode(const std::string& name) const;
  // Every node in file order (enumeration entries included).
  std::vector<INode*> GetNodes() const;
  const std::string& GetDeviceName() const;
  // Things skipped while loading (unknown node types, references to missing nodes).
  const std::vector<std::string>& GetWarnings() const;
  // Forgets every cached register value.
  void InvalidateNodes();

 private:
  std::unique_ptr<NodeMapImpl> impl_;
};

}  // namespace vexa::genicam
