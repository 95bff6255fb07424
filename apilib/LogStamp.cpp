#include "LogStamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

int managerNumber = 0;

namespace {

// Room for the date text: the 24-character ctime form needs 25 bytes; the
// rest covers the milliseconds and years of more than four digits.
constexpr size_t kDateBufferSize = 128;
constexpr int kMillisPerSecond = 1000;
// ".mmm" and its NUL. The milliseconds are brought into 0..999 first; the
// room is that of any int, so that no format can be cut.
constexpr size_t kFractionRoom = 16;

// English abbreviations as ctime writes them, whatever the locale says.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

TimeSource& timeSource() {
  static TimeSource source;
  return source;
}

void systemTime(long& seconds, int& milliseconds) {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  seconds = static_cast<long>(ms / kMillisPerSecond);
  milliseconds = static_cast<int>(ms % kMillisPerSecond);
}

// One reading of the clock, with the millisecond part brought into 0..999 so
// that a replaced source cannot produce a malformed stamp.
void readClock(long& seconds, int& milliseconds) {
  seconds = 0;
  milliseconds = 0;
  if (timeSource()) {
    timeSource()(seconds, milliseconds);
  } else {
    systemTime(seconds, milliseconds);
  }
  seconds += milliseconds / kMillisPerSecond;
  milliseconds %= kMillisPerSecond;
  if (milliseconds < 0) {
    milliseconds += kMillisPerSecond;
    seconds -= 1;
  }
}

// The ctime form of `seconds` in local time, without its line end, with
// ".mmm" after the seconds when `milliseconds` is not negative. Built with
// bounded formatting: whatever does not fit the buffer is cut, never written
// past it.
void formatDate(long seconds, int milliseconds, char (&out)[kDateBufferSize]) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&when, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6 ||
      local.tm_mon < 0 || local.tm_mon > 11) {
    // Beyond what the C library can break down: the plain count is the only
    // honest text left.
    std::snprintf(out, sizeof out, "%ld", seconds);
    return;
  }
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  char fraction[kFractionRoom] = "";
  if (milliseconds >= 0)
    std::snprintf(fraction, sizeof fraction, ".%03d", milliseconds);
  std::snprintf(out, sizeof out, "%s %s %2d %02d:%02d:%02d%s %lld", kWeekdays[local.tm_wday],
                kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                fraction, year);
}

// The date and "\n\t", behind the prefix that the caller has written.
void writeDate(bool withMilliseconds) {
  long seconds = 0;
  int milliseconds = 0;
  readClock(seconds, milliseconds);
  char date[kDateBufferSize];
  formatDate(seconds, withMilliseconds ? milliseconds : -1, date);
  std::cout << date;
  std::cout << "\n\t";
}

constexpr char kApiLibPrefix[] = "ApiLib - ";

}  // namespace

void printTimeStamp() {
  std::cout << kApiLibPrefix;
  writeDate(false);
}

void printTimeStampMs() {
  std::cout << kApiLibPrefix;
  writeDate(true);
}

void printHandlerStamp() {
  std::cout << "PVSS00qel(";
  std::cout << managerNumber;
  std::cout << ") - ";
  writeDate(false);
}

int getCurrentTime(long& seconds, int& milliseconds) {
  readClock(seconds, milliseconds);
  return 1;
}

int getMilliseconds() {
  long seconds = 0;
  int milliseconds = 0;
  readClock(seconds, milliseconds);
  return milliseconds;
}

void setTimeSource(TimeSource source) {
  timeSource() = std::move(source);
}
