#pragma once

#include <cstddef>
#include <cstring>
#include <string>

// The rules of a configuration leaf's parameter records: how a record is
// parsed, which bits of a register value a field cuts out and what value it
// writes to which element. RegisterDecoder decodes with them and qelcheck
// checks and draws configurations with them, so the two cannot disagree.

// One parsed parameter record: a bit field of a register and the parameter
// element it is written to, under ".Parameter.Readings.<group>.<parameter>".
struct ParameterField {
  static constexpr int kMaxNameLength = 31;  // group and parameter texts

  int bitOffset = 0;  // lowest bit of the field; taken modulo 32
  int bitCount = 0;   // width; see fieldMask
  int valueType = 0;  // ValueTypeCode of the element: 1, 6, 8 or 12 write, others do not
  char group[kMaxNameLength + 1] = "";
  char parameter[kMaxNameLength + 1] = "";
  ParameterField* nextField = nullptr;  // the next record of the same decoder
};

// The seven fields of a parameter record, in record order. A leaf's records
// are parsed one after the other into one state: a field that a record does
// not set keeps what the previous record of the leaf left.
struct ParameterRecordState {
  static constexpr int kMaxRecordLength = 51;  // longest record of the format
  static constexpr int kFieldCount = 7;

  int address = 0;  // field 0; has no effect on decoding
  int spare = 0;    // field 1; has no effect
  int valueType = 0;
  char parameter[ParameterField::kMaxNameLength + 1] = "";
  char group[ParameterField::kMaxNameLength + 1] = "";
  int bitCount = 0;
  int bitOffset = 0;
};

enum class RecordParse {
  kParsed,       // the state holds the record's fields
  kTooLong,      // the record is over kMaxRecordLength characters; state unchanged
  kNameTooLong,  // a group or parameter text is over 31 characters; state unchanged
};

// What one record's text set, beside the state it leaves.
struct RecordPieces {
  static constexpr unsigned int kAllFields = (1u << ParameterRecordState::kFieldCount) - 1u;

  unsigned int setFields = 0;  // bit i: field i came from this record
  int commas = 0;              // commas in the record's text
  // True when a seventh piece or more followed: the text after the seventh
  // comma is ignored.
  bool ignoredTail() const { return commas > ParameterRecordState::kFieldCount - 1; }
  // Bits of the fields kept from the record before.
  unsigned int carriedFields() const { return kAllFields & ~setFields; }
};

// Parses one record, "address,spare,valueType,parameter,group,bitCount,
// bitOffset", into `state`. Seven passes over the text: while a comma is
// left, passes 0 to 5 take the piece before it as field 0 to 5 and pass 6
// drops it; once none is left, the rest is read as field 6. So with fewer
// than six commas the fields in between keep their carried-over values, and
// with seven or more the offset keeps its carried-over value. Numbers read
// as readDecimal() does; texts are taken verbatim, blanks included. A
// refused record (see RecordParse) leaves the state as it was.
// `pieces`, when given, says which fields this record set (also for a
// refused record, as far as the parse got).
RecordParse parseParameterRecord(const char* record, ParameterRecordState& state,
                                 RecordPieces* pieces = nullptr);

// The field a parsed state describes.
ParameterField fieldOf(const ParameterRecordState& state);

// The records of one leaf that are taken: the first kMaxLeafRecords of its
// list; the rest are refused. Every record brings its decoder two
// subscriptions and every delivery writes every field, so setting a decoder
// up costs some 2n² writes for n records, and the configuration is a
// datapoint that any connected peer may write: unbounded, a leaf of 10,000
// records runs the manager out of memory at every start. 32 one-bit fields
// fill a register; four times that leaves room for views over them.
constexpr int kMaxLeafRecords = 128;

