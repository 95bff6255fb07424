/*
 * Checks whole projects: a JSON project is completed by the skeleton, changed by a merge patch,
 * opened as a datapoint source, loaded into a Configuration and checked against the identification
 * of that source. The table test looks for one finding per row, and later tests cover wording,
 * grouping over instances, overlap counts and streaming. The skeleton tests turn this round and
 * ask that a generated or merged project gives no finding and that a project's own types survive a
 * merge. A patch has to follow the skeleton, and the same settings serve for making and loading a
 * project, because they name its instances and its configuration.
 */
#include "ConfigCheck.h"

#include <gtest/gtest.h>

#include <string>

#include "QelcheckFixture.h"

namespace {

using qelchecktest::Json;
using qelchecktest::Leaves;

// The record text has 24 characters and 28 blanks bring it to 52, one over the limit of 51.
const std::string kLong52 = "0,0,12,Param1,Group1,8,0" + std::string(28, ' ');
// One character over the limit of 31 for a name.
const std::string kName32(32, 'n');

// One project and one finding to look for in it. The members from present on have defaults, and
// rows set them by position, so a row that needs a manager number has to spell out all those
// before it.
struct CheckCase {
  const char* what;
  // Element paths below the configuration datapoint, without a leading dot, each with its records.
  Leaves leaves;
  // A JSON merge patch applied to the project after the skeleton's instance
  // type and datapoints were merged in; empty for none.
  const char* patch;
  // Where the finding must stand: code, leaf ("" for none), record (0 for none).
  const char* code;
  // Compared for equality with the leaf of a finding, so it is written the way findings write it,
  // without a leading dot.
  const char* leaf;
  int record;
  Severity severity;
  bool present = true;  // false: the configuration must not give this finding
  // The default range makes two instances, CFG/CfgV2_01 and CFG/CfgV2_02. An empty id stands for
  // an option not given, and a first id above the last gives a range without instances.
  const char* firstId = "V2_01";
  const char* lastId = "V2_02";
  // A row may name a datapoint the project does not have, which is how config-missing is reached.
  const char* configName = qelchecktest::kConfigName;
  int managerNumber = -1;  // -num; the skeleton then makes the heartbeat datapoint too
};

// Makes GoogleTest print the sentence of the row when it fails, not the bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.what;
}

// The plainest field that gives no finding of its own: 8 bits at offset 4, so bits 11..4, written
// as a uint to element G.P. The patches in the table aim at the two elements it needs,
// Parameter.Readings.G.P and Register.Readings.Q1.R005.
const Leaves kOneField = {{"X.Q1.R005", {"4101,0,12,P,G,8,4"}}};

