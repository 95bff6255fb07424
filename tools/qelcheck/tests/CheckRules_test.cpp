/*
 * Runs the checker over small configurations built in memory and looks at which rule codes come
 * out, and on which leaf and record. configOf turns table rows into a Configuration, findingsOf
 * checks it against a default identification, and the tests pick the findings they want by code,
 * leaf and record number. The rule tables of the checker itself, leafRules and recordRules, decide
 * which codes need a row here and whether a finding is expected on the leaf or on a record. Other
 * findings may stand beside the wanted ones, so the tests filter before they compare.
 */
#include "CheckRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ConfigCheck.h"
#include "Configuration.h"

namespace {

// A leaf as the loader makes it, by its element below the configuration
// datapoint.
struct LeafRow {
  // Keeps its leading dot, because configOf appends it straight to the datapoint name; findings
  // name the leaf without that dot.
  const char* element;  // ".X.Q1.R005"
  std::vector<std::string> records;
  // The defaults describe a readable text list. Rows set the flags by position, so {".X.Q1.Blob",
  // {}, true, false, true} is read, no text list, and unsupported.
  bool read = true;
  bool textList = true;
  bool unsupported = false;
};

// One row per rule: leaves that make the rule hold, where its finding then
// stands on the last leaf (at its last record for a record rule), and
// leaves a step away from them that give no finding of its code.
struct RuleCase {
  const char* code;
  Severity severity;
  std::vector<LeafRow> holds;
  std::vector<LeafRow> keeps;
};

// GoogleTest finds this by argument-dependent lookup and prints the code for a failing row instead
// of the bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.code;
}

// The record text has 14 characters and 37 blanks bring it to 51, the longest length accepted; the
// rows add one blank to get 52.
const std::string kRecord51 = "0,0,12,P,G,8,0" + std::string(37, ' ');
// The longest name accepted; the rows append one more n to get 32.
const std::string kName31(31, 'n');
// Exactly as many records as a leaf may hold, and pastBound adds one. kRules is built from these
// constants at start-up, in order of definition, so they have to stand above it.
const std::vector<std::string> kBound(kMaxLeafRecords, "0,0,12,P,G,8,0");
std::vector<std::string> pastBound() {
  std::vector<std::string> records = kBound;
  records.push_back("0,0,12,P,G,8,0");
  return records;
}

LeafRow leaf(const char* element, std::vector<std::string> records) {
  return LeafRow{element, std::move(records)};
}
LeafRow leafR005(std::vector<std::string> records) {
  return leaf(".X.Q1.R005", std::move(records));
}

