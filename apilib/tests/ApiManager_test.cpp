#include "ApiManager.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DpEngine.h"
#include "DpMsg.h"
#include "ElementItem.h"
#include "EngineFixture.h"
#include "Manager.h"

namespace {

using Log = std::vector<std::string>;

// run() from the start: the manager is built but not connected; every
// dispatch is recorded with its timeout and may trigger an action.
class RunLoopTest : public EngineFixture {
 protected:
  static constexpr size_t kRunawayPasses = 50;  // a stop that never comes fails the test

  RunLoopTest() : EngineFixture(Connect::kNot) {}

  void SetUp() override {
    EngineFixture::SetUp();
    // Manager::exit throws, so that run() ends inside the test instead of
    // ending the process.
    Manager::setExitHandler(throwOnExit);
    Manager::setDispatchObserver([this](long sec, long usec) {
      timeouts_.emplace_back(sec, usec);
      if (onDispatch)
        onDispatch(timeouts_.size());
      if (timeouts_.size() >= kRunawayPasses) {
        ADD_FAILURE() << "the loop did not stop";
        exitFlag = 1;
      }
    });
  }

  // The exit code run() ended the process with.
  int runToExit() {
    try {
      manager_->run();
    } catch (const ExitCalled& e) {
      return e.code;
    }
  }

  // Called at the start of dispatch number n (from 1).
  std::function<void(size_t n)> onDispatch;
  std::vector<std::pair<long, long>> timeouts_;
};

class NeverRunningTest : public RunLoopTest, public ::testing::WithParamInterface<int> {};

TEST_P(NeverRunningTest, OnlyDispatchesUntilSignalThenExits) {
  engine_->holdManagerState(GetParam());
  onDispatch = [](size_t n) {
    if (n == 3)
      std::raise(SIGINT);
  };
  EXPECT_EQ(runToExit(), 0);
  EXPECT_EQ(log_, (Log{"exit"}));
  EXPECT_EQ(timeouts_.size(), 3u);
  EXPECT_EQ(manager_->getManagerState(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(HeldStates, NeverRunningTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "State" + std::to_string(info.param);
                         });

TEST_F(RunLoopTest, SigtermWhileRunningFinishesThePass) {
  // Pass 1 connects to the event manager; passes 2 to 4 run, and the
  // signal arrives inside the fourth dispatch.
  onDispatch = [](size_t n) {
    if (n == 4)
      std::raise(SIGTERM);
  };
  EXPECT_EQ(runToExit(), 0);
  EXPECT_EQ(log_, (Log{"start", "cycle", "cycle", "cycle", "exit"}));
  EXPECT_EQ(timeouts_.size(), 4u);
}

TEST_F(RunLoopTest, EveryDispatchWaitsAtMostOneDispatchPeriod) {
  EXPECT_EQ(manager_->getDispatchPeriod(), ApiManager::kDispatchPeriodMs);
  onDispatch = [](size_t n) {
    if (n == 5)
      std::raise(SIGTERM);
  };
  EXPECT_EQ(runToExit(), 0);
  ASSERT_EQ(timeouts_.size(), 5u);
  for (const auto& t : timeouts_)
    EXPECT_EQ(t, (std::pair<long, long>{0, 100000}));
}

TEST_F(RunLoopTest, LostEventConnectionInFirstRunningPassStillRunsHooksOnce) {
  onDispatch = [this](size_t) {
    if (manager_->getManagerState() == STATE_RUNNING)
      engine_->loseEventConnections();
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(runToExit(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log_, (Log{"start", "cycle", "exit"}));
  EXPECT_EQ(timeouts_.size(), 2u);
  EXPECT_TRUE(
      IsStampedEntry(out, "Event connection lost: the datapoint engine ended the connection"));
}

TEST_F(RunLoopTest, RefusedRegistrationIsLoggedBeforeTheProcessEnds) {
  // Another session of this manager's type and number holds the engine.
  ASSERT_NE(engine_->openSession(Manager::getMyManagerId(), [](std::unique_ptr<DpMsg>) {}), 0u);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(runToExit(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log_, Log{});
  EXPECT_TRUE(IsStampedEntry(
      out, "Event connection refused: a manager of type 8 and number 1 is already connected"));
  EXPECT_EQ(err.find("connection to the datapoint engine refused: "), 0u) << err;
}

TEST_F(RunLoopTest, RequestExitEndsTheLoopAfterThatPass) {
  manager_->cycleAction = [this] {
    if (log_.size() == 3)
      manager_->requestExit();  // start, cycle, cycle
  };
  EXPECT_EQ(runToExit(), 0);
  EXPECT_EQ(log_, (Log{"start", "cycle", "cycle", "exit"}));
  EXPECT_EQ(exitFlag.load(), 1);
}

// Hotlinks injected as if the platform had sent them, routed by the real
// subscription table to records made by dpConnect.
class HotLinkRoutingTest : public EngineFixture {
 protected:
  static std::string fullName(const std::string& dp, const std::string& element) {
    return "System1:" + dp + element + ":_online.._value";
  }
  // A hotlink whose groups list (full name, text value) pairs.
  static std::unique_ptr<DpMsgHotLink> hotLink(
      const std::vector<std::vector<std::pair<std::string, std::string>>>& groups) {
    auto msg = std::make_unique<DpMsgHotLink>();
    for (const auto& g : groups) {
      auto* list = new DpIdValueList;
      for (const auto& item : g)
        list->appendItem(idOf(item.first), TextVar(item.second.c_str()));
      msg->appendGroup(list);
    }
    return msg;
  }
};

TEST_F(HotLinkRoutingTest, TwoGroupsOfThreeReachTheirRecordsInMessageOrder) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  const std::vector<std::string> elements = {".Value.Int",  ".Value.UInt", ".Value.Bit32",
                                             ".Value.Text", ".Value.Char", ".State.WriteError"};
  for (const std::string& e : elements)
    ASSERT_NE(dp.dpConnect(e.c_str()), 0u);
  dispatchOnce();  // the six answers
  takeLog();

  auto f = [](const char* element) { return fullName("ApiTest1", element); };
  manager().injectMessage(
      hotLink({{{f(".State.WriteError"), "a"}, {f(".Value.Int"), "b"}, {f(".Value.Char"), "c"}},
               {{f(".Value.Bit32"), "d"}, {f(".Value.Text"), "e"}, {f(".Value.UInt"), "f"}}}));
  const int platformBefore = manager().platformMessageCount();
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{".State.WriteError=a", ".Value.Int=b", ".Value.Char=c",
                            ".Value.Bit32=d", ".Value.Text=e", ".Value.UInt=f", "hotlink done"}));
  EXPECT_EQ(manager().platformMessageCount(), platformBefore);

  for (const std::string& e : elements)
    dp.dpDisconnect(e.c_str());
}

TEST_F(HotLinkRoutingTest, HotLinkWithNothingFiledOnlyEndsWithDone) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  ASSERT_NE(dp.dpConnect(".Value.Int"), 0u);
  dispatchOnce();
  takeLog();

  auto msg = hotLink(
      {{{fullName("ApiTest2", ".Value.Int"), "x"}}, {{fullName("ApiTest1", ".Value.UInt"), "y"}}});
  auto* nameless = new DpIdValueList;
  nameless->appendItem(DpIdentifier(), TextVar("z"));  // an identifier without a name
  msg->appendGroup(nameless);
  manager().injectMessage(std::move(msg));
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"hotlink done"}));

  dp.dpDisconnect(".Value.Int");
}

