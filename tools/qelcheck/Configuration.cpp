/*
 * Reads a configuration datapoint into a Configuration and answers questions about element writes,
 * bit masks and register paths. loadConfiguration drives the first part: the settings give the id
 * range and instance names, collectLeaves walks the datapoint's names and addLeaf classifies each
 * one, a single batched read fetches the values, and parseLeafRecords turns each value's texts
 * into records. Leaves must all be listed before the read, because the values are matched to them
 * by position. The remaining functions keep no state; what lookupElement finds is the input of the
 * two write-outcome functions.
 */
#include "Configuration.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "QELConfig.h"
#include "QELHandler.h"
#include "ReceptionDp.h"
#include "TextFields.h"
#include "ValueText.h"

namespace {

constexpr char kWiden[] = ".*";  // lists the direct children of a name
constexpr int kRegisterBits = 32;
constexpr size_t kIntDigitsRoom = 12;  // a sign and ten digits, and then some

// One colon can be just the system prefix, as in "System1:X.Q1"; a second one means the name goes
// on to a config or attribute part.
bool hasTwoColons(const std::string& name) {
  const size_t first = name.find(':');
  return first != std::string::npos && name.find(':', first + 1) != std::string::npos;
}

// Only one of the two lookups runs, so the other type keeps its "none" value. A plain name whose
// element type is not found therefore ends in typeCodeOfAttributeType(NO_VAR).
ValueTypeCode codeOf(const DpIdentification& ident, const DpIdentifier& id,
                     const std::string& name) {
  DpElementType elementType = DPEL_NONE;
  VariableType attributeType = NO_VAR;
  if (hasTwoColons(name)) {
    ident.getAttributeType(id, attributeType);
  } else {
    ident.getElementType(id, elementType);
  }
  if (elementType != DPEL_NONE)
    return typeCodeOfElementType(elementType);
  return typeCodeOfAttributeType(attributeType);
}

void addLeaf(const std::string& name, ValueTypeCode code, std::vector<LeafEntry>& out) {
  LeafEntry leaf;
  leaf.name = name;
  leaf.code = code;
  // The first '.' ends the datapoint name: "System1:QEL.X.Q1.R005" gives the element ".X.Q1.R005".
  // Without a '.', element and registerPath stay empty and label() falls back to the full name.
  const size_t dot = name.find('.');
  if (dot != std::string::npos) {
    leaf.element = name.substr(dot);
    const char* path = registerPathOf(leaf.element.c_str());
    if (path != nullptr)
      leaf.registerPath = path;
  }
  leaf.textList = code == VTC_DYN_TEXT;
  // The manager reads a leaf by its element on the configuration datapoint,
  // by the loader's own rule.
  const QELConfig::LeafRead read = QELConfig::leafReadOf(name.c_str(), code);
  // The two flags are separate: a result that is neither kRead nor kUnsupported leaves both false.
  leaf.read = read == QELConfig::LeafRead::kRead;
  leaf.unsupported = read == QELConfig::LeafRead::kUnsupported;
  out.push_back(std::move(leaf));
}

// The manager's listing of a datapoint's leaves (DpObject::collectElements)
// for a plain name: widened with ".*", structures walked again by their
// canonical names, and a set's walk ended by a leaf of no known kind.
void collectLeaves(const DpIdentification& ident, const std::string& pattern,
                   std::vector<LeafEntry>& out) {
  DpIdentifier id;
  if (ident.getId(pattern.c_str(), id) != 1)
    return;
  std::string canonical;
  ident.getName(id, canonical);
  std::string widened = pattern;
  // A pattern already ending in '.' or a name with an attribute part is looked up as it stands.
  if ((widened.empty() || widened.back() != '.') && !hasTwoColons(canonical))
    widened += kWiden;
  std::vector<DpIdentifier> set;
  if (ident.getIdSet(widened.c_str(), set) != 1)
    return;
  // Nothing below the name means it is itself a leaf, so it is listed under its canonical name.
  if (set.empty()) {
    addLeaf(canonical, codeOf(ident, id, canonical), out);
    return;
  }
  for (const DpIdentifier& each : set) {
    std::string name;
    if (ident.getName(each, name) != 1)
      continue;
    const ValueTypeCode code = codeOf(ident, each, name);
    if (code == VTC_STRUCTURE) {
      // The recursion puts a structure's leaves at the structure's own place in the list, before
      // its next sibling.
      collectLeaves(ident, name, out);
      continue;
    }
    addLeaf(name, code, out);
  }
}

// A null value, or one that is not a list of texts, fails the cast or the type test and gives no
// texts, hence no records.
std::vector<std::string> textsOf(const Variable* value) {
  std::vector<std::string> texts;
  const DynVar* dyn = dynamic_cast<const DynVar*>(value);
  if (dyn == nullptr || dyn->getElementsType() != TEXT_VAR)
    return texts;
  for (unsigned int i = 0; i < dyn->getArrayLength(); ++i) {
    const TextVar* text = dynamic_cast<const TextVar*>(dyn->getAt(i));
    // An entry that is no text still takes its place as an empty string, so the records after it
    // keep their numbers.
    texts.push_back(text != nullptr ? text->getValue() : "");
  }
  return texts;
}

}  // namespace

