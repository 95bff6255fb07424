/*
 * Drives subscriptions, reads and disconnects through DpObject against the fixture's engine and
 * checks what is filed, delivered and released. A typical test makes a request on a recording
 * object, calls dispatchOnce() so that waiting answers and hotlinks arrive, then compares the
 * shared log through takeLog(), which also empties it for the next step. Subscriptions show up in
 * the manager's table at once, before any value has come; reads never appear there. Where the
 * engine would not give the wanted answer, a test builds one with craftAnswer() and hands it
 * straight to an ElementAnswer, which it then has to delete itself.
 */
#include "DpObject.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DpClient.h"
#include "ElementAnswer.h"
#include "ElementItem.h"
#include "EngineFixture.h"
#include "ErrHdl.h"
#include "Manager.h"
#include "WaitForAnswer.h"

namespace {

using Log = std::vector<std::string>;

class DpObjectTest : public EngineFixture {
 protected:
  // Holds subscription records only. A read is not filed, so a count of 0 means no subscription is
  // left, whatever reads are still under way.
  NamedItemTable& table() { return manager().getSubscriptionTable(); }
  // Builds the name a subscription is filed under: full("ApiTest1", ".Value.Int") gives
  // "System1:ApiTest1.Value.Int:_online.._value". The datapoint must come without its system and
  // the element without a trailing dot, or the text will not equal the canonical name.
  static std::string full(const std::string& dp, const std::string& element) {
    return "System1:" + dp + element + ":_online.._value";
  }
};

// An answer made outside the wrappers: one group per entry, each with the
// given text values; `error` puts an error into that group.
struct CraftedGroup {
  // Appended even when error is set, so a group can carry an error and items together.
  std::vector<std::string> values;
  bool error = false;
};
// The caller owns the answer through the unique_ptr; groups and items are handed on as raw
// pointers and not deleted here. In a call such as callBack(*craftAnswer(...)) the temporary lives
// until the full expression ends, so it outlasts the delivery.
std::unique_ptr<DpMsgAnswer> craftAnswer(const std::vector<CraftedGroup>& groups) {
  auto answer = std::make_unique<DpMsgAnswer>();
  for (const CraftedGroup& g : groups) {
    auto* group = new AnswerGroup;
    if (g.error)
      group->setError(ErrClass(42, "crafted"));
    for (const std::string& v : g.values) {
      // The identifier is left at its default, so delivery in these tests rests on the answer's
      // record and not on what an item says it belongs to.
      group->appendItem(new AnswerItem(DpIdentifier(), new TextVar(v.c_str())));
    }
    answer->appendGroup(group);
  }
  return answer;
}

// A missing or null name gives an empty string and not a null pointer, so the result can be used
// as a C string in each of these cases.
TEST_F(DpObjectTest, NameResolvesToTheCanonicalNameOrEmpty) {
  struct Case {
    const char* given;
    const char* canonical;
  };
  const Case cases[] = {
      {"ApiTest1", "System1:ApiTest1"},
      {"System1:ApiTest1", "System1:ApiTest1"},
      {"ApiTest1.", "System1:ApiTest1"},
      {"NoSuchDp", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    DpObject dp(c.given, &manager());
    ASSERT_NE(dp.getDpName(), nullptr);
    EXPECT_STREQ(dp.getDpName(), c.canonical) << (c.given != nullptr ? c.given : "null");
    EXPECT_EQ(dp.getManager(), &manager());
  }
}

// Follows one subscription through its life: filed at once, first value by the answer, later
// values by hotlinks, then ended. The same record must serve all deliveries.
TEST_F(DpObjectTest, SubscriptionDeliversCurrentValueThenEveryWrite) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  const std::string name = full("ApiTest1", ".State.WriteError");
  ASSERT_NE(dp.dpConnect(".State.WriteError"), 0u);

  ASSERT_EQ(table().count(), 1);
  ElementItem* record = manager().findItem(name.c_str());
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->getConnectedName(), name.c_str());
  EXPECT_STREQ(record->getElementName(), ".State.WriteError");
  EXPECT_EQ(record->getOwner(), &dp);