// Walks the first kMaxLeafRecords of `recordCount` NUL-terminated records
// packed one after the other (as ElementItem::getTextList gives them)
// through one parse state, in order, and calls visit(index, record, parse
// result, pieces, state) for each. The state is the one after the record;
// a refused record leaves it unchanged. Returns the number of records left
// out past the bound, 0 for a leaf within it. `records` is borrowed for the
// call.
template <typename Visit>
int forEachParameterRecord(const char* records, int recordCount, Visit&& visit) {
  const int taken = recordCount < kMaxLeafRecords ? recordCount : kMaxLeafRecords;
  ParameterRecordState state;
  const char* record = records;
  for (int i = 0; i < taken; ++i, record += std::strlen(record) + 1) {
    RecordPieces pieces;
    const RecordParse parsed = parseParameterRecord(record, state, &pieces);
    visit(i, record, parsed, pieces, static_cast<const ParameterRecordState&>(state));
  }
  return recordCount - taken > 0 ? recordCount - taken : 0;
}

// 1 for a count of 1 or less, the n low bits for 2 to 31, all 32 bits for
// 32 or more.
unsigned int fieldMask(int bitCount);
// The offset a field really shifts by: its low five bits.
unsigned int effectiveOffset(int bitOffset);
// The register bits a field covers, in place: fieldMask shifted to the
// effective offset. Bits above 31 fall off, so a field reaching past bit 31
// covers fewer bits than its count says.
unsigned int fieldCoverage(const ParameterField& field);
// The field's bits of a register value: (value >> offset mod 32) & mask.
unsigned int fieldBits(const ParameterField& field, unsigned int registerValue);

// How a field's bits are written.
enum class FieldWrite {
  kNone,   // the value type writes nothing
  kInt,    // setInt: the bits taken as a signed 32-bit integer, never sign-extended
  kBool,   // setBool: bit 0 of the bits only
  kBit32,  // setBit32: the bits as a 32-bit pattern
  kUInt,   // setUInt: the bits as an unsigned integer
};
FieldWrite fieldWriteOf(int valueType);
// The value a write of `bits` carries, as the setter sees it: kInt gives
// the bits as a signed 32-bit integer, kBool 0 or 1, the others the bits.
// kNone gives 0. Inline: the decoder calls it for every field it writes,
// where a known `write` folds it to the conversion alone
// (apilib_overhead_bench, "as the decoder calls them").
inline long long writtenValue(FieldWrite write, unsigned int bits) {
  switch (write) {
    case FieldWrite::kInt:
      return static_cast<int>(bits);
    case FieldWrite::kBool:
      return bits & 1u;
    case FieldWrite::kBit32:
    case FieldWrite::kUInt:
      return bits;
    case FieldWrite::kNone:
      break;
  }
  return 0;
}

// ".Parameter.Readings.", two names of at most 31 characters, '.' and NUL.
constexpr size_t kParameterElementRoom =
    sizeof(".Parameter.Readings.") - 1 + 2 * ParameterField::kMaxNameLength + 2;
// ".Parameter.Readings.<group>.<parameter>": the name the decoder writes.
void formatParameterElement(const ParameterField& field, char (&out)[kParameterElementRoom]);
// The element that the decoder's writes of the field land on, by the
// platform's reading of a name: one '.' at its end is dropped, as "dp."
// names dp itself. So a parameter "Param1." writes
// ".Parameter.Readings.<group>.Param1", and an empty parameter writes the
// group's own element. Returns false when no element can have the name
// that is left: a level is empty, or it holds ':', '*', '?' or ';'. `path`
// is set in either case. qelcheck checks, decodes and makes instance types
// by this, so that it names the elements the manager's writes reach.
bool parameterElementPath(const ParameterField& field, std::string& path);

constexpr char kRegisterSettingsPrefix[] = ".Register.Settings";
constexpr char kRegisterReadingsPrefix[] = ".Register.Readings";
// The register path of a configuration leaf's element name: the text from
// the first '.' after its first character on, so ".X.Q1.R005" gives
// ".Q1.R005". Null when there is none. Points into `configElement`.
const char* registerPathOf(const char* configElement);