std::string heartbeatDpName(int managerNumber) {
  // sizeof counts the format's closing NUL too, so the extra room is left for the digits and sign
  // of the number.
  char name[sizeof QELHandler::kHeartbeatFormat + kIntDigitsRoom];
  std::snprintf(name, sizeof name, QELHandler::kHeartbeatFormat, managerNumber);
  std::string dp(name);
  // The format is the datapoint and the element; the datapoint is before it.
  return dp.substr(0, dp.rfind(kHeartbeatElement));
}

std::string RecordEntry::label() const {
  return "record " + std::to_string(number) + " (" + text + ")";
}

std::string RecordEntry::parameterName() const {
  return std::string(field.group) + "." + field.parameter;
}

std::string LeafEntry::label() const {
  return element.empty() ? name : element.substr(1);
}

// The first match in list order wins. The pointer points into `leaves`, so it is good only until
// that vector is changed.
const LeafEntry* Configuration::findLeaf(const std::string& name) const {
  for (const LeafEntry& leaf : leaves) {
    if (leaf.label() == name || leaf.element == name || leaf.name == name)
      return &leaf;
  }
  return nullptr;
}

// The parser takes one buffer of NUL-terminated strings and their count: {"a", "bc"} becomes the
// five bytes a, NUL, b, c, NUL with a count of 2. Records from an earlier call are dropped.
void parseLeafRecords(const std::vector<std::string>& texts, LeafEntry& leaf) {
  std::string packed;
  for (const std::string& text : texts) {
    // A text with a NUL in it packs as the manager packs it: cut there.
    packed += text.c_str();
    packed += '\0';
  }
  leaf.records.clear();
  leaf.recordsPastBound =
      forEachParameterRecord(packed.data(), static_cast<int>(texts.size()),
                             [&](int index, const char* record, RecordParse parsed,
                                 const RecordPieces& pieces, const ParameterRecordState& state) {
                               RecordEntry entry;
                               entry.number = index + 1;
                               entry.text = record;
                               entry.parse = parsed;
                               entry.pieces = pieces;
                               // A copy is kept per record because later records build on the
                               // state and change it.
                               entry.state = state;
                               // For a refused record this comes from the state that earlier
                               // records left, so it describes none of its own text; test
                               // accepted() before using it.
                               entry.field = fieldOf(state);
                               leaf.records.push_back(std::move(entry));
                             });
}

