/*
 * Checks how a moment is written as ISO time and how one data point element becomes one line in
 * plain, raw and JSON form. The times come from one fixed moment with milliseconds, so the
 * expected texts are exact. Local times are tested under a zone set through TZ, which a guard
 * object restores at the end of its block.
 */
#include "ElementLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-26T04:57:45.125Z
const system_clock::time_point kMoment =
    system_clock::time_point(seconds(1798261065)) + milliseconds(125);

// Runs with the time zone TZ and puts the one before back afterwards.
class LocalTimeZone {
 public:
  explicit LocalTimeZone(const char* zone) {
    // getenv points into the environment, which the setenv below may change, so the old zone is
    // copied into `before_` first. Null means that TZ was not set, and the destructor then removes
    // it again.
    const char* before = std::getenv("TZ");
    hadZone_ = before != nullptr;
    if (hadZone_)
      before_ = before;
    setenv("TZ", zone, 1);
    // Makes the C library read the changed TZ; the destructor needs the same call after putting
    // the old value back.
    tzset();
  }
  ~LocalTimeZone() {
    if (hadZone_)
      setenv("TZ", before_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool hadZone_ = false;
  std::string before_;
};

TEST(IsoTime, UtcAndLocalTimeWithItsOffset) {
  EXPECT_EQ(isoTime(kMoment, true), "2026-12-26T04:57:45.125Z");
  {
    LocalTimeZone zone("XST-2");  // two hours east of UTC
    EXPECT_EQ(isoTime(kMoment, false), "2026-12-26T06:57:45.125+02:00");
  }
  {
    // A TZ text counts hours west of UTC as positive, so "+5:30" is the offset -05:30: 04:57 less
    // 5:30 is 23:27 on the day before.
    LocalTimeZone zone("YST+5:30");
    EXPECT_EQ(isoTime(kMoment, false), "2026-12-25T23:27:45.125-05:30");
  }
  // Before the epoch the milliseconds still count up from the whole second.
  EXPECT_EQ(isoTime(system_clock::time_point(milliseconds(-500)), true),
            "1969-12-31T23:59:59.500Z");
}

TEST(ElementLine, OneLinePerElementInEveryForm) {
  const LineFormat plain;
  LineFormat json;
  json.form = LineFormat::Form::Json;
  json.utc = true;
  LineFormat raw;
  raw.form = LineFormat::Form::Raw;
  LineFormat plainUtc;
  plainUtc.utc = true;
  const IntegerVar beat(5);
  const FloatVar hundred(100);
  const TextVar twoLines("first\nsecond\tend");
  const std::string name = "System1:PVSS00qel_1.heart_beat";
  // A null `value` makes the line show the kind, such as "int", in place of a value; a null `time`
  // leaves the time out. The raw form drops the name, and the time even when one is given.
  const struct {
    const LineFormat* format;
    VariableType kind;
    const Variable* value;
    const system_clock::time_point* time;
    const char* line;
  } cases[] = {
      {&plain, INTEGER_VAR, &beat, nullptr, "System1:PVSS00qel_1.heart_beat 5"},
      {&plain, INTEGER_VAR, nullptr, nullptr, "System1:PVSS00qel_1.heart_beat int"},
      {&plainUtc, INTEGER_VAR, &beat, &kMoment,
       "2026-12-26T04:57:45.125Z System1:PVSS00qel_1.heart_beat 5"},
      {&plain, FLOAT_VAR, &hundred, nullptr, "System1:PVSS00qel_1.heart_beat 100"},
      {&plain, TEXT_VAR, &twoLines, nullptr, "System1:PVSS00qel_1.heart_beat first\\nsecond\\tend"},
      {&raw, INTEGER_VAR, &beat, &kMoment, "5"},
      {&raw, TEXT_VAR, &twoLines, nullptr, "first\\nsecond\\tend"},
      {&json, INTEGER_VAR, &beat, &kMoment,
       "{\"time\":\"2026-12-26T04:57:45.125Z\",\"name\":\"System1:PVSS00qel_1.heart_beat\","
       "\"kind\":\"int\",\"value\":5}"},
      {&json, TEXT_VAR, &twoLines, nullptr,
       "{\"name\":\"System1:PVSS00qel_1.heart_beat\",\"kind\":\"text\","
       "\"value\":\"first\\nsecond\\tend\"}"},
  };
  for (const auto& c : cases) {
    const std::string line = elementLine(*c.format, name, c.kind, c.value, c.time);
    EXPECT_EQ(line, c.line);
    // The text value holds a real line break, which must come out as a backslash and an 'n' to
    // keep one element on one line.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

}  // namespace
