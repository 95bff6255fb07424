/*
 * Writes values through DpObject while the engine is told how many writes to refuse, and checks
 * attempts, result, log output, exit request and stored value together. A single value is tried up
 * to five times, a list of attributes once; giving up prints a line and sets exitFlag. With a
 * batch open, dpSet queues the value and leaves the engine alone. Output is captured only around
 * the call under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "EngineFixture.h"

namespace {

// Already in canonical form, so the log line can be expected to quote it unchanged. setInt(".Int")
// on W1 has to arrive at the same name.
constexpr char kIntName[] = "System1:W1.Int:_original.._value";

class DpSetTest : public EngineFixture {};

struct RefusalCase {
  int refusals;        // writes the engine refuses before accepting again
  // One more than the refusals, but at most five: 4 refusals give 5 writes and success, 5 refusals
  // give 5 writes and failure.
  int expectedWrites;  // platform writes that dpSet makes
  int expectedResult;
  bool givesUp;  // the exit line and the exit request
};

TEST_F(DpSetTest, RetriesRefusedWritesUpToFiveAttempts) {
  const RefusalCase cases[] = {
      {0, 1, 1, false}, {1, 2, 1, false}, {4, 5, 1, false},
      {5, 5, 0, true},  {7, 5, 0, true},  // the sixth write would be accepted; dpSet never makes it
  };
  // By full name, and by the own-element setter, whose first attempt is
  // made on a road of its own.
  const std::function<int(DpObject&)> writes[] = {
      [](DpObject& object) { return object.dpSet(kIntName, IntegerVar(42)); },
      [](DpObject& object) { return object.setInt(".Int", 42); },
  };
  for (const auto& write : writes) {
    for (const RefusalCase& c : cases) {
      SCOPED_TRACE("refusals " + std::to_string(c.refusals));
      // Cases that give up leave the flag set, and it would carry over into the next case.
      exitFlag = 0;
      DpObject object("W1", &manager());
      // Must come before refuseWrites(), or this write would use up one of the refusals meant for
      // dpSet.
      engine().set("W1.Int", IntegerVar(0));
      engine().refuseWrites(c.refusals);
      int writesBefore = engine().writeCount();
      // The manager is shared by all cases in this test, so its counters are compared by
      // difference.
      const unsigned long long retriesBefore = manager().getWriteRetries();
      const unsigned long long refusedBefore = manager().getRefusedWrites();

      testing::internal::CaptureStdout();
      int result = write(object);
      std::string out = testing::internal::GetCapturedStdout();

      EXPECT_EQ(result, c.expectedResult);
      EXPECT_EQ(engine().writeCount() - writesBefore, c.expectedWrites);
      // The first attempt is no retry: 5 writes are 4 retries.
      EXPECT_EQ(manager().getWriteRetries() - retriesBefore,
                static_cast<unsigned long long>(c.expectedWrites - 1));
      // Counts calls that gave up, not single refusals, so five refused attempts add just 1.
      EXPECT_EQ(manager().getRefusedWrites() - refusedBefore, c.givesUp ? 1u : 0u);
      if (c.givesUp) {
        EXPECT_TRUE(IsStampedEntry(
            out, std::string("dpSet: ") + kIntName + " returned PVSS_FALSE, Exiting..."));
        EXPECT_EQ(exitFlag.load(), 1);
        EXPECT_EQ(stored("W1.Int")->formatValue(), "0");
      } else {
        EXPECT_EQ(out, "");
        EXPECT_EQ(exitFlag.load(), 0);
        EXPECT_EQ(stored("W1.Int")->formatValue(), "42");
      }
      // Giving up can leave refusals unspent: with 7 set and 5 attempts made, 2 remain and would
      // hit the next case's starting write.
      engine().refuseWrites(0);
    }
  }
}

// A name that fails the checks is an error of this one call: it is logged and returns 0, but
// unlike a refused write it neither retries nor requests an exit.
TEST_F(DpSetTest, UnknownOrOverlongNameIsLoggedAndNothingWrittenOrQueued) {
  DpObject object("W1", &manager());
  // Too long for a full name, and also for the log, which shows the first 64 characters followed
  // by dots.
  const std::string tooLong = std::string("System1:W1.Int") + std::string(300, 'x');
  struct Case {
    std::string name;
    std::string logged;
  };
  const Case cases[] = {
      {"System1:W1.Nope:_original.._value",
       "dpSet: System1:W1.Nope:_original.._value Does Not Exist"},
      {tooLong, "dpSet: " + tooLong.substr(0, 64) + "... name too long"},
  };
  // The order matters: the batch opened in the second round is not closed again within the loop.
  for (bool batchOpen : {false, true}) {
    if (batchOpen) {
      manager().startMultiple();
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(batchOpen ? "batch open: " : "no batch: ") + c.logged);
      int writesBefore = engine().writeCount();
      testing::internal::CaptureStdout();
      int result = object.dpSet(c.name.c_str(), IntegerVar(1));
      std::string out = testing::internal::GetCapturedStdout();

      EXPECT_EQ(result, 0);
      EXPECT_TRUE(IsStampedEntry(out, c.logged));
      EXPECT_EQ(engine().writeCount(), writesBefore);
      EXPECT_EQ(batch().count(), 0);
      // A failed call must leave the batch as it was, neither opening one nor closing the
      // caller's.
      EXPECT_EQ(manager().isBatchOpen(), batchOpen ? 1 : 0);
      EXPECT_EQ(exitFlag.load(), 0);
    }
  }
}

TEST_F(DpSetTest, OpenBatchQueuesInsteadOfWriting) {
  DpObject object("W1", &manager());
  manager().startMultiple();
  int writesBefore = engine().writeCount();

  {
    // The variable is changed and then goes out of scope before the queue is looked at, so a
    // stored reference would show 8 or point at a dead object.
    IntegerVar value(7);
    EXPECT_EQ(object.dpSet(kIntName, value), 1);
    value.setValue(8);  // the queued write holds a copy of its own
  }

  EXPECT_EQ(engine().writeCount(), writesBefore);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_STREQ(queued()[0]->getItemName(), kIntName);
  EXPECT_TRUE(SameValue(&queued()[0]->getValue(), IntegerVar(7)));
  EXPECT_EQ(queued()[0]->getOrder(), 0);
  // Queuing returns 1 as well, so that result alone does not mean the value has reached the
  // engine.
  EXPECT_EQ(stored("W1.Int")->formatValue(), "0");
}

TEST_F(DpSetTest, MultipleAttributesWriteTheCallersListInOneAttempt) {
  DpObject object("W1", &manager());
  DpIdValueList list;
  list.appendItem(idOf("W1.Int:_original.._value"), IntegerVar(5));
  list.appendItem(idOf("W1.Text:_original.._value"), TextVar("five"));
  int writesBefore = engine().writeCount();

  testing::internal::CaptureStdout();
  EXPECT_EQ(object.dpSetMultipleAttributes(list), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Both items travel in one platform write, so the list counts as a single attempt.
  EXPECT_EQ(engine().writeCount() - writesBefore, 1);
  EXPECT_EQ(stored("W1.Int")->formatValue(), "5");
  EXPECT_EQ(stored("W1.Text")->formatValue(), "five");
  // The list still belongs to the caller and must come back with its items in place.
  EXPECT_EQ(list.getNumberOfItems(), 2u);
  EXPECT_EQ(exitFlag.load(), 0);
}

TEST_F(DpSetTest, RefusedMultipleAttributesLogTwoLinesAndRequestExit) {
  DpObject object("W1", &manager());
  DpIdValueList list;
  list.appendItem(idOf("W1.Int:_original.._value"), IntegerVar(5));
  list.appendItem(idOf("W1.Text:_original.._value"), TextVar("five"));
  // One refusal is enough to tell: a second attempt would be accepted, and the result would then
  // be 1.
  engine().refuseWrites(1);
  int writesBefore = engine().writeCount();

  testing::internal::CaptureStdout();
  int result = object.dpSetMultipleAttributes(list);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(engine().writeCount() - writesBefore, 1);  // no second attempt
  EXPECT_EQ(manager().getRefusedWrites(), 1u);
  EXPECT_EQ(manager().getWriteRetries(), 0u);
  // The second line gives the number of items in the list, here 2.
  EXPECT_TRUE(IsStampedEntry(
      out, "dpSetMultipleAttributes: returned PVSS_FALSE, Exiting...\nSetting Attributes: 2"));
  EXPECT_EQ(exitFlag.load(), 1);
  EXPECT_EQ(list.getNumberOfItems(), 2u);
  EXPECT_EQ(stored("W1.Int")->formatValue(), "0");
}

}  // namespace
