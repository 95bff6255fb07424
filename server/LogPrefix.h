#pragma once

#include <string>

// How dpserver's log lines begin. Under systemd (the JOURNAL_STREAM
// convention: the variable names the device and inode of the stream the
// journal reads, and standard output is that stream) the journal stamps
// the time itself and takes the level from a "<N>" prefix (sd-daemon(3));
// on a terminal or into a file each line carries its time and level; into
// a pipe (a program reading the lines, a test) the lines stay as they were,
// without either.
enum class LogForm { Plain, Stamped, Journal };
// The syslog numbers, as the journal's prefix carries them.
enum class LogLevel { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// The system clock's time: milliseconds since the epoch, as logPrefix
// and the server's other wall times take it.
long long wallClockMs();

// The form for the descriptor `fd` with the JOURNAL_STREAM text `journalStream`
// (null or empty: not under systemd).
LogForm logFormFor(int fd, const char* journalStream);
// "<6>" for the journal; "2026-12-26T06:15:03.125+01:00 info " stamped (the
// local time, `wallMs` milliseconds since the epoch); nothing plain.
std::string logPrefix(LogForm form, LogLevel level, long long wallMs);
// "error", "warning", "info", "debug"; false for any other name.
bool parseLogLevel(const std::string& name, LogLevel& level);
