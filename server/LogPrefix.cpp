/*
 * Chooses how log lines begin and builds that beginning. logFormFor examines a descriptor and
 * yields a LogForm; logPrefix turns that form, a level and a wall time such as wallClockMs gives
 * into text. The level names are shared by stamping and parseLogLevel, so a name read is spelled
 * as it is printed.
 */
#include "LogPrefix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

long long wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LogForm logFormFor(int fd, const char* journalStream) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return LogForm::Plain;
  unsigned long long device = 0, inode = 0;
  // Both numbers must match the descriptor: the variable can be inherited by a process whose
  // output has since been redirected elsewhere.
  if (journalStream != nullptr && std::sscanf(journalStream, "%llu:%llu", &device, &inode) == 2 &&
      device == static_cast<unsigned long long>(st.st_dev) &&
      inode == static_cast<unsigned long long>(st.st_ino)) {
    return LogForm::Journal;
  }
  if (isatty(fd) == 1 || S_ISREG(st.st_mode))
    return LogForm::Stamped;
  return LogForm::Plain;
}

namespace {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
  }
  // Reached only by a value outside the enumerators.
  return "info";
}

}  // namespace

std::string logPrefix(LogForm form, LogLevel level, long long wallMs) {
  if (form == LogForm::Plain)
    return "";
  if (form == LogForm::Journal)
    return "<" + std::to_string(static_cast<int>(level)) + ">";
  const time_t seconds = static_cast<time_t>(wallMs / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  // The sign is printed apart, so the split works on the absolute value: an offset of -12600
  // seconds gives 210 minutes and prints as "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char stamp[sizeof date + 48];  // the date, ".mmm", "+hh:mm" and the longest level name
  std::snprintf(stamp, sizeof stamp, "%s.%03d%c%02ld:%02ld %s ", date,
                static_cast<int>(wallMs % 1000), offset < 0 ? '-' : '+', minutes / 60, minutes % 60,
                levelName(level));
  return stamp;
}

bool parseLogLevel(const std::string& name, LogLevel& level) {
  for (LogLevel l : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug}) {
    if (name == levelName(l)) {
      level = l;
      return true;
    }
  }
  return false;
}
