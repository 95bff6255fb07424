/*
 * Turns one datapoint element into a single line of output: a JSON object, the bare value, or name
 * and value parted by a blank. elementLine() picks the form and takes the time text from isoTime()
 * and, outside JSON, the value text from oneLineValue(). A null value puts the kind in its place,
 * and a null time leaves the time out.
 */
#include "ElementLine.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "ValueText.h"

namespace {

constexpr int kSecondsPerMinute = 60;
constexpr int kMinutesPerHour = 60;

std::string dumpJson(const nlohmann::ordered_json& j) {
  // Texts need not be valid UTF-8; replace what JSON cannot carry.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point time, bool utc) {
  using namespace std::chrono;
  // Whole seconds towards the past, so that a time before the epoch keeps
  // its milliseconds from 0 to 999.
  const time_point<system_clock, seconds> whole = floor<seconds>(time);
  // Between 0 and 999 thanks to floor(): 1.25 s before the epoch becomes whole second -2 and 750
  // ms.
  const long long milli = duration_cast<milliseconds>(time - whole).count();
  const std::time_t seconds = system_clock::to_time_t(whole);
  std::tm parts{};
  if (utc)
    gmtime_r(&seconds, &parts);
  else
    localtime_r(&seconds, &parts);
  char text[64];
  size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
  std::string out(text, length);
  std::snprintf(text, sizeof(text), ".%03lld", milli);
  out += text;
  if (utc) {
    out += 'Z';
    return out;
  }
  const long offsetMinutes = parts.tm_gmtoff / kSecondsPerMinute;
  // The sign is printed apart, because / and % would both keep it: -12600 s is -210 minutes, split
  // as 210 into "-03:30".
  const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  std::snprintf(text, sizeof(text), "%c%02ld:%02ld", offsetMinutes < 0 ? '-' : '+',
                magnitude / kMinutesPerHour, magnitude % kMinutesPerHour);
  return out + text;
}

std::string oneLineValue(const Variable& value) {
  if (value.isA() == TEXT_VAR)
    return shownText(formatPlain(value), SIZE_MAX);
  return formatPlain(value);
}

std::string elementLine(const LineFormat& format, const std::string& name, VariableType kind,
                        const Variable* value, const std::chrono::system_clock::time_point* time) {
  switch (format.form) {
    case LineFormat::Form::Json: {
      // The ordered type keeps the keys as inserted, so "time" comes first. Without a value the
      // "value" key is absent, not null.
      nlohmann::ordered_json line;
      if (time != nullptr)
        line["time"] = isoTime(*time, format.utc);
      line["name"] = name;
      line["kind"] = kindName(kind);
      if (value != nullptr)
        line["value"] = variableToJson(*value);
      return dumpJson(line);
    }
    case LineFormat::Form::Raw:
      return value != nullptr ? oneLineValue(*value) : kindName(kind);
    case LineFormat::Form::Plain:
      break;
  }
  std::string line;
  if (time != nullptr)
    line = isoTime(*time, format.utc) + ' ';
  line += name + ' ';
  line += value != nullptr ? oneLineValue(*value) : kindName(kind);
  return line;
}