  dispatchOnce();
  // A value brought by the answer has no "hotlink done" line after it. That line marks the end of
  // a hotlink message and tells the two ways of delivery apart.
  EXPECT_EQ(takeLog(), (Log{".State.WriteError=0"}));
  EXPECT_EQ(manager().findItem(name.c_str()), record);  // the answer left it alive

  DpClient other(engine());
  ASSERT_EQ(other.set("ApiTest1.State.WriteError", BitVar(1)), 1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{".State.WriteError=1", "hotlink done"}));
  EXPECT_EQ(dp.records.back(), record);

  EXPECT_EQ(dp.dpDisconnect(".State.WriteError"), 1u);
  EXPECT_EQ(table().count(), 0);
  // The value is changed back, from 1 to 0, so a subscription still alive would have a real change
  // to report. The empty log also rules out a hotlink message without a receiver.
  ASSERT_EQ(other.set("ApiTest1.State.WriteError", BitVar(0)), 1);
  dispatchOnce();
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(DpObjectTest, ReadRecordGoesWithItsAnswer) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(42)), 1);
  // The starting text differs from null, so the later check for null also proves that the action
  // ran.
  const char* connected = "unset";
  // The name is taken during delivery because the record must not be touched after the dispatch:
  // it is released together with its answer.
  dp.valueAction = [&](ElementItem* item) { connected = item->getConnectedName(); };
  ASSERT_NE(dp.dpGet(".Value.Int"), 0u);
  EXPECT_EQ(table().count(), 0);

  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{".Value.Int=42"}));
  // A read record has no connected name, as it was never filed under one.
  EXPECT_EQ(connected, nullptr);

  // Nothing subscribed: a later write reaches no one. (The record itself is
  // released with its answer; LeakSanitizer would report it otherwise.)
  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(43)), 1);
  dispatchOnce();
  EXPECT_TRUE(takeLog().empty());
}

// Runs every accepted spelling through connect, read, write and disconnect, and expects one
// canonical record each time. The element name kept in the record stays as the caller wrote it,
// since the log entries are made from it.
TEST_F(DpObjectTest, TwoNameFormsAddTheSuffixUnlessAConfigPartIsNamed) {
  struct Case {
    const char* dp;
    const char* element;
    const char* filedAs;  // null: refused
  };
  const char* canonical = "System1:ApiTest2.Value.Int:_online.._value";
  const Case cases[] = {
      {"System1:ApiTest2", ".Value.Int:_online.._value", canonical},
      {"System1:ApiTest2", ".Value.Int", canonical},
      // Filed under the canonical name, the one hotlinks come under.
      {"ApiTest2", ".Value.Int", canonical},
      {"ApiTest2", ".Value.Int.", canonical},
      {"ApiTest2.Value", ".Int", canonical},
      // One ':' only, from the config part: the suffix is added once more and
      // the name no longer resolves.
      {"ApiTest2", ".Value.Int:_online.._value", nullptr},
  };
  // The object stands for ApiTest1 while the requests go to ApiTest2, so a result can only come
  // from the datapoint named in the call.
  RecordingDp dp("ApiTest1", &manager(), log_);
  DpClient other(engine());
  // Counts on across the cases, because the engine keeps its value between them. The first
  // accepted case finds 0 and writes 1 and 2, so the second must find 2 as its current value.
  int written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dp) + c.element);
    const unsigned int result = dp.dpConnect(c.dp, c.element);
    if (c.filedAs == nullptr) {
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(table().count(), 0);
      // A read builds its name by the same rule as a subscription, so it has to be refused for the
      // same text.
      EXPECT_EQ(dp.dpGet(c.dp, c.element), 0u);
      continue;
    }
    EXPECT_NE(result, 0u);
    ElementItem* record = manager().findItem(c.filedAs);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->getConnectedName(), c.filedAs);
    EXPECT_STREQ(record->getElementName(), c.element);
    EXPECT_EQ(record->getOwner(), &dp);
    EXPECT_NE(dp.dpGet(c.dp, c.element), 0u);
    dispatchOnce();
    const std::string current = std::string(c.element) + "=" + std::to_string(written);
    // Two equal entries: one from the answer to dpConnect, one from the answer to dpGet, both
    // delivered in the same dispatch.
    EXPECT_EQ(takeLog(), (Log{current, current}));

    ASSERT_EQ(other.set("ApiTest2.Value.Int", IntegerVar(++written)), 1);
    dispatchOnce();
    EXPECT_EQ(takeLog(),
              (Log{std::string(c.element) + "=" + std::to_string(written), "hotlink done"}));

    EXPECT_EQ(dp.dpDisconnect(c.dp, c.element), 1u);
    EXPECT_EQ(table().count(), 0);
    // This write reaches nobody, yet it must raise written as well, or the next case would expect
    // an outdated current value.
    ASSERT_EQ(other.set("ApiTest2.Value.Int", IntegerVar(++written)), 1);
    dispatchOnce();
    EXPECT_TRUE(takeLog().empty());
  }
}

