/*
 * Checks how a configuration datapoint and an id range turn into receivers and decoders. The
 * receivers, one per id, are there once the QELConfig is constructed, while the decoders appear as
 * the answers for the configuration leaves arrive, which is why the tests pump the sandbox before
 * they count them. Each leaf that is read gives one decoder per id, even if it has no records.
 * Other tests cover names beyond the length limit, leaves of an unreadable type and two leaves
 * that lead to the same register.
 */
#include "QELConfig.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using qeltest::Sandbox;

// The first three characters are skipped whatever they are, and the rest is read as a decimal
// number: leading blanks and a sign are accepted, and reading stops at the first other character,
// so "0x10" gives 0. Text without a number gives 0, also when it is shorter than three characters,
// and a number too large for an int gives INT_MAX.
TEST(InstanceIdTest, NumberFollowsTheFirstThreeCharacters) {
  const struct {
    const char* text;
    int id;
  } cases[] = {
      {"V2_01", 1},
      {"V2_1", 1},
      {"XY_1", 1},
      {"V2_123", 123},
      {"V2_ 12x", 12},
      {"V2_-3", -3},
      {"V2_+4", 4},
      {"V2_0x10", 0},
      {"V2_", 0},
      {"V2", 0},
      {"", 0},
      {"V2_abc", 0},
      {"V2_99999999999", INT_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QELConfig::idFromText(c.text), c.id) << '"' << c.text << '"';
  }
}

// The id is padded to at least two digits and never cut: 9 becomes 09 and 123 stays 123. Only
// letters change in the upper case part, so "a_b-9z" gives "A_B-9Z".
TEST(InstanceIdTest, InstanceNameIsUpperNameSlashNameAndSuffix) {
  const std::string longName(200, 'q');
  const struct {
    const char* config;
    int id;
    std::string name;
  } cases[] = {
      {"kvQELDefaultConfig", 1, "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01"},
      {"kvQELDefaultConfig", 9, "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_09"},
      {"kvQELDefaultConfig", 10, "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_10"},
      {"kvQELDefaultConfig", 123, "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_123"},
      {"kvQELDefaultConfig", 0, "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_00"},
      {"Cfg", 1, "CFG/CfgV2_01"},
      {"a_b-9z", 2, "A_B-9Z/a_b-9zV2_02"},
      {longName.c_str(), 26, std::string(200, 'Q') + "/" + longName + "V2_26"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QELConfig::instanceDpName(c.config, c.id), c.name);
  }
}

// The elements each instance offers. R005 and R006 exist under both Settings and Readings, so
// leaves for either register find their elements in every instance.
const qeltest::LeafList kUnitLeaves = {
    {"Register.Settings.Q1.R005", DPEL_BIT32}, {"Register.Readings.Q1.R005", DPEL_BIT32},
    {"Register.Settings.Q1.R006", DPEL_BIT32}, {"Register.Readings.Q1.R006", DPEL_BIT32},
    {"Parameter.Readings.G.P", DPEL_UINT},
};

// Holds a local engine with the configuration `Cfg` and its instances. A test calls build(), then
// load(), and adds the result to `loaded` so that TearDown() can find its decoders.
class QELConfigTest : public ::testing::Test {
 protected:
  // The configuration `Cfg` with `leaves`, every leaf holding `records`, and
  // instances 1 to 10.
  void build(const std::vector<std::string>& leaves, const std::vector<std::string>& records) {
    // The leaves have to exist before records can be set on them, and all datapoints are in place
    // before the sandbox starts.
    qeltest::defineConfig(box.engine(), "Cfg", leaves);
    for (const auto& leaf : leaves) {
      qeltest::setRecords(box.engine(), "Cfg." + leaf, records);
    }
    qeltest::defineInstances(box.engine(), "Cfg", 1, 10, kUnitLeaves);
    box.start();
  }

  QELConfig* load(const char* first, const char* last) {
    // The sandbox takes over the configuration object, so tests must not delete it.
    return box.adopt(new QELConfig("Cfg", &box.manager(), first, last));
  }

  std::vector<std::string> receiverNames(const QELConfig& config) {
    std::vector<std::string> names;
    for (int i = 0; i < config.getReceiverCount(); ++i) {
      names.push_back(config.getReceiver(i)->getDpName());
    }
    return names;
  }

