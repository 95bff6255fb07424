/*
 * Pins down how a register's parameter records are parsed and how a register value is then cut
 * into typed parameter elements. The table-driven tests at the start call parseParameterRecord and
 * fieldMask directly; the rest run a RegisterDecoder on the engine of a Sandbox. There the fixture
 * packs the records into one buffer, builds the decoder and pumps until its first values are
 * decoded, so counts taken afterwards belong to the step under test. A test then sets a register
 * element, pumps, and reads the parameter elements, the write count or the printed lines. Decoders
 * stay active in the box after the helper returns, so several in one test react to the same write.
 */
#include "RegisterDecoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "AllocationCount.h"
#include "TestSupport.h"

namespace {

using qeltest::Sandbox;
using qeltest::valueOf;

// ---------------------------------------------------------------------------
// The record parse

struct ParseCase {
  const char* previous;  // the record before, or null for the first of its leaf
  const char* record;
  // The expected values stand in another order than in the record, which has value type,
  // parameter, group, bit count and bit offset as its third to seventh fields; here the offset
  // comes first and the group before the parameter.
  int bitOffset;
  int bitCount;
  int valueType;
  const char* group;
  const char* parameter;
};

// In a record of up to seven fields the text after the last comma is read as the bit offset: "12"
// gives offset 12, and "1,2,3" gives offset 3 while type 12 and count 8 stay from the record
// before. In "4101,1,6,Flag,Group2" the last text is therefore no group: Group1 is kept, and
// Group2, having no digits, reads as offset 0. With nine fields neither the 7 nor the 9 becomes
// the offset. Numbers are decimal, so 0x10 stops at the x and gives 0.
const ParseCase kWorkedParses[] = {
    {nullptr, "4101,0,12,Param1,Group1,8,4", 4, 8, 12, "Group1", "Param1"},
    {nullptr, "1,2,3,4,5,6,7,8,9", 0, 6, 3, "5", "4"},
    {nullptr, "12", 12, 0, 0, "", ""},
    {nullptr, ",,,,,,", 0, 0, 0, "", ""},
    {"4101,0,12,Param1,Group1,8,4", "4101,1,6,Flag,Group2", 0, 8, 6, "Group1", "Flag"},
    {"4101,0,12,Param1,Group1,8,4", "1,2,3", 3, 8, 12, "Group1", "Param1"},
    // Number fields: white space and a sign before the digits, anything after.
    {nullptr, "0,0,0x10,P,G, 12abc,-3", -3, 12, 0, "G", "P"},
    // Texts are verbatim, blanks included.
    {nullptr, "0,0,1, P 1 , G ,1,0", 0, 1, 1, " G ", " P 1 "},
    // Digits beyond the 32-bit range saturate.
    {nullptr, "0,0,1,P,G,99999999999,-99999999999", INT_MIN, INT_MAX, 1, "G", "P"},
};

TEST(ParameterRecordTest, WorkedParsesComeOutExactly) {
  for (const ParseCase& c : kWorkedParses) {
    // A new state for each row limits carry-over to the rows that ask for it through previous. The
    // zeros and empty texts expected for "12" thus show what a fresh state starts from.
    ParameterRecordState state;
    if (c.previous != nullptr) {
      ASSERT_EQ(parseParameterRecord(c.previous, state), RecordParse::kParsed);
    }
    ASSERT_EQ(parseParameterRecord(c.record, state), RecordParse::kParsed) << c.record;
    EXPECT_EQ(state.bitOffset, c.bitOffset) << c.record;
    EXPECT_EQ(state.bitCount, c.bitCount) << c.record;
    EXPECT_EQ(state.valueType, c.valueType) << c.record;
    EXPECT_STREQ(state.group, c.group) << c.record;
    EXPECT_STREQ(state.parameter, c.parameter) << c.record;
  }
}

// Two limits are tested at their edges: 51 characters for the record and 31 for a name. Both
// records with a 32-character name are 45 characters long, so the name alone can refuse them.
TEST(ParameterRecordTest, RecordsOutsideTheFormatAreRefusedAndLeaveTheStateAlone) {
  const std::string name31(31, 'n');
  const std::string name32(32, 'n');
  // 51 characters in all: "1,2,12," (7), 31, ",G,8," (5), "4444444" (7), "1" (1).
  const std::string fits51 = "1,2,12," + name31 + ",G,8,44444441";
  ASSERT_EQ(fits51.size(), 51u);
  const struct {
    std::string record;
    RecordParse result;
  } cases[] = {
      {fits51, RecordParse::kParsed},
      {fits51 + "1", RecordParse::kTooLong},
      {"1,2,12," + name32 + ",G,8,4", RecordParse::kNameTooLong},
      {"1,2,12,P," + name32 + ",8,4", RecordParse::kNameTooLong},
      {"1,2,12,P," + name31 + ",8,4", RecordParse::kParsed},
  };
  for (const auto& c : cases) {
    ParameterRecordState state;
    // The state starts from values that differ from those in the rows, for example type 1 against
    // 12, so a parser that stored fields before it found the record unusable would show up in the
    // comparison.
    ASSERT_EQ(parseParameterRecord("7,7,1,Keep,Kept,3,9", state), RecordParse::kParsed);
    const ParameterRecordState before = state;
    EXPECT_EQ(parseParameterRecord(c.record.c_str(), state), c.result) << c.record;
    if (c.result != RecordParse::kParsed) {
      EXPECT_EQ(state.bitOffset, before.bitOffset) << c.record;
      EXPECT_EQ(state.valueType, before.valueType) << c.record;
      EXPECT_STREQ(state.group, before.group) << c.record;
      EXPECT_STREQ(state.parameter, before.parameter) << c.record;
    }
  }
}

// Counts below 1 are taken as 1, and counts from 32 up give all ones. The upper rows matter
// because shifting a 32-bit value by 32 or more is undefined in C++, so (1u << n) - 1 cannot serve
// there; for 8 it gives 0xFF.
TEST(FieldMaskTest, BitCountGivesItsMask) {
  const struct {
    int bitCount;
    unsigned int mask;
  } cases[] = {
      {-5, 1u},          {0, 1u},           {1, 1u},           {2, 3u},           {8, 0xFFu},
      {31, 0x7FFFFFFFu}, {32, 0xFFFFFFFFu}, {33, 0xFFFFFFFFu}, {40, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegisterDecoder::fieldMask(c.bitCount), c.mask) << c.bitCount;
  }
}

// ---------------------------------------------------------------------------
// Decoding through the engine

const char kUnit[] = "Unit1";
const char kSettings[] = "Unit1.Register.Settings.Q1.R005";
const char kReadings[] = "Unit1.Register.Readings.Q1.R005";
// The leading .X stands where the register names have .Register.Settings or .Register.Readings, so
// under Unit1 this leaf leads to the two elements above.
const char kLeaf[] = ".X.Q1.R005";

void defineUnit(Sandbox& box) {
  box.define("QelUnit", qeltest::instanceLeaves({
                            {"Register.Settings.Q1.R005", DPEL_BIT32},
                            {"Register.Readings.Q1.R005", DPEL_BIT32},
                            {"Parameter.Readings.G.U", DPEL_UINT},
                            {"Parameter.Readings.G.I", DPEL_INT},
                            {"Parameter.Readings.G.B", DPEL_BOOL},
                            {"Parameter.Readings.G.P", DPEL_BIT32},
                            {"Parameter.Readings.Group1.Param1", DPEL_UINT},
                            {"Parameter.Readings.Group1.Flag", DPEL_BOOL},
                        }));
  box.create(kUnit, "QelUnit");
}

// Lays the records end to end with a zero byte after each, the layout the decoder is given. There
// is no end mark, so the number of records has to travel separately. "1,2,3" and "12" give 5 + 1 +
// 2 + 1 = 9 bytes.
std::string pack(const std::vector<std::string>& records) {
  std::string packed;
  for (const auto& r : records) {
    packed += r;
    packed += '\0';
  }
  return packed;
}

int fieldCount(const RegisterDecoder& decoder) {
  int n = 0;
  for (const ParameterField* f = decoder.getFields(); f != nullptr; f = f->nextField) {
    ++n;
  }
  return n;
}

class RegisterDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defineUnit(box);
    box.start();
  }

  // A decoder for the leaf, settled: every subscription's first value is in.
  RegisterDecoder* decoder(
      const std::vector<std::string>& records, const char* leaf = kLeaf,
      RegisterDecoder::Refusals refusals = RegisterDecoder::Refusals::kReport) {
    // The packed text dies when this method returns while the decoder goes on working, so the
    // decoder must hold its own copy of whatever it needs later.
    const std::string packed = pack(records);
    auto* d = box.adopt(new RegisterDecoder(kUnit, &box.manager(), packed.data(),
                                            static_cast<int>(records.size()), leaf, refusals));
    const long subscriptions = static_cast<long>(qeltest::subscriptionsOf(box.manager(), d).size());
    // Without subscriptions the condition reads 0 >= 0 and holds at once. EXPECT is used because
    // ASSERT needs a function returning void; after a failure the caller carries on with an
    // unsettled decoder.
    EXPECT_TRUE(box.pumpUntil([&] { return d->getDecodeCount() >= subscriptions; }));
    return d;
  }

  // A failed ASSERT leaves this helper but not the calling test. The value is set on the engine
  // directly, and writeCount does not include that: a test below expects a difference of 0 when no
  // decoder reacts.
  void write(const char* element, unsigned int value) {
    ASSERT_EQ(box.engine().set(element, Bit32Var(Bit32(value))), 1);
    box.pump();
  }

  Sandbox box;
};