// A one-name subscription is filed under the canonical name too, also when
// its element text spells the element otherwise, and goes again by the same
// text.
TEST_F(DpObjectTest, OneNameFormsAreFiledUnderTheCanonicalName) {
  const char* canonical = "System1:ApiTest2.Value.Int:_online.._value";
  RecordingDp dp("ApiTest2", &manager(), log_);
  DpClient other(engine());
  int written = 0;
  for (const char* element : {".Value.Int", ".Value.Int."}) {
    SCOPED_TRACE(element);
    ASSERT_NE(dp.dpConnect(element), 0u);
    ElementItem* record = manager().findItem(canonical);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->getElementName(), element);
    dispatchOnce();
    // Throws away the entry of the first answer, so that the comparison below sees the hotlink
    // alone.
    takeLog();
    ASSERT_EQ(other.set("ApiTest2.Value.Int", IntegerVar(++written)), 1);
    dispatchOnce();
    EXPECT_EQ(takeLog(),
              (Log{std::string(element) + "=" + std::to_string(written), "hotlink done"}));
    EXPECT_EQ(dp.dpDisconnect(element), 1u);
    EXPECT_EQ(table().count(), 0);
  }
}

// Two objects of different datapoints hold records under one name. Delivery goes to both, while a
// disconnect has to pick the record by its owner and not just by the name.
TEST_F(DpObjectTest, OneNameAndTwoNameSubscriptionsOfOneElementBothHear) {
  // The tag is put in front of each log entry, so objects that share log_ can be told apart.
  TaggedDp own("own", "ApiTest2", &manager(), log_);
  TaggedDp foreign("foreign", "ApiTest1", &manager(), log_);
  TaggedDp bystander("bystander", "ApiTest1", &manager(), log_);
  ASSERT_NE(own.dpConnect(".Value.Int"), 0u);
  ASSERT_NE(foreign.dpConnect("ApiTest2", ".Value.Int"), 0u);
  EXPECT_EQ(table().countName(full("ApiTest2", ".Value.Int").c_str()), 2);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"own:.Value.Int=0", "foreign:.Value.Int=0"}));

  ASSERT_EQ(engine().set("ApiTest2.Value.Int", IntegerVar(7)), 1);
  dispatchOnce();
  // One "hotlink done" for two deliveries: the platform sends a single message, which is passed on
  // to each record in the order of filing.
  EXPECT_EQ(takeLog(), (Log{"own:.Value.Int=7", "foreign:.Value.Int=7", "hotlink done"}));

  // Holding none of its own, it ends none, by either spelling of the name.
  EXPECT_EQ(bystander.dpDisconnect("ApiTest2", ".Value.Int"), 0u);
  EXPECT_EQ(bystander.dpDisconnect("System1:ApiTest2", ".Value.Int"), 0u);
  EXPECT_EQ(table().count(), 2);
  // Ends the foreign object's record, not the one filed first.
  EXPECT_EQ(foreign.dpDisconnect("ApiTest2", ".Value.Int"), 1u);
  ASSERT_EQ(table().count(), 1);
  ASSERT_EQ(engine().set("ApiTest2.Value.Int", IntegerVar(8)), 1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"own:.Value.Int=8", "hotlink done"}));
  EXPECT_EQ(own.dpDisconnect(".Value.Int"), 1u);
  EXPECT_EQ(table().count(), 0);
}

