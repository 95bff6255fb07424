/*
 * Checks how a receiver turns the number lists written to its datapoint into single register
 * writes. An address is formatted as an element name, a list is unpacked into (element, value)
 * calls, and each call ends as a write on the receiver's own datapoint. The first tests use the
 * static formatting and unpacking functions alone; the others run a receiver in a sandbox and read
 * the registers back. The last ones look at the names it keeps between deliveries, which must save
 * lookups without ever sending a value to the wrong register.
 */
#include "ReceptionDp.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace {

using qeltest::Sandbox;
using qeltest::valueOf;
using Writes = std::vector<std::pair<std::string, unsigned int>>;

// For kind 1, bits 12 to 15 give the Q digit and the low 12 bits the register, so 0x12345 becomes
// Q2 and R345 and the bits above 15 are dropped. For kind 2, bits 8 to 15 give the I2C part and
// the low 8 bits the register: 0x0A1F becomes I2C_0A and R1F.
TEST(RegisterElementTest, AddressPicksTheElementInUpperCaseHex) {
  const struct {
    unsigned int kind;
    unsigned int address;
    const char* element;
  } cases[] = {
      {1, 0x1005, ".Register.Readings.Q1.R005"},
      {1, 0xA0FF, ".Register.Readings.QA.R0FF"},
      {1, 0x12345, ".Register.Readings.Q2.R345"},
      {1, 0, ".Register.Readings.Q0.R000"},
      {1, 0xFFFFFFFFu, ".Register.Readings.QF.RFFF"},
      {2, 0x0A1F, ".Register.Readings.I2C_0A.R1F"},
      {2, 0xFF, ".Register.Readings.I2C_00.RFF"},
      {2, 0xFFFFFFFFu, ".Register.Readings.I2C_FF.RFF"},
  };
  for (const auto& c : cases) {
    char element[ReceptionDp::kRegisterElementRoom];
    if (c.kind == 1) {
      ReceptionDp::formatQElement(c.address, element);
    } else {
      ReceptionDp::formatI2cElement(c.address, element);
    }
    EXPECT_STREQ(element, c.element) << std::hex << c.address;
  }
}

// Collects the writes in the order of the calls. The element text is copied into a std::string, so
// the list doesn't depend on the pointer after the callback, and the returned number must match
// the calls made.
Writes unpack(bool dump, const std::vector<unsigned int>& values) {
  Writes writes;
  const ReceptionDp::RegisterWrite collect = [&](const char* element, unsigned int value) {
    writes.emplace_back(element, value);
  };
  const int n =
      dump ? ReceptionDp::unpackDump(values.data(), static_cast<int>(values.size()), collect)
           : ReceptionDp::unpackPairs(values.data(), static_cast<int>(values.size()), collect);
  EXPECT_EQ(n, static_cast<int>(writes.size()));
  return writes;
}