// The offset works modulo 32: 33 acts as 1, so 0xF0 becomes 0x78 and its low four bits are 8, and
// -1 acts as 31. For the byte at bit 4, 0xA5F0 shifted right by 4 is 0xA5F, and the mask 0xFF
// leaves 0x5F. A bool takes the lowest bit and does not ask whether the field is nonzero, which is
// why 2 gives 0.
TEST_F(RegisterDecoderTest, CutsEachFieldOutAndWritesItWithItsType) {
  const struct {
    const char* what;
    const char* record;
    unsigned int value;
    const char* element;  // under Unit1.Parameter.Readings
    // Wide enough for both ends of the table, the unsigned 0xDEADBEEF and the negative INT_MIN +
    // 1.
    long long expected;
  } cases[] = {
      {"count 0 reads one bit", "0,0,12,U,G,0,0", 0xFFFFFFFFu, "G.U", 1},
      {"count 1 reads one bit", "0,0,12,U,G,1,0", 0xFFFFFFFEu, "G.U", 0},
      {"count 32 reads all", "0,0,12,U,G,32,0", 0xDEADBEEFu, "G.U", 0xDEADBEEFu},
      {"count 33 reads all", "0,0,12,U,G,33,0", 0xDEADBEEFu, "G.U", 0xDEADBEEFu},
      {"count 40 reads all", "0,0,12,U,G,40,0", 0xDEADBEEFu, "G.U", 0xDEADBEEFu},
      {"offset 33 shifts by 1", "0,0,12,U,G,4,33", 0xF0u, "G.U", 0x8},
      {"offset -1 shifts by 31", "0,0,12,U,G,1,-1", 0x80000000u, "G.U", 1},
      {"byte at bit 4", "4101,0,12,U,G,8,4", 0xA5F0u, "G.U", 0x5F},
      {"signed with bit 31 set is negative", "0,0,1,I,G,32,0", 0x80000001u, "G.I", INT_MIN + 1},
      {"bool takes bit 0 of a field holding 2", "0,0,6,B,G,4,0", 0x2u, "G.B", 0},
      {"bool takes bit 0 of a field holding 3", "0,0,6,B,G,4,0", 0x3u, "G.B", 1},
      {"pattern keeps the bits", "0,0,8,P,G,16,16", 0xABCD1234u, "G.P", 0xABCD},
  };
  for (const auto& c : cases) {
    Sandbox each;
    defineUnit(each);
    each.start();
    const std::string packed = pack({c.record});
    auto* d = each.adopt(new RegisterDecoder(kUnit, &each.manager(), packed.data(), 1, kLeaf));
    // One record subscribes two elements, so two first values arrive before anything is written.
    // Waiting for them here makes the third decode the one of the value set below.
    ASSERT_TRUE(each.pumpUntil([&] { return d->getDecodeCount() == 2; })) << c.what;
    ASSERT_EQ(each.engine().set(kReadings, Bit32Var(Bit32(c.value))), 1);
    ASSERT_TRUE(each.pumpUntil([&] { return d->getDecodeCount() == 3; })) << c.what;
    const std::string name = std::string(kUnit) + ".Parameter.Readings." + c.element;
    long long actual = 0;
    // Position 2 is the letter after "G.", which tells the kind of the element, so names in the
    // table must keep that shape. A letter without its own case is read as unsigned.
    switch (c.element[2]) {
      case 'I':
        actual = valueOf<IntegerVar>(each.engine(), name);
        break;
      case 'B':
        actual = valueOf<BitVar>(each.engine(), name);
        break;
      case 'P':
        actual = valueOf<Bit32Var>(each.engine(), name);
        break;
      default:
        actual = valueOf<UIntegerVar>(each.engine(), name);
        break;
    }
    EXPECT_EQ(actual, c.expected) << c.what;
    // The element holds the kind the record names.
    EXPECT_EQ(each.engine().get(name.c_str())->isA(), c.element[2] == 'I'   ? INTEGER_VAR
                                                      : c.element[2] == 'B' ? BIT_VAR
                                                      : c.element[2] == 'P' ? BIT32_VAR
                                                                            : UINTEGER_VAR)
        << c.what;
  }
}

