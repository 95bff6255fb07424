// The three roads through the handler, end to end on an engine in this
// process: start-up, a register dump, and a register change decoded into
// its parameters. Another party writes; dispatch passes deliver.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DpClient.h"
#include "TestSupport.h"

namespace {

using qeltest::Sandbox;
using qeltest::valueOf;

const char kConfig[] = "kvQELDefaultConfig";
// An instance is named by the config name in capitals, a slash, and the config name again with the
// id joined on. The texts V2_01 and V2_02 given at start-up yield the ids 1 and 2.
const std::string kV2_01 = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01";
const std::string kV2_02 = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_02";

// Q1.R005 and Q1.R006 have leaves in the config and so get decoders. The Q2 and I2C elements have
// none; they are targets for the dump test.
const qeltest::LeafList kRegisterLeaves = {
    {"Register.Settings.Q1.R005", DPEL_BIT32},       {"Register.Readings.Q1.R005", DPEL_BIT32},
    {"Register.Settings.Q1.R006", DPEL_BIT32},       {"Register.Readings.Q1.R006", DPEL_BIT32},
    {"Register.Readings.Q2.R010", DPEL_BIT32},       {"Register.Readings.I2C_0A.R1F", DPEL_BIT32},
    {"Parameter.Readings.Group1.Param1", DPEL_UINT}, {"Parameter.Readings.Group1.Flag", DPEL_BOOL},
    {"Parameter.Readings.Group2.Level", DPEL_INT},
};

// 4101 is 0x1005, the address under which a dump carries Q1.R005. Param1 takes bits 4 to 11 and
// Flag takes bit 15.
const std::vector<std::string> kR005Records = {"4101,0,12,Param1,Group1,8,4",
                                               "4101,0,6,Flag,Group1,1,15"};
const std::vector<std::string> kR006Records = {"4102,0,1,Level,Group2,16,0"};

class RoadTest : public ::testing::Test {
 protected:
  // Config, records and instances are in place before a test starts the handler, which builds its
  // receivers and decoders from them. The config comes before its records, as these go into the
  // leaves it defines.
  void SetUp() override {
    qeltest::defineConfig(box.engine(), kConfig, {"X.Q1.R005", "X.Q1.R006"});
    qeltest::setRecords(box.engine(), std::string(kConfig) + ".X.Q1.R005", kR005Records);
    qeltest::setRecords(box.engine(), std::string(kConfig) + ".X.Q1.R006", kR006Records);
    qeltest::defineInstances(box.engine(), kConfig, 1, 2, kRegisterLeaves);
  }

  // The handler through its start hook, with the two ids.
  QELHandler& startHandler() { return box.startHandler("", "V2_01", "V2_02", &startOutput); }

  bool settled(const QELConfig& config) {
    // Two config leaves on two instances make 4 decoders. They appear some time after start-up,
    // and without this check the loop would run over an empty list and report settled at once.
    if (config.getDecoderCount() != 4) {
      return false;
    }
    for (int i = 0; i < config.getDecoderCount(); ++i) {
      const RegisterDecoder* d = config.getDecoder(i);
      if (d->getDecodeCount() <
          static_cast<long>(qeltest::subscriptionsOf(box.manager(), d).size())) {
        return false;
      }
    }
    return true;
  }

