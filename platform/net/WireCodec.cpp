#include "WireCodec.h"

#include <cstring>

#include "AuthToken.h"
#include "DynElements.h"

namespace {

// Encodes a frame straight into `out`; `body` writes the payload and says
// whether it could. On false nothing is left appended.
template <typename Body>
bool encodeFrame(std::vector<uint8_t>& out, FrameType type, Body&& body) {
  const size_t start = beginFrame(out, type);
  WireWriter w(out);
  if (!body(w)) {
    abandonFrame(out, start);
    return false;
  }
  return endFrame(out, start);
}

bool isDynKind(VariableType type) {
  return type == DYN_VAR || elementTypeOfDyn(type) != NO_VAR;
}

void writeNode(WireWriter& w, const DpTypeNode& node) {
  w.text(node.name);
  w.i32(node.type);
  w.u32(static_cast<uint32_t>(node.children.size()));
  for (const DpTypeNode& child : node.children)
    writeNode(w, child);
}

// Smallest encoded node: an empty name, the type and an empty child count.
constexpr size_t kMinNodeSize = 12;

bool readNode(WireReader& r, DpTypeNode& node, int depth) {
  if (depth > kMaxTypeDepth)
    return false;
  node.name = r.text();
  node.type = r.i32();
  uint32_t n = r.count(kMinNodeSize);
  if (!r.ok())
    return false;
  node.children.resize(n);
  for (DpTypeNode& child : node.children) {
    if (!readNode(r, child, depth + 1))
      return false;
  }
  return r.ok();
}

bool atCleanEnd(const WireReader& r) {
  return r.ok() && r.atEnd();
}

}  // namespace

namespace {

// The bytes of one item of a plain kind, gathered on the stack and handed
// to the writer in one step: a hotlink or a single write is mostly one such
// item, and a call per number was a good part of its cost.
struct StagedBytes {
  uint8_t bytes[64];
  size_t size = 0;
  template <typename T>
  void bigEndian(T v) {
    for (size_t i = 0; i < sizeof(T); ++i)
      bytes[size++] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
  }
  void u8(uint8_t v) { bytes[size++] = v; }
  void u16(uint16_t v) { bigEndian(v); }
  void u32(uint32_t v) { bigEndian(v); }
  void u64(uint64_t v) { bigEndian(v); }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    u64(bits);
  }
};

template <typename W>
void stageIdentifier(W& w, const DpIdentifier& id) {
  w.u32(id.getSystem());
  w.u32(id.getDp());
  w.u32(id.getElement());
  w.u16(id.getConfig());
  w.u16(id.getAttribute());
}

// The value of a plain kind after its kind; false for texts and dyn values,
// which are written otherwise.
template <typename W>
bool stagePlainValue(W& w, const Variable& value, VariableType type) {
  switch (type) {
    case INTEGER_VAR:
      w.i32(static_cast<const IntegerVar&>(value).getValue());
      return true;
    case UINTEGER_VAR:
      w.u32(static_cast<const UIntegerVar&>(value).getValue());
      return true;
    case BIT_VAR:
      w.u8(static_cast<const BitVar&>(value).getValue() ? 1 : 0);
      return true;
    case BIT32_VAR:
      w.u32(static_cast<const Bit32Var&>(value).getValue());
      return true;
    case FLOAT_VAR:
      w.f64(static_cast<const FloatVar&>(value).getValue());
      return true;
    case CHAR_VAR:
      w.u8(static_cast<uint8_t>(static_cast<const CharVar&>(value).getValue()));
      return true;
    case TIME_VAR: {
      const PVSSTime& t = static_cast<const TimeVar&>(value).getValue();
      w.i64(t.ElapsedSeconds());
      w.i32(t.getMilli());
      return true;
    }
    default:
      return false;
  }
}

// The outcome of readPlainValue.
enum class PlainRead {
  Used,       // a value of a plain kind was read and handed on
  NotPlain,   // the kind is a text or a dyn kind; nothing was read
  Malformed,  // the bytes do not hold a sound value of the kind
};