bool loadConfiguration(DatapointSource& source, const ManagerSettings& settings, Configuration& out,
                       std::string& error) {
  out = Configuration();
  out.settings = settings;
  out.configName = settings.configName.empty() ? QELHandler::kDefaultConfigDp : settings.configName;
  const DpIdentification& ident = source.identification();
  DpIdentifier configId;
  // canonicalName is set only when the name resolves, and exists() rests on that alone.
  if (ident.getId(out.configName.c_str(), configId) == 1)
    ident.getName(configId, out.canonicalName);

  out.firstId = QELConfig::idFromText(settings.firstIdText.c_str());
  out.lastId = QELConfig::idFromText(settings.lastIdText.c_str());
  // The subtraction is done in long long, since the span of two ints can exceed an int. Ids 1 to 3
  // give 3; first 5 and last 2 give -2, which becomes 0.
  out.instanceCount = std::max(0LL, static_cast<long long>(out.lastId) - out.firstId + 1);
  const long long listed = std::min(out.instanceCount, Configuration::kMaxInstances);
  for (long long i = 0; i < listed; ++i) {
    const int id = static_cast<int>(out.firstId + i);
    out.ids.push_back(id);
    out.instances.push_back(QELConfig::instanceDpName(out.configName.c_str(), id));
  }
  // A missing datapoint is a successful load: the ids and instance names are already filled in,
  // and only the leaves stay empty.
  if (!out.exists())
    return true;

  collectLeaves(ident, out.configName, out.leaves);
  std::vector<DpIdentifier> ids;
  // These pointers aim into out.leaves, which must not grow or be reordered until the records are
  // parsed. Each entry matches the id at the same index in `ids`; leaves skipped here stay listed
  // without records.
  std::vector<LeafEntry*> readLeaves;
  for (LeafEntry& leaf : out.leaves) {
    DpIdentifier id;
    if (!leaf.read || ident.getId(leaf.name.c_str(), id) != 1)
      continue;
    ids.push_back(id.elementOnly());
    readLeaves.push_back(&leaf);
  }
  std::vector<std::unique_ptr<Variable>> values;
  // On failure `out` already holds the range and the leaves, but no records.
  if (!source.values(ids, values, error))
    return false;
  for (size_t i = 0; i < readLeaves.size() && i < values.size(); ++i)
    parseLeafRecords(textsOf(values[i].get()), *readLeaves[i]);
  return true;
}

// `element` must bring its leading '.', as the two texts are simply joined. A failure at either
// lookup returns the default, with exists false.
ElementInfo lookupElement(const DpIdentification& ident, const std::string& dp,
                          const std::string& element) {
  ElementInfo info;
  DpIdentifier id;
  if (ident.getId((dp + element).c_str(), id) != 1)
    return info;
  const DpTypeNode* node = ident.elementNode(id.elementOnly());
  if (node == nullptr)
    return info;
  info.exists = true;
  info.structure = isStructureElement(node->type);
  info.kind = info.structure ? NO_VAR : valueTypeOfElement(node->type);
  return info;
}

std::string elementKindText(const ElementInfo& info) {
  if (info.structure)
    return "a structure";
  return info.kind == NO_VAR ? "of no known kind" : kindName(info.kind);
}

WriteOutcome registerWriteOutcome(const ElementInfo& info) {
  // A structure has no config part, so a write's name does not resolve.
  if (!info.exists || info.structure)
    return WriteOutcome::kMissing;
  // The zero is only a sample: what counts is whether a conversion to the element's kind yields a
  // value at all.
  std::unique_ptr<Variable> converted(Bit32Var(Bit32(0)).convert(info.kind));
  if (converted == nullptr)
    return WriteOutcome::kRefused;
  const bool holds32Bits =
      info.kind == BIT32_VAR || info.kind == UINTEGER_VAR || info.kind == INTEGER_VAR;
  return holds32Bits ? WriteOutcome::kWritten : WriteOutcome::kConverted;
}

// Stricter than registerWriteOutcome: only the very kind the setter sends counts as kWritten. A
// uint field on an int element is thus at best kConverted, though a register write to that element
// is kWritten.
WriteOutcome parameterWriteOutcome(const ElementInfo& info, FieldWrite write) {
  if (!info.exists || info.structure)
    return WriteOutcome::kMissing;
  std::unique_ptr<Variable> sample(newDefaultVariable(writtenKind(write)));
  std::unique_ptr<Variable> converted(sample == nullptr ? nullptr : sample->convert(info.kind));
  if (converted == nullptr)
    return WriteOutcome::kRefused;
  return info.kind == writtenKind(write) ? WriteOutcome::kWritten : WriteOutcome::kConverted;
}