// In a merge patch null removes a key, and an object put over a plain value replaces it. So
// {"P":null,"Q":"uint"} takes P away and leaves G a structure that is not empty, and
// {"G":{"Q":"uint"}} turns the leaf G into a structure. Rows with present set to false are the
// near misses of the rows around them: 8 bits at 28 would end at bit 35, but 4 bits at 28 end at
// bit 31. Offset 33 modulo 32 is bit 1.
const CheckCase kCases[] = {
    {"records past the leaf bound are refused",
     {{"X.Q1.R005", std::vector<std::string>(kMaxLeafRecords + 1, "0,0,12,P,G,8,0")}},
     "",
     "too-many-records",
     "X.Q1.R005",
     0,
     Severity::kError},
    {"a leaf at the bound takes every record",
     {{"X.Q1.R005", std::vector<std::string>(kMaxLeafRecords, "0,0,12,P,G,8,0")}},
     "",
     "too-many-records",
     "X.Q1.R005",
     0,
     Severity::kError,
     false},
    {"a record over 51 characters is refused",
     {{"X.Q1.R005", {kLong52, "0,0,12,P,G,8,0"}}},
     "",
     "record-too-long",
     "X.Q1.R005",
     1,
     Severity::kError},
    {"a name over 31 characters is refused",
     {{"X.Q1.R005", {"0,0,12," + kName32 + ",G,8,0", "0,0,12,P,G,8,0"}}},
     "",
     "record-name-too-long",
     "X.Q1.R005",
     1,
     Severity::kError},
    {"a record of four commas carries group and bit count over",
     {{"X.Q1.R005", {"0,0,12,P,G,8,0", "0,0,6,Flag,G2"}}},
     "",
     "carried-over",
     "X.Q1.R005",
     2,
     Severity::kWarning},
    {"a record of six commas carries nothing", kOneField, "", "carried-over", "X.Q1.R005", 1,
     Severity::kWarning, false},
    {"seven commas: the tail is ignored",
     {{"X.Q1.R005", {"0,0,12,P,G,8,0,9"}}},
     "",
     "extra-fields",
     "X.Q1.R005",
     1,
     Severity::kWarning},
    {"value type 3 writes nothing",
     {{"X.Q1.R005", {"0,0,3,P,G,8,0"}}},
     "",
     "writes-nothing",
     "X.Q1.R005",
     1,
     Severity::kWarning},
    {"8 bits at 28 reach past bit 31",
     {{"X.Q1.R005", {"0,0,12,P,G,8,28"}}},
     "",
     "past-bit-31",
     "X.Q1.R005",
     1,
     Severity::kWarning},
    {"4 bits at 28 end at bit 31",
     {{"X.Q1.R005", {"0,0,12,P,G,4,28"}}},
     "",
     "past-bit-31",
     "X.Q1.R005",
     1,
     Severity::kWarning,
     false},
    {"offset 33 is taken modulo 32",
     {{"X.Q1.R005", {"0,0,12,P,G,4,33"}}},
     "",
     "offset-modulo",
     "X.Q1.R005",
     1,
     Severity::kWarning},
    {"bit count 0 reads one bit",
     {{"X.Q1.R005", {"0,0,12,P,G,0,3"}}},
     "",
     "width-below-one",
     "X.Q1.R005",
     1,
     Severity::kWarning},
    {"a four-bit bool writes only bit 0",
     {{"X.Q1.R005", {"0,0,6,B,G,4,0"}}},
     "",
     "bool-wider-than-one",
     "X.Q1.R005",
     1,
     Severity::kWarning},
    {"two fields share bits 7..4",
     {{"X.Q1.R005", {"0,0,12,P,G,8,0", "0,0,12,Q,G,4,4"}}},
     "",
     "overlap",
     "X.Q1.R005",
     2,
     Severity::kWarning},
    {"a whole-register view overlaps nothing",
     {{"X.Q1.R005", {"0,0,8,Raw,G,32,0", "0,0,12,Q,G,4,4"}}},
     "",
     "overlap",
     "X.Q1.R005",
     2,
     Severity::kWarning,
     false},
    {"two records write one element",
     {{"X.Q1.R005", {"0,0,12,P,G,4,0", "0,0,12,P,G,4,4"}}},
     "",
     "same-element",
     "X.Q1.R005",
     2,
     Severity::kWarning},
    {"two leaves write one element across registers",
     {{"X.Q1.R005", {"0,0,12,P,G,4,0"}}, {"X.Q1.R006", {"0,0,12,P,G,4,0"}}},
     "",
     "same-element",
     "X.Q1.R006",
     1,
     Severity::kWarning},
    {"an empty group cannot be an element",
     {{"X.Q1.R005", {"0,0,12,P,,8,0"}}},
     "",
     "bad-parameter-name",
     "X.Q1.R005",
     1,
     Severity::kError},
    {"a parameter of two dots at its end leaves an empty level",
     {{"X.Q1.R005", {"0,0,12,P..,G,8,0"}}},
     "",
     "bad-parameter-name",
     "X.Q1.R005",
     1,
     Severity::kError},
    {"a parameter ending in a dot writes the element without it",
     {{"X.Q1.R005", {"4101,0,12,Param1.,Group1,8,4"}}},
     "",
     "name-ends-in-dot",
     "X.Q1.R005",
     1,
     Severity::kWarning},
    {"a parameter ending in a dot is a name that can exist",
     {{"X.Q1.R005", {"4101,0,12,Param1.,Group1,8,4"}}},
     "",
     "bad-parameter-name",
     "X.Q1.R005",
     1,
     Severity::kError,
     false},
    {"a parameter with and without its dot write one element",
     {{"X.Q1.R005", {"0,0,12,P,G,4,0", "0,0,12,P.,G,4,4"}}},
     "",
     "same-element",
     "X.Q1.R005",
     2,
     Severity::kWarning},
    {"an empty parameter writes the group's element",
     {{"X.Q1.R005", {"0,0,12,,G,8,0"}}},
     "",
     "name-ends-in-dot",
     "X.Q1.R005",
     1,
     Severity::kWarning},
    {"a parameter element that is a structure takes no write",
     {{"X.Q1.R005", {"0,0,12,,G,8,0"}}},
     R"({"types":{"QelInstance":{"Parameter":{"Readings":{"G":{"Q":"uint"}}}}}})",
     "parameter-element-missing",
     "X.Q1.R005",
     1,
     Severity::kError},
    {"one register named by two leaves",
     {{"X.Q1.R005", {"0,0,12,P,G,4,0"}}, {"Y.Q1.R005", {"0,0,12,Q,G,4,4"}}},
     "",
     "register-two-leaves",
     "Y.Q1.R005",
     0,
     Severity::kWarning},
    {"a leaf right below the datapoint has no register path",
     {{"R005", {"0,0,12,P,G,4,0"}}},
     "",
     "no-register-path",
     "R005",
     0,
     Severity::kWarning},
    {"a register path the receivers never write",
     {{"X.Q1.R5", {"0,0,12,P,G,4,0"}}},
     "",
     "register-not-written",
     "X.Q1.R5",
     0,
     Severity::kWarning},
    {"lower-case hex is not what the receivers write",
     {{"X.Qa.R0ff", {"0,0,12,P,G,4,0"}}},
     "",
     "register-not-written",
     "X.Qa.R0ff",
     0,
     Severity::kWarning},
    {"an I2C register path the receivers write",
     {{"X.I2C_0A.R1F", {"0,0,12,P,G,4,0"}}},
     "",
     "register-not-written",
     "X.I2C_0A.R1F",
     0,
     Severity::kWarning,
     false},
    {"a leaf that is no text list",
     {{"X.Q1.R005", {}}},
     R"({"types":{"CfgType":{"X":{"Q1":{"R005":"uint"}}}}})",
     "leaf-not-text-list",
     "X.Q1.R005",
     0,
     Severity::kWarning},
    {"a missing instance datapoint", kOneField, R"({"datapoints":{"CFG/CfgV2_02":null}})",
     "instance-missing", "", 0, Severity::kError},
    {"a missing register element", kOneField,
     R"({"types":{"QelInstance":{"Register":{"Readings":{"Q1":{"R005":null,"R006":"bit32"}}}}}})",
     "register-element-missing", "X.Q1.R005", 0, Severity::kError},
    {"a register element of text", kOneField,
     R"({"types":{"QelInstance":{"Register":{"Readings":{"Q1":{"R005":"text"}}}}}})",
     "register-element-kind", "X.Q1.R005", 0, Severity::kError},
    {"a bool register element loses the value", kOneField,
     R"({"types":{"QelInstance":{"Register":{"Readings":{"Q1":{"R005":"bool"}}}}}})",
     "register-element-kind", "X.Q1.R005", 0, Severity::kWarning},
    {"a missing parameter element", kOneField,
     R"({"types":{"QelInstance":{"Parameter":{"Readings":{"G":{"P":null,"Q":"uint"}}}}}})",
     "parameter-element-missing", "X.Q1.R005", 1, Severity::kError},
    {"a text parameter element stops the manager", kOneField,
     R"({"types":{"QelInstance":{"Parameter":{"Readings":{"G":{"P":"text"}}}}}})",
     "parameter-element-kind", "X.Q1.R005", 1, Severity::kError},
    {"a dyn parameter element stops the manager", kOneField,
     R"({"types":{"QelInstance":{"Parameter":{"Readings":{"G":{"P":"dyn_uint"}}}}}})",
     "parameter-element-kind", "X.Q1.R005", 1, Severity::kError},
    {"an int element for a uint field converts", kOneField,
     R"({"types":{"QelInstance":{"Parameter":{"Readings":{"G":{"P":"int"}}}}}})",
     "parameter-element-kind", "X.Q1.R005", 1, Severity::kWarning},
    {"a dump element of dyn_int unpacks nothing", kOneField,
     R"({"types":{"QelInstance":{"Action":{"UpdateRegisters":{"Data":"dyn_int"}}}}})",
     "action-element-kind", "", 0, Severity::kError},
    {"a missing configuration datapoint", kOneField, "", "config-missing", "", 0, Severity::kError,
     true, "V2_01", "V2_02", "Nope"},
    {"no -first_ID reads id 0", kOneField, "", "id-not-given", "", 0, Severity::kWarning, true, "",
     "V2_02"},
    {"first id above the last makes nothing", kOneField, "", "no-instances", "", 0,
     Severity::kWarning, true, "V2_03", "V2_01"},
    {"-num with its heartbeat datapoint missing", kOneField,
     R"({"datapoints":{"PVSS00qel_7":null}})", "heartbeat-missing", "", 0, Severity::kError, true,
     "V2_01", "V2_02", qelchecktest::kConfigName, 7},
    {"-num with the skeleton's heartbeat", kOneField, "", "heartbeat-missing", "", 0,
     Severity::kError, false, "V2_01", "V2_02", qelchecktest::kConfigName, 7},
    {"without -num no heartbeat is looked at", kOneField, R"({"datapoints":{"PVSS00qel_7":null}})",
     "heartbeat-missing", "", 0, Severity::kError, false},
    {"a text heartbeat stops the manager", kOneField,
     R"({"types":{"Heartbeat":{"heart_beat":"text"}}})", "heartbeat-kind", "", 0, Severity::kError,
     true, "V2_01", "V2_02", qelchecktest::kConfigName, 7},
    {"a uint heartbeat converts the count", kOneField,
     R"({"types":{"Heartbeat":{"heart_beat":"uint"}}})", "heartbeat-kind", "", 0,
     Severity::kWarning, true, "V2_01", "V2_02", qelchecktest::kConfigName, 7},
};

