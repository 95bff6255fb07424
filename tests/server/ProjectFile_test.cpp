/*
 * Checks how project text becomes a DpEngine, and what the loader reports when it cannot. A
 * refused file gives a null engine and an error that starts with file name, line and column; a
 * table of small broken files pins those places, and generated texts push nesting depth and name
 * length. For accepted files the tests go through the engine's identification to check names and
 * order, and read initial values back with get(). The tests share no state, since each load gets
 * its own error string and engine.
 */
#include "ProjectFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DpIdentification.h"
#include "ValueText.h"

namespace {

// One refused project text and what its message must hold. The `what` label is only printed when a
// check fails, so that the failing row can be told from the others.
struct BadFile {
  const char* what;
  const char* text;
  const char* place;    // "LINE:COLUMN" the message must name
  const char* problem;  // a piece of the message
};

const BadFile kBadFiles[] = {
    {"syntax error", "{\n  \"types\": {\n    \"T\": { \"a\": \"int\" }\n  ,\n}\n", "5:1",
     "syntax error"},
    {"not an object", "[1, 2]", "1:1", "JSON object"},
    {"unknown top-level field", "{\n  \"system\": \"S\",\n  \"typos\": {}\n}", "3:3",
     "unknown field \"typos\""},
    {"unknown kind", "{ \"types\": {\n  \"T\": {\n    \"a\": \"integer\" } } }", "3:5",
     "unknown kind \"integer\""},
    {"unknown dyn kind", "{ \"types\": { \"T\": {\n \"a\": \"dyn_word\" } } }", "2:2",
     "unknown kind \"dyn_word\""},
    {"leaf that is neither kind nor object", "{ \"types\": { \"T\": { \"a\": 5 } } }", "1:21",
     "expected a kind name"},
    {"element name with a dot", "{ \"types\": { \"T\": { \"a.b\": \"int\" } } }", "1:21",
     "invalid element name \"a.b\""},
    {"duplicate element", "{ \"types\": { \"T\": {\n \"a\": \"int\",\n \"a\": \"uint\" } } }",
     "3:2", "duplicate key \"a\" in types.T"},
    {"unknown type",
     "{ \"types\": { \"T\": { \"a\": \"int\" } },\n  \"datapoints\": {\n    \"dp\": { \"type\": "
     "\"U\" } } }",
     "3:13", "unknown type \"U\""},
    {"datapoint without type", "{ \"datapoints\": {\n \"dp\": { } } }", "2:2",
     "lacks its \"type\""},
    {"duplicate datapoint",
     "{ \"types\": { \"T\": { \"a\": \"int\" } },\n  \"datapoints\": {\n    \"dp\": { \"type\": "
     "\"T\" },\n"
     "    \"dp\": { \"type\": \"T\" } } }",
     "4:5", "duplicate key \"dp\" in datapoints"},
    {"value that does not fit",
     "{ \"types\": { \"T\": { \"c\": \"char\" } },\n  \"datapoints\": { \"dp\": { \"type\": "
     "\"T\",\n"
     "    \"values\": { \"c\": 300 } } } }",
     "3:17", "300 does not fit char"},
    {"dyn element that does not fit",
     "{ \"types\": { \"T\": { \"d\": \"dyn_uint\" } },\n  \"datapoints\": { \"dp\": { \"type\": "
     "\"T\",\n"
     "    \"values\": { \"d\": [1, -2] } } } }",
     "3:17", "element 1: -2 does not fit uint"},
    {"value for an element that does not exist",
     "{ \"types\": { \"T\": { \"a\": \"int\" } },\n  \"datapoints\": { \"dp\": { \"type\": \"T\",\n"
     "    \"values\": { \"b\": 1 } } } }",
     "3:17", "has no element \"b\""},
    {"value for a structure",
     "{ \"types\": { \"T\": { \"s\": { \"a\": \"int\" } } },\n  \"datapoints\": { \"dp\": { "
     "\"type\": "
     "\"T\",\n    \"values\": { \"s\": 1 } } } }",
     "3:17", "is a structure"},
    {"text for a number",
     "{ \"types\": { \"T\": { \"a\": \"int\" } },\n  \"datapoints\": { \"dp\": { \"type\": \"T\",\n"
     "    \"values\": { \"a\": \"twelve\" } } } }",
     "3:17", "no number"},
    {"number out of range",
     "{ \"types\": { \"T\": { \"f\": \"float\" } },\n  \"datapoints\": { \"dp\": { \"type\": "
     "\"T\",\n    \"values\": { \"f\": 1e400 } } } }",
     "3:22", "the number 1e400 is out of range"},
    {"number out of range in a dyn value",
     "{ \"types\": { \"T\": { \"d\": \"dyn_float\" } },\n  \"datapoints\": { \"dp\": { "
     "\"type\": \"T\",\n    \"values\": { \"d\": [1, -1E+400] } } } }",
     "3:26", "the number -1E+400 is out of range"},
    // The key's place is found from its closing quote, across escaped quotes.
    {"duplicate key with escaped quotes",
     "{ \"types\": { \"T\": {\n \"a\\\"b\": \"int\", \"a\\\"b\": \"int\" } } }", "2:17",
     "duplicate key \"a\"b\" in types.T"},
    // Names from the file are shown escaped, so the message stays one line.
    {"unknown field with a line end", "{ \"sys\\ntem\": 1 }", "1:3", "unknown field \"sys\\ntem\""},
};

TEST(ProjectFile, BadFileIsRefusedWithOneLineNamingFilePlaceAndProblem) {
  for (const BadFile& bad : kBadFiles) {
    std::string error;
    std::unique_ptr<DpEngine> engine = loadProjectText(bad.text, "proj.json", error);
    EXPECT_EQ(engine, nullptr) << bad.what;
    // rfind from position 0 can match only at the start, so this is a prefix test. The ": " after
    // the place closes the column: without it an expected 3:1 would also accept 3:17.
    EXPECT_EQ(error.rfind(std::string("proj.json:") + bad.place + ": ", 0), 0u)
        << bad.what << ": " << error;
    // Only a piece is looked for, so the wording around it may change without touching the table.
    EXPECT_NE(error.find(bad.problem), std::string::npos) << bad.what << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << bad.what << ": " << error;
  }
}

// A project whose "values" hold a dyn value of `arrays` nested arrays:
// with the four objects around it, the file nests arrays + 4 levels.
std::string nestedValue(int arrays) {
  return "{ \"types\": { \"T\": { \"d\": \"dyn_int\" } },\n\"datapoints\": { \"dp\": { "
         "\"type\": \"T\", \"values\":\n{ \"d\": " +
         std::string(static_cast<size_t>(arrays), '[') +
         std::string(static_cast<size_t>(arrays), ']') + " } } } }";
}

// With the bound at 64, 60 arrays plus four objects just reach it: the text parses, and the
// refusal comes from element 0 being an array, reported at the key in 3:3. One array more is
// refused for its depth, at the bracket.
TEST(ProjectFile, NestingPastTheBoundIsRefusedAtTheBracketThatPassesIt) {
  const struct {
    int arrays;
    const char* message;  // the whole message
  } cases[] = {
      // Within the bound the nesting passes, and the value itself is refused.
      {kMaxJsonNesting - 4, "p.json:3:3: element \"dp.d\" (dyn_int): element 0: "},
      // The 61st array is the 65th level; it stands in column 8 + 60.
      {kMaxJsonNesting - 3, "p.json:3:68: arrays and objects nest deeper than 64 levels"},
      // Deep enough to overflow the stack of a recursive walk.
      {1000000, "p.json:3:68: arrays and objects nest deeper than 64 levels"},
  };
  // The million arrays must give the very place that 61 give, so the check has to stop at the
  // first bracket too deep, however many follow.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(loadProjectText(nestedValue(c.arrays), "p.json", error), nullptr);
    // Compared as a prefix, because the first case's text ends where the reason for element 0
    // begins.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.arrays << ": " << error;
  }
}

