/*
 * Checks the JSON texts that to_json writes for findings, register layouts and decodes by reading
 * them back and comparing keys, order and values. Each test builds a result from a small
 * configuration, passes it through readBack, and holds the parsed object against the result itself
 * or against literals worked out from the records. The finding test fills its leaf by hand, while
 * the others load a project text. The decode tests share a fixture whose two instances differ, so
 * that one dump gives both a missing and a refused write.
 */
#include "ResultJson.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "QelcheckFixture.h"

namespace {

using qelchecktest::Json;

// The JSON of one result, read back by a strict reader: one that refuses
// bytes that are no UTF-8 and anything else that is no JSON.
template <typename Result>
Json readBack(const Result& result, int indent = 0) {
  std::ostringstream out;
  // Parsing throws on text it refuses, so bad output ends the test here, before any member is
  // compared. A caller passes indent 2 to put the indented form through the same check.
  JsonWriter w(out, indent);
  to_json(w, result);
  return Json::parse(out.str());
}

// Json is an ordered_json, which keeps members in the order they were written. Comparing this list
// therefore pins the order of the keys as well as their names.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.items())
    keys.push_back(member.key());
  return keys;
}

// The three UTF-8 bytes of U+FFFD. It is a macro and not a constant so that it joins with the
// string literals beside it.
#define U_FFFD "\xEF\xBF\xBD"

// Names are byte texts: a record of another encoding, with a quote, a
// backslash and a control character, reads back with U+FFFD where its
// bytes are no UTF-8 and everything else as it is.
TEST(ResultJsonTest, FindingCarriesEveryFieldOfAnyBytes) {
  // The leaf is filled by hand because a project would pass through Json::dump, which throws on
  // the byte E9 standing alone.
  LeafEntry leaf;
  leaf.name = "System1:Cfg.X.Q1.R005";
  leaf.element = ".X.Q1.R005";
  leaf.registerPath = ".Q1.R005";
  leaf.read = true;
  leaf.textList = true;
  // Eight bits from offset 28 would reach bit 35, so this record also yields the past-bit-31
  // finding looked for below.
  parseLeafRecords({"0,0,12,P\xE9\",G\\\x01,8,28"}, leaf);
  Configuration config;
  config.configName = "Cfg";
  config.canonicalName = "System1:Cfg";
  config.leaves.push_back(leaf);
  const DpIdentification ident;
  const std::vector<Finding> findings = checkConfiguration(config, ident);
  // Points into findings, which is const and outlives it, so the pointer stays good after the
  // loop.
  const Finding* past = nullptr;
  for (const Finding& f : findings) {
    const Json j = readBack(f);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"severity", "code", "leaf", "record",
                                                   "recordText", "instances", "what", "todo"}));
    EXPECT_EQ(j.at("severity"), severityName(f.severity));
    EXPECT_EQ(j.at("code"), f.code);
    EXPECT_EQ(j.at("record"), f.record);
    EXPECT_EQ(j.at("instances"), Json(f.instances));
    if (f.code == "past-bit-31")
      past = &f;
  }
  ASSERT_NE(past, nullptr);
  const Json j = readBack(*past);
  EXPECT_EQ(j.at("leaf"), "X.Q1.R005");
  // E9 opens a multi-byte sequence, but a quote follows it, so that one byte becomes one U+FFFD.
  // The quote, the backslash and the control character come back unchanged.
  EXPECT_EQ(j.at("recordText"), "0,0,12,P" U_FFFD "\",G\\\x01,8,28");
  EXPECT_EQ(j.at("what"), past->what);
  EXPECT_EQ(j.at("todo"), past->todo);
}

TEST(ResultJsonTest, LayoutCarriesEveryField) {
  // Eight bits at 4 cover bits 4 to 11 and the flag is bit 11, so the two share that bit. The
  // second field must therefore show coverage 2048 (1 << 11), lane 1 and overlaps true.
  std::unique_ptr<DatapointSource> source = qelchecktest::open(qelchecktest::configProject(
      {{"X.Q1.R005", {"4101,0,12,Param1,Group1,8,4", "4101,0,6,Flag,Group1,1,11"}}}));
  const Configuration config = qelchecktest::load(*source, qelchecktest::settingsFor());
  const Json j = readBack(pictureOf(config.leaves.at(0)), 2);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"leaf", "registerPath", "fields"}));
  EXPECT_EQ(j.at("leaf"), "X.Q1.R005");
  EXPECT_EQ(j.at("registerPath"), ".Q1.R005");
  ASSERT_EQ(j.at("fields").size(), 2u);
  EXPECT_EQ(j.at("fields").at(1), Json::parse(R"({"key":"b","group":"Group1","parameter":"Flag",
      "valueType":6,"bitCount":1,"bitOffset":11,"coverage":2048,"lane":1,"overlaps":true,
      "record":2,"recordText":"4101,0,6,Flag,Group1,1,11"})"));
}