class ConfigCheckTest : public ::testing::TestWithParam<CheckCase> {};

// Builds the project of the row, checks it and looks for the one finding the row describes.
// Further findings are allowed, so a row does not have to list what else its project gives.
TEST_P(ConfigCheckTest, GivesItsFinding) {
  const CheckCase& c = GetParam();
  const ManagerSettings settings =
      qelchecktest::settingsFor(c.firstId, c.lastId, c.configName, c.managerNumber);
  // The skeleton comes first and makes what the configuration needs; the patch then breaks one
  // thing in it. The other way round the skeleton would be made over a project already changed.
  Json project = qelchecktest::withSkeleton(qelchecktest::configProject(c.leaves), settings);
  // An empty text is not valid JSON and would fail to parse, so rows without a patch skip this
  // step.
  if (c.patch[0] != '\0')
    project.merge_patch(Json::parse(c.patch));
  std::unique_ptr<DatapointSource> source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  // Loaded with the settings the skeleton was made with, so the instances looked for are the ones
  // it created, unless the patch removed them.
  const Configuration config = qelchecktest::load(*source, settings);
  const std::vector<Finding> findings = checkConfiguration(config, source->identification());

  std::string all;
  // Points into findings. The loop runs on after a match, so that all holds the full list for the
  // failure messages.
  const Finding* found = nullptr;
  for (const Finding& f : findings) {
    all += formatFinding(f) + "\n";
    // Code, leaf and record must all agree: the right code on the wrong record counts as not
    // found.
    if (f.code == c.code && f.leaf == c.leaf && f.record == c.record)
      found = &f;
  }
  // For a row that expects no finding the severity plays no part, as the test ends here.
  if (!c.present) {
    EXPECT_EQ(found, nullptr) << all;
    return;
  }
  ASSERT_NE(found, nullptr) << all;
  EXPECT_EQ(found->severity, c.severity) << formatFinding(*found);
  EXPECT_FALSE(found->what.empty());
  EXPECT_FALSE(found->todo.empty());
  // A row with an error severity demands that hasErrors says true. For a warning the answer is
  // left open, because another finding of the same project may be an error.
  EXPECT_EQ(hasErrors(findings), c.severity == Severity::kError || hasErrors(findings)) << all;
}

// The sentence of a row becomes its test name. Every character that is not an ASCII letter or
// digit turns into an underscore, as GoogleTest accepts nothing else: "4 bits at 28 end at bit 31"
// gives 4_bits_at_28_end_at_bit_31. Two sentences that differ in punctuation alone would give the
// same name, which GoogleTest refuses.
INSTANTIATE_TEST_SUITE_P(Configurations, ConfigCheckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != '\0'; ++p) {
                             const char ch = *p;
                             const bool alnum = (ch >= 'a' && ch <= 'z') ||
                                                (ch >= 'A' && ch <= 'Z') ||
                                                (ch >= '0' && ch <= '9');
                             name += alnum ? ch : '_';
                           }
                           return name;
                         });

