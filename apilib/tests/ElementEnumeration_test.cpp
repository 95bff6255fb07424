/*
 * Lists the leaves below datapoints and structures through collectElements() and checks their
 * names, type codes, packed size and order. The results of a call are gathered into one Listed
 * value and compared with one built by expect(). The unbounded form relies on countElements() for
 * the size of its buffers, while the bounded form is given exact room with guard bytes behind it.
 * Two table tests check the mapping from element types and attribute types to codes without an
 * engine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ValueTypeCode.h"

namespace {

// What one collectElements call listed: codes and names, in order.
struct Listed {
  std::vector<int> codes;
  std::vector<std::string> names;
  // Bytes used in the packed buffer, with the terminator of each name included.
  int namesSize = 0;
  // Stays 1 unless a bounded listing ran out of room.
  int complete = 1;
};

// The size is compared besides the names, so a wrong byte count is noticed even when the names
// come out right.
bool operator==(const Listed& a, const Listed& b) {
  return a.codes == b.codes && a.names == b.names && a.namesSize == b.namesSize &&
         a.complete == b.complete;
}

// Lets a failed comparison print both listings in readable form. Where there are more names than
// codes, 99 fills the gap so that the mismatch can be seen and no code is read out of range.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  os << "{complete " << l.complete << ", namesSize " << l.namesSize << ",";
  for (size_t i = 0; i < l.names.size(); ++i) {
    os << " " << l.names[i] << "=" << (i < l.codes.size() ? l.codes[i] : 99);
  }
  return os << "}";
}

// Splits the packed names; every name must end with its NUL inside `size`.
std::vector<std::string> unpack(const char* names, int size) {
  std::vector<std::string> out;
  int at = 0;
  while (at < size) {
    // The search is limited to the bytes left, so a missing terminator is reported instead of
    // being read past.
    const void* end = std::memchr(names + at, '\0', static_cast<size_t>(size - at));
    EXPECT_NE(end, nullptr) << "name without terminator";
    if (end == nullptr) {
      break;
    }
    out.emplace_back(names + at);
    // Steps over the name and its terminator. A gap between two names would therefore show up as
    // an empty name.
    at += static_cast<int>(out.back().size()) + 1;
  }
  return out;
}

// Works out the packed size from the names: "System1:F1.A" has 12 characters and takes 13 bytes,
// so three such leaves take 39.
Listed expect(std::vector<std::pair<std::string, int>> leaves, int complete = 1) {
  Listed l;
  for (const auto& leaf : leaves) {
    l.names.push_back(leaf.first);
    l.codes.push_back(leaf.second);
    l.namesSize += static_cast<int>(leaf.first.size()) + 1;
  }
  l.complete = complete;
  return l;
}

class ElementEnumerationTest : public EngineFixture {
 protected:
  static constexpr unsigned char kCanary = 0x5A;
  static constexpr int kCanaryBytes = 16;
  static constexpr int kNameRoomPerLeaf = 128;  // what the configuration loader allows

  void SetUp() override {
    // The base comes first, because the object needs the manager that the fixture sets up.
    EngineFixture::SetUp();
    object_.reset(new DpObject("W1", &manager()));
  }
  void TearDown() override {
    // Released before the base is torn down, since the object keeps a pointer to the manager.
    object_.reset();
    EngineFixture::TearDown();
  }

  // The unbounded listing, given the room that countElements announces.
  Listed collect(const char* pattern) {
    int count = object_->countElements(pattern);
    // The spare entry here and in names keeps the buffers from being empty when nothing matches
    // and the count is 0.
    std::vector<ValueTypeCode> codes(static_cast<size_t>(count) + 1);
    std::vector<char> names(static_cast<size_t>(count) * kNameRoomPerLeaf + 1);
    int codeCount = 0;
    int namesSize = 0;
    object_->collectElements(pattern, codes.data(), codeCount, names.data(), namesSize);
    // The unbounded form does not report whether it finished, so 1 is filled in to make the result
    // comparable.
    return gather(codes.data(), codeCount, names.data(), namesSize, 1);
  }

  // The bounded listing in exactly the given room, with guard bytes behind
  // both outputs that must stay untouched.
  Listed collectIn(const char* pattern, int codeRoom, int namesRoom) {
    // Differs from each code these tests expect, so an entry written behind the room cannot go
    // unnoticed by chance.
    const ValueTypeCode guard = static_cast<ValueTypeCode>(0x5A5A);
    std::vector<ValueTypeCode> codes(static_cast<size_t>(codeRoom + kCanaryBytes), guard);
    std::vector<char> names(static_cast<size_t>(namesRoom + kCanaryBytes),
                            static_cast<char>(kCanary));
    int codeCount = 0;
    int namesSize = 0;
    int complete = object_->collectElements(pattern, codes.data(), codeRoom, codeCount,
                                            names.data(), namesRoom, namesSize);
    // Starts at the first entry past the given room. With a room of 0 even a single write is
    // caught.
    for (int i = codeRoom; i < codeRoom + kCanaryBytes; ++i) {
      EXPECT_EQ(codes[static_cast<size_t>(i)], guard) << "codes written past the room at " << i;
    }
    for (int i = namesRoom; i < namesRoom + kCanaryBytes; ++i) {
      EXPECT_EQ(static_cast<unsigned char>(names[static_cast<size_t>(i)]), kCanary)
          << "names written past the room at " << i;
    }
    EXPECT_LE(codeCount, codeRoom);
    EXPECT_LE(namesSize, namesRoom);
    return gather(codes.data(), codeCount, names.data(), namesSize, complete);
  }

  // Reads just as much as the call reported, so unused room and guard bytes do not get into the
  // result.
  Listed gather(const ValueTypeCode* codes, int codeCount, const char* names, int namesSize,
                int complete) {
    Listed l;
    l.codes.assign(codes, codes + codeCount);
    l.names = unpack(names, namesSize);
    l.namesSize = namesSize;
    l.complete = complete;
    return l;
  }

  std::unique_ptr<DpObject> object_;
};

const Listed kF1 =
    expect({{"System1:F1.A", VTC_INT}, {"System1:F1.B", VTC_TEXT}, {"System1:F1.C", VTC_FLOAT}});
// The structure S has no entry of its own: its leaves P and Q stand in its place between X and Y.
const Listed kN1 = expect({{"System1:N1.X", VTC_INT},
                           {"System1:N1.S.P", VTC_BIT},
                           {"System1:N1.S.Q", VTC_DYN_TEXT},
                           {"System1:N1.Y", VTC_UINT}});

TEST_F(ElementEnumerationTest, ThreeLeavesDirectlyBelowADatapoint) {
  EXPECT_EQ(object_->countElements("F1"), 3);
  Listed listed = collect("F1");
  EXPECT_EQ(listed, kF1);
  // Three names of 12 characters and three terminators, worked out apart from expect() as a check
  // on it.
  EXPECT_EQ(listed.namesSize, 3 * 12 + 3);
}

TEST_F(ElementEnumerationTest, StructureIsListedThroughItsLeavesInItsPlace) {
  EXPECT_EQ(object_->countElements("N1"), 4);
  EXPECT_EQ(collect("N1"), kN1);
}

TEST_F(ElementEnumerationTest, PatternsJoinedBySemicolonListOneAfterTheOther) {
  // An array and not a literal, so the text could be changed in place; the last check shows that
  // the semicolon is still there after the call.
  char pattern[] = "F1;N1";
  EXPECT_EQ(object_->countElements(pattern), 7);
  Listed listed = collect(pattern);
  Listed both = kF1;
  both.codes.insert(both.codes.end(), kN1.codes.begin(), kN1.codes.end());
  both.names.insert(both.names.end(), kN1.names.begin(), kN1.names.end());
  both.namesSize += kN1.namesSize;
  EXPECT_EQ(listed, both);  // unpack() shows that no gap lies between them
  EXPECT_STREQ(pattern, "F1;N1");
}

// Covers an unknown part before and after a good one, an empty part and an unknown element. None
// of them stops the listing or leaves a gap.
TEST_F(ElementEnumerationTest, PartThatDoesNotResolveAddsNothing) {
  for (const char* pattern : {"F1;Nope", "Nope;F1", "F1;", "F1;Nope.A"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(object_->countElements(pattern), 3);
    EXPECT_EQ(collect(pattern), kF1);
  }
  EXPECT_EQ(object_->countElements("Nope"), 0);
  EXPECT_EQ(collect("Nope"), expect({}));
}

TEST_F(ElementEnumerationTest, UnsupportedLeafIsListedAndItsSetGoesOn) {
  // Listed with its code, so that the caller can pass it over; the leaves
  // after it are listed all the same, and the count covers them all.
  EXPECT_EQ(object_->countElements("B1"), 3);
  EXPECT_EQ(collect("B1"), expect({{"System1:B1.A", VTC_INT},
                                   {"System1:B1.Z", VTC_UNSUPPORTED},
                                   {"System1:B1.C", VTC_TEXT}}));

  // Inside a structure as well.
  EXPECT_EQ(object_->countElements("D1"), 4);
  EXPECT_EQ(collect("D1"), expect({{"System1:D1.S.A", VTC_INT},
                                   {"System1:D1.S.Z", VTC_UNSUPPORTED},
                                   {"System1:D1.S.B", VTC_INT},
                                   {"System1:D1.T", VTC_INT}}));
}

// A pattern is first widened to look for children. A leaf has none, so it is listed itself,
// whereas N1.S has children and gives way to them.
TEST_F(ElementEnumerationTest, LeafWhoseWidenedPatternMatchesNothingIsListedItself) {
  for (const char* pattern : {"F1.A", "System1:F1.A", "N1.S.Q"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(object_->countElements(pattern), 1);
  }
  EXPECT_EQ(collect("F1.A"), expect({{"System1:F1.A", VTC_INT}}));
  EXPECT_EQ(collect("N1.S.Q"), expect({{"System1:N1.S.Q", VTC_DYN_TEXT}}));
  EXPECT_EQ(collect("B1.Z"), expect({{"System1:B1.Z", VTC_UNSUPPORTED}}));
  EXPECT_EQ(collect("N1.S"),
            expect({{"System1:N1.S.P", VTC_BIT}, {"System1:N1.S.Q", VTC_DYN_TEXT}}));
}

// A trailing dot gives the same three leaves as no dot. A name that holds an attribute must stay
// as it is, since widening would spoil it.
TEST_F(ElementEnumerationTest, TrailingDotAndAttributeNamesAreNotWidened) {
  EXPECT_EQ(object_->countElements("F1."), 3);
  EXPECT_EQ(collect("F1."), kF1);
  // The canonical name of an attribute holds ':' twice: listed as it is,
  // with the attribute's own code.
  Listed attribute = expect({{"System1:F1.A:_online.._value", VTC_INT}});
  for (const char* pattern : {"F1.A:_online.._value", "System1:F1.A:_online.._value"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(object_->countElements(pattern), 1);
    EXPECT_EQ(collect(pattern), attribute);
  }
}

TEST_F(ElementEnumerationTest, TypeCodeOfElementsAndAttributesOnTheEngine) {
  struct Row {
    const char* name;
    int code;
  };
  const Row rows[] = {
      {"W1.Text", VTC_TEXT},
      {"W1.Int", VTC_INT},
      {"W1.Float", VTC_FLOAT},
      {"W1.DynInt", VTC_DYN_INT},
      {"W1.DynFloat", VTC_DYN_FLOAT},
      {"W1.DynText", VTC_DYN_TEXT},
      {"W1.Bool", VTC_BIT},
      {"W1.DynBool", VTC_DYN_BIT},
      {"W1.Bit32", VTC_BIT32},
      {"W1.DynBit32", VTC_DYN_BIT32},
      {"W1.Char", VTC_CHAR},
      {"W1.DynChar", VTC_DYN_CHAR},
      {"W1.UInt", VTC_UINT},
      {"W1.DynUInt", VTC_DYN_UINT},
      {"W1.Time", VTC_TIME},
      {"W1.DynTime", VTC_DYN_TIME},
      {"W1", VTC_STRUCTURE},
      {"N1.S", VTC_STRUCTURE},
      {"B1.Z", VTC_UNSUPPORTED},
      // Two ':' in the canonical name: the attribute's value type decides.
      {"W1.Int:_online.._value", VTC_INT},
      {"W1.DynText:_original.._value", VTC_DYN_TEXT},
      {"W1.Time:_online.._value", VTC_TIME},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DpIdentifier id;
    ASSERT_NE(Manager::getId(row.name, id), 0);
    char* canonical = nullptr;
    // Hands back an array that the caller has to free with delete[], once per row.
    ASSERT_NE(Manager::getName(id, canonical), 0);
    EXPECT_EQ(object_->typeCodeOf(id, canonical), row.code);
    delete[] canonical;
  }

  // An element asked as an attribute has no value type: -1.
  DpIdentifier element;
  ASSERT_NE(Manager::getId("W1.Int", element), 0);
  // The identifier is that of an element, but the two ':' in the text send the call down the
  // attribute road. The name decides which way is taken, so both arguments have to match.
  EXPECT_EQ(object_->typeCodeOf(element, "System1:W1.Int:_online.._value"), VTC_UNSUPPORTED);
}

TEST(ValueTypeCodeTable, ElementTypes) {
  // Index = element type; -1 unsupported, -2 structure.
  const int expected[] = {-1, -2, -2, 11, 13, 3,  4,  7, 9, 5, 15, -2, -2, -2,
                          -2, -2, -2, -2, -1, 10, 12, 1, 2, 6, 8,  0,  14};
  const int count = static_cast<int>(sizeof(expected) / sizeof(expected[0]));
  // The rows below rely on the table covering element types 0 to 26 without a gap.
  ASSERT_EQ(count, 27);
  for (int type = 0; type < count; ++type) {
    EXPECT_EQ(typeCodeOfElementType(type), expected[type]) << "element type " << type;
  }
  // Takes the values just outside both ends, -1 and 27, and the largest int. None of them may be
  // used as an index.
  for (int type : {-1, 27, 28, 100, 0x7FFFFFFF}) {
    EXPECT_EQ(typeCodeOfElementType(type), VTC_UNSUPPORTED) << "element type " << type;
  }
}

// Two types can share a code, as 0x120000 and 0x290000 both give 5, so a code cannot be turned
// back into its type. The match has to be exact: 0x50000 gives 1, but 0x50001 gives -1.
TEST(ValueTypeCodeTable, AttributeValueTypes) {
  struct Row {
    VariableType type;
    int code;
  };
  const Row rows[] = {
      {0x80000, 0},
      {0x50000, 1},
      {0x70000, 2},
      {0xF0000, 3},
      {0x110000, 4},
      {0x120000, 5},
      {0x290000, 5},
      {0x40000, 6},
      {0xE0000, 7},
      {0x90000, 8},
      {0x130000, 9},
      {0xA0000, 10},
      {0x140000, 11},
      {0x60000, 12},
      {0x100000, 13},
      {0x30000, 14},
      {0xD0000, 15},
      {0x280000, 16},
      // Not in the table.
      {0, -1},
      {0x10000, -1},
      {0x20000, -1},
      {0xB0000, -1},
      {0x150000, -1},
      {0x2A0000, -1},
      {0x50001, -1},
      {0xFFFFFFFF, -1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(typeCodeOfAttributeType(row.type), row.code) << std::hex << "0x" << row.type;
  }
}

// A leaf is written whole or not at all, code and name together, and the first one that does not
// fit ends the listing with a result of 0.
TEST_F(ElementEnumerationTest, BoundedListingStopsAtTheRoomAndSaysSo) {
  const int allNames = kF1.namesSize;
  EXPECT_EQ(collectIn("F1", 3, allNames), kF1);

  Listed firstTwo = expect({{"System1:F1.A", VTC_INT}, {"System1:F1.B", VTC_TEXT}}, 0);
  EXPECT_EQ(collectIn("F1", 2, allNames), firstTwo);      // codes run out
  EXPECT_EQ(collectIn("F1", 3, allNames - 1), firstTwo);  // one byte short
  // 25 bytes: the first name takes 13, and the 12 left are one too few for the second.
  EXPECT_EQ(collectIn("F1", 3, 2 * 13 - 1), expect({{"System1:F1.A", VTC_INT}}, 0));
  EXPECT_EQ(collectIn("F1", 0, allNames), expect({}, 0));
  EXPECT_EQ(collectIn("F1", 3, 0), expect({}, 0));

  // Across a structure and a second pattern: nothing after the first leaf
  // that did not fit, even where a later one would.
  Listed partial = kN1;
  // Five codes hold the four leaves of N1 and the first of F1. F1.B then finds no room, so the
  // result is incomplete although 200 bytes of names were more than enough.
  partial.complete = 0;
  partial.codes.push_back(VTC_INT);
  partial.names.push_back("System1:F1.A");
  partial.namesSize += 13;
  EXPECT_EQ(collectIn("N1;F1", 5, 200), partial);
  // Runs out inside the structure S, after P, and must not go on to Y at the level above.
  EXPECT_EQ(collectIn("N1;F1", 2, 200),
            expect({{"System1:N1.X", VTC_INT}, {"System1:N1.S.P", VTC_BIT}}, 0));

  // Nothing to list always fits.
  EXPECT_EQ(collectIn("Nope", 0, 0), expect({}));
}

TEST_F(ElementEnumerationTest, UnboundedListingMatchesBoundedListingWithEnoughRoom) {
  // Puts structures, an unsupported leaf and a repeated leaf into one pattern: F1.A is reached
  // through F1 and again by its own name, and both forms must treat that alike.
  const char* pattern = "F1;N1;D1;B1;F1.A";
  Listed unbounded = collect(pattern);
  int count = object_->countElements(pattern);
  EXPECT_EQ(collectIn(pattern, count, count * kNameRoomPerLeaf), unbounded);
  // The count has to be at least the number of leaves listed, because collect() sizes its buffers
  // by it and the unbounded form has no other limit.
  EXPECT_GE(count, static_cast<int>(unbounded.codes.size()));
}

}  // namespace