// A name of 100000 characters must not swell the message, while the place before it and the list
// of expected fields after it stay readable.
TEST(ProjectFile, LongNamesAreCutInMessages) {
  const std::string name(100000, 'n');
  std::string error;
  EXPECT_EQ(loadProjectText("{ \"" + name + "\": 1 }", "p.json", error), nullptr);
  EXPECT_EQ(error.rfind("p.json:1:3: unknown field \"nnn", 0), 0u) << error.substr(0, 80);
  EXPECT_LT(error.size(), 400u);
  // The dots stand inside the closing quote, which shows that the name was cut and not the
  // message.
  EXPECT_NE(error.find("...\" (expected system"), std::string::npos) << error;
}

TEST(ProjectFile, MissingFileIsNamed) {
  std::string error;
  EXPECT_EQ(loadProjectFile("/nonexistent/dir/p.json", error), nullptr);
  EXPECT_NE(error.find("/nonexistent/dir/p.json"), std::string::npos) << error;
}

// Covers the forms in which an initial value may be written: arrays, numbers, true, and texts that
// are parsed into the element's kind. An element name may also start with a dot, as ".n" does.
TEST(ProjectFile, ElementsKeepTheFileOrderAndInitialValuesAreSet) {
  // Alphabetical order would put I2C_0A before Q1; the file's order must win.
  const char* text = R"({
    "system": "Plant",
    "types": { "Cfg": { "X": { "Q1": { "R005": "dyn_text" }, "I2C_0A": { "R1F": "dyn_text" } } },
               "Beat": { "n": "int", "t": "time", "f": "float", "b": "bool", "u": "dyn_uint" } },
    "datapoints": {
      "cfg": { "type": "Cfg", "values": { "X.Q1.R005": ["4101,0,12,Param1,Group1,8,4"] } },
      "beat": { "type": "Beat", "values": { ".n": "-0x10", "t": 1700000000, "f": 2.5, "b": true,
                                            "u": "1,0x1005,0xA5F0,0" } } } })";
  std::string error;
  std::unique_ptr<DpEngine> engine = loadProjectText(text, "p.json", error);
  ASSERT_NE(engine, nullptr) << error;
  const DpIdentification& ident = engine->identification();
  EXPECT_EQ(ident.getSystemName(), "Plant");
  std::vector<DpIdentifier> children;
  // The pattern yields the direct children of X only: Q1 and I2C_0A, without the R005 and R1F
  // below them. With two children, the name of the first settles the order.
  ASSERT_EQ(ident.getIdSet("cfg.X.*", children), 1);
  ASSERT_EQ(children.size(), 2u);
  std::string first;
  ident.getName(children[0], first);
  EXPECT_EQ(first, "Plant:cfg.X.Q1");

  struct Expect {
    const char* name;
    std::string formatted;
  };
  // The commas inside the R005 text do not split it, since it is already one element of a JSON
  // array. R1F has no entry under "values" and reads as an empty dyn. The text "-0x10" is read as
  // hexadecimal with a sign, giving -16, and true is formatted as 1.
  const Expect expects[] = {
      {"cfg.X.Q1.R005", "[\"4101,0,12,Param1,Group1,8,4\"]"},
      {"cfg.X.I2C_0A.R1F", "[]"},
      {"beat.n", "-16"},
      {"beat.f", "2.5"},
      {"beat.b", "1"},
  };
  for (const Expect& e : expects) {
    std::unique_ptr<Variable> v = engine->get(e.name);
    ASSERT_NE(v, nullptr) << e.name;
    EXPECT_EQ(v->formatValue(), e.formatted) << e.name;
  }
  // Here a single text is split at its commas into four numbers, decimal and hexadecimal mixed.
  // Comparing with a DynVar checks the element type and values without relying on how they are
  // formatted.
  std::unique_ptr<Variable> dump = engine->get("beat.u");
  ASSERT_NE(dump, nullptr);
  DynVar expected(UINTEGER_VAR);
  for (unsigned int v : {1u, 0x1005u, 0xA5F0u, 0u})
    expected.append(UIntegerVar(v));
  EXPECT_TRUE(*dump == expected) << dump->formatValue();
}

// Guards the example project against changes to the loader's rules: a field or kind it no longer
// accepts fails here with the loader's own message.
TEST(ProjectFile, ExampleProjectLoads) {
  std::string error;
  std::unique_ptr<DpEngine> engine = loadProjectFile(QEL_EXAMPLE_PROJECT, error);
  ASSERT_NE(engine, nullptr) << error;
  const DpIdentification& ident = engine->identification();
  DpIdentifier id;
  for (const char* name :
       {"kvQELDefaultConfig.X.Q1.R005", "kvQELDefaultConfig.X.I2C_0A.R1F",
        "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01.Action.UpdateRegisters.Data",
        "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_04.Register.Settings.I2C_0A.R1F",
        "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_04.Parameter.Readings.Group1.Param1",
        "PVSS00qel_1.heart_beat"}) {
    // getId returns 1 when the name resolves; the identifier it fills in is not looked at.
    EXPECT_EQ(ident.getId(name, id), 1) << name;
  }
}

}  // namespace