// The findings for a skeleton project whose parameter element G.P is text.
std::vector<Finding> findingsWithTextP(const Leaves& leaves, const ManagerSettings& settings) {
  // The skeleton gives G.P the kind the record needs, and the patch then makes it text, so the
  // records writing G.P are in conflict with their element in each instance.
  Json project = qelchecktest::withSkeleton(qelchecktest::configProject(leaves), settings);
  project.merge_patch(
      Json::parse(R"({"types":{"QelInstance":{"Parameter":{"Readings":{"G":{"P":"text"}}}}}})"));
  std::unique_ptr<DatapointSource> source = qelchecktest::open(project);
  // The fatal assertions of GoogleTest need a function returning void, so a project that does not
  // open gives an empty list here, and the callers fail on their expected size of 1.
  if (source == nullptr)
    return {};
  return checkConfiguration(qelchecktest::load(*source, settings), source->identification());
}

// A finding that concerns every instance alike is one line naming them all.
TEST(ConfigCheckInstancesTest, FindingsAlikeForEveryInstanceAreGivenOnce) {
  // Three instances share one type, so the same fault exists three times. The finding names all
  // three in instances, while its text gives the first and counts the other two.
  const std::vector<Finding> findings =
      findingsWithTextP(kOneField, qelchecktest::settingsFor("V2_01", "V2_03"));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].instances,
            (std::vector<std::string>{"CFG/CfgV2_01", "CFG/CfgV2_02", "CFG/CfgV2_03"}));
  EXPECT_NE(formatFinding(findings[0]).find("in CFG/CfgV2_01 and 2 more instances"),
            std::string::npos)
      << formatFinding(findings[0]);
}

// The element kind a record needs is named with its article in the text.
TEST(ConfigCheckWordingTest, KindsAreNamedWithTheirArticle) {
  // The third number of a record is its value type: 1 asks for an int, 12 for a uint, 6 for a bool
  // and 8 for a bit32. None of them may be written to the text element, so each case gives the
  // finding with its own kind.
  const struct {
    const char* record;
    const char* kind;
  } cases[] = {{"0,0,1,P,G,8,0", "an int"},
               {"0,0,12,P,G,8,0", "a uint"},
               {"0,0,6,P,G,1,0", "a bool"},
               {"0,0,8,P,G,8,0", "a bit32"}};
  for (const auto& c : cases) {
    // One instance and one record, so the list holds the one finding and its text can be read from
    // the front.
    const std::vector<Finding> findings =
        findingsWithTextP({{"X.Q1.R005", {c.record}}}, qelchecktest::settingsFor("V2_01", "V2_01"));
    ASSERT_EQ(findings.size(), 1u) << c.record;
    EXPECT_NE(findings[0].what.find(std::string("text, which ") + c.kind + " cannot be written to"),
              std::string::npos)
        << findings[0].what;
    // The advice is compared as a whole, while the description above is searched for its part
    // about the kind.
    EXPECT_EQ(findings[0].todo, std::string("make it ") + c.kind + " leaf");
  }
}

// What skeleton makes is what check asks for: a configuration of every
// value type, Q and I2C registers, gives a project without a finding.
TEST(SkeletonTest, SkeletonProjectChecksClean) {
  // Fields in one register are laid out so that none share bits: Param1 takes bits 11..4 and Flag
  // bit 15. Temperature takes all 32 bits of its register and Raw bits 31..24, which is no overlap
  // because a field of 32 bits counts as a view of the whole register.
  const Leaves leaves = {
      {"X.Q1.R005", {"4101,0,12,Param1,Group1,8,4", "4101,0,6,Flag,Group1,1,15"}},
      {"X.Q2.R010", {"8208,0,1,Temperature,Sensors,32,0", "8208,0,8,Raw,Sensors,8,24"}},
      {"X.I2C_0A.R1F", {"2591,0,12,Voltage,Power,12,0"}},
  };
  // The range runs from 09 to 10, so the instance names must be right both with a leading zero and
  // without one.
  const ManagerSettings settings = qelchecktest::settingsFor("V2_09", "V2_10");
  const Json project = qelchecktest::withSkeleton(qelchecktest::configProject(leaves), settings);
  EXPECT_TRUE(project.at("datapoints").contains("CFG/CfgV2_09"));
  EXPECT_TRUE(project.at("datapoints").contains("CFG/CfgV2_10"));
  // The value type of a record decides the kind of its parameter element: 6 gives bool here, and 1
  // gives int for Temperature below.
  EXPECT_EQ(
      project.at("types").at("QelInstance").at("Parameter").at("Readings").at("Group1").at("Flag"),
      "bool");
  EXPECT_EQ(project.at("types")
                .at("QelInstance")
                .at("Parameter")
                .at("Readings")
                .at("Sensors")
                .at("Temperature"),
            "int");
  // Register elements are bit32, whatever the value types of the records that read them.
  EXPECT_EQ(
      project.at("types").at("QelInstance").at("Register").at("Readings").at("I2C_0A").at("R1F"),
      "bit32");
  std::unique_ptr<DatapointSource> source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  const std::vector<Finding> findings =
      checkConfiguration(qelchecktest::load(*source, settings), source->identification());
  std::string all;
  for (const Finding& f : findings)
    all += formatFinding(f) + "\n";
  // Not even a warning is allowed, which is stricter than asking hasErrors.
  EXPECT_TRUE(findings.empty()) << all;
}