// One value of a plain class after its kind, read into `v`; false when the
// bytes do not hold a sound value of the kind. The one reading of each plain
// kind, for single values and the elements of dyn values alike.
bool readPlain(WireReader& r, IntegerVar& v) {
  v.setValue(r.i32());
  return r.ok();
}
bool readPlain(WireReader& r, UIntegerVar& v) {
  v.setValue(r.u32());
  return r.ok();
}
bool readPlain(WireReader& r, BitVar& v) {
  const uint8_t bit = r.u8();
  v.setValue(bit);
  return r.ok() && bit <= 1;
}
bool readPlain(WireReader& r, Bit32Var& v) {
  v.setValue(r.u32());
  return r.ok();
}
bool readPlain(WireReader& r, FloatVar& v) {
  v.setValue(r.f64());
  return r.ok();
}
bool readPlain(WireReader& r, CharVar& v) {
  v.setValue(static_cast<char>(r.u8()));
  return r.ok();
}
bool readPlain(WireReader& r, TimeVar& v) {
  const long long seconds = r.i64();
  const int milli = r.i32();
  if (!r.ok() || milli < 0 || milli > 999)
    return false;
  v.setValue(PVSSTime(seconds, milli));
  return true;
}

template <class T, typename Use>
PlainRead readPlainAs(WireReader& r, Use& use) {
  T value;
  return readPlain(r, value) && use(static_cast<const Variable&>(value)) ? PlainRead::Used
                                                                         : PlainRead::Malformed;
}

// Reads a value of a plain kind onto the stack and hands it to `use`
// (borrowed for the call), so that it costs no allocation; `use` says
// whether it took the value.
template <typename Use>
PlainRead readPlainValue(WireReader& r, VariableType type, Use&& use) {
  switch (type) {
    case INTEGER_VAR:
      return readPlainAs<IntegerVar>(r, use);
    case UINTEGER_VAR:
      return readPlainAs<UIntegerVar>(r, use);
    case BIT_VAR:
      return readPlainAs<BitVar>(r, use);
    case BIT32_VAR:
      return readPlainAs<Bit32Var>(r, use);
    case FLOAT_VAR:
      return readPlainAs<FloatVar>(r, use);
    case CHAR_VAR:
      return readPlainAs<CharVar>(r, use);
    case TIME_VAR:
      return readPlainAs<TimeVar>(r, use);
    default:
      return PlainRead::NotPlain;
  }
}

// The elements of a dyn value of a plain element kind, read from its block
// and gathered on the stack, handed to the writer a few hundred bytes at a
// time: a register dump is hundreds of numbers, and a writer call per
// number was most of its cost.
bool writePlainElements(WireWriter& w, const DynVar& dyn) {
  const VariableType kind = dyn.getElementsType();
  return DynElements::withBlock(dyn, [&w, kind](const auto& block) {
    constexpr size_t kRoom = 512;
    uint8_t chunk[kRoom];
    size_t used = 0;
    for (const auto& element : block) {
      StagedBytes staged;
      staged.u32(kind);
      stagePlainValue(staged, element, kind);
      if (used + staged.size > kRoom) {
        w.raw(chunk, used);
        used = 0;
      }
      std::memcpy(chunk + used, staged.bytes, staged.size);
      used += staged.size;
    }
    w.raw(chunk, used);
    return true;
  });
}

// The bytes of a value of a plain kind after its kind; 0 for any other kind.
size_t plainValueSize(VariableType type) {
  switch (type) {
    case INTEGER_VAR:
    case UINTEGER_VAR:
    case BIT32_VAR:
      return 4;
    case BIT_VAR:
    case CHAR_VAR:
      return 1;
    case FLOAT_VAR:
      return 8;
    case TIME_VAR:
      return 12;
    default:
      return 0;
  }
}