TEST_F(DpObjectTest, AnswerItemsAllGoToTheOneRecordInOrder) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  // Not registered with the manager, so it counts as a read record and belongs to the answer made
  // from it.
  auto* record = new ElementItem(".Value.Text", &dp);
  auto* answer = new ElementAnswer(record);
  answer->callBack(*craftAnswer({{{"first", "second"}}, {{"third"}}}));
  EXPECT_EQ(takeLog(), (Log{".Value.Text=first", ".Value.Text=second", ".Value.Text=third"}));
  // The same pointer three times: the group an item sits in makes no difference to where it goes.
  EXPECT_EQ(dp.records, (std::vector<ElementItem*>{record, record, record}));
  delete answer;  // takes the read record with it
}

// Only the first group's error is looked at. In "error later" the second group holds an error too,
// yet "b" and "c" are delivered and no error is counted.
TEST_F(DpObjectTest, OnlyAnErrorInTheFirstGroupStopsDelivery) {
  struct Case {
    const char* what;
    std::vector<CraftedGroup> groups;
    Log delivered;
    int errors;
  };
  const std::vector<Case> cases = {
      {"error first", {{{"a"}, true}, {{"b"}}}, {}, 1},
      {"error later", {{{"a"}}, {{"b", "c"}, true}}, {".E=a", ".E=b", ".E=c"}, 0},
      {"no groups", {}, {}, 0},
  };
  RecordingDp dp("ApiTest1", &manager(), log_);
  for (const Case& c : cases) {
    // The error count is a running total that earlier cases have already raised, so each case
    // compares the difference.
    const int errorsBefore = ErrHdl::errorCount();
    auto* answer = new ElementAnswer(new ElementItem(".E", &dp));
    answer->callBack(*craftAnswer(c.groups));
    // The platform never held this answer, so the test has to release it, and the record goes with
    // it.
    delete answer;
    EXPECT_EQ(takeLog(), c.delivered) << c.what;
    EXPECT_EQ(ErrHdl::errorCount() - errorsBefore, c.errors) << c.what;
  }
}

// A failed answer costs the current value but not the subscription: one error is counted, the
// record stays filed, and the next write is delivered as usual.
TEST_F(DpObjectTest, FailedAnswerLeavesTheSubscriptionInPlace) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  const int errorsBefore = ErrHdl::errorCount();
  // Has to be set before the request whose answer shall fail. It is spent on that answer, which is
  // why the read further down needs a call of its own.
  engine().failNextAnswer(ErrClass(7, "no value"));
  ASSERT_NE(dp.dpConnect(".Value.Int"), 0u);
  dispatchOnce();
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(ErrHdl::errorCount() - errorsBefore, 1);
  EXPECT_EQ(table().count(), 1);

  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(5)), 1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{".Value.Int=5", "hotlink done"}));
  dp.dpDisconnect(".Value.Int");

  engine().failNextAnswer(ErrClass(8, "no value"));
  ASSERT_NE(dp.dpGet(".Value.Int"), 0u);
  dispatchOnce();
  EXPECT_TRUE(takeLog().empty());
  // Measured from the same starting count as above, so the failed subscription and the failed read
  // make 2.
  EXPECT_EQ(ErrHdl::errorCount() - errorsBefore, 2);
}