// skeleton --merge makes a whole project of one that holds only the
// configuration: it loads, checks clean, and merging again changes nothing.
TEST(SkeletonTest, MergedProjectLoadsAndChecksClean) {
  const Leaves leaves = {
      {"X.Q1.R005", {"4101,0,12,Param1,Group1,8,4", "4101,0,6,Flag,Group1,1,15"}},
      {"X.I2C_0A.R1F", {"2591,0,1,Voltage,Power,12,0"}},
  };
  const ManagerSettings settings = qelchecktest::settingsFor("V2_09", "V2_10");
  Json project = qelchecktest::configProject(leaves);
  // The first round merges into a project that holds just the configuration. The second merges
  // into the result of the first and must give it back unchanged.
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<DatapointSource> source = qelchecktest::open(project);
    ASSERT_NE(source, nullptr);
    // The configuration is read from the project as it stands in this round, so the second round
    // also shows that a merged project loads to the same needs.
    const Configuration config = qelchecktest::load(*source, settings);
    std::vector<std::string> skipped;
    std::vector<std::string> conflicts;
    const Json merged =
        mergeSkeleton(project, config, source->identification(), skipped, conflicts);
    EXPECT_TRUE(skipped.empty());
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(conflicts.empty()) << conflicts.front();
    // Nothing is left to check once the merge has changed nothing, since the first round has
    // already loaded and checked this same project.
    if (round == 1) {
      EXPECT_EQ(merged, project) << "a merged project gains nothing from a second merge";
      break;
    }
    // The merge adds around the configuration datapoint and must not touch its stored records.
    EXPECT_EQ(merged.at("datapoints").at(qelchecktest::kConfigName),
              project.at("datapoints").at(qelchecktest::kConfigName));
    std::string error;
    // Goes through text and back, as a project written to a file would, so the result has to be
    // readable JSON that opens again.
    std::unique_ptr<DatapointSource> loaded = openProjectText(merged.dump(), "merged.json", error);
    ASSERT_NE(loaded, nullptr) << error;
    const std::vector<Finding> findings =
        checkConfiguration(qelchecktest::load(*loaded, settings), loaded->identification());
    std::string all;
    for (const Finding& f : findings)
      all += formatFinding(f) + "\n";
    EXPECT_TRUE(findings.empty()) << all;
    // The input of the second round.
    project = merged;
  }
}

// A project's own instance type is kept as it is, and what it lacks or
// holds otherwise is reported; its datapoints are kept, the missing added.
TEST(SkeletonTest, MergeKeepsTheProjectsOwnTypeAndReportsItsDifferences) {
  // The project starts complete, and the patch then makes it differ in four places: G.P is text,
  // State is gone, the first instance holds a value, and the second instance is gone.
  const ManagerSettings settings = qelchecktest::settingsFor("V2_01", "V2_02");
  Json project = qelchecktest::withSkeleton(qelchecktest::configProject(kOneField), settings);
  project.merge_patch(Json::parse(R"({
    "types": {"QelInstance": {"Parameter": {"Readings": {"G": {"P": "text"}}},
                              "State": null}},
    "datapoints": {"CFG/CfgV2_01": {"values": {"Parameter.Readings.G.P": "kept"}},
                   "CFG/CfgV2_02": null}})"));
  std::unique_ptr<DatapointSource> source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  std::vector<std::string> skipped;
  std::vector<std::string> conflicts;
  // The merge takes the project and what was loaded from it, and returns a new document. The
  // project itself stays available for the comparisons below.
  const Json merged = mergeSkeleton(project, qelchecktest::load(*source, settings),
                                    source->identification(), skipped, conflicts);
  // The whole list is compared, so the order of the lines counts too: the missing State comes
  // before the different G.P.
  EXPECT_EQ(conflicts, (std::vector<std::string>{
                           "the project's type QelInstance lacks .State (a structure)",
                           "the project's type QelInstance has .Parameter.Readings.G.P as "
                           "\"text\" where the configuration needs \"uint\""}));
  // The type is neither completed nor corrected; the two differences are told through conflicts
  // alone.
  EXPECT_EQ(merged.at("types").at("QelInstance"), project.at("types").at("QelInstance"));
  // Compared as a whole, so the stored value "kept" must survive as well.
  EXPECT_EQ(merged.at("datapoints").at("CFG/CfgV2_01"),
            project.at("datapoints").at("CFG/CfgV2_01"));
  // An instance that is added gets its type and no values, although that type is the project's own
  // and differs from what the configuration needs.
  EXPECT_EQ(merged.at("datapoints").at("CFG/CfgV2_02"), Json::parse(R"({"type":"QelInstance"})"));
}

}  // namespace