  // Every decoder object the loader made goes with the sandbox too.
  void TearDown() override {
    // The decoders come into being while the loader runs, so no test adopts them itself. This
    // happens in TearDown() because the sandbox, a member of the fixture, still exists at that
    // point.
    for (QELConfig* config : loaded) {
      for (DpObject* o : qeltest::loaderObjects(config)) {
        box.adopt(o);
      }
    }
  }

  Sandbox box;
  std::vector<QELConfig*> loaded;
};

TEST_F(QELConfigTest, IdRangeGivesOneReceiverPerIdInAscendingOrder) {
  build({"X.Q1.R005"}, {"0,0,12,P,G,8,0"});
  const struct {
    const char* first;
    const char* last;
    std::vector<std::string> names;
  } cases[] = {
      {"V2_01", "V2_03", {"System1:CFG/CfgV2_01", "System1:CFG/CfgV2_02", "System1:CFG/CfgV2_03"}},
      {"V2_09", "V2_10", {"System1:CFG/CfgV2_09", "System1:CFG/CfgV2_10"}},
      {"V2_01", "V2_01", {"System1:CFG/CfgV2_01"}},
      {"V2_5", "V2_2", {}},
  };
  for (const auto& c : cases) {
    // The configurations of earlier cases stay alive beside this one, so each count must come from
    // the object's own decoders.
    QELConfig* config = load(c.first, c.last);
    loaded.push_back(config);
    EXPECT_EQ(receiverNames(*config), c.names) << c.first << ".." << c.last;
    // A fixed number of pumps is used rather than a wait for the expected count: for the empty
    // range V2_5 to V2_2 that count is 0 and would be met before anything had run.
    box.pump(3);
    EXPECT_EQ(config->getDecoderCount(), static_cast<int>(c.names.size()))
        << c.first << ".." << c.last;
  }
}

TEST_F(QELConfigTest, EveryLeafAnswerMakesOneDecoderPerId) {
  build({"X.Q1.R005", "X.Q1.R006", "Y.Q1.R005"}, {"0,0,12,P,G,8,0"});
  QELConfig* config = load("V2_01", "V2_04");
  loaded.push_back(config);
  // Three leaves times four ids make 12 decoders.
  ASSERT_TRUE(box.pumpUntil([&] { return config->getDecoderCount() == 12; }));
  for (int i = 0; i < 12; ++i) {
    // Decoders are stored leaf by leaf, with ascending ids within each leaf. Index 5, for example,
    // is the second leaf and id 5 % 4 + 1 = 2.
    const std::string id = std::to_string(i % 4 + 1);
    EXPECT_STREQ(config->getDecoder(i)->getDpName(), ("System1:CFG/CfgV2_0" + id).c_str()) << i;
  }
  // Further passes show that 12 is the final count and not just a value reached on the way.
  box.pump(3);
  EXPECT_EQ(config->getDecoderCount(), 12);

  // Read once: a later change of a leaf makes nothing new.
  qeltest::setRecords(box.engine(), "Cfg.X.Q1.R006", {"0,0,12,P,G,4,0", "0,0,12,P,G,4,4"});
  box.pump(3);
  EXPECT_EQ(config->getDecoderCount(), 12);
}

TEST_F(QELConfigTest, EmptyLeafStillTakesItsDecoders) {
  build({"X.Q1.R005"}, {});
  QELConfig* config = load("V2_01", "V2_02");
  loaded.push_back(config);
  // A leaf without records still counts as answered. Its decoders have a null field list and
  // subscribe to nothing, so code that walks the fields has to allow for null.
  ASSERT_TRUE(box.pumpUntil([&] { return config->getDecoderCount() == 2; }));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(config->getDecoder(i)->getFields(), nullptr);
    EXPECT_TRUE(qeltest::subscriptionsOf(box.manager(), config->getDecoder(i)).empty());
  }
}

TEST_F(QELConfigTest, ManyLeavesWithLongNamesAreAllRead) {
  // 100 leaves whose canonical names run to about 160 characters: beyond
  // both the 75 leaves and the 128 bytes per name the room starts from.
  std::vector<std::string> leaves;
  const std::string level(60, 'x');
  for (int i = 0; i < 100; ++i) {
    leaves.push_back("X" + level + "." + level + "R" + std::to_string(i) + ".Q1.R005");
  }
  build(leaves, {});
  QELConfig* config = load("V2_01", "V2_01");
  loaded.push_back(config);
  ASSERT_TRUE(box.pumpUntil([&] { return config->getDecoderCount() == 100; }));
}

