#include "RegisterDecoder.h"

#include <iostream>
#include <string>

#include "LogStamp.h"
#include "RuvLock.h"
#include "TextFields.h"

namespace {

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

// How a field is cut out of a register value and written, with its
// parameter element's name, worked out once when the decoder is built by
// the same rules as fieldBits and formatParameterElement: every delivery
// writes every field, and formatting the name per write would cost more
// than the write itself (dump_decode_bench, handler / minimal). The name's
// address stays the same for the decoder's life, which lets ApiLib keep what
// it resolved for it.
struct RegisterDecoder::FieldWriter {
  explicit FieldWriter(const ParameterField& field)
      : write(fieldWriteOf(field.valueType)),
        shift(effectiveOffset(field.bitOffset)),
        mask(fieldMask(field.bitCount)) {
    formatParameterElement(field, element);
  }
  unsigned int bitsOf(unsigned int value) const { return (value >> shift) & mask; }

  FieldWrite write;
  unsigned int shift;
  unsigned int mask;
  char element[kParameterElementRoom];
};

RegisterDecoder::RegisterDecoder(const char* instanceDpName, ApiManager* manager,
                                 const char* records, int recordCount, const char* configElement,
                                 Refusals refusals)
    : DpObject(instanceDpName, manager) {
  const char* path = registerPathOf(configElement);
  std::string settings;
  std::string readings;
  if (path != nullptr) {
    settings = std::string(kRegisterSettingsPrefix) + path;
    readings = std::string(kRegisterReadingsPrefix) + path;
    // Both prefixes have the same length: one check covers both names.
    if (!fitsFullName(getDpName(), settings.c_str(), kOnlineValue)) {
      printHandlerStamp();
      std::cout << "*** Register path " << path << " is too long for " << getDpName()
                << ", not subscribed" << std::endl;
      path = nullptr;
    }
  }
  const bool report = refusals == Refusals::kReport;

  auto take = [&](int, const char* record, RecordParse parsed, const RecordPieces&,
                  const ParameterRecordState& state) {
    if (parsed != RecordParse::kParsed) {
      if (report)
        logRefusedRecord(configElement, parsed, record);
      return;
    }
    const ParameterField field = fieldOf(state);
    // Without a register path nothing is ever decoded, so nothing is written.
    if (path != nullptr && !parameterElementFits(field, getDpName()))
      return;
    fields_.push_back(field);
    const FieldWriter writer(field);
    if (writer.write != FieldWrite::kNone)
      writers_.push_back(writer);
    if (path != nullptr) {
      // Once per record, not once per decoder: every record brings its own
      // pair of subscriptions.
      dpConnect(settings.c_str());
      dpConnect(readings.c_str());
    }
  };
  const int leftOut = forEachParameterRecord(records, recordCount, take);
  if (leftOut > 0 && report) {
    printHandlerStamp();
    std::cout << "*** Parameter records of " << configElement << " refused past the first "
              << kMaxLeafRecords << ": " << leftOut << " of " << recordCount << std::endl;
  }
  // Linked once the block holds them all and no longer moves.
  for (size_t i = 1; i < fields_.size(); ++i)
    fields_[i - 1].nextField = &fields_[i];
}

RegisterDecoder::~RegisterDecoder() = default;

void RegisterDecoder::onValue(ElementItem* item) {
  RuvLockGuard lock;
  ++decodeCount_;
  const unsigned int value = item->getUInt();
  unsigned int accepted = 0;
  for (const FieldWriter& field : writers_) {
    const FieldWrite write = field.write;
    const char* element = field.element;
    const unsigned int bits = field.bitsOf(value);
    int result = 0;
    switch (write) {
      case FieldWrite::kInt:
        result = setInt(element, static_cast<int>(writtenValue(write, bits)));
        break;
      case FieldWrite::kBool:
        result = setBool(element, static_cast<unsigned char>(writtenValue(write, bits)));
        break;
      case FieldWrite::kBit32:
        result = setBit32(element, bits);
        break;
      case FieldWrite::kUInt:
        result = setUInt(element, bits);
        break;
      case FieldWrite::kNone:
        break;
    }
    accepted += result != 0 ? 1u : 0u;
  }
  parameterWrites_ += accepted;
}