namespace {

// The findings of one code, in order.
std::vector<Finding> findingsOf(const std::vector<Finding>& all, const std::string& code) {
  // Keeps the order of the input, which the overlap tests rely on when they pair findings with
  // fields.
  std::vector<Finding> out;
  for (const Finding& f : all) {
    if (f.code == code)
      out.push_back(f);
  }
  return out;
}

// Every overlapping pair was a finding, so a leaf of n fields over the same
// bits gave n(n-1)/2 lines; it is one per field now, naming a few.
TEST(ConfigCheckOverlapTest, AnOverlapIsOneFindingPerField) {
  // Forty fields all lie on bits 3..0. The first has no earlier field to meet, and each of the
  // others meets all before it, which makes 39 findings where pairs would make 780.
  std::vector<std::string> records;
  for (int i = 1; i <= 40; ++i)
    records.push_back("0,0,12,P" + std::to_string(i) + ",G,4,0");
  // This project is made without the skeleton, so findings about other things may come as well;
  // the list is cut down to overlap below.
  std::unique_ptr<DatapointSource> source =
      qelchecktest::open(qelchecktest::configProject({{"X.Q1.R005", records}}));
  const Configuration config = qelchecktest::load(*source, qelchecktest::settingsFor());
  const std::vector<Finding> overlaps =
      findingsOf(checkConfiguration(config, source->identification()), "overlap");
  ASSERT_EQ(overlaps.size(), 39u);
  EXPECT_EQ(overlaps.front().record, 2);
  // With a single partner the text names it directly. With more it starts with their number and
  // names the first three: for record 40 that is 39 fields, three named and 36 left over.
  EXPECT_EQ(overlaps.front().what, "bits 3..0 also belong to record 1 (0,0,12,P1,G,4,0), G.P1");
  EXPECT_EQ(overlaps.back().what,
            "it shares bits with 39 earlier fields: bits 3..0 with record 1 (0,0,12,P1,G,4,0), "
            "G.P1; bits 3..0 with record 2 (0,0,12,P2,G,4,0), G.P2; bits 3..0 with record 3 "
            "(0,0,12,P3,G,4,0), G.P3; and 36 more");
}

// The count and the names come from an index, not from a walk over the
// earlier fields: they must be what that walk gives, for fields of every
// width and place, whole-register views among them.
TEST(ConfigCheckOverlapTest, CountsAndNamesAreThoseOfEveryEarlierFieldItMeets) {
  // The fixed seed gives the same table in each run. The unsigned arithmetic wraps round by
  // definition, so the sequence does not depend on the platform as long as unsigned int has 32
  // bits.
  std::vector<std::string> records;
  unsigned int seed = 12345;
  for (int i = 1; i <= kMaxLeafRecords; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Each 17th field is 32 bits wide, a view of the whole register; the others are 1 to 12 bits
    // wide.
    const int count = i % 17 == 0 ? 32 : static_cast<int>((seed >> 16) % 12) + 1;
    // Offsets run from 0 to 31, so some of the wider fields reach past bit 31 and their coverage
    // has to be handled too.
    const int offset = static_cast<int>((seed >> 8) % 32);
    records.push_back("0,0,12,P" + std::to_string(i) + ",G," + std::to_string(count) + "," +
                      std::to_string(offset));
  }
  std::unique_ptr<DatapointSource> source =
      qelchecktest::open(qelchecktest::configProject({{"X.Q1.R005", records}}));
  const Configuration config = qelchecktest::load(*source, qelchecktest::settingsFor());
  const std::vector<Finding> overlaps =
      findingsOf(checkConfiguration(config, source->identification()), "overlap");
  const std::vector<RecordEntry>& fields = config.leaves.at(0).records;
  // The next overlap finding not yet matched. The findings are expected in the order of the
  // fields, so one step forward for each field that meets another keeps both lists in line.
  size_t next = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The plain walk over all earlier fields, the slow way that serves as the measure for the
    // answer taken from the index.
    std::vector<const RecordEntry*> met;
    for (size_t j = 0; j < i; ++j) {
      if (sharedBits(fieldCoverage(fields[i].field), fieldCoverage(fields[j].field)) != 0)
        met.push_back(&fields[j]);
    }
    // Such a field must have no finding. If it had one, the record numbers would stop matching, or
    // a finding would be left over at the end.
    if (met.empty())
      continue;
    ASSERT_LT(next, overlaps.size());
    const Finding& f = overlaps[next++];
    // Stops the test at the first mismatch, as all later pairs would be shifted.
    ASSERT_EQ(f.record, fields[i].number);
    // A single partner has its own wording without a count, so just its label is looked for.
    if (met.size() == 1) {
      EXPECT_NE(f.what.find(met[0]->label()), std::string::npos) << f.what;
      continue;
    }
    // Position 0 means that the text begins with the count, so the number must be the full one and
    // not that of the fields named.
    EXPECT_EQ(f.what.find("it shares bits with " + std::to_string(met.size()) + " earlier"), 0u)
        << f.what;
    // Each search starts where the previous name was found, so the names must appear in the order
    // of the records. The words around a label keep record 1 from being taken for record 10.
    size_t at = 0;
    for (size_t k = 0; k < met.size() && k < 3; ++k) {
      at = f.what.find(" with " + met[k]->label() + ", ", at);
      EXPECT_NE(at, std::string::npos) << met[k]->label() << " in " << f.what;
    }
    // For ten partners, three are named and the text must end its list with 7 more; for two or
    // three partners there is no such tail to ask for.
    if (met.size() > 3) {
      EXPECT_NE(f.what.find("; and " + std::to_string(met.size() - 3) + " more"), std::string::npos)
          << f.what;
    }
  }
  // No overlap finding may remain that the walk did not account for.
  EXPECT_EQ(next, overlaps.size());
  // Guards the test itself: a table in which few fields meet would pass without showing much.
  EXPECT_GT(next, 50u) << "the table meets many fields";
}