bool isPlainKind(VariableType type) {
  switch (type) {
    case INTEGER_VAR:
    case UINTEGER_VAR:
    case BIT_VAR:
    case BIT32_VAR:
    case FLOAT_VAR:
    case CHAR_VAR:
    case TIME_VAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool writeVariable(WireWriter& w, const Variable& value) {
  VariableType type = value.isA();
  w.u32(type);
  if (type == TEXT_VAR) {
    const char* text = static_cast<const TextVar&>(value).getValue();
    w.text(text, std::strlen(text));
    return true;
  }
  if (stagePlainValue(w, value, type))
    return true;
  const DynVar* dyn = dynamic_cast<const DynVar*>(&value);
  if (dyn == nullptr || !isDynKind(type))
    return false;
  w.u32(dyn->getElementsType());
  w.u32(dyn->getArrayLength());
  if (isPlainKind(dyn->getElementsType()))
    return writePlainElements(w, *dyn);
  for (unsigned int i = 0; i < dyn->getArrayLength(); ++i) {
    const Variable* item = dyn->getAt(i);
    if (item == nullptr || !writeVariable(w, *item))
      return false;
  }
  return true;
}

namespace {

std::unique_ptr<Variable> readVariableOfKind(WireReader& r, VariableType type, int depth);

}  // namespace

std::unique_ptr<Variable> readVariable(WireReader& r, int depth) {
  VariableType type = r.u32();
  if (!r.ok())
    return nullptr;
  return readVariableOfKind(r, type, depth);
}

namespace {

// A new value of plain class T after its kind, or null.
template <class T>
std::unique_ptr<Variable> readPlainVariable(WireReader& r) {
  std::unique_ptr<T> v(new T());
  if (!readPlain(r, *v))
    return nullptr;
  return v;
}

// The value after its kind, which the caller has read.
std::unique_ptr<Variable> readVariableOfKind(WireReader& r, VariableType type, int depth) {
  std::unique_ptr<Variable> v;
  switch (type) {
    case TEXT_VAR:
      v.reset(new TextVar(r.text().c_str()));
      break;
    case INTEGER_VAR:
      return readPlainVariable<IntegerVar>(r);
    case UINTEGER_VAR:
      return readPlainVariable<UIntegerVar>(r);
    case BIT_VAR:
      return readPlainVariable<BitVar>(r);
    case BIT32_VAR:
      return readPlainVariable<Bit32Var>(r);
    case FLOAT_VAR:
      return readPlainVariable<FloatVar>(r);
    case CHAR_VAR:
      return readPlainVariable<CharVar>(r);
    case TIME_VAR:
      return readPlainVariable<TimeVar>(r);
    default: {
      if (!isDynKind(type) || depth >= kMaxValueDepth)
        return nullptr;
      VariableType elementType = r.u32();
      // The declared element kind must be the one the dyn kind says.
      if (type == DYN_VAR ? elementType != NOTYPE_VAR : elementTypeOfDyn(type) != elementType) {
        return nullptr;
      }
      // Every element carries its 4-byte kind and at least one byte; one of
      // a plain kind its value's bytes exactly.
      const size_t plain = plainValueSize(elementType);
      uint32_t n = r.count(4 + (plain != 0 ? plain : 1));
      if (!r.ok())
        return nullptr;
      if (type == DYN_VAR && n != 0)
        return nullptr;
      std::unique_ptr<DynVar> dyn(new DynVar(elementType));
      if (plain != 0) {
        // Straight into the value's block: no element of its own on the heap.
        DynElements::reserve(*dyn, n);
        const bool sound = DynElements::withBlock(*dyn, [&r, n, elementType](auto& block) {
          for (uint32_t i = 0; i < n; ++i) {
            if (r.u32() != elementType)
              return false;
            block.emplace_back();
            if (!readPlain(r, block.back()))
              return false;
          }
          return true;
        });
        if (!sound)
          return nullptr;
        v = std::move(dyn);
        break;
      }
      for (uint32_t i = 0; i < n; ++i) {
        std::unique_ptr<Variable> item = readVariable(r, depth + 1);
        if (item == nullptr || item->isA() != elementType)
          return nullptr;
        if (dyn->append(item.release()) != 1)
          return nullptr;
      }
      v = std::move(dyn);
      break;
    }
  }
  if (!r.ok())
    return nullptr;
  return v;
}

}  // namespace

namespace {

// a + b, or kNoWireForm when either is or the sum would pass it.
size_t addSize(size_t a, size_t b) {
  if (a == kNoWireForm || b == kNoWireForm || a > kNoWireForm - 1 - b)
    return kNoWireForm;
  return a + b;
}

}  // namespace

size_t encodedVariableSize(const Variable& value) {
  const VariableType type = value.isA();
  if (type == TEXT_VAR)
    return 4 + 4 + std::strlen(static_cast<const TextVar&>(value).getValue());
  if (const size_t plain = plainValueSize(type))
    return 4 + plain;
  const DynVar* dyn = dynamic_cast<const DynVar*>(&value);
  if (dyn == nullptr || !isDynKind(type))
    return kNoWireForm;
  // The kind, the element kind and the count.
  size_t size = 12;
  const unsigned int n = dyn->getArrayLength();
  // A dyn value holds elements of its element kind only (DynVar::append
  // converts or refuses the others): of a plain kind, each takes the same
  // bytes, its kind and its value.
  if (const size_t plain = plainValueSize(dyn->getElementsType()))
    return addSize(size, static_cast<size_t>(n) * (4 + plain));
  for (unsigned int i = 0; i < n && size != kNoWireForm; ++i) {
    const Variable* item = dyn->getAt(i);
    size = item == nullptr ? kNoWireForm : addSize(size, encodedVariableSize(*item));
  }
  return size;
}

size_t encodedValueItemSize(const Variable* value) {
  // The identifier and the flag.
  return value == nullptr ? 17 : addSize(17, encodedVariableSize(*value));
}

void writeIdentifier(WireWriter& w, const DpIdentifier& id) {
  StagedBytes staged;
  stageIdentifier(staged, id);
  w.raw(staged.bytes, staged.size);
}

DpIdentifier readIdentifier(WireReader& r) {
  uint32_t system = r.u32();
  uint32_t dp = r.u32();
  uint32_t element = r.u32();
  uint16_t config = r.u16();
  uint16_t attribute = r.u16();
  return DpIdentifier(system, dp, element, config, attribute);
}

namespace {

// An identifier (16 bytes) and a flag: the least an item takes.
constexpr size_t kMinItemSize = 17;

// False for a flag other than 0 and 1 or a value that does not decode;
// `value` stays null for an item without one.
bool readItem(WireReader& r, DpIdentifier& id, std::unique_ptr<Variable>& value) {
  id = readIdentifier(r);
  uint8_t hasValue = r.u8();
  if (hasValue == 1)
    value = readVariable(r);
  return r.ok() && (hasValue == 0 || value != nullptr);
}

}  // namespace

bool writeValueItem(WireWriter& w, const DpIdentifier& id, const Variable* value) {
  StagedBytes staged;
  stageIdentifier(staged, id);
  staged.u8(value != nullptr ? 1 : 0);
  if (value == nullptr) {
    w.raw(staged.bytes, staged.size);
    return true;
  }
  const VariableType type = value->isA();
  staged.u32(type);
  if (stagePlainValue(staged, *value, type)) {
    w.raw(staged.bytes, staged.size);
    return true;
  }
  // A text or a dyn value: the identifier and flag, then the value.
  staged.size -= sizeof(uint32_t);
  w.raw(staged.bytes, staged.size);
  return writeVariable(w, *value);
}

bool writeSingleItemGroup(WireWriter& w, const DpIdentifier& id, const Variable* value) {
  if (value != nullptr) {
    StagedBytes staged;
    staged.u32(1);
    stageIdentifier(staged, id);
    staged.u8(1);
    const VariableType type = value->isA();
    staged.u32(type);
    if (stagePlainValue(staged, *value, type)) {
      w.raw(staged.bytes, staged.size);
      return true;
    }
  }
  w.u32(1);
  return writeValueItem(w, id, value);
}

bool writeValueList(WireWriter& w, const DpIdValueList& list) {
  w.u32(list.getNumberOfItems());
  for (DpVCItem* item = list.getFirstItem(); item != nullptr; item = list.getNextItem()) {
    if (!writeValueItem(w, item->getDpIdentifier(), item->getValuePtr()))
      return false;
  }
  return true;
}

bool readValueList(WireReader& r, DpIdValueList& list) {
  uint32_t n = r.count(kMinItemSize);
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    const DpIdentifier id = readIdentifier(r);
    const uint8_t hasValue = r.u8();
    if (!r.ok() || hasValue > 1)
      return false;
    if (hasValue == 0) {
      list.appendItem(new DpVCItem(id, static_cast<Variable*>(nullptr)));
      continue;
    }
    const VariableType type = r.u32();
    if (!r.ok())
      return false;
    // A value of a plain kind is copied into the list's own item; only
    // texts and dyn values take a value of their own on the heap.
    const PlainRead plain = readPlainValue(r, type, [&](const Variable& value) {
      list.appendItem(id, value);
      return true;
    });
    if (plain == PlainRead::Malformed)
      return false;
    if (plain == PlainRead::Used)
      continue;
    std::unique_ptr<Variable> value = readVariableOfKind(r, type, 0);
    if (value == nullptr)
      return false;
    list.appendItem(new DpVCItem(id, value.release()));
  }
  return r.ok();
}

void writeIdentification(WireWriter& w, const DpIdentification& identification) {
  w.text(identification.getSystemName());
  w.u32(identification.getDefaultSystem());
  w.u32(static_cast<uint32_t>(identification.types().size()));
  for (const DpIdentification::TypeInfo& type : identification.types())
    writeNode(w, type.root);
  w.u32(static_cast<uint32_t>(identification.datapoints().size()));
  for (const DpIdentification::DpInfo& dp : identification.datapoints()) {
    w.text(dp.name);
    w.u32(dp.type);
  }
}

std::unique_ptr<DpIdentification> readIdentification(WireReader& r) {
  std::string systemName = r.text();
  uint32_t systemNumber = r.u32();
  if (!r.ok())
    return nullptr;
  std::unique_ptr<DpIdentification> ident(new DpIdentification(systemName, systemNumber));
  uint32_t typeCount = r.count(kMinNodeSize);
  for (uint32_t i = 0; i < typeCount && r.ok(); ++i) {
    DpTypeNode root;
    if (!readNode(r, root, 0))
      return nullptr;
    if (ident->defineType(root) != i + 1)
      return nullptr;
  }
  // A datapoint is at least an empty name's length and its type.
  uint32_t dpCount = r.count(8);
  for (uint32_t i = 0; i < dpCount && r.ok(); ++i) {
    std::string name = r.text();
    uint32_t type = r.u32();
    if (!r.ok() || ident->createDatapoint(name, type) != i + 1)
      return nullptr;
  }
  if (!r.ok())
    return nullptr;
  return ident;
}

bool encodeHello(std::vector<uint8_t>& out, const HelloFrame& hello) {
  if (hello.token.size() > kMaxAuthTokenLength)
    return false;
  return encodeFrame(out, FrameType::Hello, [&](WireWriter& w) {
    w.i32(hello.who.getManType());
    w.i32(hello.who.getManNum());
    w.i32(hello.who.getReplica());
    w.text(hello.program);
    if (!hello.token.empty())
      w.text(hello.token);
    return true;
  });
}

bool decodeHello(const std::vector<uint8_t>& payload, HelloFrame& hello) {
  WireReader r(payload.data(), payload.size());
  int type = r.i32();
  int number = r.i32();
  int replica = r.i32();
  hello.program = r.text();
  hello.token.clear();
  if (r.ok() && !r.atEnd()) {
    hello.token = r.text();
    if (hello.token.size() > kMaxAuthTokenLength)
      return false;
  }
  hello.who = ManagerIdentifier(type, number, replica);
  return atCleanEnd(r);
}

bool encodeWelcome(std::vector<uint8_t>& out, int sessionNumber,
                   const DpIdentification& identification) {
  return encodeFrame(out, FrameType::Welcome, [&](WireWriter& w) {
    w.i32(sessionNumber);
    writeIdentification(w, identification);
    return true;
  });
}

std::unique_ptr<DpIdentification> decodeWelcome(const std::vector<uint8_t>& payload,
                                                int& sessionNumber) {
  WireReader r(payload.data(), payload.size());
  sessionNumber = r.i32();
  std::unique_ptr<DpIdentification> ident = readIdentification(r);
  if (ident == nullptr || !atCleanEnd(r))
    return nullptr;
  return ident;
}

bool encodeRefused(std::vector<uint8_t>& out, const std::string& reason) {
  return encodeFrame(out, FrameType::Refused, [&](WireWriter& w) {
    w.text(reason);
    return true;
  });
}

bool decodeRefused(const std::vector<uint8_t>& payload, std::string& reason) {
  WireReader r(payload.data(), payload.size());
  reason = r.text();
  return atCleanEnd(r);
}

bool encodeConnectEvent(std::vector<uint8_t>& out) {
  return encodeFrame(out, FrameType::ConnectEvent, [](WireWriter&) { return true; });
}

bool encodeEventConnected(std::vector<uint8_t>& out, bool connected) {
  return encodeFrame(out, FrameType::EventConnected, [&](WireWriter& w) {
    w.u8(connected ? 1 : 0);
    return true;
  });
}

bool decodeEventConnected(const std::vector<uint8_t>& payload, bool& connected) {
  WireReader r(payload.data(), payload.size());
  uint8_t flag = r.u8();
  connected = flag == 1;
  return atCleanEnd(r) && flag <= 1;
}

bool encodeRequestValue(std::vector<uint8_t>& out, const RequestValueFrame& request) {
  return encodeFrame(out, FrameType::RequestValue, [&](WireWriter& w) {
    w.u32(request.answerId);
    writeIdentifier(w, request.id);
    w.u8(request.subscribe ? 1 : 0);
    return true;
  });
}

bool decodeRequestValue(const std::vector<uint8_t>& payload, RequestValueFrame& request) {
  WireReader r(payload.data(), payload.size());
  request.answerId = r.u32();
  request.id = readIdentifier(r);
  uint8_t flag = r.u8();
  request.subscribe = flag == 1;
  return atCleanEnd(r) && flag <= 1;
}

bool encodeUnsubscribe(std::vector<uint8_t>& out, const DpIdentifier& id) {
  return encodeFrame(out, FrameType::Unsubscribe, [&](WireWriter& w) {
    writeIdentifier(w, id);
    return true;
  });
}

bool decodeUnsubscribe(const std::vector<uint8_t>& payload, DpIdentifier& id) {
  WireReader r(payload.data(), payload.size());
  id = readIdentifier(r);
  return atCleanEnd(r);
}

bool encodeWrite(std::vector<uint8_t>& out, const DpIdValueList& values) {
  return encodeFrame(out, FrameType::Write,
                     [&](WireWriter& w) { return writeValueList(w, values); });
}

bool encodeWriteValue(std::vector<uint8_t>& out, const DpIdentifier& id, const Variable& value) {
  // A value of a plain kind, the value of almost every manager write: the
  // count and the item go into the frame in one step.
  StagedBytes staged;
  staged.u32(1);
  stageIdentifier(staged, id);
  staged.u8(1);
  const VariableType type = value.isA();
  staged.u32(type);
  if (stagePlainValue(staged, value, type)) {
    const size_t start = beginFrame(out, FrameType::Write);
    out.insert(out.end(), staged.bytes, staged.bytes + staged.size);
    return endFrame(out, start);
  }
  return encodeFrame(out, FrameType::Write, [&](WireWriter& w) {
    w.u32(1);
    return writeValueItem(w, id, &value);
  });
}

bool decodeWrite(const std::vector<uint8_t>& payload, DpIdValueList& values) {
  WireReader r(payload.data(), payload.size());
  return readValueList(r, values) && atCleanEnd(r);
}

bool decodeSingleWrite(const std::vector<uint8_t>& payload, ValueItemUse use) {
  WireReader r(payload.data(), payload.size());
  if (r.u32() != 1 || !r.ok())
    return false;
  const DpIdentifier id = readIdentifier(r);
  if (r.u8() != 1)
    return false;
  const VariableType type = r.u32();
  if (!r.ok())
    return false;
  // Each value is read whole and the end checked before it is handed on.
  return readPlainValue(r, type, [&](const Variable& value) {
           if (!atCleanEnd(r))
             return false;
           use(id, value);
           return true;
         }) == PlainRead::Used;
}

namespace {

// The items of a SingleWrites payload in order: a value of a plain kind is
// read onto the stack and handed to `plain(id, value)`; for any other,
// `other(r, id, kind)` reads (or passes over) the value after its kind and
// says whether it is sound. False at the first item that is malformed (the
// items before it have been handed on).
template <typename Plain, typename Other>
bool readSingleWrites(const std::vector<uint8_t>& payload, Plain&& plain, Other&& other) {
  WireReader r(payload.data(), payload.size());
  // An item is at least its identifier, its flag and a value's kind.
  const uint32_t n = r.count(kMinItemSize + 4);
  if (!r.ok() || n == 0)
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    const DpIdentifier id = readIdentifier(r);
    if (r.u8() != 1)
      return false;
    const VariableType type = r.u32();
    if (!r.ok())
      return false;
    const PlainRead read = readPlainValue(r, type, [&](const Variable& value) {
      plain(id, value);
      return true;
    });
    if (read == PlainRead::Malformed || (read == PlainRead::NotPlain && !other(r, id, type)))
      return false;
  }
  return atCleanEnd(r);
}

// A text or dyn value read while a SingleWrites payload is checked, kept
// for the pass that hands the items on, and the bytes it took.
struct KeptValue {
  std::unique_ptr<Variable> value;
  size_t size = 0;
};

}  // namespace

