#include "JsonWriter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

std::string quoted(const std::string& text) {
  std::ostringstream out;
  writeJsonString(out, text);
  return out.str();
}

// What the tool printed for a string while it built its output with
// nlohmann's json: invalid bytes replaced, the rest as it is.
std::string asPrintedBefore(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

#define U_FFFD "\xEF\xBF\xBD"

TEST(JsonWriterTest, EscapesEveryByteThatNeedsIt) {
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"plain X.Q1.R005", R"("plain X.Q1.R005")"},
      {"\"quoted\"", R"("\"quoted\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is no control character to JSON
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // A byte of another encoding, a stray continuation byte, a lead
      // byte that is never one.
      {"caf\xE9", "\"caf" U_FFFD "\""},
      {"\x80", "\"" U_FFFD "\""},
      {"\xFF\xF5", "\"" U_FFFD U_FFFD "\""},
      // A character cut short is one U+FFFD, and the byte that cut it
      // counts on its own.
      {"\xE2\x82", "\"" U_FFFD "\""},
      {"\xE2\x82(", "\"" U_FFFD "(\""},
      {"\xF0\x90\x80"
       "A",
       "\"" U_FFFD "A\""},
      {"\xE2\x82\xE2\x82\xAC", "\"" U_FFFD "\xE2\x82\xAC\""},
      // Overlong forms, a surrogate and a code point past U+10FFFF: every
      // byte its own U+FFFD, since no character could begin so.
      {"\xC0\xAF", "\"" U_FFFD U_FFFD "\""},
      {"\xE0\x80\xAF", "\"" U_FFFD U_FFFD U_FFFD "\""},
      {"\xED\xA0\x80", "\"" U_FFFD U_FFFD U_FFFD "\""},
      {"\xF4\x90\x80\x80", "\"" U_FFFD U_FFFD U_FFFD U_FFFD "\""},
      {"\xC3\"", "\"" U_FFFD "\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text), c.json) << "for " << asPrintedBefore(c.text);
    EXPECT_NO_THROW(Json::parse(quoted(c.text))) << quoted(c.text);
  }
}

// Every string comes out byte for byte as the tool printed it before, and
// a string of valid UTF-8 reads back as itself: all strings of one and two
// bytes, and strings of up to six bytes drawn from the bytes where UTF-8
// has its edges.
TEST(JsonWriterTest, StringsAreAsPrintedBeforeAndReadBack) {
  const auto expectSame = [](const std::string& text) {
    const std::string json = quoted(text);
    ASSERT_EQ(json, asPrintedBefore(text));
    const Json back = Json::parse(json);
    // Not UTF-8 when dropping the bad bytes differs from replacing them:
    // it cannot read back as itself then.
    if (Json(text).dump(-1, ' ', false, Json::error_handler_t::ignore) != json)
      return;
    ASSERT_EQ(back.get<std::string>(), text) << json;
  };
  for (int a = 0; a < 256; ++a) {
    expectSame(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b)
      expectSame(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  const unsigned char edges[] = {0x00, 0x1F, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  unsigned int seed = 1;
  for (int i = 0; i < 50000; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::string text;
    for (unsigned int n = 3 + (seed >> 28) % 4, s = seed; n > 0; --n, s = s * 2654435761u + 1u)
      text += static_cast<char>(edges[(s >> 16) % sizeof(edges)]);
    expectSame(text);
  }
}

TEST(JsonWriterTest, WritesOneLineOrOneMemberALine) {
  const auto document = [](int indent) {
    std::ostringstream out;
    JsonWriter w(out, indent);
    w.beginObject();
    w.member("name", "X.Q1.R005");
    w.member("count", -3);
    w.member("value", 4294967295u);
    w.member("on", true);
    w.member("none", std::vector<std::string>());
    w.key("empty");
    w.beginObject();
    w.endObject();
    w.member("list", std::vector<std::string>{"a", "b"});
    w.key("nested");
    w.beginArray();
    w.beginObject();
    w.member("x", 1);
    w.endObject();
    w.endArray();
    w.endObject();
    return out.str();
  };
  EXPECT_EQ(document(0),
            R"({"name":"X.Q1.R005","count":-3,"value":4294967295,"on":true,"none":[],"empty":{},)"
            R"("list":["a","b"],"nested":[{"x":1}]})");
  const char* indented = R"({
  "name": "X.Q1.R005",
  "count": -3,
  "value": 4294967295,
  "on": true,
  "none": [],
  "empty": {},
  "list": [
    "a",
    "b"
  ],
  "nested": [
    {
      "x": 1
    }
  ]
})";
  EXPECT_EQ(document(2), indented);
  // As the tool laid its documents out before.
  EXPECT_EQ(document(2), Json::parse(document(0)).dump(2));
}

}  // namespace
