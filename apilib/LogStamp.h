#pragma once

#include <functional>

// This manager's number as the handler's log stamp shows it: 0 until the
// handler's start hook sets it.
extern int managerNumber;

// Stamp lines. Each writes a prefix, the local date and time in the
// 24-character ctime form and "\n\t" to standard output, without flushing;
// the caller's message follows on the indented line and ends with a flushing
// line end.
// "ApiLib - " and the date.
void printTimeStamp();
// "ApiLib - " and the date with ".mmm" (three digits) after the seconds.
void printTimeStampMs();
// "PVSS00qel(", managerNumber, ") - " and the date.
void printHandlerStamp();

// The current time as whole seconds since the epoch and its millisecond part
// (0 to 999). Returns 1.
int getCurrentTime(long& seconds, int& milliseconds);
// The millisecond part (0 to 999) of the current time.
int getMilliseconds();

// Every reading of the wall clock above goes through this source; tests
// replace it to step time. Null restores the system clock.
using TimeSource = std::function<void(long& seconds, int& milliseconds)>;
void setTimeSource(TimeSource source);