bool encodeSingleWrites(std::vector<uint8_t>& out, const DpIdValueList& values) {
  if (values.getNumberOfItems() == 0)
    return false;
  return encodeFrame(out, FrameType::SingleWrites, [&](WireWriter& w) {
    w.u32(values.getNumberOfItems());
    for (DpVCItem* item = values.getFirstItem(); item != nullptr; item = values.getNextItem()) {
      if (item->getValuePtr() == nullptr ||
          !writeValueItem(w, item->getDpIdentifier(), item->getValuePtr()))
        return false;
    }
    return true;
  });
}

bool decodeSingleWrites(const std::vector<uint8_t>& payload, ValueItemUse use) {
  // Read twice, once to check and once to hand on: the items are the
  // peer's writes, and none is written from a frame that is then refused.
  // A value of a plain kind costs little to read again; a text or dyn value
  // (a dump a client writes) is read once, in the check, and kept
  // (roundtrip_bench).
  std::vector<KeptValue> kept;
  const auto ignore = [](const DpIdentifier&, const Variable&) {};
  if (!readSingleWrites(payload, ignore,
                        [&kept](WireReader& r, const DpIdentifier&, VariableType type) {
                          const size_t before = r.remaining();
                          std::unique_ptr<Variable> value = readVariableOfKind(r, type, 0);
                          if (value == nullptr)
                            return false;
                          kept.push_back(KeptValue{std::move(value), before - r.remaining()});
                          return true;
                        }))
    return false;
  size_t next = 0;
  return readSingleWrites(
      payload, [&](const DpIdentifier& id, const Variable& value) { use(id, value); },
      [&](WireReader& r, const DpIdentifier& id, VariableType) {
        const KeptValue& k = kept[next++];
        r.skip(k.size);
        use(id, *k.value);
        return true;
      });
}