TEST_F(QELConfigTest, LeafTooLongToReadIsLoggedAndSkipped) {
  // "System1:Cfg." (12) + leaf + ":_online.._value" (16) is 256 characters.
  const std::string tooLong = "X." + std::string(226, 'r');
  // One character shorter, so the full name is 12 + 227 + 16 = 255 characters and can still be
  // read.
  const std::string fits = "X." + std::string(225, 'r');
  build({tooLong, fits}, {"0,0,12,P,G,8,0"});
  testing::internal::CaptureStdout();
  QELConfig* config = load("V2_01", "V2_01");
  loaded.push_back(config);
  box.pump(3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find("\t*** QEL Config leaf name is too long, not read: System1:Cfg." + tooLong + "\n"),
      std::string::npos)
      << out;
  // The line end in the search text matters: `fits` is a prefix of `tooLong`, so without it the
  // message about the longer leaf would match too.
  EXPECT_EQ(out.find("not read: System1:Cfg." + fits + "\n"), std::string::npos) << out;
  // The leaf that was read has a register path too long for the instance.
  EXPECT_NE(out.find("\t*** Register path ." + std::string(225, 'r') +
                     " is too long for System1:CFG/CfgV2_01, not subscribed\n"),
            std::string::npos)
      << out;
  // The leaf that was read keeps its decoder even though its register could not be subscribed.
  EXPECT_EQ(config->getDecoderCount(), 1);
}

TEST_F(QELConfigTest, LeafOfAnUnsupportedTypeIsSkippedAloneWithOneLine) {
  // A leaf of no readable kind in the middle of its structure: the leaves
  // after it are read as usual.
  box.engine().defineType(qeltest::typeFromLeaves(
      "CfgType",
      {{"X.Q1.R005", DPEL_DYN_TEXT}, {"X.Q1.Blob", DPEL_BLOB}, {"X.Q1.R006", DPEL_DYN_TEXT}}));
  // The type is built by hand here because build() takes leaf names only and can't give one leaf a
  // different type.
  box.engine().createDatapoint("Cfg", "CfgType");
  for (const char* leaf : {"Cfg.X.Q1.R005", "Cfg.X.Q1.R006"})
    qeltest::setRecords(box.engine(), leaf, {"0,0,12,P,G,8,0"});
  qeltest::defineInstances(box.engine(), "Cfg", 1, 1, kUnitLeaves);
  box.start();

  QELConfig* config = nullptr;
  const std::string out = qeltest::coutOf([&] {
    config = load("V2_01", "V2_01");
    loaded.push_back(config);
    box.pump(3);
  });
  EXPECT_EQ(qeltest::occurrences(out,
                                 "\t*** QEL Config leaf of an unsupported type, not read: "
                                 "System1:Cfg.X.Q1.Blob\n"),
            1)
      << out;
  // Counting the bare words shows that neither of the two readable leaves was reported.
  EXPECT_EQ(qeltest::occurrences(out, "not read"), 1) << out;
  ASSERT_EQ(config->getDecoderCount(), 2);
  // Decoder 1 belongs to R006, the leaf after the unreadable one, so its subscription proves that
  // reading went on past the gap.
  EXPECT_EQ(qeltest::subscriptionsOf(box.manager(), config->getDecoder(1))
                .count("System1:CFG/CfgV2_01.Register.Readings.Q1.R006:_online.._value"),
            1u);
}

TEST_F(QELConfigTest, TwoLeavesOfOneRegisterBothDecodeEveryChange) {
  build({"X.Q1.R005", "Y.Q1.R005"}, {"0,0,12,P,G,8,0"});
  QELConfig* config = load("V2_01", "V2_01");
  loaded.push_back(config);
  ASSERT_TRUE(box.pumpUntil([&] { return config->getDecoderCount() == 2; }));
  // Deliveries still under way are worked off before the counters are noted; otherwise they would
  // be added to the single change below.
  box.pump(3);
  const long before[] = {config->getDecoder(0)->getDecodeCount(),
                         config->getDecoder(1)->getDecodeCount()};

  // One write must raise both counters by exactly one: neither decoder takes the other's place,
  // and neither sees the change twice.
  box.engine().set("CFG/CfgV2_01.Register.Readings.Q1.R005", Bit32Var(Bit32(0x12u)));
  box.pump(3);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(config->getDecoder(i)->getDecodeCount(), before[i] + 1) << "decoder " << i;
}

}  // namespace