// A dump is read in groups of four: kind, address, value and a spare. Pairs are an address and a
// value, written as kind 1. An incomplete group at the end is dropped, so nine dump values give
// two records and three pair values give one.
TEST(RegisterElementTest, UnpackingFollowsTheRecordsInArrayOrder) {
  const struct {
    const char* what;
    bool dump;
    std::vector<unsigned int> values;
    Writes writes;
  } cases[] = {
      {"9 values: two records, the ninth ignored",
       true,
       {1, 0x1005, 0xFF, 0, 2, 0x0A1F, 0x12, 0, 1},
       {{".Register.Readings.Q1.R005", 0xFF}, {".Register.Readings.I2C_0A.R1F", 0x12}}},
      {"kinds 0 and 3 skipped, also first",
       true,
       {0, 0x1001, 1, 0, 1, 0x1002, 2, 0, 3, 0x1003, 3, 0, 1, 0x1004, 4, 0},
       {{".Register.Readings.Q1.R002", 2}, {".Register.Readings.Q1.R004", 4}}},
      {"the spare has no effect",
       true,
       {1, 0x1005, 5, 0xFFFFFFFFu},
       {{".Register.Readings.Q1.R005", 5}}},
      {"same address twice: two writes in order",
       true,
       {1, 0x1005, 1, 0, 1, 0x1005, 2, 0},
       {{".Register.Readings.Q1.R005", 1}, {".Register.Readings.Q1.R005", 2}}},
      {"empty dump", true, {}, {}},
      {"pairs",
       false,
       {0x1005, 7, 0x2010, 9},
       {{".Register.Readings.Q1.R005", 7}, {".Register.Readings.Q2.R010", 9}}},
      {"3 pair values: one register",
       false,
       {0x1005, 7, 0x2010},
       {{".Register.Readings.Q1.R005", 7}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpack(c.dump, c.values), c.writes) << c.what;
  }
}

class ReceptionDpTest : public ::testing::Test {
 protected:
  // Unit1 has just the two registers R005 and R006, so a write to another address finds no
  // element.
  void SetUp() override {
    box.define("QelUnit", qeltest::instanceLeaves({{"Register.Readings.Q1.R005", DPEL_BIT32},
                                                   {"Register.Readings.Q1.R006", DPEL_BIT32}}));
    box.create("Unit1", "QelUnit");
    box.create(kLongName, "QelUnit");
    box.start();
  }

  // Writes a list to one of Unit1's action elements and lets the receiver handle it. It serves
  // pairs as well as dumps; the element decides how the list is read.
  void writeDump(const char* element, const std::vector<unsigned int>& values) {
    ASSERT_EQ(
        box.engine().set((std::string("Unit1") + element).c_str(), *qeltest::uintList(values)), 1);
    box.pump();
  }

  // Long enough that "System1:" + name + the pair element + ":_online.._value"
  // is one character over 255.
  const std::string kLongName = std::string(256 - 8 - 38 - 16, 'L');
  Sandbox box;
};

TEST_F(ReceptionDpTest, SubscribesToTheThreeElementsOfItsDatapoint) {
  auto* receiver = box.adopt(new ReceptionDp("Unit1", &box.manager()));
  const std::multiset<std::string> expected = {
      "System1:Unit1.Action.UpdateRegisters.Data:_online.._value",
      "System1:Unit1.Action.UpdateSubscribedRegisters.Data:_online.._value",
      "System1:Unit1.State.WriteError:_online.._value"};
  EXPECT_EQ(qeltest::subscriptionsOf(box.manager(), receiver), expected);
}

TEST_F(ReceptionDpTest, MissingRegisterElementIsReportedAndTheNextRecordWritten) {
  box.adopt(new ReceptionDp("Unit1", &box.manager()));
  // The first answers to the new subscriptions are handled before the capture begins, so the
  // captured text belongs to the dump.
  box.pump(2);
  testing::internal::CaptureStdout();
  // Address 0x1999 names Q1.R999, which the type lacks. The record after it must still reach R006.
  writeDump(".Action.UpdateRegisters.Data", {1, 0x1999, 1, 0, 1, 0x1006, 6, 0});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ApiLib - "), std::string::npos) << out;
  EXPECT_NE(out.find("\tdpSet: System1:Unit1.Register.Readings.Q1.R999:_original.._value "
                     "Does Not Exist\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(valueOf<Bit32Var>(box.engine(), "Unit1.Register.Readings.Q1.R006"), 6u);
}

// The receiver follows the order of the last delivery to find its names
// sooner; a delivery in another order must still write every register by
// its own name, and by the name it kept.
TEST_F(ReceptionDpTest, DeliveriesInAnotherOrderWriteEveryRegisterByItsName) {
  box.adopt(new ReceptionDp("Unit1", &box.manager()));
  box.pump(2);
  const struct {
    const char* what;
    const char* element;
    std::vector<unsigned int> values;
    // The values expected after each delivery build on the earlier ones: "only the second" doesn't
    // touch R005, which keeps the 0x54 from the pairs before it.
    unsigned int r005;
    unsigned int r006;
  } cases[] = {
      {"in order", ReceptionDp::kDumpElement, {1, 0x1005, 0x51, 0, 1, 0x1006, 0x61, 0}, 0x51, 0x61},
      {"reversed", ReceptionDp::kDumpElement, {1, 0x1006, 0x62, 0, 1, 0x1005, 0x52, 0}, 0x52, 0x62},
      {"one twice, then the other",
       ReceptionDp::kDumpElement,
       {1, 0x1006, 0x63, 0, 1, 0x1006, 0x64, 0, 1, 0x1005, 0x53, 0},
       0x53,
       0x64},
      {"pairs after dumps", ReceptionDp::kPairsElement, {0x1005, 0x54, 0x1006, 0x65}, 0x54, 0x65},
      {"only the second", ReceptionDp::kDumpElement, {1, 0x1006, 0x66, 0}, 0x54, 0x66},
      {"back in order",
       ReceptionDp::kDumpElement,
       {1, 0x1005, 0x55, 0, 1, 0x1006, 0x67, 0},
       0x55,
       0x67},
  };
  unsigned long long lookups = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The count is noted after the first delivery and before the second, because the first one has
    // to resolve both names. Noting it earlier would include those lookups.
    if (&c == &cases[1])
      lookups = box.manager().getNameLookupCount();
    writeDump(c.element, c.values);
    EXPECT_EQ(valueOf<Bit32Var>(box.engine(), "Unit1.Register.Readings.Q1.R005"), c.r005);
    EXPECT_EQ(valueOf<Bit32Var>(box.engine(), "Unit1.Register.Readings.Q1.R006"), c.r006);
  }
  // The names are kept from the first delivery on: the writes of the later
  // ones, in whatever order, resolve no name.
  EXPECT_EQ(box.manager().getNameLookupCount(), lookups);
}

TEST_F(ReceptionDpTest, DatapointNameTooLongForItsElementsIsRefusedWithOneLine) {
  testing::internal::CaptureStdout();
  // The pair element is the longest of the three: 8 + 194 + 38 + 16 = 256 characters, one too
  // many. The name is refused as a whole, so the shorter elements are not subscribed either.
  auto* receiver = box.adopt(new ReceptionDp(kLongName.c_str(), &box.manager()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find("*** Reception DP name is too long, not subscribed: System1:" + kLongName + "\n"),
      std::string::npos)
      << out;
  EXPECT_TRUE(qeltest::subscriptionsOf(box.manager(), receiver).empty());
}

}  // namespace

// The receiver keeps the names of the registers it wrote; a name kept for
// one address must serve no other register, past the names it keeps it
// still writes every register by its own name, and it keeps no more.
TEST(ReceptionDpKeptNames, EveryRegisterWrittenByItsOwnNameBeyondTheKeptNames) {
  // 64 registers more than the receiver keeps names for, so some must be written without a kept
  // name. The addresses have to stay below 0x10000, where the Q names would start to repeat.
  constexpr unsigned int kRegisters = ReceptionDp::kMaxKeptNames + 64;
  Sandbox box;
  qeltest::LeafList leaves = {{"Register.Readings.I2C_00.R05", DPEL_BIT32}};
  auto qName = [](unsigned int address) {
    char element[ReceptionDp::kRegisterElementRoom];
    ReceptionDp::formatQElement(address, element);
    return std::string(element);
  };
  for (unsigned int a = 0; a < kRegisters; ++a)
    leaves.emplace_back(qName(a).substr(1), DPEL_BIT32);
  box.define("WideUnit", qeltest::instanceLeaves(leaves));
  box.create("Wide1", "WideUnit");
  box.start();
  auto* receiver = new ReceptionDp("Wide1", &box.manager());
  box.adopt(receiver);
  box.pump(2);
  // The second round meets a receiver that already holds its full number of names, so kept and
  // unkept registers are both written again.
  for (unsigned int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<unsigned int> dump;
    for (unsigned int a = 0; a < kRegisters; ++a)
      dump.insert(dump.end(), {1, a, a * 10 + round, 0});
    // The I2C register at the low bits of a Q register, and a Q address
    // with bits above 15 that name the same register as address 6.
    dump.insert(dump.end(), {2, 0x0005, 500 + round, 0, 1, 0x10006, 600 + round, 0});
    testing::internal::CaptureStdout();
    ASSERT_EQ(box.engine().set("Wide1.Action.UpdateRegisters.Data", *qeltest::uintList(dump)), 1);
    box.pump();
    // An unknown element would be reported on standard output, so silence means that every name
    // was found.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (unsigned int a = 0; a < kRegisters; ++a) {
      // Address 0x10006 drops to Q0.R006 and comes later in the dump, so register 6 ends with 601
      // in round 1 instead of 61.
      const unsigned int expected = a == 6 ? 600 + round : a * 10 + round;
      ASSERT_EQ(valueOf<Bit32Var>(box.engine(), "Wide1" + qName(a)), expected) << a;
    }
    // The I2C address 5 and the Q address 5 are equal as numbers, but they name different
    // registers: in round 1 this one holds 501 and Q0.R005 holds 51.
    EXPECT_EQ(valueOf<Bit32Var>(box.engine(), "Wide1.Register.Readings.I2C_00.R05"), 500 + round);
    // Bounded by what it keeps, however many registers a dump names.
    EXPECT_EQ(receiver->keptNameCount(), ReceptionDp::kMaxKeptNames);
    // The noted order has the same limit as the names, although this dump has kMaxKeptNames + 66
    // records.
    EXPECT_EQ(receiver->notedOrderLength(), ReceptionDp::kMaxKeptNames);
  }
}
