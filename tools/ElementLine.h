#pragma once

#include <chrono>
#include <string>

#include "Variable.h"

// The output of dpctl: one line per element, never more, whatever its value
// holds.
struct LineFormat {
  enum class Form {
    Plain,  // [TIME ]NAME VALUE, or NAME KIND without a value
    Json,   // {"time": ..., "name": ..., "kind": ..., "value": ...}
    Raw,    // VALUE alone, for scripts
  };
  Form form = Form::Plain;
  bool utc = false;  // times in UTC instead of local time
};

// A moment in ISO 8601 with milliseconds: local time with its offset from
// UTC ("2026-12-26T06:15:03.125+01:00"), or with `utc` in UTC
// ("2026-12-26T05:15:03.125Z").
std::string isoTime(std::chrono::system_clock::time_point time, bool utc);

// A value's plain text on one line: formatPlain(), with the line ends, tabs
// and other control characters of a text escaped (\n, \t, \x1b). Dyn values
// are JSON, whose strings carry them escaped already.
std::string oneLineValue(const Variable& value);

// The line of one element, without its line end. `value` null: the kind in
// its place (a listing). `time` null: no time (get and list); a watch gives
// the time the value reached it.
std::string elementLine(const LineFormat& format, const std::string& name, VariableType kind,
                        const Variable* value,
                        const std::chrono::system_clock::time_point* time = nullptr);