TEST_F(HotLinkRoutingTest, OtherMessagesGoToThePlatform) {
  const int before = manager().platformMessageCount();
  manager().injectMessage(std::make_unique<DpMsg>(DP_MSG_NOTICE));
  dispatchOnce();
  EXPECT_EQ(manager().platformMessageCount(), before + 1);
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(HotLinkRoutingTest, WriteByAnotherPartyReachesTheSubscriber) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  ASSERT_NE(dp.dpConnect(".Value.Int"), 0u);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{".Value.Int=0"}));

  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(17)), 1);
  ASSERT_EQ(engine().set("ApiTest2.Value.Int", IntegerVar(18)), 1);  // not subscribed
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{".Value.Int=17", "hotlink done"}));

  dp.dpDisconnect(".Value.Int");
}

// The routes kept between hotlinks follow every change of the table: a kept
// route of one record would leave a later subscriber deaf, and one that
// outlived its record would deliver into freed memory.
TEST_F(HotLinkRoutingTest, KeptRoutesFollowEveryChangeOfTheTable) {
  TaggedDp a("a", "ApiTest1", &manager(), log_);
  TaggedDp b("b", "ApiTest1", &manager(), log_);
  ASSERT_NE(a.dpConnect(".Value.Int"), 0u);
  dispatchOnce();
  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(1)), 1);
  dispatchOnce();  // the route of .Value.Int, to a alone, is kept from here on
  EXPECT_EQ(takeLog(), (Log{"a:.Value.Int=0", "a:.Value.Int=1", "hotlink done"}));

  ASSERT_NE(b.dpConnect(".Value.Int"), 0u);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"b:.Value.Int=1"}));  // b's answer, not yet a hotlink
  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(2)), 1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"a:.Value.Int=2", "b:.Value.Int=2", "hotlink done"}));

  EXPECT_EQ(a.dpDisconnect(".Value.Int"), 1u);
  ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(3)), 1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"b:.Value.Int=3", "hotlink done"}));

  // Within one message: what one item's delivery files counts for the next
  // item. The route of .Value.UInt, to no record, is kept first.
  manager().injectMessage(hotLink({{{fullName("ApiTest1", ".Value.UInt"), "u"}}}));
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"hotlink done"}));
  b.action = [&] {
    b.action = nullptr;
    b.dpConnect(".Value.UInt");
  };
  manager().injectMessage(hotLink(
      {{{fullName("ApiTest1", ".Value.Int"), "x"}, {fullName("ApiTest1", ".Value.UInt"), "y"}}}));
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"b:.Value.Int=x", "b:.Value.UInt=y", "hotlink done"}));
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"b:.Value.UInt=0"}));  // the answer of that subscription
}

