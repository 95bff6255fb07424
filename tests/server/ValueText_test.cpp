/*
 * Checks how values are read from text and from JSON by the kind of their element, and how they
 * are written back as plain text and JSON. Most tests walk a table of inputs, so a new case is
 * usually one more row. For refused input they look at the problem message as well as the null
 * result, since the message tells one reason for refusal from another. Bounds on nesting depth and
 * on the length of quoted input are tested with very large inputs.
 */
#include "ValueText.h"

#include <gtest/gtest.h>

namespace {

// plain is what formatPlain() gives for the value read, which need not be the input: "0x1005" as
// uint comes back as "4101".
struct TextCase {
  const char* text;
  VariableType kind;
  const char* plain;  // null: refused
};

// Hex for an int is taken as its 32-bit pattern: 0xFFFFFFF6 is 4294967286, less 4294967296 makes
// -10, while the decimal 2147483648 is refused. A char is a number up to 255 or a single
// character, so "A" gives 65. A time takes no fourth decimal, even a zero. Lists may come with or
// without brackets, but the elements of a text list must be quoted strings.
const TextCase kTextCases[] = {
    {"4101", UINTEGER_VAR, "4101"},
    {"0x1005", UINTEGER_VAR, "4101"},
    {"0xFFFFFFFF", UINTEGER_VAR, "4294967295"},
    {"4294967296", UINTEGER_VAR, nullptr},
    {"-1", UINTEGER_VAR, nullptr},
    {"12abc", UINTEGER_VAR, nullptr},
    {"", UINTEGER_VAR, nullptr},
    {"-2147483648", INTEGER_VAR, "-2147483648"},
    {"2147483648", INTEGER_VAR, nullptr},
    {"0xFFFFFFF6", INTEGER_VAR, "-10"},
    {"0xA5F0", BIT32_VAR, "0x0000A5F0"},
    {"true", BIT_VAR, "true"},
    {"0", BIT_VAR, "false"},
    {"2", BIT_VAR, nullptr},
    {"yes", BIT_VAR, nullptr},
    {"2.5", FLOAT_VAR, "2.5"},
    {"0.1", FLOAT_VAR, "0.1"},
    {"100", FLOAT_VAR, "100"},
    {"1e+02", FLOAT_VAR, "100"},
    {"2.5e+03", FLOAT_VAR, "2500"},
    {"2.5E3", FLOAT_VAR, "2500"},
    {"nan", FLOAT_VAR, nullptr},
    {"255", CHAR_VAR, "255"},
    {"A", CHAR_VAR, "65"},
    {"256", CHAR_VAR, nullptr},
    {"1700000000.25", TIME_VAR, "1700000000.250"},
    {"1700000000.2500", TIME_VAR, nullptr},
    {"a, b ,c", TEXT_VAR, "a, b ,c"},
    {"1,0x1005,0xA5F0,0", DYNUINTEGER_VAR, "[1,4101,42480,0]"},
    {"[1, \"0x10\", 3]", DYNUINTEGER_VAR, "[1,16,3]"},
    {"", DYNUINTEGER_VAR, "[]"},
    {"[]", DYNTEXT_VAR, "[]"},
    {"1,,2", DYNUINTEGER_VAR, nullptr},
    {"1,-2", DYNUINTEGER_VAR, nullptr},
    {"[1,2", DYNUINTEGER_VAR, nullptr},
    {"true,0,1", DYNBIT_VAR, "[true,false,true]"},
    {"[\"4101,0,12,Param1,Group1,8,4\",\"x\"]", DYNTEXT_VAR,
     "[\"4101,0,12,Param1,Group1,8,4\",\"x\"]"},
    {"a,b", DYNTEXT_VAR, nullptr},
    {"[1]", DYNTEXT_VAR, nullptr},
};

TEST(ValueText, TextIsReadByTheElementsKind) {
  for (const TextCase& c : kTextCases) {
    // New for each row, so that a message left by an earlier refusal can't pass for this one's.
    std::string problem;
    std::unique_ptr<Variable> v = variableFromText(c.text, c.kind, problem);
    if (c.plain == nullptr) {
      EXPECT_EQ(v, nullptr) << c.text << " as " << kindName(c.kind);
      EXPECT_FALSE(problem.empty()) << c.text;
      continue;
    }
    ASSERT_NE(v, nullptr) << c.text << " as " << kindName(c.kind) << ": " << problem;
    EXPECT_EQ(v->isA(), c.kind) << c.text;
    EXPECT_EQ(formatPlain(*v), c.plain) << c.text;
  }
}

TEST(ValueText, JsonFormKeepsNumbersAsNumbers) {
  std::string problem;
  std::unique_ptr<Variable> bits = variableFromText("0xA5F0", BIT32_VAR, problem);
  ASSERT_NE(bits, nullptr);
  // The same value is 0x0000A5F0 in plain text. In JSON it is a number: 10 * 4096 + 5 * 256 + 240
  // = 42480.
  EXPECT_EQ(variableToJson(*bits).dump(), "42480");
  std::unique_ptr<Variable> flag = variableFromText("1", BIT_VAR, problem);
  EXPECT_EQ(variableToJson(*flag).dump(), "true");
  std::unique_ptr<Variable> dump = variableFromText("1,0x1005", DYNUINTEGER_VAR, problem);
  EXPECT_EQ(variableToJson(*dump).dump(), "[1,4101]");
}

// nestedArrays(2, "1") gives "[[1]]".
std::string nestedArrays(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(ValueText, NestingPastTheBoundIsRefusedBeforeAnyWalk) {
  // The last row counts objects as well: the outer array and the object add two levels to the 64
  // inside, which makes 66.
  const struct {
    std::string text;
    bool tooDeep;
  } cases[] = {
      {nestedArrays(kMaxJsonNesting, "1"), false},
      {nestedArrays(kMaxJsonNesting + 1, "1"), true},
      // Deep enough to overflow the stack of a recursive walk.
      {nestedArrays(1000000), true},
      {"[1, {\"a\": " + nestedArrays(kMaxJsonNesting) + "}]", true},
  };
  for (const auto& c : cases) {
    std::string problem;
    // Refused at any depth, since a nested array is no uint. Whether the bound was the reason
    // shows only in the message.
    EXPECT_EQ(variableFromText(c.text, DYNUINTEGER_VAR, problem), nullptr);
    EXPECT_EQ(problem.find("nests deeper than 64 levels") != std::string::npos, c.tooDeep)
        << c.text.size() << ": " << problem;
    // The same values already parsed, as a project file gives them.
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(c.text);
    // Without this, the message from reading the text could satisfy the check on the JSON reading.
    problem.clear();
    EXPECT_EQ(variableFromJson(json, DYNUINTEGER_VAR, problem), nullptr);
    EXPECT_EQ(problem.find("nests deeper than 64 levels") != std::string::npos, c.tooDeep)
        << c.text.size() << ": " << problem;
  }
}

TEST(ValueText, EveryTimeReadFromJsonReadsBackFromItsText) {
  // 0.9999 has more decimals than a time's text can hold, so it must be brought to milliseconds on
  // reading, or the way through text would change it. The large number is refused both as 1e14 and
  // as an integer.
  const struct {
    const char* json;
    bool read;
  } cases[] = {
      {"1700000000.25", true}, {"0.9999", true},           {"1099511627775.5", true},
      {"1e14", false},         {"100000000000000", false}, {"-0.5", false},
  };
  for (const auto& c : cases) {
    std::string problem;
    std::unique_ptr<Variable> time =
        variableFromJson(nlohmann::ordered_json::parse(c.json), TIME_VAR, problem);
    ASSERT_EQ(time != nullptr, c.read) << c.json << ": " << problem;
    // A refused time has no value to send through text.
    if (time == nullptr)
      continue;
    std::unique_ptr<Variable> again = variableFromText(formatPlain(*time), TIME_VAR, problem);
    ASSERT_NE(again, nullptr) << c.json << ": " << formatPlain(*time) << ": " << problem;
    EXPECT_TRUE(*again == *time) << c.json << ": " << formatPlain(*again);
  }
}

TEST(ValueText, NestingIsCountedOutsideStrings) {
  // An escaped quote doesn't end a string, so the brackets after it don't count. An escaped
  // backslash does leave the next quote to end it: in ["\\", [[]]] the later brackets count and
  // reach depth 3, past the 2 allowed. Unbalanced input gets an answer too, and a string left open
  // hides its brackets.
  const struct {
    const char* text;
    int maxDepth;
    bool within;
  } cases[] = {
      {"[]", 1, true},        {"[[]]", 1, false},        {"{\"a\": [1]}", 2, true},
      {"[\"[[[\"]", 1, true}, {"[\"\\\"[[\"]", 1, true}, {"[\"\\\\\", [[]]]", 2, false},
      {"]]]][[", 2, true},    {"\"[[[", 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jsonNestingWithin(c.text, c.maxDepth), c.within) << c.text;
}

TEST(ValueText, ProblemsShowInputCutAndOnOneLine) {
  // Long input is cut and ends in "...", and control characters appear as escapes such as \n and
  // \x1b. The row of zeros before 300 is read as a number: its length is no problem, but 300 is
  // above the 255 a char can hold.
  const struct {
    std::string text;
    VariableType kind;
    const char* problem;
  } cases[] = {
      {std::string(100000, '7'), BIT_VAR,
       "\"7777777777777777777777777777777777777777777777777777777777777777...\" is no bool"},
      {"a\nb\x1b", BIT_VAR, "\"a\\nb\\x1b\" is no bool (true, false, 1 or 0)"},
      {std::string(100000, '0') + "300", CHAR_VAR,
       "0000000000000000000000000000000000000000000000000000000000000000... does not fit char"},
      {"[\"" + std::string(100000, 'x') + "\"]", DYNINTEGER_VAR,
       "element 0: \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\" is no "
       "number"},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(variableFromText(c.text, c.kind, problem), nullptr);
    // rfind() from position 0 can match only at the start, so this tests for a prefix without
    // searching the whole message.
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem.substr(0, 200);
    EXPECT_EQ(problem.find('\n'), std::string::npos);
  }
}

TEST(ValueText, KindNamesMatchElementTypes) {
  // The rows with DPEL_NONE are names that must not be accepted: a near miss, the prefix alone and
  // the prefix twice.
  const struct {
    const char* name;
    DpElementType type;
  } kinds[] = {
      {"int", DPEL_INT},           {"uint", DPEL_UINT},         {"float", DPEL_FLOAT},
      {"bool", DPEL_BOOL},         {"bit32", DPEL_BIT32},       {"char", DPEL_CHAR},
      {"text", DPEL_TEXT},         {"time", DPEL_TIME},         {"dyn_int", DPEL_DYN_INT},
      {"dyn_uint", DPEL_DYN_UINT}, {"dyn_text", DPEL_DYN_TEXT}, {"dyn_char", DPEL_DYN_CHAR},
      {"dyn_time", DPEL_DYN_TIME}, {"integer", DPEL_NONE},      {"dyn_", DPEL_NONE},
      {"dyn_dyn_int", DPEL_NONE}};
  for (const auto& k : kinds) {
    EXPECT_EQ(elementTypeOfKindName(k.name), k.type) << k.name;
    // Names that aren't kinds have no type to lead back from, so only the real ones are checked in
    // both directions.
    if (k.type != DPEL_NONE) {
      EXPECT_EQ(kindName(valueTypeOfElement(k.type)), k.name);
    }
  }
}

}  // namespace