// The last two numbers of a record are bit count and offset. For past-bit-31, 8,28 would reach bit
// 35 while 4,28 ends at bit 31. For overlap, 8,0 covers bits 7..0 and 4,4 covers bits 7..4; with
// 4,8 the second field moves to bits 11..8. The keeps leaves need to avoid the code of their own
// row only and may give findings of other codes.
const RuleCase kRules[] = {
    {"leaf-unsupported",
     Severity::kWarning,
     {{".X.Q1.Blob", {}, true, false, true}},
     {leaf(".X.Q1.Blob", {})}},
    {"leaf-name-too-long",
     Severity::kError,
     {{".X.Q1.R005", {}, false}},
     {leafR005({"0,0,12,P,G,8,0"})}},
    {"leaf-not-text-list",
     Severity::kWarning,
     {{".X.Q1.R005", {}, true, false}},
     {leafR005({"0,0,12,P,G,8,0"})}},
    {"too-many-records", Severity::kError, {leafR005(pastBound())}, {leafR005(kBound)}},
    {"no-register-path",
     Severity::kWarning,
     {leaf(".R005", {"0,0,12,P,G,8,0"})},
     {leaf(".X.R005", {"0,0,12,P,G,8,0"})}},
    {"register-not-written",
     Severity::kWarning,
     {leaf(".X.Q1.R5", {"0,0,12,P,G,8,0"})},
     {leafR005({"0,0,12,P,G,8,0"})}},
    {"register-two-leaves",
     Severity::kWarning,
     {leafR005({"0,0,12,P,G,4,0"}), leaf(".Y.Q1.R005", {"0,0,12,Q,G,4,4"})},
     {leafR005({"0,0,12,P,G,4,0"}), leaf(".Y.Q1.R006", {"0,0,12,Q,G,4,4"})}},
    {"record-too-long", Severity::kError, {leafR005({kRecord51 + " "})}, {leafR005({kRecord51})}},
    {"record-name-too-long",
     Severity::kError,
     {leafR005({"0,0,12," + kName31 + "n,G,8,0"})},
     {leafR005({"0,0,12," + kName31 + ",G,8,0"})}},
    {"carried-over",
     Severity::kWarning,
     {leafR005({"0,0,12,P,G,8,0", "0,0,6,Flag,G2"})},
     {leafR005({"0,0,12,P,G,8,0", "0,0,6,Flag,G2,1,9"})}},
    {"extra-fields",
     Severity::kWarning,
     {leafR005({"0,0,12,P,G,8,0,9"})},
     {leafR005({"0,0,12,P,G,8,0"})}},
    {"writes-nothing",
     Severity::kWarning,
     {leafR005({"0,0,3,P,G,8,0"})},
     {leafR005({"0,0,1,P,G,8,0"})}},
    {"bad-parameter-name",
     Severity::kError,
     {leafR005({"0,0,12,P,,8,0"})},
     {leafR005({"0,0,12,P,G,8,0"})}},
    {"name-ends-in-dot",
     Severity::kWarning,
     {leafR005({"0,0,12,P.,G,8,0"})},
     {leafR005({"0,0,12,P,G,8,0"})}},
    {"offset-modulo",
     Severity::kWarning,
     {leafR005({"0,0,12,P,G,1,32"})},
     {leafR005({"0,0,12,P,G,1,31"})}},
    {"width-below-one",
     Severity::kWarning,
     {leafR005({"0,0,12,P,G,0,3"})},
     {leafR005({"0,0,12,P,G,1,3"})}},
    {"width-above-32",
     Severity::kWarning,
     {leafR005({"0,0,12,P,G,33,0"})},
     {leafR005({"0,0,12,P,G,32,0"})}},
    {"past-bit-31",
     Severity::kWarning,
     {leafR005({"0,0,12,P,G,8,28"})},
     {leafR005({"0,0,12,P,G,4,28"})}},
    {"bool-wider-than-one",
     Severity::kWarning,
     {leafR005({"0,0,6,B,G,2,0"})},
     {leafR005({"0,0,6,B,G,1,0"})}},
    {"overlap",
     Severity::kWarning,
     {leafR005({"0,0,12,P,G,8,0", "0,0,12,Q,G,4,4"})},
     {leafR005({"0,0,12,P,G,8,0", "0,0,12,Q,G,4,8"})}},
    {"same-element",
     Severity::kWarning,
     {leafR005({"0,0,12,P,G,4,0", "0,0,12,P,G,4,4"})},
     {leafR005({"0,0,12,P,G,4,0", "0,0,12,Q,G,4,4"})}},
};

// Fills the entries by hand, without a project: ".X.Q1.R005" becomes the leaf named
// "System1:Cfg.X.Q1.R005".
Configuration configOf(const std::vector<LeafRow>& leaves) {
  Configuration config;
  config.configName = "Cfg";
  config.canonicalName = "System1:Cfg";
  for (const LeafRow& row : leaves) {
    LeafEntry leaf;
    leaf.name = config.canonicalName + row.element;
    leaf.element = row.element;
    // The result may be null; registerPath then keeps its default value.
    const char* path = registerPathOf(row.element);
    if (path != nullptr)
      leaf.registerPath = path;
    leaf.read = row.read;
    leaf.textList = row.textList;
    leaf.unsupported = row.unsupported;
    // The raw texts go through the parser, so the rules judge fields as parsed and not fields made
    // up by the test.
    parseLeafRecords(row.records, leaf);
    config.leaves.push_back(std::move(leaf));
  }
  return config;
}

std::vector<Finding> findingsOf(const std::vector<LeafRow>& leaves) {
  const DpIdentification ident;
  return checkConfiguration(configOf(leaves), ident);
}

// Tells which record number to expect: a leaf rule reports record 0, and a code not found here is
// taken for a record rule.
bool isLeafRule(const std::string& code) {
  return std::any_of(leafRules().begin(), leafRules().end(),
                     [&](const LeafRule& rule) { return code == rule.code; });
}

std::string allText(const std::vector<Finding>& findings) {
  std::string all;
  for (const Finding& f : findings)
    all += formatFinding(f) + "\n";
  return all;
}

class CheckRuleTest : public ::testing::TestWithParam<RuleCase> {};