// A result of 0 from dpConnect does not always mean that nothing was filed. When the name resolves
// but the request is refused, the record stays in the table, and the caller still has to
// disconnect to get rid of it.
TEST_F(DpObjectTest, RefusedRequestKeepsOnlyTheSubscriptionRecord) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  engine().loseEventConnections();        // names still resolve, requests are refused
  EXPECT_EQ(dp.dpGet(".Value.Int"), 0u);  // its record went with the answer
  EXPECT_EQ(dp.dpConnect(".Value.Int"), 0u);
  ElementItem* record = manager().findItem(full("ApiTest1", ".Value.Int").c_str());
  ASSERT_NE(record, nullptr);
  // The record outlives the refused answer, so a link left in place would point at freed memory.
  EXPECT_EQ(record->getPendingAnswer(), nullptr);  // the refused answer is gone
  dispatchOnce();
  EXPECT_TRUE(takeLog().empty());
  dp.dpDisconnect(".Value.Int");
  EXPECT_EQ(table().count(), 0);
}

// Here the name fails before any request is made, so no record is filed, in contrast to a refused
// request for a name that resolves.
TEST_F(DpObjectTest, UnresolvableNamesSendAndFileNothing) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  // The object can be made for an unknown datapoint; only its requests fail.
  RecordingDp missing("NoSuchDp", &manager(), log_);
  EXPECT_EQ(dp.dpConnect(".NoSuch"), 0u);
  EXPECT_EQ(dp.dpGet(".NoSuch"), 0u);
  EXPECT_EQ(dp.dpConnect("NoSuchDp", ".Value.Int"), 0u);
  EXPECT_EQ(missing.dpConnect(".Value.Int"), 0u);
  EXPECT_EQ(missing.dpGet(".Value.Int"), 0u);
  EXPECT_EQ(table().count(), 0);
  dispatchOnce();
  EXPECT_TRUE(takeLog().empty());
}

// The limit applies to the complete name with system, element and suffix, and a name of exactly
// kMaxFullName characters is still accepted.
TEST_F(DpObjectTest, FullNamesOverTheLimitAreRefused) {
  RecordingDp fits(kLongestFittingDp.c_str(), &manager(), log_);
  RecordingDp over(kOneTooLongDp.c_str(), &manager(), log_);
  // Makes sure that the refusals below are due to the length and not to a name that does not
  // resolve.
  ASSERT_STREQ(over.getDpName(), ("System1:" + kOneTooLongDp).c_str());  // the datapoint exists

  EXPECT_EQ(over.dpConnect(".Value.Int"), 0u);
  EXPECT_EQ(over.dpGet(".Value.Int"), 0u);
  EXPECT_EQ(over.dpDisconnect(".Value.Int"), 0u);
  EXPECT_EQ(fits.dpConnect(("System1:" + kOneTooLongDp).c_str(), ".Value.Int"), 0u);
  // Fits as given, but not as the canonical name it would be filed under.
  EXPECT_EQ(fits.dpConnect(kOneTooLongDp.c_str(), ".Value.Int"), 0u);
  EXPECT_EQ(fits.dpDisconnect(kOneTooLongDp.c_str(), ".Value.Int"), 0u);
  EXPECT_EQ(fits.dpGet(std::string(300, 'x').c_str(), ".Value.Int"), 0u);
  EXPECT_EQ(table().count(), 0);

  const std::string longest = full(kLongestFittingDp, ".Value.Int");
  // Ties the fixture's constant to the limit. Should either change, the test stops here instead of
  // passing with a name well inside the range.
  ASSERT_EQ(longest.size(), static_cast<size_t>(DpObject::kMaxFullName));
  EXPECT_NE(fits.dpConnect(".Value.Int"), 0u);
  EXPECT_NE(fits.dpConnect(kLongestFittingDp.c_str(), ".Value.Int"), 0u);
  // The one-name and the two-name form lead to the same canonical name, so both records lie under
  // it.
  EXPECT_EQ(table().countName(longest.c_str()), 2);

  dispatchOnce();
  // The fitting subscriptions' answers only.
  EXPECT_EQ(takeLog(), (Log{".Value.Int=0", ".Value.Int=0"}));
  EXPECT_EQ(fits.dpDisconnect(kLongestFittingDp.c_str(), ".Value.Int"), 1u);
  EXPECT_EQ(fits.dpDisconnect(".Value.Int"), 1u);
  EXPECT_EQ(table().count(), 0);
}