bool decodeSingleWritesList(const std::vector<uint8_t>& payload, DpIdValueList& values) {
  WireReader r(payload.data(), payload.size());
  if (!readValueList(r, values) || !atCleanEnd(r) || values.getNumberOfItems() == 0)
    return false;
  for (DpVCItem* item = values.getFirstItem(); item != nullptr; item = values.getNextItem()) {
    if (item->getValuePtr() == nullptr)
      return false;
  }
  return true;
}

bool encodeMessage(std::vector<uint8_t>& out, const DpMsg& message) {
  if (const DpMsgAnswer* answer = dynamic_cast<const DpMsgAnswer*>(&message)) {
    return encodeFrame(out, FrameType::Answer, [&](WireWriter& w) {
      w.u32(answer->getAnswerId());
      w.u32(answer->getNrOfGroups());
      for (AnswerGroup* g = answer->getFirstGroup(); g != nullptr; g = answer->getNextGroup()) {
        if (ErrClass* error = g->getError()) {
          w.u8(1);
          w.i32(error->getErrorId());
          w.text(error->getErrorText());
        } else {
          w.u8(0);
        }
        w.u32(g->getNumberOfItems());
        for (AnswerItem* item = g->getFirstItem(); item != nullptr; item = g->getNextItem()) {
          if (!writeValueItem(w, item->getDpIdentifier(), item->getValuePtr()))
            return false;
        }
      }
      return true;
    });
  }
  if (const DpMsgHotLink* hotlink = dynamic_cast<const DpMsgHotLink*>(&message)) {
    return encodeFrame(out, FrameType::HotLink, [&](WireWriter& w) {
      w.u32(hotlink->getNrOfGroups());
      for (DpIdValueList* g = hotlink->getFirstGroup(); g != nullptr; g = hotlink->getNextGroup()) {
        if (!writeValueList(w, *g))
          return false;
      }
      return true;
    });
  }
  return encodeFrame(out, FrameType::Notice, [&](WireWriter& w) {
    w.i32(message.isA());
    return true;
  });
}