// The first half asks for exactly one finding of the row's code at the expected place; the second
// half asks that the code is absent from the neighbouring leaves.
TEST_P(CheckRuleTest, HoldsWhereItsRowSaysAndNotAStepAway) {
  const RuleCase& c = GetParam();
  const std::vector<Finding> held = findingsOf(c.holds);
  const LeafRow& last = c.holds.back();
  const std::string label = std::string(last.element).substr(1);
  // Records count from 1, so the number of records is also the number of the last one: 2 for the
  // two records of the overlap row.
  const int record = isLeafRule(c.code) ? 0 : static_cast<int>(last.records.size());
  std::vector<const Finding*> found;
  for (const Finding& f : held) {
    if (f.code == c.code)
      found.push_back(&f);
  }
  // Has to stop the test on failure, since the lines below read found[0].
  ASSERT_EQ(found.size(), 1u) << allText(held);
  EXPECT_EQ(found[0]->leaf, label) << allText(held);
  EXPECT_EQ(found[0]->record, record) << allText(held);
  EXPECT_EQ(found[0]->severity, c.severity);
  EXPECT_FALSE(found[0]->what.empty());
  EXPECT_FALSE(found[0]->todo.empty());

  const std::vector<Finding> kept = findingsOf(c.keeps);
  for (const Finding& f : kept)
    EXPECT_NE(f.code, c.code) << allText(kept);
}

INSTANTIATE_TEST_SUITE_P(Rules, CheckRuleTest, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in test names,
                           // so past-bit-31 becomes past_bit_31. The names must also be unique,
                           // hence one row for each code.
                           std::string name = info.param.code;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A rule without a row in the table above is a rule nothing tests.
TEST(CheckRuleTableTest, EveryRuleHasARow) {
  std::vector<std::string> codes;
  for (const LeafRule& rule : leafRules())
    codes.push_back(rule.code);
  for (const RecordRule& rule : recordRules())
    codes.push_back(rule.code);
  for (const std::string& code : codes) {
    EXPECT_TRUE(std::any_of(std::begin(kRules), std::end(kRules),
                            [&](const RuleCase& c) { return code == c.code; }))
        << code << " has no row";
  }
}

// A record that breaks several rules gives their findings in table order,
// which is the order scripts read them in.
TEST(CheckRuleTableTest, OneRecordsFindingsComeInTableOrder) {
  // The first record has a trailing dot, a width of 40 and an offset of 35, on a bool. The second
  // has one comma less than a full record, and its width-above-32 comes from the 40 carried over.
  // B. and B name the same element, which gives same-element.
  const std::vector<Finding> findings = findingsOf({leafR005({"0,0,6,B.,G,40,35", "0,0,6,B,G,2"})});
  std::vector<std::string> first;
  std::vector<std::string> second;
  // Findings on record 0, those of the leaf or of the configuration, go into neither list.
  for (const Finding& f : findings) {
    if (f.record == 1)
      first.push_back(f.code);
    else if (f.record == 2)
      second.push_back(f.code);
  }
  EXPECT_EQ(first, (std::vector<std::string>{"name-ends-in-dot", "offset-modulo", "width-above-32",
                                             "past-bit-31", "bool-wider-than-one"}))
      << allText(findings);
  EXPECT_EQ(second, (std::vector<std::string>{"carried-over", "width-above-32", "past-bit-31",
                                              "bool-wider-than-one", "overlap", "same-element"}))
      << allText(findings);
}

// A rule that ends is the only finding on its leaf or record, whatever
// else the later rules would say there: an unsupported leaf is unread and
// no text list, and a refused record, or one that writes nothing, would
// overlap and share its element with the record before it.
TEST(CheckRuleTableTest, ARuleThatEndsIsTheOnlyFindingOnItsPlace) {
  // The place under test is the last record of the leaf, or the leaf itself for the first two
  // rows. The record cases put a good record first, so that overlap and same-element would have
  // something to meet.
  const struct {
    const char* code;
    LeafRow leaf;
  } cases[] = {
      {"leaf-unsupported", {".X.Q1.Blob", {}, false, false, true}},
      {"leaf-name-too-long", {".X.Q1.R005", {}, false, false}},
      {"record-too-long", leafR005({"0,0,12,P,G,8,0", kRecord51 + " "})},
      {"record-name-too-long", leafR005({"0,0,12,P,G,8,0", "0,0,12," + kName31 + "n,G,8,0"})},
      {"writes-nothing", leafR005({"0,0,12,P,G,8,0", "0,0,3,P,G,8,0"})},
  };
  for (const auto& c : cases) {
    const std::vector<Finding> findings = findingsOf({c.leaf});
    const int record = isLeafRule(c.code) ? 0 : static_cast<int>(c.leaf.records.size());
    std::vector<std::string> there;
    for (const Finding& f : findings) {
      // Findings without a leaf also carry record 0 and would otherwise be counted with those of a
      // leaf rule.
      if (!f.leaf.empty() && f.record == record)
        there.push_back(f.code);
    }
    EXPECT_EQ(there, std::vector<std::string>{c.code}) << allText(findings);
  }
}

}  // namespace