  Sandbox box;
  std::string startOutput;
};

std::string online(const std::string& dp, const std::string& element) {
  return "System1:" + dp + element + ":_online.._value";
}

// Decoders come up leaf by leaf and, within a leaf, by instance: R005 for 01 and 02, then R006 for
// 01 and 02. The receivers are there as soon as the start hook returns, while the decoders need
// pumping.
TEST_F(RoadTest, StartUpMakesReceiversFirstThenDecodersInAnswerOrder) {
  QELHandler& handler = startHandler();
  EXPECT_NE(startOutput.find("PVSS00qel(1) - "), std::string::npos) << startOutput;
  EXPECT_NE(startOutput.find("\n\t*** Using QEL Config DP: kvQELDefaultConfig\n"),
            std::string::npos)
      << startOutput;
  EXPECT_EQ(managerNumber, 1);

  QELConfig* config = handler.getConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->getFirstId(), 1);
  EXPECT_EQ(config->getLastId(), 2);
  ASSERT_EQ(config->getReceiverCount(), 2);
  EXPECT_STREQ(config->getReceiver(0)->getDpName(), ("System1:" + kV2_01).c_str());
  EXPECT_STREQ(config->getReceiver(1)->getDpName(), ("System1:" + kV2_02).c_str());
  const std::multiset<std::string> receiverNames = {
      online(kV2_01, ".Action.UpdateRegisters.Data"),
      online(kV2_01, ".Action.UpdateSubscribedRegisters.Data"),
      online(kV2_01, ".State.WriteError")};
  EXPECT_EQ(qeltest::subscriptionsOf(box.manager(), config->getReceiver(0)), receiverNames);
  EXPECT_EQ(config->getDecoderCount(), 0) << "decoders wait for the leaf answers";

  ASSERT_TRUE(box.pumpUntil([&] { return settled(*config); }));
  const struct {
    const std::string& dp;
    const char* reg;
    size_t records;
  } expected[] = {{kV2_01, ".Q1.R005", 2},
                  {kV2_02, ".Q1.R005", 2},
                  {kV2_01, ".Q1.R006", 1},
                  {kV2_02, ".Q1.R006", 1}};
  for (int i = 0; i < 4; ++i) {
    const RegisterDecoder* d = config->getDecoder(i);
    EXPECT_STREQ(d->getDpName(), ("System1:" + expected[i].dp).c_str()) << i;
    const std::multiset<std::string> names = qeltest::subscriptionsOf(box.manager(), d);
    EXPECT_EQ(
        names.count(online(expected[i].dp, std::string(".Register.Settings") + expected[i].reg)),
        expected[i].records)
        << i;
    EXPECT_EQ(
        names.count(online(expected[i].dp, std::string(".Register.Readings") + expected[i].reg)),
        expected[i].records)
        << i;
    EXPECT_EQ(names.size(), 2 * expected[i].records) << i;
  }

  // From here on a dump is decoded.
  ASSERT_EQ(box.engine().set((kV2_02 + ".Action.UpdateRegisters.Data").c_str(),
                             *qeltest::uintList({1, 0x1006, 0xFFFF8000u, 0})),
            1);
  // The value goes by way of the register element: the receiver writes that first, and its change
  // is what the decoder turns into the parameter.
  box.pump(3);
  EXPECT_EQ(valueOf<IntegerVar>(box.engine(), kV2_02 + ".Parameter.Readings.Group2.Level"), 0x8000);
  EXPECT_EQ(valueOf<IntegerVar>(box.engine(), kV2_01 + ".Parameter.Readings.Group2.Level"), 0);
}