size_t encodedMessageSize(const DpMsg& message) {
  size_t size = kFrameHeaderSize;
  if (const DpMsgAnswer* answer = dynamic_cast<const DpMsgAnswer*>(&message)) {
    size += 8;  // the answer id and the group count
    for (AnswerGroup* g = answer->getFirstGroup(); g != nullptr && size != kNoWireForm;
         g = answer->getNextGroup()) {
      size = addSize(size, 1 + 4);  // the error flag and the item count
      if (ErrClass* error = g->getError())
        size = addSize(size, 4 + 4 + std::strlen(error->getErrorText()));
      for (AnswerItem* item = g->getFirstItem(); item != nullptr && size != kNoWireForm;
           item = g->getNextItem())
        size = addSize(size, encodedValueItemSize(item->getValuePtr()));
    }
    return size;
  }
  if (const DpMsgHotLink* hotlink = dynamic_cast<const DpMsgHotLink*>(&message)) {
    size += 4;  // the group count
    for (DpIdValueList* g = hotlink->getFirstGroup(); g != nullptr && size != kNoWireForm;
         g = hotlink->getNextGroup()) {
      size = addSize(size, 4);  // the item count
      for (DpVCItem* item = g->getFirstItem(); item != nullptr && size != kNoWireForm;
           item = g->getNextItem())
        size = addSize(size, encodedValueItemSize(item->getValuePtr()));
    }
    return size;
  }
  return size + 4;  // a Notice: the message type
}