// Carry-over runs along the leaf's whole list, so the order of the records affects their meaning:
// the third takes type 6 from Flag, not 12 from Param1.
TEST_F(RegisterDecoderTest, FieldsFollowTheRecordsInOrder) {
  RegisterDecoder* d = decoder({"4101,0,12,Param1,Group1,8,4", "4101,1,6,Flag,Group2", "1,2,3"});
  const ParameterField* f = d->getFields();
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->parameter, "Param1");
  f = f->nextField;
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->parameter, "Flag");
  EXPECT_STREQ(f->group, "Group1");
  EXPECT_EQ(f->valueType, 6);
  EXPECT_EQ(f->bitOffset, 0);
  f = f->nextField;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->bitOffset, 3);
  EXPECT_EQ(f->valueType, 6) << "carried over from the record before";
  EXPECT_EQ(f->nextField, nullptr);
}

// Records of one register do not share subscriptions: three records on two elements give 6. The
// names are held in a multiset because a set would fold the repeats into 2.
TEST_F(RegisterDecoderTest, EveryRecordSubscribesBothRegisterElementsOnce) {
  RegisterDecoder* d = decoder(
      {"4101,0,12,Param1,Group1,8,4", "4101,0,6,Flag,Group1,1,15", "4101,0,12,Param1,Group1,4,0"});
  const std::multiset<std::string> names = qeltest::subscriptionsOf(box.manager(), d);
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(names.count("System1:Unit1.Register.Settings.Q1.R005:_online.._value"), 3u);
  EXPECT_EQ(names.count("System1:Unit1.Register.Readings.Q1.R005:_online.._value"), 3u);
  EXPECT_EQ(d->getDecodeCount(), 6) << "every first value is decoded";

  const int writesBefore = box.engine().writeCount();
  // Readings is subscribed three times, yet one change runs through the fields once, giving 3
  // writes and not 9. Two of the fields name Param1 and are still written separately.
  write(kReadings, 0xA5F0u);
  EXPECT_EQ(box.engine().writeCount() - writesBefore, 3) << "one write per field";
}

