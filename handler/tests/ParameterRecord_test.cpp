/*
 * Checks how comma-separated parameter records become fields, and how those fields cut bits out of
 * a register value. Parsing works on a ParameterRecordState that outlives a single record: a field
 * the record doesn't set keeps its earlier value, and RecordPieces tells the two apart. The later
 * tests take a field's type, bit count and offset through coverage, extraction and the value to be
 * written, and check where a register path begins within a leaf name.
 */
#include "ParameterRecord.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Which fields a record sets itself, and which it carries over from the
// record before: the bits are fields 0 to 6.
TEST(ParameterRecordTest, PiecesSayWhichFieldsTheRecordSet) {
  // Up to six commas, the pieces before the last comma fill the fields from 0 on, and the piece
  // after it is field 6. With four commas that gives 0x0F | 0x40 = 0x4F, and with none only 0x40.
  // From seven commas on, fields 0 to 5 are set, field 6 is carried and the rest counts as ignored
  // tail.
  const struct {
    const char* record;
    unsigned int setFields;
    int commas;
    bool ignoredTail;
  } cases[] = {
      {"4101,0,12,Param1,Group1,8,4", 0x7Fu, 6, false},
      {"4101,1,6,Flag,Group2", 0x4Fu, 4, false},  // fields 4 and 5 carried
      {"12", 0x40u, 0, false},
      {"1,2,3,4,5,6,7,8,9", 0x3Fu, 8, true},  // the offset carried
      {"1,2,3,4,5,6,7,8", 0x3Fu, 7, true},
  };
  for (const auto& c : cases) {
    ParameterRecordState state;
    RecordPieces pieces;
    ASSERT_EQ(parseParameterRecord(c.record, state, &pieces), RecordParse::kParsed) << c.record;
    EXPECT_EQ(pieces.setFields, c.setFields) << c.record;
    EXPECT_EQ(pieces.carriedFields(), RecordPieces::kAllFields & ~c.setFields) << c.record;
    EXPECT_EQ(pieces.commas, c.commas) << c.record;
    EXPECT_EQ(pieces.ignoredTail(), c.ignoredTail) << c.record;
  }
}

TEST(ParameterRecordTest, WalkCarriesTheStateAndSkipsRefusedRecords) {
  // Each record ends with a null character. These are added as single chars, since a null inside a
  // literal would end the conversion to std::string there.
  const std::string packed = std::string("4101,0,12,Param1,Group1,8,4") + '\0' +
                             std::string(60, 'x') + '\0' + "1,2,3" + '\0';
  std::vector<RecordParse> results;
  std::vector<int> offsets;
  // The walk is told the number of records, 3, and reports the refused one as well, so the index
  // goes on counting through it.
  forEachParameterRecord(packed.data(), 3,
                         [&](int index, const char*, RecordParse parsed, const RecordPieces&,
                             const ParameterRecordState& state) {
                           EXPECT_EQ(index, static_cast<int>(results.size()));
                           results.push_back(parsed);
                           offsets.push_back(state.bitOffset);
                           if (index == 2) {
                             EXPECT_STREQ(state.parameter, "Param1") << "carried over";
                           }
                         });
  EXPECT_EQ(results, (std::vector<RecordParse>{RecordParse::kParsed, RecordParse::kTooLong,
                                               RecordParse::kParsed}));
  // The refused second record leaves the offset at 4. The third, "1,2,3", has two commas, so its
  // last piece sets the offset to 3 while the parameter name stays.
  EXPECT_EQ(offsets, (std::vector<int>{4, 4, 3}));
}

ParameterField field(int type, int count, int offset) {
  ParameterField f;
  f.valueType = type;
  f.bitCount = count;
  f.bitOffset = offset;
  return f;
}

// Round trips of one register value through one field: the bits it covers,
// the bits it cuts out and the value its write carries.
TEST(ParameterRecordTest, FieldsCutTheirBitsAndWriteTheirKind) {
  const struct {
    int type, count, offset;
    unsigned int value;
    unsigned int coverage;
    FieldWrite write;
    long long written;
  } cases[] = {
      {12, 8, 4, 0xA5F0u, 0xFF0u, FieldWrite::kUInt, 0x5F},
      {6, 1, 15, 0xA5F0u, 0x8000u, FieldWrite::kBool, 1},
      {6, 4, 0, 0x2u, 0xFu, FieldWrite::kBool, 0},  // bit 0 only
      // An int field narrower than 32 bits is not sign-extended.
      {1, 4, 0, 0xFu, 0xFu, FieldWrite::kInt, 15},
      {1, 32, 0, 0x80000001u, 0xFFFFFFFFu, FieldWrite::kInt, INT_MIN + 1},
      {8, 16, 16, 0xABCD1234u, 0xFFFF0000u, FieldWrite::kBit32, 0xABCD},
      // Past bit 31: only the bits below 32 are covered and read.
      {12, 8, 28, 0xF0000000u, 0xF0000000u, FieldWrite::kUInt, 0xF},
      {12, 4, 33, 0xF0u, 0x1Eu, FieldWrite::kUInt, 0x8},  // offset modulo 32
      {12, 1, -1, 0x80000000u, 0x80000000u, FieldWrite::kUInt, 1},
      {3, 8, 0, 0xFFu, 0xFFu, FieldWrite::kNone, 0},
      {0, 8, 0, 0xFFu, 0xFFu, FieldWrite::kNone, 0},
  };
  // First case: 8 bits from offset 4 cover 0xFF << 4 = 0xFF0, and 0xA5F0 >> 4 cut to 8 bits is
  // 0x5F. Offset 33 counts as 1, so 4 bits cover 0x1E and 0xF0 gives 0x78 & 0xF = 8. Offset -1
  // counts as 31.
  for (const auto& c : cases) {
    const ParameterField f = field(c.type, c.count, c.offset);
    EXPECT_EQ(fieldCoverage(f), c.coverage) << c.type << "," << c.count << "," << c.offset;
    EXPECT_EQ(fieldWriteOf(c.type), c.write) << c.type;
    EXPECT_EQ(writtenValue(c.write, fieldBits(f, c.value)), c.written)
        << c.type << "," << c.count << "," << c.offset;
  }
}

// The result points into the text from the second dot on, so the first level is dropped. With
// fewer than two dots it is null, which callers have to check for.
TEST(ParameterRecordTest, RegisterPathStartsAtTheSecondDot) {
  EXPECT_STREQ(registerPathOf(".X.Q1.R005"), ".Q1.R005");
  EXPECT_STREQ(registerPathOf(".X.I2C_0A.R1F"), ".I2C_0A.R1F");
  EXPECT_EQ(registerPathOf(".X"), nullptr);
  EXPECT_EQ(registerPathOf(""), nullptr);
}

}  // namespace