std::unique_ptr<DpMsg> decodeMessage(FrameType type, const std::vector<uint8_t>& payload) {
  WireReader r(payload.data(), payload.size());
  if (type == FrameType::Answer) {
    std::unique_ptr<DpMsgAnswer> answer(new DpMsgAnswer(r.u32()));
    // A group is at least its error flag and item count.
    uint32_t groups = r.count(5);
    for (uint32_t i = 0; i < groups && r.ok(); ++i) {
      std::unique_ptr<AnswerGroup> group(new AnswerGroup());
      uint8_t hasError = r.u8();
      if (hasError == 1) {
        int code = r.i32();
        group->setError(ErrClass(code, r.text()));
      } else if (hasError != 0) {
        return nullptr;
      }
      uint32_t items = r.count(kMinItemSize);
      for (uint32_t j = 0; j < items && r.ok(); ++j) {
        DpIdentifier id;
        std::unique_ptr<Variable> value;
        if (!readItem(r, id, value))
          return nullptr;
        group->appendItem(new AnswerItem(id, value.release()));
      }
      answer->appendGroup(group.release());
    }
    if (!atCleanEnd(r))
      return nullptr;
    return answer;
  }
  if (type == FrameType::HotLink) {
    std::unique_ptr<DpMsgHotLink> hotlink(new DpMsgHotLink());
    // A group is at least its item count.
    uint32_t groups = r.count(4);
    for (uint32_t i = 0; i < groups && r.ok(); ++i) {
      std::unique_ptr<DpIdValueList> group(new DpIdValueList());
      if (!readValueList(r, *group))
        return nullptr;
      hotlink->appendGroup(group.release());
    }
    if (!atCleanEnd(r))
      return nullptr;
    return hotlink;
  }
  if (type == FrameType::Notice) {
    MsgType msgType = r.i32();
    if (!atCleanEnd(r))
      return nullptr;
    return std::unique_ptr<DpMsg>(new DpMsg(msgType));
  }
  return nullptr;
}