// A request the test makes past the wrappers, so that the platform holds a
// subscription for which no record is filed.
class IgnoredAnswer : public WaitForAnswer {
 public:
  void callBack(DpMsgAnswer&) override {}
};

// With no record filed under the name, dpDisconnect passes the request on to the platform and
// returns its result. This differs from the case where another object's record is filed there:
// then nothing is ended.
TEST_F(DpObjectTest, DisconnectWithoutRecordStillAsksThePlatform) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  DpIdentifier id;
  ASSERT_NE(Manager::getId(full("ApiTest1", ".Value.Int").c_str(), id), 0);
  ASSERT_EQ(Manager::dpConnect(id, new IgnoredAnswer, 1), 1);
  // Lets the first answer arrive and be dropped, so that only the subscription itself is left to
  // end.
  dispatchOnce();

  EXPECT_EQ(dp.dpDisconnect(".Value.Int"), 1u);  // the platform's subscription ended
  EXPECT_EQ(dp.dpDisconnect(".Value.Int"), 0u);  // none left: the platform says 0
  EXPECT_EQ(table().count(), 0);
  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(3)), 1);
  dispatchOnce();
  EXPECT_TRUE(takeLog().empty());  // not even a hotlink message came
}

// The record is removed even though its name no longer resolves and the platform cannot be asked.
// Otherwise a subscription could not be cleared away once its datapoint is gone.
TEST_F(DpObjectTest, DisconnectOfUnresolvableNameStillDestroysTheRecord) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  const char* name = "System1:Gone.X:_online.._value";
  // Filed by hand, since dpConnect files nothing for a name that does not resolve. "System1:Gone"
  // and ".X" with the suffix added give exactly the registered name, so the lookup works on the
  // text alone.
  auto* record = new ElementItem(".X", &dp);
  manager().registerItem(record, name);
  record->setConnectedName(name);
  ASSERT_EQ(table().count(), 1);

  EXPECT_EQ(dp.dpDisconnect("System1:Gone", ".X"), 0u);
  EXPECT_EQ(table().count(), 0);
  EXPECT_EQ(manager().findItem(name), nullptr);
}

TEST_F(DpObjectTest, TwoSubscriptionsOfOneElementBothHearEveryChange) {
  TaggedDp first("first", "ApiTest1", &manager(), log_);
  TaggedDp second("second", "ApiTest1", &manager(), log_);
  const std::string name = full("ApiTest1", ".Value.UInt");
  ASSERT_NE(first.dpConnect(".Value.UInt"), 0u);
  ASSERT_NE(second.dpConnect(".Value.UInt"), 0u);
  EXPECT_EQ(table().countName(name.c_str()), 2);
  dispatchOnce();  // each record has its own answer
  EXPECT_EQ(takeLog(), (Log{"first:.Value.UInt=0", "second:.Value.UInt=0"}));

  // Two rounds, to show that a delivery does not use up either record.
  for (unsigned int value : {1u, 2u}) {
    ASSERT_EQ(engine().set("ApiTest1.Value.UInt", UIntegerVar(value)), 1);
    dispatchOnce();
    const std::string v = std::to_string(value);
    EXPECT_EQ(takeLog(), (Log{"first:.Value.UInt=" + v, "second:.Value.UInt=" + v, "hotlink done"}))
        << "in filing order";
  }
  first.dpDisconnect(".Value.UInt");
  second.dpDisconnect(".Value.UInt");
  EXPECT_EQ(table().count(), 0);
}