VariableType writtenKind(FieldWrite write) {
  switch (write) {
    case FieldWrite::kInt:
      return INTEGER_VAR;
    case FieldWrite::kBool:
      return BIT_VAR;
    case FieldWrite::kBit32:
      return BIT32_VAR;
    case FieldWrite::kUInt:
      return UINTEGER_VAR;
    case FieldWrite::kNone:
      break;
  }
  return NO_VAR;
}

std::string parameterKindName(int valueType) {
  const FieldWrite write = fieldWriteOf(valueType);
  return write == FieldWrite::kNone ? std::string() : kindName(writtenKind(write));
}

std::string parameterElement(const ParameterField& field) {
  std::string path;
  parameterElementPath(field, path);
  return path;
}

// A count of 0 or less becomes 1, and 40 becomes 32.
int fieldWidth(const ParameterField& field) {
  return std::min(std::max(field.bitCount, 1), kRegisterBits);
}

// 0x0FF0 and 0x00FF share 0x00F0. If either mask is 0xFFFFFFFF the result is 0, even when both
// are.
unsigned int sharedBits(unsigned int coverage, unsigned int other) {
  constexpr unsigned int kWholeRegister = 0xFFFFFFFFu;
  if (coverage == kWholeRegister || other == kWholeRegister)
    return 0;
  return coverage & other;
}

int highestBit(unsigned int mask) {
  for (int bit = kRegisterBits - 1; bit >= 0; --bit) {
    if ((mask >> bit) & 1u)
      return bit;
  }
  return -1;
}

int lowestBit(unsigned int mask) {
  for (int bit = 0; bit < kRegisterBits; ++bit) {
    if ((mask >> bit) & 1u)
      return bit;
  }
  return -1;
}

// Only the two ends are named, so gaps do not show: 0x0FF0 gives "bits 11..4", but 0x11 gives
// "bits 4..0".
std::string bitRangeText(unsigned int mask) {
  const int high = highestBit(mask);
  const int low = lowestBit(mask);
  if (low < 0)
    return "no bits";
  if (high == low)
    return "bit " + std::to_string(low);
  return "bits " + std::to_string(high) + ".." + std::to_string(low);
}

bool receiverAddressOf(const std::string& registerPath, unsigned int& kind, unsigned int& address) {
  // Parses the hex digits of either form and keeps the address only when
  // the receiver formats exactly this path from it.
  auto hexAt = [&](size_t begin, size_t count, unsigned int& out) {
    // This bound keeps the indexing below inside a path that is too short.
    if (begin + count > registerPath.size())
      return false;
    out = 0;
    for (size_t i = begin; i < begin + count; ++i) {
      const char c = registerPath[i];
      const bool digit = c >= '0' && c <= '9';
      // Lowercase hex digits are refused.
      if (!digit && !(c >= 'A' && c <= 'F'))
        return false;
      out = out * 16 + static_cast<unsigned int>(digit ? c - '0' : c - 'A' + 10);
    }
    return true;
  };
  const std::string full = std::string(kRegisterReadingsPrefix) + registerPath;
  char formatted[ReceptionDp::kRegisterElementRoom];
  unsigned int high = 0;
  unsigned int low = 0;
  // Only the digit positions are parsed here. The characters between and after them are covered by
  // comparing the whole path with the formatted one, which also turns down trailing text.
  if (registerPath.compare(0, 5, ".I2C_") == 0 && hexAt(5, 2, high) && hexAt(9, 2, low)) {
    address = high << 8 | low;
    ReceptionDp::formatI2cElement(address, formatted);
    kind = ReceptionDp::kI2cKind;
    return full == formatted;
  }
  if (registerPath.compare(0, 2, ".Q") == 0 && hexAt(2, 1, high) && hexAt(5, 3, low)) {
    // ".Q1.R005" gives high 1 and low 5, so the address is 0x1005, or 4101. `kind` and `address`
    // are set even if the comparison then fails; use them only on true.
    address = high << 12 | low;
    ReceptionDp::formatQElement(address, formatted);
    kind = ReceptionDp::kQKind;
    return full == formatted;
  }
  return false;
}
