#include "DumpDecode.h"

#include <gtest/gtest.h>

#include <string>

#include "QelcheckFixture.h"

namespace {

using qelchecktest::Leaves;

Configuration configOf(const Leaves& leaves) {
  std::unique_ptr<DatapointSource> source = qelchecktest::open(qelchecktest::configProject(leaves));
  return qelchecktest::load(*source, qelchecktest::settingsFor());
}

// Round trips: a register value through a leaf's records, and the values
// the manager's setters carry.
TEST(DumpDecodeTest, RegisterValueGivesEveryParameterWrite) {
  const Configuration config =
      configOf({{"X.Q1.R005",
                 {"4101,0,12,Param1,Group1,8,4", "4101,0,6,Flag,Group1,1,15",
                  "4101,0,1,Offset,Group1,4,8", "4101,0,8,Raw,Group1,32,0", "4101,0,3,None,G,8,0",
                  "0,0,1,Whole,G,32,0", "0,0,1,Nibble,G,4,28"}}});
  const LeafEntry* leaf = config.findLeaf("X.Q1.R005");
  ASSERT_NE(leaf, nullptr);
  const struct {
    unsigned int value;
    std::vector<std::string> written;  // element=value, in record order
  } cases[] = {
      {0xA5F0u,
       {"Param1=95", "Flag=true", "Offset=5", "Raw=0x0000A5F0", "Whole=42480", "Nibble=0"}},
      {0xF0000F00u,
       {"Param1=240", "Flag=false", "Offset=15", "Raw=0xF0000F00", "Whole=-268431616",
        "Nibble=15"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> written;
    for (const ParameterWrite& w : decodeRegister(*leaf, c.value)) {
      const std::string name = w.element.substr(w.element.rfind('.') + 1);
      written.push_back(name + "=" + formatWritten(w.write, w.value));
    }
    EXPECT_EQ(written, c.written) << std::hex << c.value;
  }
}

// A parameter name ending in '.' writes the element without it, as the
// manager's write does: decode names that element, skeleton makes it, and
// the write lands there.
TEST(DumpDecodeTest, NamesTheElementTheWriteLandsOn) {
  const Leaves leaves = {{"X.Q1.R005", {"4101,0,12,Param1.,Group1,8,4"}}};
  const ManagerSettings settings = qelchecktest::settingsFor("V2_01", "V2_01");
  std::unique_ptr<DatapointSource> source =
      qelchecktest::open(qelchecktest::withSkeleton(qelchecktest::configProject(leaves), settings));
  ASSERT_NE(source, nullptr);
  const Configuration config = qelchecktest::load(*source, settings);
  std::vector<ParameterWrite> writes = decodeRegister(config.leaves.at(0), 0xA5F0u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].element, ".Parameter.Readings.Group1.Param1");
  EXPECT_EQ(markWrites(config, source->identification(), writes), 1u);
  EXPECT_TRUE(writes[0].marks.empty()) << parameterMarkText(writes[0].marks.at(0), writes[0].write);
  EXPECT_FALSE(hasErrors(checkConfiguration(config, source->identification())));
}

// A change reaches every leaf that names its register, in listing order:
// each decodes it, and where two write one element the later write stays.
TEST(DumpDecodeTest, DumpGoesToEveryLeafOfItsRegisterInOrder) {
  const Configuration config = configOf({
      {"A.Q1.R005", {}},  // no records: it subscribes to nothing
      {"X.Q1.R005", {"0,0,12,First,G,8,0"}},
      {"Y.Q1.R005", {"0,0,12,Second,G,8,8", "0,0,12,First,G,4,4"}},
      {"X.I2C_0A.R1F", {"0,0,6,Bit,G,1,0"}},
  });
  const DumpDecode decoded = decodeDump(
      config, {1, 0x1005, 0x1234, 0, 3, 0x1005, 1, 0, 2, 0x0A1F, 1, 0, 1, 0x1006, 7, 0, 9});
  ASSERT_EQ(decoded.registers.size(), 3u);
  const RegisterWriteOut& r005 = decoded.registers[0];
  EXPECT_EQ(r005.element, ".Register.Readings.Q1.R005");
  ASSERT_EQ(r005.leaves.size(), 2u);
  EXPECT_EQ(r005.leaves[0]->label(), "X.Q1.R005");
  EXPECT_EQ(r005.leaves[1]->label(), "Y.Q1.R005");
  std::vector<std::string> written;
  for (const ParameterWrite& w : r005.parameters)
    written.push_back(w.leaf->label() + " " + w.element + "=" + formatWritten(w.write, w.value));
  EXPECT_EQ(written, (std::vector<std::string>{"X.Q1.R005 .Parameter.Readings.G.First=52",
                                               "Y.Q1.R005 .Parameter.Readings.G.Second=18",
                                               "Y.Q1.R005 .Parameter.Readings.G.First=3"}));
  EXPECT_EQ(decoded.registers[1].element, ".Register.Readings.I2C_0A.R1F");
  EXPECT_EQ(decoded.registers[1].parameters.at(0).write, FieldWrite::kBool);
  EXPECT_TRUE(decoded.registers[2].leaves.empty()) << "Q1.R006 is no leaf's";
  EXPECT_EQ(
      decoded.notes,
      (std::vector<std::string>{
          "dump record 2 is of kind 3: skipped", "1 value(s) after the last whole record: ignored",
          ".Register.Readings.Q1.R006 is watched by no leaf: no parameter is decoded from it"}));
}

// A decoded write that the instances cannot take is marked with what the
// manager does instead, by the kind rules that check reports on.
TEST(DumpDecodeTest, WritesTheInstancesCannotTakeAreMarked) {
  const Leaves leaves = {{"X.Q1.R005", {"0,0,12,Speed,G,8,0", "0,0,12,Torque,G,8,8"}},
                         {"X.Q1.R006", {"0,0,6,Flag,G,1,0"}}};
  const ManagerSettings settings = qelchecktest::settingsFor("V2_01", "V2_03");
  qelchecktest::Json project =
      qelchecktest::withSkeleton(qelchecktest::configProject(leaves), settings);
  // V2_03 is of a type of its own: Speed is text there, Torque an int, and
  // Q1.R006 has no readings element.
  qelchecktest::Json other = project.at("types").at(kSkeletonTypeName);
  other["Parameter"]["Readings"]["G"]["Speed"] = "text";
  other["Parameter"]["Readings"]["G"]["Torque"] = "int";
  other["Register"]["Readings"]["Q1"].erase("R006");
  project["types"]["Other"] = other;
  project["datapoints"]["CFG/CfgV2_03"]["type"] = "Other";
  std::unique_ptr<DatapointSource> source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  const Configuration config = qelchecktest::load(*source, settings);

  DumpDecode decoded = decodeDump(config, {1, 0x1005, 0x0102, 0, 1, 0x1006, 1, 0, 1, 0x1234, 5, 0});
  EXPECT_EQ(markWrites(config, source->identification(), decoded), 3u);
  ASSERT_EQ(decoded.registers.size(), 3u);
  const RegisterWriteOut& r005 = decoded.registers[0];
  EXPECT_TRUE(r005.marks.empty());
  ASSERT_EQ(r005.parameters.size(), 2u);
  const struct {
    const std::vector<WriteMark>& marks;
    WriteOutcome outcome;
    Severity severity;
    std::vector<std::string> instances;
    std::string text;
  } cases[] = {
      {r005.parameters[0].marks,
       WriteOutcome::kRefused,
       Severity::kError,
       {"CFG/CfgV2_03"},
       parameterMarkText(r005.parameters[0].marks.at(0), FieldWrite::kUInt)},
      {r005.parameters[1].marks,
       WriteOutcome::kConverted,
       Severity::kWarning,
       {"CFG/CfgV2_03"},
       "int in CFG/CfgV2_03: the uint is converted on the way"},
      {decoded.registers[1].marks,
       WriteOutcome::kMissing,
       Severity::kError,
       {"CFG/CfgV2_03"},
       registerMarkText(decoded.registers[1].marks.at(0), true)},
      {decoded.registers[2].marks,
       WriteOutcome::kMissing,
       Severity::kError,
       {"CFG/CfgV2_01", "CFG/CfgV2_02", "CFG/CfgV2_03"},
       "missing in CFG/CfgV2_01 and 2 more instances: the receiver's write logs \" Does Not "
       "Exist\""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.marks.size(), 1u) << c.text;
    EXPECT_EQ(c.marks[0].outcome, c.outcome) << c.text;
    EXPECT_EQ(markSeverity(c.marks[0]), c.severity) << c.text;
    EXPECT_EQ(c.marks[0].instances, c.instances) << c.text;
  }
  EXPECT_EQ(cases[0].text,
            "text in CFG/CfgV2_03: the write is refused five times and the manager exits");
  EXPECT_EQ(cases[3].text, registerMarkText(decoded.registers[2].marks[0], false));
  // Where the register write fails, the decoder never sees the value.
  EXPECT_NE(cases[2].text.find("none of its parameters is written there"), std::string::npos)
      << cases[2].text;
  EXPECT_TRUE(decoded.registers[1].parameters.at(0).marks.empty());

  // No instance of the range exists: nothing to check against.
  const Configuration none =
      qelchecktest::load(*source, qelchecktest::settingsFor("V2_07", "V2_08"));
  DumpDecode unchecked = decodeDump(none, {1, 0x1234, 5, 0});
  EXPECT_EQ(markWrites(none, source->identification(), unchecked), 0u);
  EXPECT_TRUE(unchecked.registers.at(0).marks.empty());
}

}  // namespace
