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
  void SetUp() override {
    box.define("QelUnit", qeltest::instanceLeaves({{"Register.Readings.Q1.R005", DPEL_BIT32},
                                                   {"Register.Readings.Q1.R006", DPEL_BIT32}}));
    box.create("Unit1", "QelUnit");
    box.create(kLongName, "QelUnit");
    box.start();
  }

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
  box.pump(2);
  testing::internal::CaptureStdout();
  writeDump(".Action.UpdateRegisters.Data", {1, 0x1999, 1, 0, 1, 0x1006, 6, 0});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ApiLib - "), std::string::npos) << out;
  EXPECT_NE(out.find("\tdpSet: System1:Unit1.Register.Readings.Q1.R999:_original.._value "
                     "Does Not Exist\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(valueOf<Bit32Var>(box.engine(), "Unit1.Register.Readings.Q1.R006"), 6u);
}

TEST_F(ReceptionDpTest, DatapointNameTooLongForItsElementsIsRefusedWithOneLine) {
  testing::internal::CaptureStdout();
  auto* receiver = box.adopt(new ReceptionDp(kLongName.c_str(), &box.manager()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find("*** Reception DP name is too long, not subscribed: System1:" + kLongName + "\n"),
      std::string::npos)
      << out;
  EXPECT_TRUE(qeltest::subscriptionsOf(box.manager(), receiver).empty());
}

}  // namespace