// The decoder writes each field under the element text it keeps, so its
// writes after the first resolve no name (ApiManager::getNameLookupCount).
TEST_F(RegisterDecoderTest, SettingsAndReadingsDecodeIntoTheSameElementsLastWins) {
  decoder({"4101,0,12,Param1,Group1,8,4"});
  const std::string param1 = "Unit1.Parameter.Readings.Group1.Param1";
  // Taken after the decoder has settled, because its first writes are the ones that resolve names.
  const unsigned long long lookups = box.manager().getNameLookupCount();
  // The field covers bits 4 to 11, so 0x010, 0x020 and 0x030 give 1, 2 and 3. Settings values also
  // land under Parameter.Readings.
  write(kSettings, 0x010u);
  EXPECT_EQ(valueOf<UIntegerVar>(box.engine(), param1), 1u);
  write(kReadings, 0x020u);
  EXPECT_EQ(valueOf<UIntegerVar>(box.engine(), param1), 2u);
  write(kSettings, 0x030u);
  EXPECT_EQ(valueOf<UIntegerVar>(box.engine(), param1), 3u);
  EXPECT_EQ(box.manager().getNameLookupCount(), lookups);
}

// Once the decoder has written each of its fields, a value of its register
// costs no allocation: the writes go by the identifiers it kept.
TEST_F(RegisterDecoderTest, ValuesAfterTheFirstAllocateNothing) {
  RegisterDecoder* d =
      decoder({"0,0,12,U,G,8,0", "0,0,1,I,G,8,8", "0,0,6,B,G,1,16", "0,0,8,P,G,8,24"});
  // The item is built outside the measured part and handed straight to onValue, so neither its
  // construction nor the engine's delivery enters the count.
  ElementItem item(".Register.Readings.Q1.R005", d);
  auto deliver = [&](unsigned int bits) {
    Bit32Var value{Bit32(bits)};
    item.setValue(&value);
    d->onValue(&item);
  };
  deliver(1);
  // Multiplying by 0x01010101 repeats v in all four bytes. The last v, 49 or 0x31, gives
  // 0x31313131, so the fields at bits 0 and 8 both read 49.
  EXPECT_EQ(qeltest::allocationsOf([&] {
              for (unsigned int v = 2; v < 50; ++v)
                deliver(v * 0x01010101u);
            }),
            0u);
  EXPECT_EQ(valueOf<UIntegerVar>(box.engine(), "Unit1.Parameter.Readings.G.U"), 49u);
  EXPECT_EQ(valueOf<IntegerVar>(box.engine(), "Unit1.Parameter.Readings.G.I"), 49);
}

