/*
 * Tests the stamps that head log entries (plain, with milliseconds, and with the manager number)
 * and the clock reading behind them. A test fixes the clock, prints into a redirected std::cout
 * and compares the captured text exactly. The stream buffer, time zone, time source and
 * managerNumber belong to the whole process, so the fixture sets them up and resets them around
 * each test.
 */
#include "LogStamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Captures std::cout, fixes the clock and the time zone; restores all three.
class LogStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Kept apart from the text, because a TZ that is unset is not the same as one that is empty.
    hadTz_ = tz != nullptr;
    if (hadTz_)
      oldTz_ = tz;
    useZone("UTC0");
    // rdbuf returns the buffer it replaces, which TearDown needs.
    saved_ = std::cout.rdbuf(captured_.rdbuf());
    managerNumber = 0;
  }
  void TearDown() override {
    // Must happen before captured_ is destroyed, or std::cout would keep writing to a dead buffer.
    std::cout.rdbuf(saved_);
    setTimeSource(nullptr);
    managerNumber = 0;
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    // Makes the C library take over the changed TZ.
    tzset();
  }
  static void fixClock(long seconds, int milliseconds) {
    // Captures by value, since the source is called after fixClock has returned.
    setTimeSource([seconds, milliseconds](long& s, int& ms) {
      s = seconds;
      ms = milliseconds;
    });
  }
  std::string output() const { return captured_.str(); }

  std::ostringstream captured_;

 private:
  std::streambuf* saved_ = nullptr;
  bool hadTz_ = false;
  std::string oldTz_;
};

constexpr long kJune1993 = 741476948;  // Wed Jun 30 21:49:08 1993 UTC

TEST_F(LogStampTest, StampAndMessageMakeTwoLines) {
  fixClock(kJune1993, 250);
  printTimeStamp();
  std::cout << "dpSet: X Does Not Exist" << std::endl;
  EXPECT_EQ(output(), "ApiLib - Wed Jun 30 21:49:08 1993\n\tdpSet: X Does Not Exist\n");
}

TEST_F(LogStampTest, DateIsLocalTime) {
  // POSIX zones count west as positive, so -2 lies east and 21:49 becomes 23:49.
  useZone("XYZ-2");  // two hours east of UTC, no summer time
  fixClock(kJune1993, 0);
  printTimeStamp();
  EXPECT_EQ(output(), "ApiLib - Wed Jun 30 23:49:08 1993\n\t");
}

TEST_F(LogStampTest, DayOfMonthIsPaddedWithBlank) {
  fixClock(1262304000, 0);  // Fri Jan  1 00:00:00 2010
  printTimeStamp();
  EXPECT_EQ(output(), "ApiLib - Fri Jan  1 00:00:00 2010\n\t");
}

// The milliseconds stand between the time and the year, filled with zeros: 5 gives .005 and 45
// gives .045. The case in 2100 exceeds 2^31 - 1 seconds, so it needs a long of 64 bits.
TEST_F(LogStampTest, MillisecondsAreThreeDigitsInEveryYear) {
  struct Case {
    long seconds;
    int milliseconds;
    const char* expected;
  };
  const Case cases[] = {
      {kJune1993, 5, "ApiLib - Wed Jun 30 21:49:08.005 1993\n\t"},
      {946684800, 0, "ApiLib - Sat Jan  1 00:00:00.000 2000\n\t"},
      {1000000000, 45, "ApiLib - Sun Sep  9 01:46:40.045 2001\n\t"},
      {1262304000, 7, "ApiLib - Fri Jan  1 00:00:00.007 2010\n\t"},
      {1704067200, 999, "ApiLib - Mon Jan  1 00:00:00.999 2024\n\t"},
      {4102444800, 120, "ApiLib - Fri Jan  1 00:00:00.120 2100\n\t"},
  };
  for (const Case& c : cases) {
    // The capture keeps growing, so each case starts by emptying it.
    captured_.str("");
    fixClock(c.seconds, c.milliseconds);
    printTimeStampMs();
    EXPECT_EQ(output(), c.expected) << c.seconds << " s, " << c.milliseconds << " ms";
  }
}

TEST_F(LogStampTest, HandlerStampShowsManagerNumber) {
  fixClock(kJune1993, 0);
  printHandlerStamp();
  // Changed between two prints, which shows that the number is read at each print.
  managerNumber = 7;
  printHandlerStamp();
  EXPECT_EQ(output(),
            "PVSS00qel(0) - Wed Jun 30 21:49:08 1993\n\t"
            "PVSS00qel(7) - Wed Jun 30 21:49:08 1993\n\t");
}

TEST_F(LogStampTest, CurrentTimeComesFromTheSource) {
  fixClock(kJune1993, 640);
  long seconds = 0;
  int milliseconds = 0;
  EXPECT_EQ(getCurrentTime(seconds, milliseconds), 1);
  EXPECT_EQ(seconds, kJune1993);
  EXPECT_EQ(milliseconds, 640);
  EXPECT_EQ(getMilliseconds(), 640);

  // A source that overshoots the second carries into the seconds.
  fixClock(kJune1993, 1500);
  EXPECT_EQ(getCurrentTime(seconds, milliseconds), 1);
  EXPECT_EQ(seconds, kJune1993 + 1);
  EXPECT_EQ(milliseconds, 500);
}

TEST_F(LogStampTest, NullSourceRestoresTheSystemClock) {
  fixClock(kJune1993, 0);
  setTimeSource(nullptr);
  long seconds = 0;
  // Starts outside 0 to 999, so the range check fails if the call leaves it untouched.
  int milliseconds = -1;
  getCurrentTime(seconds, milliseconds);
  const long now = static_cast<long>(std::time(nullptr));
  // The two clocks are read one after the other, so a second may pass in between.
  EXPECT_LE(std::labs(seconds - now), 2);
  EXPECT_GE(milliseconds, 0);
  EXPECT_LE(milliseconds, 999);
}

}  // namespace