// Decodes against instances whose parameter element G.F is text and whose
// register element is missing in one of them, so that both kinds of mark
// are written.
class ResultJsonDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ManagerSettings settings = qelchecktest::settingsFor("V2_01", "V2_02");
    Json project = qelchecktest::withSkeleton(
        qelchecktest::configProject({{"X.Q1.R005", {"4101,0,12,P,G,8,0", "4101,0,6,F,G,1,15"}}}),
        settings);
    // The copy is taken before the patch below, so in Other the element G.F keeps the kind the
    // skeleton gave it. Other then loses R005 from its readings, and the second instance is
    // switched to it: that instance lacks the register element.
    project["types"]["Other"] = project["types"]["QelInstance"];
    project["types"]["Other"]["Register"]["Readings"]["Q1"] = Json::parse(R"({"R006":"bit32"})");
    project["datapoints"]["CFG/CfgV2_02"]["type"] = "Other";
    // merge_patch changes this one member and leaves its siblings. It touches QelInstance alone,
    // so the refused write of F comes from the first instance.
    project.merge_patch(
        Json::parse(R"({"types":{"QelInstance":{"Parameter":{"Readings":{"G":{"F":"text"}}}}}})"));
    source_ = qelchecktest::open(project);
    ASSERT_NE(source_, nullptr);
    config_ = qelchecktest::load(*source_, settings);
  }

  std::unique_ptr<DatapointSource> source_;
  Configuration config_;
};

TEST_F(ResultJsonDecodeTest, DumpCarriesRegistersParametersAndMarks) {
  // The register value is 0x80A5: P takes bits 0 to 7 and gets 0xA5, F takes bit 15, which is set,
  // and gets true. The two marks are the missing register element and the refused F.
  DumpDecode decoded = decodeDump(config_, {1, 0x1005, 0x80A5, 0});
  ASSERT_EQ(markWrites(config_, source_->identification(), decoded), 2u);
  decoded.notes.push_back("a note");
  const Json j = readBack(decoded, 2);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"registers", "notes"}));
  EXPECT_EQ(j.at("notes"), Json::parse(R"(["a note"])"));
  ASSERT_EQ(j.at("registers").size(), 1u);
  const Json& reg = j.at("registers").at(0);
  EXPECT_EQ(keysOf(reg), (std::vector<std::string>{"element", "kind", "value", "leaf", "leaves",
                                                   "marks", "parameters"}));
  EXPECT_EQ(reg.at("element"), ".Register.Readings.Q1.R005");
  EXPECT_EQ(reg.at("kind"), "bit32");
  EXPECT_EQ(reg.at("value"), 0x80A5u);
  EXPECT_EQ(reg.at("leaf"), "X.Q1.R005");
  EXPECT_EQ(reg.at("leaves"), Json::parse(R"(["X.Q1.R005"])"));
  ASSERT_EQ(reg.at("marks").size(), 1u);
  const Json& mark = reg.at("marks").at(0);
  EXPECT_EQ(keysOf(mark),
            (std::vector<std::string>{"severity", "outcome", "elementKind", "instances", "what"}));
  EXPECT_EQ(mark.at("severity"), "error");
  EXPECT_EQ(mark.at("outcome"), "missing");
  EXPECT_EQ(mark.at("instances"), Json::parse(R"(["CFG/CfgV2_02"])"));
  EXPECT_EQ(mark.at("what"), registerMarkText(decoded.registers.at(0).marks.at(0), true));

  const Json& params = reg.at("parameters");
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(keysOf(params.at(0)),
            (std::vector<std::string>{"element", "kind", "value", "record", "marks"}));
  EXPECT_EQ(params.at(0).at("element"), ".Parameter.Readings.G.P");
  EXPECT_EQ(params.at(0).at("kind"), "uint");
  EXPECT_EQ(params.at(0).at("value"), 0xA5);
  // P has no marks, yet the key must be there with an empty array.
  EXPECT_EQ(params.at(0).at("marks"), Json::array());
  EXPECT_EQ(params.at(1).at("value"), true);  // a bool write is a JSON bool
  EXPECT_EQ(params.at(1).at("record"), 2);
  ASSERT_EQ(params.at(1).at("marks").size(), 1u);
  EXPECT_EQ(params.at(1).at("marks").at(0).at("outcome"), "refused");
  EXPECT_EQ(params.at(1).at("marks").at(0).at("elementKind"), "text");
}

TEST_F(ResultJsonDecodeTest, RegisterValueCarriesItsLeafAndWrites) {
  RegisterDecode decoded;
  decoded.leaf = config_.findLeaf("X.Q1.R005");
  ASSERT_NE(decoded.leaf, nullptr);
  // All of bits 0 to 14 are set and bit 15 is clear, so P reads 0xFF and F reads false, the
  // opposite of the dump test.
  decoded.value = 0x7FFFu;
  decoded.parameters = decodeRegister(*decoded.leaf, decoded.value);
  const Json j = readBack(decoded, 2);
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"leaf", "registerPath", "value", "parameters", "notes"}));
  EXPECT_EQ(j.at("leaf"), "X.Q1.R005");
  EXPECT_EQ(j.at("registerPath"), ".Q1.R005");
  EXPECT_EQ(j.at("value"), 0x7FFFu);
  ASSERT_EQ(j.at("parameters").size(), 2u);
  EXPECT_EQ(j.at("parameters").at(0).at("value"), 0xFF);
  EXPECT_EQ(j.at("parameters").at(1).at("value"), false);
  EXPECT_EQ(j.at("notes"), Json::array());
}

}  // namespace