// The second object disconnects first, so taking the first record found under the name would end
// the wrong one and be noticed.
TEST_F(DpObjectTest, DisconnectEndsTheCallersOwnSubscription) {
  TaggedDp first("first", "ApiTest1", &manager(), log_);
  TaggedDp second("second", "ApiTest1", &manager(), log_);
  TaggedDp bystander("bystander", "ApiTest1", &manager(), log_);
  const std::string name = full("ApiTest1", ".Value.UInt");
  ASSERT_NE(first.dpConnect(".Value.UInt"), 0u);
  ASSERT_NE(second.dpConnect(".Value.UInt"), 0u);
  dispatchOnce();
  takeLog();

  EXPECT_EQ(second.dpDisconnect(".Value.UInt"), 1u);
  ASSERT_EQ(table().countName(name.c_str()), 1);
  EXPECT_EQ(manager().findItem(name.c_str())->getOwner(), &first);
  // Holding no subscription of its own, it ends none: not first's record,
  // and not the platform's subscription that first's record stands for.
  EXPECT_EQ(bystander.dpDisconnect(".Value.UInt"), 0u);
  EXPECT_EQ(table().countName(name.c_str()), 1);

  ASSERT_EQ(engine().set("ApiTest1.Value.UInt", UIntegerVar(5)), 1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"first:.Value.UInt=5", "hotlink done"}));
  EXPECT_EQ(first.dpDisconnect(".Value.UInt"), 1u);
  EXPECT_EQ(table().count(), 0);
}

// Two records with one owner: each gets its own answer, but a change is delivered once per object
// and not once per record. The records still count singly, so it takes two disconnects to fall
// silent.
TEST_F(DpObjectTest, OneObjectSubscribedTwiceHearsEachChangeOnce) {
  TaggedDp dp("dp", "ApiTest1", &manager(), log_);
  ASSERT_NE(dp.dpConnect(".Value.Int"), 0u);
  ASSERT_NE(dp.dpConnect(".Value.Int"), 0u);
  dispatchOnce();  // two answers, one per request
  EXPECT_EQ(takeLog(), (Log{"dp:.Value.Int=0", "dp:.Value.Int=0"}));

  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(1)), 1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"dp:.Value.Int=1", "hotlink done"}));
  // Each dpDisconnect ends one of the two; the other still hears.
  EXPECT_EQ(dp.dpDisconnect(".Value.Int"), 1u);
  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(2)), 1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"dp:.Value.Int=2", "hotlink done"}));
  EXPECT_EQ(dp.dpDisconnect(".Value.Int"), 1u);
  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(3)), 1);
  dispatchOnce();
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(DpObjectTest, DestroyedObjectEndsItsSubscriptionsAndReads) {
  // On the heap, so that the test can choose the moment of its destruction.
  auto* gone = new TaggedDp("gone", "ApiTest1", &manager(), log_);
  TaggedDp stays("stays", "ApiTest1", &manager(), log_);
  ASSERT_NE(gone->dpConnect(".Value.Int"), 0u);
  ASSERT_NE(stays.dpConnect(".Value.Int"), 0u);
  ASSERT_NE(gone->dpConnect(".Value.UInt"), 0u);
  dispatchOnce();
  takeLog();
  ASSERT_NE(gone->dpGet(".Value.Text"), 0u);  // its answer is still on its way
  ASSERT_NE(gone->dpConnect(".Value.Char"), 0u);
  // The subscriptions of Int, UInt and Char by gone and of Int by stays make four. The read of
  // Text is under way but not counted.
  EXPECT_EQ(table().count(), 4);

  delete gone;
  EXPECT_EQ(table().count(), 1);
  // Both objects were filed under this name, so the owner shows that the destructor removed its
  // own record and left the other.
  EXPECT_EQ(manager().findItem(full("ApiTest1", ".Value.Int").c_str())->getOwner(), &stays);
  dispatchOnce();  // the two answers find no record to deliver to
  EXPECT_TRUE(takeLog().empty());

  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(7)), 1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"stays:.Value.Int=7", "hotlink done"}));
  // The platform was told too: no hotlink message comes at all.
  ASSERT_EQ(engine().set("ApiTest1.Value.UInt", UIntegerVar(8)), 1);
  dispatchOnce();
  EXPECT_TRUE(takeLog().empty());
  stays.dpDisconnect(".Value.Int");
}