TEST_F(RegisterDecoderTest, SameElementTwiceKeepsTheSecondValue) {
  decoder({"0,0,12,Param1,Group1,4,0", "0,0,12,Param1,Group1,4,4"});
  // In 0x21 the low four bits hold 1 and the next four hold 2. Fields are written in record order,
  // so the 2 stays.
  write(kReadings, 0x21u);
  EXPECT_EQ(valueOf<UIntegerVar>(box.engine(), "Unit1.Parameter.Readings.Group1.Param1"), 2u);
}

// Types 3 and 0 are accepted by the parser but skipped when writing, so one of the three fields
// reaches the element.
TEST_F(RegisterDecoderTest, OtherValueTypesWriteNothing) {
  decoder({"0,0,3,Param1,Group1,8,0", "0,0,12,Param1,Group1,8,0", "0,0,0,Param1,Group1,8,0"});
  const int writesBefore = box.engine().writeCount();
  write(kReadings, 0x7u);
  EXPECT_EQ(box.engine().writeCount() - writesBefore, 1);
}

// The two cases differ in what is left: no records means no fields, whereas a leaf with nothing
// after .X keeps its parsed field and still subscribes nothing, as there is no register to name.
TEST_F(RegisterDecoderTest, WithoutRecordsOrRegisterPathNothingIsWatched) {
  RegisterDecoder* empty = decoder({});
  EXPECT_EQ(empty->getFields(), nullptr);
  EXPECT_TRUE(qeltest::subscriptionsOf(box.manager(), empty).empty());

  RegisterDecoder* noPath = decoder({"0,0,12,Param1,Group1,8,0"}, ".X");
  EXPECT_EQ(fieldCount(*noPath), 1);
  EXPECT_TRUE(qeltest::subscriptionsOf(box.manager(), noPath).empty());

  const int writesBefore = box.engine().writeCount();
  write(kReadings, 0x7u);
  EXPECT_EQ(box.engine().writeCount() - writesBefore, 0);
  EXPECT_EQ(empty->getDecodeCount(), 0);
  EXPECT_EQ(noPath->getDecodeCount(), 0);
}