// Findings go out as they are made: only the findings of one check over
// the instances are held at once, however many there are in all.
TEST(ConfigCheckStreamTest, OnlyOneChecksInstanceFindingsAreHeld) {
  // A hundred fields of one bit each, with offsets that go round the register: record 33 lies on
  // bit 0 again, like record 1.
  std::vector<std::string> records;
  for (int i = 0; i < 100; ++i)
    records.push_back("0,0,12,P" + std::to_string(i) + ",G,1," + std::to_string(i % 32));
  const ManagerSettings settings = qelchecktest::settingsFor("V2_01", "V2_03");
  Json project =
      qelchecktest::withSkeleton(qelchecktest::configProject({{"X.Q1.R005", records}}), settings);
  // Every parameter element missing in every instance, and the write-error
  // element in one.
  project.merge_patch(Json::parse(R"({"types":{"QelInstance":{"Parameter":null}}})"));
  // Copied after the patch, so the second type lacks the parameters as well and the missing
  // elements are still alike in all three instances.
  project["types"]["Other"] = project["types"]["QelInstance"];
  // Without State the write-error element is missing, and as one instance alone gets this type,
  // the finding concerns just that one.
  project["types"]["Other"].erase("State");
  project["datapoints"]["CFG/CfgV2_02"]["type"] = "Other";
  std::unique_ptr<DatapointSource> source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  const Configuration config = qelchecktest::load(*source, settings);
  CheckCounters counters;
  std::vector<Finding> given;
  // This form of the check hands over each finding through the callback and fills the counters,
  // instead of returning a list.
  checkConfiguration(
      config, source->identification(), [&](const Finding& f) { given.push_back(f); }, &counters);
  const std::vector<Finding> missing = findingsOf(given, "parameter-element-missing");
  // One finding for each record, and each names all three instances, although the instances are of
  // two different types.
  ASSERT_EQ(missing.size(), 100u);
  EXPECT_EQ(missing.front().instances.size(), 3u);
  ASSERT_EQ(findingsOf(given, "write-error-missing").size(), 1u);
  EXPECT_EQ(counters.findings, given.size());
  // More than a hundred findings were given, yet no more than one was held at a time. Collecting
  // them all before giving them out would raise this figure.
  EXPECT_EQ(counters.peakHeld, 1u);
}

}  // namespace

namespace {

// --diagnostics adds the elements the manager writes its figures into, of
// the kinds it looks them up with; without it there are none.
TEST(SkeletonTest, DiagnosticsAddsTheManagersDiagnosticElements) {
  // The manager number is needed here, since without it the skeleton has no Heartbeat type to
  // carry the manager's own elements.
  const ManagerSettings settings =
      qelchecktest::settingsFor("V2_01", "V2_01", qelchecktest::kConfigName, 1);
  Json project = qelchecktest::configProject(kOneField);
  std::unique_ptr<DatapointSource> source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  const Configuration config = qelchecktest::load(*source, settings);
  std::vector<std::string> skipped;
  // The last argument is left out, which means no diagnostics. The structures must then be absent,
  // not just empty.
  const Json plain = skeletonOf(config, skipped);
  EXPECT_FALSE(plain.at("types").at("QelInstance").at("State").contains("Diagnostics"));
  EXPECT_FALSE(plain.at("types").at("Heartbeat").contains("Diagnostics"));
  // The same configuration with diagnostics on, so any difference comes from that argument.
  const Json fragment = skeletonOf(config, skipped, true);
  EXPECT_EQ(fragment.at("types").at("QelInstance").at("State").at("Diagnostics"),
            Json::parse(R"({"Dumps":"uint","SubscribedDumps":"uint","RecordsUnpacked":"uint",
                            "RecordsSkipped":"uint","LastDump":"time"})"));
  const Json& manager = fragment.at("types").at("Heartbeat").at("Diagnostics");
  // Pins the number of elements, so adding or removing one in the skeleton means changing this
  // test too.
  EXPECT_EQ(manager.size(), 11u);
  EXPECT_EQ(manager.at("DecodeTimeHistogram"), "dyn_uint");
  EXPECT_EQ(manager.at("RefusedWrites"), "uint");
  EXPECT_TRUE(skipped.empty());
}

// With -num the skeleton makes the heartbeat datapoint and its type; a
// project's own heartbeat datapoint is kept, and its own type of the name
// compared.
TEST(SkeletonTest, NumAddsTheHeartbeatDatapointAndItsType) {
  // The number becomes part of the datapoint name: 3 gives PVSS00qel_3.
  const ManagerSettings settings =
      qelchecktest::settingsFor("V2_01", "V2_01", qelchecktest::kConfigName, 3);
  Json project = qelchecktest::configProject(kOneField);
  std::unique_ptr<DatapointSource> source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  Configuration config = qelchecktest::load(*source, settings);
  std::vector<std::string> skipped;
  std::vector<std::string> conflicts;
  // The skeleton alone, used below as the measure for what the merge must put into the project.
  const Json fragment = skeletonOf(config, skipped);
  EXPECT_EQ(fragment.at("types").at("Heartbeat"), Json::parse(R"({"heart_beat":"int"})"));
  EXPECT_EQ(fragment.at("datapoints").at("PVSS00qel_3"), Json::parse(R"({"type":"Heartbeat"})"));
  Json merged = mergeSkeleton(project, config, source->identification(), skipped, conflicts);
  EXPECT_TRUE(conflicts.empty());
  EXPECT_EQ(merged.at("types").at("Heartbeat"), fragment.at("types").at("Heartbeat"));
  EXPECT_EQ(merged.at("datapoints").at("PVSS00qel_3"), fragment.at("datapoints").at("PVSS00qel_3"));

  // A type of that name of the project's own, without the element.
  project["types"]["Heartbeat"] = Json::parse(R"({"beat":"int"})");
  // The project was changed, so it is opened and loaded again; the source opened before still
  // shows the state without this type.
  source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  config = qelchecktest::load(*source, settings);
  merged = mergeSkeleton(project, config, source->identification(), skipped, conflicts);
  // The project's type of the same name wins, and its missing element is reported instead of being
  // added.
  EXPECT_EQ(conflicts,
            (std::vector<std::string>{"the project's type Heartbeat lacks .heart_beat (\"int\")"}));
  EXPECT_EQ(merged.at("types").at("Heartbeat"), project.at("types").at("Heartbeat"));

  // A heartbeat datapoint of the project's own stays as it is.
  conflicts.clear();
  project["datapoints"]["PVSS00qel_3"] = Json::parse(R"({"type":"Heartbeat"})");
  // The datapoint now exists, with the type that still lacks heart_beat. The merge takes it as it
  // is and no longer compares the type, so the conflict of the step before does not come again.
  source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  config = qelchecktest::load(*source, settings);
  merged = mergeSkeleton(project, config, source->identification(), skipped, conflicts);
  EXPECT_TRUE(conflicts.empty());
  EXPECT_EQ(merged.at("types").at("Heartbeat"), project.at("types").at("Heartbeat"));
}

// With --diagnostics, a project's own heartbeat datapoint keeps its type, and
// what that type lacks of the diagnostic elements is reported, as for the
// instances' type; a type that has them all merges clean.
TEST(SkeletonTest, DiagnosticsMergeReportsWhatTheProjectsHeartbeatTypeLacks) {
  // The project has a heartbeat datapoint of its own for this number, but its type is called Beat,
  // so the type to compare has to be found through the datapoint and not by the name Heartbeat.
  const ManagerSettings settings =
      qelchecktest::settingsFor("V2_01", "V2_01", qelchecktest::kConfigName, 3);
  Json project = qelchecktest::configProject(kOneField);
  project["types"]["Beat"] = Json::parse(R"({"heart_beat":"int"})");
  project["datapoints"]["PVSS00qel_3"] = Json::parse(R"({"type":"Beat"})");
  std::unique_ptr<DatapointSource> source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  std::vector<std::string> skipped;
  std::vector<std::string> conflicts;
  Json merged = mergeSkeleton(project, qelchecktest::load(*source, settings),
                              source->identification(), skipped, conflicts, true);
  // A structure that is missing as a whole gives one line, not one for each element in it.
  EXPECT_EQ(conflicts,
            (std::vector<std::string>{"the project's type Beat lacks .Diagnostics (a structure)"}));
  EXPECT_EQ(merged.at("types").at("Beat"), project.at("types").at("Beat"));
  // The datapoint already has a type, so the merge must not bring in a second one that nothing
  // uses.
  EXPECT_FALSE(merged.at("types").contains("Heartbeat"));

  // The same type with the diagnostic elements the skeleton gives.
  std::vector<std::string> ignored;
  project["types"]["Beat"] =
      skeletonOf(qelchecktest::load(*source, settings), ignored, true).at("types").at("Heartbeat");
  // Opened again so that the identification knows the completed type; the old source would still
  // show Beat without its diagnostics.
  source = qelchecktest::open(project);
  ASSERT_NE(source, nullptr);
  // The list still holds the conflict of the first merge.
  conflicts.clear();
  merged = mergeSkeleton(project, qelchecktest::load(*source, settings), source->identification(),
                         skipped, conflicts, true);
  EXPECT_TRUE(conflicts.empty()) << conflicts.front();
  EXPECT_EQ(merged.at("types").at("Beat"), project.at("types").at("Beat"));
  EXPECT_EQ(merged.at("datapoints").at("PVSS00qel_3"), project.at("datapoints").at("PVSS00qel_3"));
}

}  // namespace