// The object is deleted between "one" and "two" of the same answer. Delivery must notice this
// before the second item, or it would call into a destroyed object.
TEST_F(DpObjectTest, ObjectDestroyedInsideItsAnswerGetsNoMoreOfIt) {
  auto* dp = new TaggedDp("dp", "ApiTest1", &manager(), log_);
  // An answer with two items for a read of the object, as the platform
  // delivers it.
  auto* answer = new ElementAnswer(new ElementItem(".Value.Text", dp));
  dp->action = [&] { delete dp; };
  answer->callBack(*craftAnswer({{{"one", "two"}}}));
  EXPECT_EQ(takeLog(), (Log{"dp:.Value.Text=one"}));
  // Destroying the record clears the answer's pointer to it, which leaves the answer itself intact
  // for the delete below.
  EXPECT_EQ(answer->getItem(), nullptr);
  delete answer;
}

TEST_F(DpObjectTest, DisconnectBeforeTheAnswerLeavesNothingToDeliver) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  ASSERT_NE(dp.dpConnect(".Value.Int"), 0u);
  ElementItem* record = manager().findItem(full("ApiTest1", ".Value.Int").c_str());
  ASSERT_NE(record, nullptr);
  // As long as the answer is on its way the record knows it. A disconnect needs this link to tell
  // the answer that its record is gone.
  EXPECT_NE(record->getPendingAnswer(), nullptr);

  EXPECT_EQ(dp.dpDisconnect(".Value.Int"), 1u);
  EXPECT_EQ(table().count(), 0);
  dispatchOnce();  // the answer arrives for a record that is gone
  EXPECT_TRUE(takeLog().empty());
}

// A subscription record lives on after its answer, so the link must be cleared once the answer has
// been delivered.
TEST_F(DpObjectTest, AnswerOfASubscriptionReleasesItsRecordLink) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  ASSERT_NE(dp.dpConnect(".Value.Int"), 0u);
  ElementItem* record = manager().findItem(full("ApiTest1", ".Value.Int").c_str());
  ASSERT_NE(record, nullptr);
  dispatchOnce();
  EXPECT_EQ(record->getPendingAnswer(), nullptr);
  dp.dpDisconnect(".Value.Int");
}

TEST_F(DpObjectTest, DisconnectInsideTheAnswerStopsItsDelivery) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  const std::string name = full("ApiTest1", ".Value.Int");
  // A subscription record as dpConnect makes it, with an answer that has
  // two items still to deliver.
  auto* record = new ElementItem(".Value.Int", &dp);
  // Registering files the record under the name, and setConnectedName makes the record know that
  // name. Both are needed before dpDisconnect can treat it like one made by dpConnect.
  manager().registerItem(record, name.c_str());
  record->setConnectedName(name.c_str());
  auto* answer = new ElementAnswer(record);
  // The link has to lead both ways: the answer got the record in its constructor, the record gets
  // the answer here. Without this step the disconnect below could not reach the answer.
  record->setPendingAnswer(answer);
  // Runs during the first item and destroys the very record that the answer is delivering to.
  dp.valueAction = [&](ElementItem*) { dp.dpDisconnect(".Value.Int"); };

  answer->callBack(*craftAnswer({{{"one", "two"}}}));
  EXPECT_EQ(takeLog(), (Log{".Value.Int=one"}));
  EXPECT_EQ(answer->getItem(), nullptr);
  EXPECT_EQ(table().count(), 0);
  delete answer;
}

}  // namespace