// A missing element neither ends the pass over the fields nor is given up on: it is tried and
// reported again with each decoded value. The record has the parameter before the group, the
// element name the other way round, hence Here.Nothing.
TEST_F(RegisterDecoderTest, MissingParameterElementIsReportedAndTheNextRecordWritten) {
  testing::internal::CaptureStdout();
  decoder({"0,0,12,Nothing,Here,8,0", "0,0,12,Param1,Group1,8,0"});
  write(kReadings, 0x42u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(qeltest::occurrences(
                out,
                "\tdpSet: System1:Unit1.Parameter.Readings.Here.Nothing:_original.._value "
                "Does Not Exist\n"),
            5)
      << "four first values (two records, two elements each) and the change: " << out;
  EXPECT_EQ(valueOf<UIntegerVar>(box.engine(), "Unit1.Parameter.Readings.Group1.Param1"), 0x42u);
}

TEST_F(RegisterDecoderTest, RefusedRecordsAreLoggedOnceAndTheOthersWork) {
  // The first record is 24 characters plus 40 blanks, 64 in all, since trailing blanks count. The
  // second is 50 long and so within the record limit, which leaves its 32-character name as the
  // reason.
  const std::vector<std::string> records = {
      "0,0,12,Param1,Group1,8,0" + std::string(40, ' '),  // over 51 characters
      "0,0,12," + std::string(32, 'p') + ",Group1,8,0",   // parameter over 31
      "0,0,6,Flag,Group1,1,15",
  };
  testing::internal::CaptureStdout();
  RegisterDecoder* reported = decoder(records);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(qeltest::occurrences(out, "refused"), 2) << out;
  EXPECT_EQ(qeltest::occurrences(out, "PVSS00qel(0) - "), 2) << "each line has its stamp: " << out;
  EXPECT_NE(out.find("*** Parameter record of .X.Q1.R005 refused (over 51 characters): "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(group or parameter over 31 characters)"), std::string::npos) << out;
  ASSERT_EQ(fieldCount(*reported), 1);
  EXPECT_STREQ(reported->getFields()->parameter, "Flag");
  // Refused records subscribe nothing; the 2 belong to the Flag record.
  EXPECT_EQ(qeltest::subscriptionsOf(box.manager(), reported).size(), 2u);

  testing::internal::CaptureStdout();
  decoder(records, kLeaf, RegisterDecoder::Refusals::kQuiet);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");

  write(kReadings, 0x8000u);
  EXPECT_TRUE(valueOf<BitVar>(box.engine(), "Unit1.Parameter.Readings.Group1.Flag"));
}

// The element parameterElementPath names is the one the decoder's write
// reaches; a name it calls impossible reaches none.
TEST_F(RegisterDecoderTest, WritesLandWhereTheNameRuleSays) {
  // Rows with a path must stay ahead of the others. Decoders of earlier rows still react in the
  // box, so one with an impossible name would print its line again at a later write and fail a row
  // that expects none. One dot at the end of the parameter is dropped, two are not accepted, and
  // the group may not end in one.
  const struct {
    const char* parameter;
    const char* group;
    const char* path;  // null: no element can have the name
  } cases[] = {
      {"Param1", "Group1", ".Parameter.Readings.Group1.Param1"},
      {"Param1.", "Group1", ".Parameter.Readings.Group1.Param1"},
      {"Param1..", "Group1", nullptr},
      {"Param1", "Group1.", nullptr},
      {"Param1", "", nullptr},
      {"Par*m1", "Group1", nullptr},
      {"Param1:x", "Group1", nullptr},
  };
  unsigned int value = 0;
  for (const auto& c : cases) {
    const std::string record = std::string("0,0,12,") + c.parameter + "," + c.group + ",8,0";
    ParameterRecordState state;
    ASSERT_EQ(parseParameterRecord(record.c_str(), state), RecordParse::kParsed);
    std::string path;
    EXPECT_EQ(parameterElementPath(fieldOf(state), path), c.path != nullptr) << record;
    testing::internal::CaptureStdout();
    decoder({record});
    write(kReadings, ++value);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.path == nullptr) {
      EXPECT_NE(out.find(" Does Not Exist\n"), std::string::npos) << record << ": " << out;
      continue;
    }
    EXPECT_EQ(path, c.path) << record;
    EXPECT_EQ(out.find("Does Not Exist"), std::string::npos) << record << ": " << out;
    EXPECT_EQ(valueOf<UIntegerVar>(box.engine(), kUnit + path), value) << record;
  }
}

// A leaf's list is a datapoint any peer may write: past the bound its
// records cost nothing, whatever their number, and one line says so.
TEST_F(RegisterDecoderTest, RecordsPastTheLeafBoundAreRefusedInOneLine) {
  // Value type 0 writes nothing, so the first values decode quickly.
  const std::vector<std::string> records(kMaxLeafRecords + 72, "0,0,0,P,G,1,0");
  testing::internal::CaptureStdout();
  // Settling takes 2 x 128 = 256 first values, and each runs through all 128 fields, 32768 steps
  // in all.
  RegisterDecoder* d = decoder(records);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fieldCount(*d), kMaxLeafRecords);
  EXPECT_EQ(qeltest::subscriptionsOf(box.manager(), d).size(),
            2u * static_cast<size_t>(kMaxLeafRecords));
  EXPECT_EQ(qeltest::occurrences(out, "PVSS00qel(0) - "), 1) << out;
  EXPECT_EQ(
      qeltest::occurrences(
          out, "\t*** Parameter records of .X.Q1.R005 refused past the first 128: 72 of 200\n"),
      1)
      << out;

  testing::internal::CaptureStdout();
  decoder(records, kLeaf, RegisterDecoder::Refusals::kQuiet);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