// Objects a, b and c subscribe to one element in that order; while the first
// change is delivered, a's onValue changes the subscriptions. Every record
// still filed gets the change once, none that has gone does, and one filed
// meanwhile gets the next change.
TEST_F(HotLinkRoutingTest, DeliveryToSeveralRecordsSurvivesWhatTheirCallbacksDo) {
  enum class Act { kEndOwn, kEndNext, kDestroyOwn, kDestroyNext, kDestroyLast, kSubscribeAnother };
  struct Case {
    const char* what;
    Act act;
    std::string first;     // who hears the first change, in order
    std::string answered;  // whose answer comes after it
    std::string second;    // who hears the second change
  };
  const Case cases[] = {
      {"a ends its own subscription", Act::kEndOwn, "abc", "", "bc"},
      {"a ends b's subscription", Act::kEndNext, "ac", "", "ac"},
      {"a destroys itself", Act::kDestroyOwn, "abc", "", "bc"},
      {"a destroys b", Act::kDestroyNext, "ac", "", "ac"},
      {"a destroys c", Act::kDestroyLast, "ab", "", "ab"},
      {"a subscribes d", Act::kSubscribeAnother, "abc", "d", "abcd"},
  };
  // What the objects of `hotlink` and then those of `answers` log for a value.
  auto heard = [](const std::string& hotlink, const std::string& answers, int value) {
    Log log;
    for (char c : hotlink)
      log.push_back(std::string(1, c) + ":.Value.Int=" + std::to_string(value));
    log.push_back("hotlink done");
    for (char c : answers)
      log.push_back(std::string(1, c) + ":.Value.Int=" + std::to_string(value));
    return log;
  };
  int value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<char, TaggedDp*> dps;
    for (char tag : std::string("abcd"))
      dps[tag] = new TaggedDp(std::string(1, tag), "ApiTest1", &manager(), log_);
    for (char tag : std::string("abc"))
      ASSERT_NE(dps[tag]->dpConnect(".Value.Int"), 0u);
    dispatchOnce();
    takeLog();
    auto destroy = [&](char tag) {
      delete dps[tag];
      dps.erase(tag);
    };
    dps['a']->action = [&, act = c.act] {
      dps['a']->action = nullptr;
      switch (act) {
        case Act::kEndOwn:
          dps['a']->dpDisconnect(".Value.Int");
          break;
        case Act::kEndNext:
          dps['b']->dpDisconnect(".Value.Int");
          break;
        case Act::kDestroyOwn:
          destroy('a');
          break;
        case Act::kDestroyNext:
          destroy('b');
          break;
        case Act::kDestroyLast:
          destroy('c');
          break;
        case Act::kSubscribeAnother:
          dps['d']->dpConnect(".Value.Int");
          break;
      }
    };
    for (int change = 0; change < 2; ++change) {
      ++value;
      ASSERT_EQ(engine().set("ApiTest1.Value.Int", IntegerVar(value)), 1);
      dispatchOnce();
      dispatchOnce();  // an answer to a subscription made in the first
      EXPECT_EQ(takeLog(),
                change == 0 ? heard(c.first, c.answered, value) : heard(c.second, "", value));
    }
    for (auto& [tag, dp] : dps)
      delete dp;
    EXPECT_EQ(manager().getSubscriptionTable().count(), 0);
  }
}

TEST_F(HotLinkRoutingTest, OnlySubscriberDestroyedInsideAMessageGetsNoMoreOfIt) {
  auto* dp = new TaggedDp("dp", "ApiTest1", &manager(), log_);
  ASSERT_NE(dp->dpConnect(".Value.Int"), 0u);
  ASSERT_NE(dp->dpConnect(".Value.UInt"), 0u);
  dispatchOnce();
  takeLog();
  dp->action = [&] { delete dp; };
  manager().injectMessage(hotLink(
      {{{fullName("ApiTest1", ".Value.Int"), "x"}}, {{fullName("ApiTest1", ".Value.UInt"), "y"}}}));
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"dp:.Value.Int=x", "hotlink done"}));
  EXPECT_EQ(manager().getSubscriptionTable().count(), 0);
}

