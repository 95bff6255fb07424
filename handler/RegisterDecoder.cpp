#include "RegisterDecoder.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "LogStamp.h"
#include "RuvLock.h"
#include "TextFields.h"

namespace {

constexpr int kRecordPasses = 7;           // one per field of a record
constexpr int kLastStoredPiece = 5;        // pieces 0 to 5 are stored; piece 6 is dropped
constexpr unsigned int kOffsetBits = 31u;  // an offset counts modulo 32
constexpr int kRegisterBits = 32;

constexpr char kSettingsPrefix[] = ".Register.Settings";
constexpr char kReadingsPrefix[] = ".Register.Readings";
constexpr char kParameterFormat[] = ".Parameter.Readings.%s.%s";
// ".Parameter.Readings.", two names of at most 31 characters, '.' and NUL.
constexpr size_t kParameterElementRoom =
    sizeof(".Parameter.Readings.") - 1 + 2 * ParameterField::kMaxNameLength + 2;

// Copies the text piece [begin, end) into `out`. False when it is too long.
bool takeText(const char* begin, const char* end, char (&out)[ParameterField::kMaxNameLength + 1]) {
  const size_t length = static_cast<size_t>(end - begin);
  if (length > static_cast<size_t>(ParameterField::kMaxNameLength)) {
    return false;
  }
  std::memcpy(out, begin, length);
  out[length] = '\0';
  return true;
}

// Stores piece `pass` (0 to 5) of a record. False when a text does not fit.
bool storePiece(int pass, const char* begin, const char* end, ParameterRecordState& state) {
  switch (pass) {
    case 0:
      state.address = readDecimal(begin, end);
      return true;
    case 1:
      state.spare = readDecimal(begin, end);
      return true;
    case 2:
      state.valueType = readDecimal(begin, end);
      return true;
    case 3:
      return takeText(begin, end, state.parameter);
    case 4:
      return takeText(begin, end, state.group);
    default:
      state.bitCount = readDecimal(begin, end);
      return true;
  }
}

void formatParameterElement(const ParameterField& field, char (&out)[kParameterElementRoom]) {
  std::snprintf(out, sizeof out, kParameterFormat, field.group, field.parameter);
}

void logRefusedRecord(const char* configElement, RecordParse parsed, const char* record) {
  printHandlerStamp();
  std::cout << "*** Parameter record of " << configElement << " refused (";
  if (parsed == RecordParse::kTooLong) {
    std::cout << "over " << ParameterRecordState::kMaxRecordLength << " characters";
  } else {
    std::cout << "group or parameter over " << ParameterField::kMaxNameLength << " characters";
  }
  std::cout << "): " << record << std::endl;
}

// Whether the field's parameter element fits a write name on `dpName`; says
// so in one stamped line when it does not.
bool parameterElementFits(const ParameterField& field, const char* dpName) {
  char element[kParameterElementRoom];
  formatParameterElement(field, element);
  if (fitsFullName(dpName, element, kOriginalValue))
    return true;
  printHandlerStamp();
  std::cout << "*** Parameter element " << element << " is too long for " << dpName
            << ", record refused" << std::endl;
  return false;
}

}  // namespace

RecordParse parseParameterRecord(const char* record, ParameterRecordState& state) {
  const size_t length = std::strlen(record);
  if (length > static_cast<size_t>(ParameterRecordState::kMaxRecordLength)) {
    return RecordParse::kTooLong;
  }
  // Parsed into a copy, so that a refused record leaves nothing behind.
  ParameterRecordState next = state;
  const char* rest = record;
  const char* const end = record + length;
  for (int pass = 0; pass < kRecordPasses; ++pass) {
    const char* comma = std::strchr(rest, ',');
    if (comma == nullptr) {
      next.bitOffset = readDecimal(rest, end);
      continue;
    }
    if (pass <= kLastStoredPiece && !storePiece(pass, rest, comma, next)) {
      return RecordParse::kNameTooLong;
    }
    rest = comma + 1;
  }
  state = next;
  return RecordParse::kParsed;
}

unsigned int RegisterDecoder::fieldMask(int bitCount) {
  if (bitCount <= 1) {
    return 1u;
  }
  if (bitCount >= kRegisterBits) {
    return 0xFFFFFFFFu;
  }
  return (1u << bitCount) - 1u;
}

RegisterDecoder::RegisterDecoder(const char* instanceDpName, ApiManager* manager,
                                 const char* records, int recordCount, const char* configElement,
                                 Refusals refusals)
    : DpObject(instanceDpName, manager) {
  // The register path starts at the first '.' after the element name's
  // first character: ".X.Q1.R005" watches ".Q1.R005".
  const char* path = configElement[0] != '\0' ? std::strchr(configElement + 1, '.') : nullptr;
  std::string settings;
  std::string readings;
  if (path != nullptr) {
    settings = std::string(kSettingsPrefix) + path;
    readings = std::string(kReadingsPrefix) + path;
    // Both prefixes have the same length: one check covers both names.
    if (!fitsFullName(getDpName(), settings.c_str(), kOnlineValue)) {
      printHandlerStamp();
      std::cout << "*** Register path " << path << " is too long for " << getDpName()
                << ", not subscribed" << std::endl;
      path = nullptr;
    }
  }
  const bool report = refusals == Refusals::kReport;

  ParameterRecordState state;
  ParameterField** tail = &fields_;
  const char* record = records;
  for (int i = 0; i < recordCount; ++i, record += std::strlen(record) + 1) {
    const RecordParse parsed = parseParameterRecord(record, state);
    if (parsed != RecordParse::kParsed) {
      if (report)
        logRefusedRecord(configElement, parsed, record);
      continue;
    }
    ParameterField field;
    field.bitOffset = state.bitOffset;
    field.bitCount = state.bitCount;
    field.valueType = state.valueType;
    std::memcpy(field.group, state.group, sizeof field.group);
    std::memcpy(field.parameter, state.parameter, sizeof field.parameter);
    // Without a register path nothing is ever decoded, so nothing is written.
    if (path != nullptr && !parameterElementFits(field, getDpName()))
      continue;
    *tail = new ParameterField(field);
    tail = &(*tail)->nextField;
    if (path != nullptr) {
      // Once per record, not once per decoder: every record brings its own
      // pair of subscriptions.
      dpConnect(settings.c_str());
      dpConnect(readings.c_str());
    }
  }
}

RegisterDecoder::~RegisterDecoder() {
  // Iterative, so that a long list does not recurse.
  while (fields_ != nullptr) {
    ParameterField* next = fields_->nextField;
    delete fields_;
    fields_ = next;
  }
}

void RegisterDecoder::onValue(ElementItem* item) {
  RuvLockGuard lock;
  ++decodeCount_;
  const unsigned int value = item->getUInt();
  char element[kParameterElementRoom];
  for (const ParameterField* field = fields_; field != nullptr; field = field->nextField) {
    const unsigned int shift = static_cast<unsigned int>(field->bitOffset) & kOffsetBits;
    const unsigned int bits = (value >> shift) & fieldMask(field->bitCount);
    // Named only by the kinds that write: a field of another kind costs no
    // formatting on this path.
    auto name = [&] {
      formatParameterElement(*field, element);
      return element;
    };
    switch (field->valueType) {
      case VTC_INT:
        setInt(name(), static_cast<int>(bits));
        break;
      case VTC_BIT:
        setBool(name(), static_cast<unsigned char>(bits & 1u));
        break;
      case VTC_BIT32:
        setBit32(name(), bits);
        break;
      case VTC_UINT:
        setUInt(name(), bits);
        break;
      default:
        break;
    }
  }
}