// No handler runs here, just one receiver, so the changes the other client sees come from that
// receiver and no decoder adds to them.
TEST_F(RoadTest, DumpAndPairListReachTheirRegisterElements) {
  box.start();
  box.adopt(new ReceptionDp(kV2_01.c_str(), &box.manager()));
  box.pump(2);

  DpClient other(box.engine());
  const std::string q1r005 = kV2_01 + ".Register.Readings.Q1.R005";
  const std::string i2c = kV2_01 + ".Register.Readings.I2C_0A.R1F";
  const std::string q2r010 = kV2_01 + ".Register.Readings.Q2.R010";
  for (const auto& name : {q1r005, i2c, q2r010}) {
    ASSERT_EQ(other.watch(name.c_str()), 1);
  }
  // Empties what has gathered since watching began, so the size checks below count the changes of
  // one list each.
  other.takeChanges();

  // Two blocks, each with an opening number, one pair and a closing 0. Address 0x1005 leads to
  // Q1.R005, while 0x0A1F, whose top digit is 0, leads to I2C_0A.R1F.
  ASSERT_EQ(other.set((kV2_01 + ".Action.UpdateRegisters.Data").c_str(),
                      *qeltest::uintList({1, 0x1005, 0xFF, 0, 2, 0x0A1F, 0x12, 0})),
            1);
  box.pump();
  std::vector<DpClient::Change> changes = other.takeChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, "System1:" + q1r005);
  EXPECT_EQ(changes[1].name, "System1:" + i2c);
  EXPECT_EQ(valueOf<Bit32Var>(box.engine(), q1r005), 0xFFu);
  EXPECT_EQ(valueOf<Bit32Var>(box.engine(), i2c), 0x12u);
  EXPECT_EQ(box.engine().get(q1r005.c_str())->isA(), BIT32_VAR);

  // This list is bare pairs without an opening number or closing 0: 0x1005 gets 7, and 0x2010,
  // which is Q2.R010, gets 9.
  ASSERT_EQ(other.set((kV2_01 + ".Action.UpdateSubscribedRegisters.Data").c_str(),
                      *qeltest::uintList({0x1005, 7, 0x2010, 9})),
            1);
  box.pump();
  changes = other.takeChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, "System1:" + q1r005);
  EXPECT_EQ(changes[1].name, "System1:" + q2r010);
  EXPECT_EQ(valueOf<Bit32Var>(box.engine(), q1r005), 7u);
  EXPECT_EQ(valueOf<Bit32Var>(box.engine(), q2r010), 9u);

  const int writesBefore = box.engine().writeCount();
  // The receiver subscribes WriteError as well, but a value there leads to no write.
  ASSERT_EQ(other.set((kV2_01 + ".State.WriteError").c_str(), BitVar(1)), 1);
  box.pump();
  EXPECT_EQ(box.engine().writeCount() - writesBefore, 0);
}

TEST_F(RoadTest, RegisterChangeIsDecodedIntoItsParameters) {
  QELHandler& handler = startHandler();
  // The decoders must exist and have their first values behind them, so that what is read below
  // stems from the dump.
  ASSERT_TRUE(box.pumpUntil([&] { return settled(*handler.getConfig()); }));

  // 0xA5F0 shifted right by 4 and masked with 0xFF is 0x5F, or 95. Bit 15 is set, so Flag becomes
  // true.
  ASSERT_EQ(box.engine().set((kV2_01 + ".Action.UpdateRegisters.Data").c_str(),
                             *qeltest::uintList({1, 0x1005, 0xA5F0, 0})),
            1);
  box.pump(3);
  EXPECT_EQ(valueOf<Bit32Var>(box.engine(), kV2_01 + ".Register.Readings.Q1.R005"), 0xA5F0u);
  EXPECT_EQ(valueOf<UIntegerVar>(box.engine(), kV2_01 + ".Parameter.Readings.Group1.Param1"), 95u);
  EXPECT_TRUE(valueOf<BitVar>(box.engine(), kV2_01 + ".Parameter.Readings.Group1.Flag"));
  EXPECT_EQ(valueOf<UIntegerVar>(box.engine(), kV2_02 + ".Parameter.Readings.Group1.Param1"), 0u)
      << "the other instance is untouched";

  // A later settings write by another party overwrites the same two elements.
  ASSERT_EQ(
      box.engine().set((kV2_01 + ".Register.Settings.Q1.R005").c_str(), Bit32Var(Bit32(0x0120))),
      1);
  // In 0x0120 bits 4 to 11 hold 0x12 and bit 15 is clear, so Flag goes back to false. The path is
  // shorter than for a dump, as the register element is written directly.
  box.pump(2);
  EXPECT_EQ(valueOf<UIntegerVar>(box.engine(), kV2_01 + ".Parameter.Readings.Group1.Param1"),
            0x12u);
  EXPECT_FALSE(valueOf<BitVar>(box.engine(), kV2_01 + ".Parameter.Readings.Group1.Flag"));
}

}  // namespace
