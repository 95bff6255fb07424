/*
 * Parses comma-separated parameter records, works out which bits of a register a field covers, and
 * builds the name of the element it is written to. parseParameterRecord updates a state that the
 * caller passes in again for the next record, so fields missing from a short record keep their
 * earlier values. fieldOf then takes the field's description out of that state for the bit and
 * name functions, which keep no state of their own.
 */
#include "ParameterRecord.h"

#include <cstdio>

#include "TextFields.h"
#include "ValueTypeCode.h"

namespace {

constexpr int kRecordPasses = ParameterRecordState::kFieldCount;  // one per field of a record
constexpr int kLastStoredPiece = 5;        // pieces 0 to 5 are stored; piece 6 is dropped
constexpr int kOffsetField = 6;            // the field read from the text after the last comma
constexpr unsigned int kOffsetBits = 31u;  // an offset counts modulo 32
constexpr int kRegisterBits = 32;

constexpr char kParameterFormat[] = ".Parameter.Readings.%s.%s";
// Characters that no element name holds: ':' begins the config part, '*'
// and '?' are patterns, ';' ends a name.
constexpr char kNoNameCharacters[] = ":*?;";

// Copies the text piece [begin, end) into `out`. False when it is too long.
bool takeText(const char* begin, const char* end, char (&out)[ParameterField::kMaxNameLength + 1]) {
  const size_t length = static_cast<size_t>(end - begin);
  if (length > static_cast<size_t>(ParameterField::kMaxNameLength)) {
    return false;
  }
  // The piece ends at a comma, not at a terminator, so the copy goes by length and the terminator
  // is added after it.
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
    // Piece 5; the caller passes no pass above kLastStoredPiece.
    default:
      state.bitCount = readDecimal(begin, end);
      return true;
  }
}

int countCommas(const char* text) {
  int commas = 0;
  for (const char* p = std::strchr(text, ','); p != nullptr; p = std::strchr(p + 1, ',')) {
    ++commas;
  }
  return commas;
}

}  // namespace

RecordParse parseParameterRecord(const char* record, ParameterRecordState& state,
                                 RecordPieces* pieces) {
  RecordPieces seen;
  if (pieces != nullptr) {
    // Counted before the length check and over the whole text, so a record that is refused still
    // reports its commas.
    seen.commas = countCommas(record);
  }
  auto report = [&](RecordParse result) {
    if (pieces != nullptr) {
      *pieces = seen;
    }
    return result;
  };
  const size_t length = std::strlen(record);
  if (length > static_cast<size_t>(ParameterRecordState::kMaxRecordLength)) {
    return report(RecordParse::kTooLong);
  }
  // Parsed into a copy, so that a refused record leaves nothing behind.
  ParameterRecordState next = state;
  const char* rest = record;
  const char* const end = record + length;
  for (int pass = 0; pass < kRecordPasses; ++pass) {
    const char* comma = std::strchr(rest, ',');
    // The text after the last comma is the offset, wherever it comes. "7,0" sets the address to 7
    // and the offset to 0 and leaves the other fields as they were. `rest` stays put, so the
    // remaining passes read the same offset again.
    if (comma == nullptr) {
      next.bitOffset = readDecimal(rest, end);
      seen.setFields |= 1u << kOffsetField;
      continue;
    }
    if (pass <= kLastStoredPiece) {
      if (!storePiece(pass, rest, comma, next)) {
        return report(RecordParse::kNameTooLong);
      }
      seen.setFields |= 1u << pass;
    }
    rest = comma + 1;
  }
  // Reached only when every stored piece fitted.
  state = next;
  return report(RecordParse::kParsed);
}

// Leaves out the address and the spare value. The names are copied as whole arrays, so their sizes
// in both types must stay equal.
ParameterField fieldOf(const ParameterRecordState& state) {
  ParameterField field;
  field.bitOffset = state.bitOffset;
  field.bitCount = state.bitCount;
  field.valueType = state.valueType;
  std::memcpy(field.group, state.group, sizeof field.group);
  std::memcpy(field.parameter, state.parameter, sizeof field.parameter);
  return field;
}

// A count of 3 gives 7. Counts of 1 and below, negative ones included, give a single bit; 32 and
// above are handled apart because shifting a 32-bit value by 32 is undefined.
unsigned int fieldMask(int bitCount) {
  if (bitCount <= 1) {
    return 1u;
  }
  if (bitCount >= kRegisterBits) {
    return 0xFFFFFFFFu;
  }
  return (1u << bitCount) - 1u;
}

// 35 becomes 3 and -1 becomes 31, so the shifts below stay within the register's width.
unsigned int effectiveOffset(int bitOffset) {
  return static_cast<unsigned int>(bitOffset) & kOffsetBits;
}

// Bits past the top of the register drop out: offset 30 with 4 bits covers 0xC0000000.
unsigned int fieldCoverage(const ParameterField& field) {
  return fieldMask(field.bitCount) << effectiveOffset(field.bitOffset);
}

// With offset 4 and 3 bits, 0x50 gives 5. A field that runs past bit 31 reads zeros there.
unsigned int fieldBits(const ParameterField& field, unsigned int registerValue) {
  return (registerValue >> effectiveOffset(field.bitOffset)) & fieldMask(field.bitCount);
}

FieldWrite fieldWriteOf(int valueType) {
  switch (valueType) {
    case VTC_INT:
      return FieldWrite::kInt;
    case VTC_BIT:
      return FieldWrite::kBool;
    case VTC_BIT32:
      return FieldWrite::kBit32;
    case VTC_UINT:
      return FieldWrite::kUInt;
    default:
      return FieldWrite::kNone;
  }
}

void formatParameterElement(const ParameterField& field, char (&out)[kParameterElementRoom]) {
  std::snprintf(out, sizeof out, kParameterFormat, field.group, field.parameter);
}

// An empty parameter leaves one trailing dot, which is dropped, so the path names the group
// itself. An empty group leaves ".." or a second trailing dot and is refused. `path` is set in
// either case.
bool parameterElementPath(const ParameterField& field, std::string& path) {
  char element[kParameterElementRoom];
  formatParameterElement(field, element);
  path = element;
  if (path.back() == '.')
    path.pop_back();
  const bool emptyLevel = path.find("..") != std::string::npos || path.back() == '.';
  return !emptyLevel && path.find_first_of(kNoNameCharacters) == std::string::npos;
}

// The search starts at the second character, so a leading dot is not taken: "A.B.C" gives ".B.C".
// The result points into the argument, and is null when no such dot exists.
const char* registerPathOf(const char* configElement) {
  return configElement[0] != '\0' ? std::strchr(configElement + 1, '.') : nullptr;
}
