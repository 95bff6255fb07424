/*
 * Checks how a log line's form is chosen from the descriptor it goes to and a journal stream
 * string, then what prefix each form yields. A real pipe and a real temporary file supply the
 * streams, since the choice depends on their device and inode numbers.
 */
#include "LogPrefix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

// Builds the "device:inode" text in decimal, so a descriptor can be matched with a journal string
// or deliberately mismatched.
std::string streamOf(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(LogPrefix, TheFormFollowsWhereTheLinesGo) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // A writable array, because mkstemp replaces the X characters in place; unlink later needs the
  // resulting name.
  char path[] = "/tmp/logstamp-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const std::string fileStream = streamOf(file);
  const std::string pipeStream = streamOf(pipeFds[1]);
  const struct {
    int fd;
    const char* journal;
    LogForm form;
  } cases[] = {
      {pipeFds[1], nullptr, LogForm::Plain},
      {pipeFds[1], "", LogForm::Plain},
      {file, nullptr, LogForm::Stamped},
      {file, pipeStream.c_str(), LogForm::Stamped},  // the journal reads another stream
      {file, fileStream.c_str(), LogForm::Journal},
      {pipeFds[1], pipeStream.c_str(), LogForm::Journal},
      {pipeFds[1], "garbage", LogForm::Plain},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.form, logFormFor(c.fd, c.journal)) << c.fd << " " << (c.journal ? c.journal : "-");
  close(pipeFds[0]);
  close(pipeFds[1]);
  close(file);
  unlink(path);
}

TEST(LogPrefix, PrefixesCarryTheLevelAndTheTimeWhereTheyBelong) {
  EXPECT_EQ(logPrefix(LogForm::Plain, LogLevel::Warning, 0), "");
  EXPECT_EQ(logPrefix(LogForm::Journal, LogLevel::Info, 0), "<6>");
  EXPECT_EQ(logPrefix(LogForm::Journal, LogLevel::Debug, 0), "<7>");
  EXPECT_EQ(logPrefix(LogForm::Journal, LogLevel::Warning, 0), "<4>");
  // The time is in milliseconds: 1798265703125 leaves 125 after whole seconds, hence ".125". The
  // pattern accepts any UTC offset, so the machine's time zone does not matter.
  const std::string stamped = logPrefix(LogForm::Stamped, LogLevel::Warning, 1798265703125LL);
  EXPECT_TRUE(std::regex_match(
      stamped, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.125[+-]\d\d:\d\d warning )")))
      << stamped;
  LogLevel level = LogLevel::Info;
  EXPECT_TRUE(parseLogLevel("debug", level));
  EXPECT_EQ(level, LogLevel::Debug);
  EXPECT_FALSE(parseLogLevel("verbose", level));
}

}  // namespace