bool decodeHotLinkGroups(const std::vector<uint8_t>& payload,
                         std::deque<std::unique_ptr<DpMsg>>& out) {
  const size_t before = out.size();
  const auto refuse = [&] {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    return false;
  };
  WireReader r(payload.data(), payload.size());
  // A group is at least its item count.
  const uint32_t groups = r.count(4);
  if (!r.ok())
    return refuse();
  if (groups == 0) {
    out.push_back(std::unique_ptr<DpMsg>(new DpMsgHotLink()));
    return atCleanEnd(r) ? true : refuse();
  }
  for (uint32_t i = 0; i < groups; ++i) {
    std::unique_ptr<DpMsgHotLink> hotlink(new DpMsgHotLink());
    // The message's own first group: a hotlink of one group is one allocation.
    if (!readValueList(r, *hotlink->addGroup()))
      return refuse();
    out.push_back(std::move(hotlink));
  }
  return atCleanEnd(r) ? true : refuse();
}

std::unique_ptr<DpMsgHotLink> decodeHotLinkItems(const std::vector<uint8_t>& payload) {
  WireReader r(payload.data(), payload.size());
  // A group is at least its item count.
  const uint32_t groups = r.count(4);
  std::unique_ptr<DpMsgHotLink> hotlink(new DpMsgHotLink());
  if (groups > 0) {
    DpIdValueList* items = hotlink->addGroup();
    for (uint32_t i = 0; i < groups; ++i) {
      if (!readValueList(r, *items))
        return nullptr;
    }
  }
  if (!atCleanEnd(r))
    return nullptr;
  return hotlink;
}