class ManagerLifetimeTest : public EngineFixture {};

// LeakSanitizer shows it: the open batch and its queued writes go with the
// manager.
TEST_F(ManagerLifetimeTest, ManagerGoingWithAnOpenBatchReleasesIt) {
  const char* name = "System1:ApiTest1.Value.Int:_original.._value";
  DpIdentifier id;
  ASSERT_NE(Manager::getId(name, id), 0);
  manager().startMultiple();
  manager().queueSet(id, IntegerVar(1), name);
  manager().queueSet(id, IntegerVar(2), name);
  ASSERT_EQ(manager().isBatchOpen(), 1);
  ASSERT_EQ(manager().getBatchTable().count(), 2);
  manager_.reset();
  EXPECT_EQ(engine().get(name)->formatValue(), "0");  // released, not sent
}

// registerItem, findItem and unregisterItem on names as callers give them.
class SubscriptionNamesTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    owner_ = std::make_unique<DpObject>("ApiTest1", &manager());
  }
  // A record filed under `name` whose destructor unregisters it.
  ElementItem* file(const std::string& name) {
    auto* item = new ElementItem(".E", owner_.get());
    manager().registerItem(item, name.c_str());
    item->setConnectedName(name.c_str());
    return item;
  }
  NamedItemTable& table() { return manager().getSubscriptionTable(); }

  std::unique_ptr<DpObject> owner_;
};

constexpr const char* kFull = "System1:ApiTest1.Value.Int:_online.._value";

TEST_F(SubscriptionNamesTest, OnlineValueFormsMeetInOneName) {
  struct Case {
    const char* lookup;
    bool found;
  };
  const Case cases[] = {
      {kFull, true},
      {"System1:ApiTest1.Value.Int:online..value", true},
      {"System1:ApiTest1.Value.Int:online..value.tail", true},  // what follows is dropped
      {"System1:ApiTest1.Value.Int", false},
      {"System1:ApiTest1.Value.Int:_online.._value.tail", false},
      {"system1:apitest1.value.int:_online.._value", false},
  };
  ElementItem* item = file(kFull);
  for (const Case& c : cases) {
    EXPECT_EQ(manager().findItem(c.lookup), c.found ? item : nullptr) << c.lookup;
  }
  delete item;
  EXPECT_EQ(table().count(), 0);
}

TEST_F(SubscriptionNamesTest, ShortFormIsFiledInFullForm) {
  auto* item = new ElementItem(".E", owner_.get());
  manager().registerItem(item, "System1:ApiTest1.Value.Int:online..value:x");
  EXPECT_STREQ(item->getItemName(), kFull);
  EXPECT_EQ(manager().findItem(kFull), item);
  manager().unregisterItem(item, "System1:ApiTest1.Value.Int:online..value");
  EXPECT_EQ(table().count(), 0);
  EXPECT_EQ(manager().findItem(kFull), nullptr);
  delete item;
}

TEST_F(SubscriptionNamesTest, UnregisterUnderAnotherNameLeavesTheRecord) {
  ElementItem* item = file(kFull);
  manager().unregisterItem(item, "System1:ApiTest2.Value.Int:_online.._value");
  EXPECT_EQ(table().count(), 1);
  EXPECT_EQ(manager().findItem(kFull), item);
  delete item;
  EXPECT_EQ(table().count(), 0);
}

TEST_F(SubscriptionNamesTest, NamesBeyondTheLimitAreRefused) {
  const size_t limit = ApiManager::kMaxNormalisedName;
  const std::string longest(limit, 'a');
  const std::string tooLong = longest + "b";
  // Fits as given, but the full form would need two characters more.
  const std::string growsTooLong = std::string(limit - 14, 'c') + ":online..value";
  ASSERT_EQ(growsTooLong.size(), limit);

  ElementItem* kept = file(longest);
  EXPECT_EQ(manager().findItem(longest.c_str()), kept);
  // A refused name is not cut to fit: the 1024-character name does not
  // find the record filed under its first 1023 characters.
  EXPECT_EQ(manager().findItem(tooLong.c_str()), nullptr);

  auto* refused = new ElementItem(".E", owner_.get());
  manager().registerItem(refused, tooLong.c_str());
  manager().registerItem(refused, growsTooLong.c_str());
  EXPECT_EQ(table().count(), 1);
  EXPECT_EQ(refused->getItemName(), nullptr);
  EXPECT_EQ(manager().findItem(growsTooLong.c_str()), nullptr);
  manager().unregisterItem(kept, tooLong.c_str());
  EXPECT_EQ(table().count(), 1);

  delete refused;
  delete kept;
  EXPECT_EQ(table().count(), 0);
}

}  // namespace
