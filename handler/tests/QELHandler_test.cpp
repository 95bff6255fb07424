/*
 * Drives the handler's start, cycle and exit hooks by hand on a local engine and checks its
 * configuration name, its heartbeat and its log lines. The time source is replaced by one that
 * returns the fixture's `now`, so seconds pass only when a test says so. The heartbeat tests
 * create the datapoint before the handler starts and then call the cycle hook at chosen times; one
 * test leaves the datapoint out to see the heartbeat switched off.
 */
#include "QELHandler.h"

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace {

using qeltest::Sandbox;
using qeltest::valueOf;

const char kHeartbeat[] = "PVSS00qel_1.heart_beat";

class QELHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qeltest::defineConfig(box.engine(), "kvQELDefaultConfig", {"X.Q1.R005"});
    // The clock reads `now` at each call, so changing the member is enough to move the time. It is
    // installed before a test starts a handler.
    setTimeSource([this](long& seconds, int& milliseconds) {
      seconds = now;
      milliseconds = 0;
    });
  }

  // Not part of SetUp(), because one test needs this datapoint to be missing.
  void withHeartbeatDatapoint() {
    box.define("QelHeartbeat", {{"heart_beat", DPEL_INT}});
    box.create("PVSS00qel_1", "QelHeartbeat");
  }

  QELHandler& startHandler(const char* configName = "") {
    // An empty id range: no instance datapoints needed.
    return box.startHandler(configName, "V2_1", "V2_0", &startOutput);
  }

  // One running pass's hook at the clock's time.
  void cycleAt(QELHandler& handler, long seconds) {
    // The time has to be set first, since the handler asks the clock during the hook.
    now = seconds;
    handler.onCycle();
  }

  Sandbox box;
  long now = 1700000000;
  std::string startOutput;
};

TEST_F(QELHandlerTest, EmptyConfigNameSelectsTheDefaultDatapoint) {
  QELHandler& handler = startHandler();
  EXPECT_STREQ(handler.getConfigDpName(), "kvQELDefaultConfig");
  EXPECT_NE(handler.getConfig(), nullptr);
  EXPECT_EQ(qeltest::occurrences(startOutput, "PVSS00qel(1) - "), 1) << startOutput;
  EXPECT_NE(startOutput.find("\n\t*** Using QEL Config DP: kvQELDefaultConfig\n"),
            std::string::npos)
      << startOutput;
}

TEST_F(QELHandlerTest, GivenConfigNameIsKeptAsACopy) {
  char name[] = "kvQELDefaultConfig";
  // NoRun builds the handler without its start hook, so the constructor's copies can be checked
  // while no configuration exists yet.
  QELHandler& handler = box.start<QELHandler>(name, "V2_01", "V2_02", QELHandler::NoRun{});
  // The caller's buffer is changed after construction; a handler that had kept only the pointer
  // would now show "XvQELDefaultConfig".
  name[0] = 'X';
  EXPECT_STREQ(handler.getConfigDpName(), "kvQELDefaultConfig");
  EXPECT_STREQ(handler.getFirstIdText(), "V2_01");
  EXPECT_STREQ(handler.getLastIdText(), "V2_02");
  EXPECT_EQ(handler.getConfig(), nullptr) << "made by the start hook only";
}

TEST_F(QELHandlerTest, HeartbeatCountsUpEveryFifteenSeconds) {
  withHeartbeatDatapoint();
  QELHandler& handler = startHandler();
  cycleAt(handler, now);
  EXPECT_EQ(valueOf<IntegerVar>(box.engine(), kHeartbeat), 1) << "first running pass";
  const int writes = box.engine().writeCount();
  const long first = now;

  cycleAt(handler, first + 14);
  EXPECT_EQ(box.engine().writeCount(), writes) << "nothing at 14 s";
  cycleAt(handler, first + 15);
  EXPECT_EQ(valueOf<IntegerVar>(box.engine(), kHeartbeat), 2);
  // The interval runs from the last beat, not from multiples of 15: the beat came at 15, so 29 is
  // 14 s later and does nothing, while 31 is 16 s later and beats.
  cycleAt(handler, first + 29);
  cycleAt(handler, first + 31);
  EXPECT_EQ(valueOf<IntegerVar>(box.engine(), kHeartbeat), 3) << "15 s after the last one";
  EXPECT_EQ(beatCount, 3);
  EXPECT_EQ(lastBeat, first + 31);
  EXPECT_EQ(heartbeatEnabled, 1);
}

TEST_F(QELHandlerTest, HeartbeatGoesOnPastTwoToThe31Seconds) {
  withHeartbeatDatapoint();
  QELHandler& handler = startHandler();
  // The next beat falls at 2147483660, above the 32-bit signed range, so a time or difference kept
  // in 32 bits would go wrong here.
  const long before = 2147483640L;  // 8 s before 2^31 seconds (January 2038)
  cycleAt(handler, before);
  EXPECT_EQ(valueOf<IntegerVar>(box.engine(), kHeartbeat), 1);
  cycleAt(handler, before + 20);
  EXPECT_EQ(valueOf<IntegerVar>(box.engine(), kHeartbeat), 2) << "the clock crossed 2^31";
  cycleAt(handler, before + 34);
  EXPECT_EQ(valueOf<IntegerVar>(box.engine(), kHeartbeat), 2) << "14 s after the last one";
  cycleAt(handler, before + 35);
  EXPECT_EQ(valueOf<IntegerVar>(box.engine(), kHeartbeat), 3);
}

TEST_F(QELHandlerTest, MissingHeartbeatDatapointIsReportedOnceAndNotTriedAgain) {
  QELHandler& handler = startHandler();
  const int writes = box.engine().writeCount();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) {
    // cycleAt() moves `now` itself, so the steps add up: the passes come at 0, 15, 45, 90 and 150
    // s. Each is therefore late enough for a beat, and only the switched-off heartbeat keeps the
    // later ones quiet.
    cycleAt(handler, now + 15 * i);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(qeltest::occurrences(out, " Does Not Exist"), 1) << out;
  EXPECT_NE(out.find("dpSet: PVSS00qel_1.heart_beat:_original.._value Does Not Exist\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(heartbeatEnabled, 0);
  // The failed first attempt is counted as well, so the counter is 1 although nothing was written.
  EXPECT_EQ(beatCount, 1);
  EXPECT_EQ(box.engine().writeCount(), writes);
}

TEST_F(QELHandlerTest, ExitHookLogsTheEnd) {
  QELHandler& handler = startHandler();
  testing::internal::CaptureStdout();
  handler.onExit();
  const std::string out = testing::internal::GetCapturedStdout();
  // The prefix takes 15 characters and the date 24. The date changes from run to run and is left
  // out of the comparison; the size is checked first because substr() throws when it starts past
  // the end.
  ASSERT_GT(out.size(), 15u + 24u);
  EXPECT_EQ(out.substr(0, 15), "PVSS00qel(1) - ");
  EXPECT_EQ(out.substr(15 + 24), "\n\tExiting... \n") << out;
}

}  // namespace