// A leaf of no known kind in the middle of its structure: the manager skips
// it alone, so the check says so and checks the leaves after it as usual.
TEST(ConfigCheckLeafTest, LeafOfNoKnownKindIsSkippedAloneAndTheLeavesAfterItAreChecked) {
  // The engine is filled directly instead of from JSON. The order matters: the type must exist
  // before its datapoint, and the datapoint before its elements are set. Blob stands between the
  // two text lists, so a check that gave up at it would miss R006.
  auto engine = std::make_unique<DpEngine>();
  engine->defineType(DpTypeNode::structure(
      qelchecktest::kConfigType,
      {DpTypeNode::structure(
          "X", {DpTypeNode::structure("Q1", {DpTypeNode::leaf("R005", DPEL_DYN_TEXT),
                                             DpTypeNode::leaf("Blob", DPEL_BLOB),
                                             DpTypeNode::leaf("R006", DPEL_DYN_TEXT)})})}));
  engine->createDatapoint(qelchecktest::kConfigName, qelchecktest::kConfigType);
  DynVar records(TEXT_VAR);
  // 8 bits from bit 28 would end at bit 35. Both leaves get this record, so each shows by its own
  // finding that it was checked.
  records.append(TextVar("0,0,12,P,G,8,28"));  // past bit 31: a finding of its own
  for (const char* leaf : {"Cfg.X.Q1.R005", "Cfg.X.Q1.R006"})
    ASSERT_EQ(engine->set(leaf, records), 1);
  // The engine moves into the source and must not be used through the old pointer after this.
  std::unique_ptr<DatapointSource> source = openEngineSource(std::move(engine));
  const Configuration config = qelchecktest::load(*source, qelchecktest::settingsFor());
  const std::vector<Finding> findings = checkConfiguration(config, source->identification());

  std::string all;
  std::vector<std::string> unsupported;
  std::vector<std::string> pastBit31;
  for (const Finding& f : findings) {
    all += formatFinding(f) + "\n";
    if (f.code == "leaf-unsupported")
      unsupported.push_back(f.leaf);
    if (f.code == "past-bit-31")
      pastBit31.push_back(f.leaf);
  }
  EXPECT_EQ(unsupported, std::vector<std::string>{"X.Q1.Blob"}) << all;
  // R006 comes after Blob, so its finding proves that the loader went on; the order is that of the
  // leaves in the type.
  EXPECT_EQ(pastBit31, (std::vector<std::string>{"X.Q1.R005", "X.Q1.R006"})) << all;
  // An unsupported leaf must not be reported as one whose name is too long, a different reason for
  // a leaf to go unread.
  EXPECT_EQ(all.find("too long"), std::string::npos) << all;
}
