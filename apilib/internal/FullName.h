#pragma once

#include <cstring>

#include "DpObject.h"

// Internal to ApiLib: the full names that the setters and writes compose.

// A full name composed of three texts in the fixed buffer that the platform
// names fit in. A name that would not fit is marked, never cut and used.
class FullName {
 public:
  // Joined by hand rather than with snprintf: every parameter write of the
  // handler that is not kept comes through here, and a format parse costs
  // more than the copy (apilib_overhead_bench, dump_decode_bench).
  FullName(const char* first, const char* second, const char* third)
      : fits_(join(text_, first, second, third)) {}
  FullName(const FullName&) = delete;
  FullName& operator=(const FullName&) = delete;

  bool fits() const { return fits_; }
  const char* text() const { return text_; }

  using Buffer = char[DpObject::kMaxFullName + 1];
  // Joins the three texts (null ones count as empty) into `out`, cut where
  // the buffer ends; false when it was cut.
  static bool join(Buffer& out, const char* first, const char* second, const char* third) {
    size_t used = 0;
    const bool whole =
        append(out, first, used) && append(out, second, used) && append(out, third, used);
    out[used] = '\0';
    return whole;
  }

 private:
  // Appends what fits of `text` at `used`; false when it did not all fit.
  static bool append(Buffer& out, const char* text, size_t& used) {
    if (text == nullptr)
      return true;
    const size_t room = sizeof(Buffer) - 1 - used;
    const size_t length = std::strlen(text);
    const size_t taken = length < room ? length : room;
    std::memcpy(out + used, text, taken);
    used += taken;
    return taken == length;
  }

  Buffer text_;
  bool fits_;
};
