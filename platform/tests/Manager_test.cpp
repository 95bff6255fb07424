/*
 * Tests the Manager calls against a local DpEngine, from connecting through reading, subscribing
 * and writing to exit and error reporting. A request is accepted with 1 or refused with 0 at once,
 * but its answer and later hotlinks wait until dispatch delivers them; the tests therefore issue a
 * call, dispatch, and then look at what was recorded. Answers go to the WaitForAnswer object
 * passed with the request, hotlinks to the manager's doReceive. The static calls act on the newest
 * manager still alive, so the order in which managers are made and destroyed matters.
 */
#include "Manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "DpEngine.h"
#include "ErrHdl.h"
#include "PlatformFixture.h"
#include "Resources.h"

namespace {

using Log = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kLevel = "System1:Plant1.Level:_online.._value";

class ManagerTest : public PlatformFixture {};

// Both calls return 1 while the log is still empty, so acceptance says nothing about the value.
// The connect's answer object goes after its first answer, just like the get's; later changes
// arrive as hotlinks and not through that object. The text element is still empty, hence nothing
// after "connect:".
TEST_F(ManagerTest, AnswersArriveOnlyInsideDispatchThenTheAnswerObjectGoes) {
  int destroyed = 0;
  engine_->set("Plant1.Level", IntegerVar(7));
  ASSERT_EQ(Manager::dpGet(id("Plant1.Level:_online.._value"),
                           new LoggingAnswer(log_, "get", &destroyed), 1),
            1);
  ASSERT_EQ(Manager::dpConnect(id("Plant1.Value.Text"),
                               new LoggingAnswer(log_, "connect", &destroyed), 1),
            1);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(destroyed, 0);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"get:7", "connect:"}));
  EXPECT_EQ(destroyed, 2);
}

// Keeps the answer id it was called with.
class IdAnswer : public WaitForAnswer {
 public:
  // The vector belongs to the test and has to outlive the request, since the callback writes to it
  // during a later dispatch.
  explicit IdAnswer(std::vector<unsigned int>& ids) : ids_(ids) {}
  void callBack(DpMsgAnswer& answer) override { ids_.push_back(answer.getAnswerId()); }

 private:
  std::vector<unsigned int>& ids_;
};

// An answer that comes before those of older requests, one for a request
// already answered and one for no request at all: each request's answer
// object is called once, by its own answer, and the others are dropped.
TEST_F(ManagerTest, AnswersInAnyOrderReachTheirOwnRequestsOnce) {
  // One request is answered first just to learn where the id counter stands, because ids run on by
  // one per request. If it got 1, first is 2, the three requests below get 2, 3 and 4, and the one
  // logged as "last" gets 5.
  std::vector<unsigned int> ids;
  ASSERT_EQ(Manager::dpGet(id("Plant1.Level"), new IdAnswer(ids), 1), 1);
  dispatchOnce();
  ASSERT_EQ(ids.size(), 1u);
  const unsigned int first = ids[0] + 1;  // the id of the next request
  ids.clear();
  int destroyed = 0;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Manager::dpGet(id("Plant1.Level"), new IdAnswer(ids), 1), 1);
  ASSERT_EQ(Manager::dpGet(id("Plant1.Level"), new LoggingAnswer(log_, "last", &destroyed), 1), 1);
  // Handed in ahead of what the engine sent: the third request's answer,
  // and answers to ids that no request waits for (an older one and one
  // beyond the newest).
  manager_->injectMessage(std::unique_ptr<DpMsg>(new DpMsgAnswer(first + 2)));
  // This id belongs to the request answered by the first dispatch, so its answer object has
  // already been called.
  manager_->injectMessage(std::unique_ptr<DpMsg>(new DpMsgAnswer(first - 1)));
  manager_->injectMessage(std::unique_ptr<DpMsg>(new DpMsgAnswer(first + 100)));
  dispatchOnce();
  // The injected answer is handled first and uses up the third request. The engine's own answer to
  // that id then finds nobody waiting, so the id appears once, at the front. With first at 2 the
  // list is 4, 2, 3.
  EXPECT_EQ(ids, (std::vector<unsigned int>{first + 2, first, first + 1}));
  EXPECT_EQ(takeLog(), (Log{"last:0"}));
  EXPECT_EQ(destroyed, 1);
}

// The three refusals are a node that holds no value itself, an unknown element number and a
// default-constructed identifier. The answer object is destroyed on refusal as well as after an
// answer, so a caller must not delete it or touch it again once the call was made, whatever it
// returned.
TEST_F(ManagerTest, RefusedRequestsDestroyTheAnswerObjectAtOnce) {
  int destroyed = 0;
  EXPECT_EQ(Manager::dpGet(id("Plant1.Value"), new LoggingAnswer(log_, "s", &destroyed), 1), 0);
  EXPECT_EQ(
      Manager::dpConnect(DpIdentifier(1, 1, 999), new LoggingAnswer(log_, "x", &destroyed), 1), 0);
  EXPECT_EQ(Manager::dpConnect(DpIdentifier(), new LoggingAnswer(log_, "n", &destroyed), 1), 0);
  EXPECT_EQ(destroyed, 3);
  dispatchOnce();
  EXPECT_TRUE(log_.empty());
}

TEST_F(ManagerTest, HotlinksFollowEveryWriteInsideDispatch) {
  ASSERT_EQ(Manager::dpConnect(id("Plant1.Level:_online.._value"), new LoggingAnswer(log_, "c"), 1),
            1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"c:0"}));

  // The write goes to a different attribute than the one connected to, and still produces a
  // hotlink for the connected one.
  ASSERT_EQ(Manager::dpSet(id("Plant1.Level:_original.._value"), IntegerVar(5), Manager::eventId),
            1);
  engine_->set("Plant1.Level", IntegerVar(5));  // another party, same value
  EXPECT_TRUE(manager_->hotlinks.empty());
  dispatchOnce();
  // Two writes of the same value give two separate messages: equal values are neither suppressed
  // nor merged, and a manager's own write comes back to it like another party's.
  EXPECT_EQ(manager_->hotlinks,
            (std::vector<std::vector<std::string>>{{kLevel + "=5"}, {kLevel + "=5"}}));
  EXPECT_EQ(manager_->groups, (std::vector<unsigned int>{1, 1}));
  // Just the two hotlinks count here; the connect's answer, delivered by the earlier dispatch,
  // went to its answer object instead.
  EXPECT_EQ(manager_->platformMessageCount(), 2);
}

// Connects to one element are counted. With two connects and one disconnect a write still gives
// one hotlink, not two; after the second disconnect the next write gives none, so the total stays
// at 1. A third disconnect has nothing left to release and returns 0.
TEST_F(ManagerTest, TwoConnectsNeedTwoDisconnects) {
  const DpIdentifier level = id("Plant1.Level");
  ASSERT_EQ(Manager::dpConnect(level, new LoggingAnswer(log_, "a"), 1), 1);
  ASSERT_EQ(Manager::dpConnect(level, new LoggingAnswer(log_, "b"), 1), 1);
  EXPECT_EQ(Manager::dpDisconnect(level, Manager::eventId), 1);
  engine_->set("Plant1.Level", IntegerVar(1));
  dispatchOnce();
  EXPECT_EQ(manager_->hotlinks.size(), 1u);
  EXPECT_EQ(Manager::dpDisconnect(level, Manager::eventId), 1);
  engine_->set("Plant1.Level", IntegerVar(2));
  dispatchOnce();
  EXPECT_EQ(manager_->hotlinks.size(), 1u);
  EXPECT_EQ(Manager::dpDisconnect(level, Manager::eventId), 0);
}

TEST_F(ManagerTest, DpSetRefusesWhatTheElementCannotTake) {
  EXPECT_EQ(Manager::dpSet(id("Plant1.Value.Int"), TextVar("1"), Manager::eventId), 0);
  EXPECT_EQ(Manager::dpSet(id("Plant1.Value"), IntegerVar(1), Manager::eventId), 0);
  EXPECT_EQ(Manager::dpSet(DpIdentifier(), IntegerVar(1), Manager::eventId), 0);
  // A signed value is accepted by an unsigned element and keeps its 32 bits: -1 is stored as
  // 0xFFFFFFFF, which is 4294967295. Text for an integer element, above, is not converted even
  // when it reads as a number.
  EXPECT_EQ(Manager::dpSet(id("Plant1.Value.UInt"), IntegerVar(-1), Manager::eventId), 1);
  EXPECT_TRUE(*engine_->get("Plant1.Value.UInt") == UIntegerVar(0xFFFFFFFFu));
}

// The two items belong to different datapoints but share one group, and the engine counts the
// group as a single write. A message that carries no value change, such as a notice, is refused by
// send with 0.
TEST_F(ManagerTest, SendAppliesTheGroupsOfAComplexValueChange) {
  DpMsgComplexVC msg;
  DpVCGroup* group = new DpVCGroup(Manager::getMyManagerId(), Manager::getUserId(), TimeVar());
  group->append(new DpVCItem(id("Plant1.Level"), IntegerVar(3)));
  group->append(new DpVCItem(id("Plant2.Value.Text"), TextVar("t")));
  msg.insertGroup(group);
  const int before = engine_->writeCount();
  EXPECT_EQ(Manager::send(msg, nullptr, 1), 1);
  EXPECT_EQ(engine_->writeCount() - before, 1);
  EXPECT_TRUE(*engine_->get("Plant1.Level") == IntegerVar(3));
  EXPECT_TRUE(*engine_->get("Plant2.Value.Text") == TextVar("t"));
  DpMsg other(DP_MSG_NOTICE);
  EXPECT_EQ(Manager::send(other, nullptr, 1), 0);
}

// The argument is the number of writes to refuse: the first dpSet uses it up and the second goes
// through.
TEST_F(ManagerTest, RefusedWritesFaultReachesDpSet) {
  engine_->refuseWrites(1);
  EXPECT_EQ(Manager::dpSet(id("Plant1.Level"), IntegerVar(1), Manager::eventId), 0);
  EXPECT_EQ(Manager::dpSet(id("Plant1.Level"), IntegerVar(2), Manager::eventId), 1);
}

// The error is armed before the request, yet dpGet still returns 1. A failure while answering
// shows up only in the callback, so checking the return value is not enough.
TEST_F(ManagerTest, AnswerErrorReachesTheCallback) {
  engine_->failNextAnswer(ErrClass(1, "broken"));
  ASSERT_EQ(Manager::dpGet(id("Plant1.Level"), new LoggingAnswer(log_, "g"), 1), 1);
  dispatchOnce();
  EXPECT_EQ(takeLog(), (Log{"g:error broken"}));
}

TEST_F(ManagerTest, DispatchDeliversInjectedMessagesAndReportsItsTimeout) {
  std::vector<std::pair<long, long>> seen;
  // The observer is told the timeout that was asked for, not the time spent: the first dispatch is
  // reported as 5 seconds though it returned early.
  Manager::setDispatchObserver([&seen](long s, long us) { seen.emplace_back(s, us); });
  manager_->injectMessage(std::unique_ptr<DpMsg>(new DpMsg(DP_MSG_NOTICE)));
  const Clock::time_point start = Clock::now();
  dispatchOnce(5, 0);  // pending messages: no waiting
  // The limit lies below the 5 second timeout, so a dispatch that waited its time out would fail
  // here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(manager_->platformMessageCount(), 1);
  // Nothing is pending any more, so this one may wait, but for a millisecond at most.
  dispatchOnce(0, 1000);
  EXPECT_EQ(seen, (std::vector<std::pair<long, long>>{{5, 0}, {0, 1000}}));
}

TEST_F(ManagerTest, DispatchReturnsAsSoonAsAWriteArrives) {
  ASSERT_EQ(Manager::dpConnect(id("Plant1.Level"), new LoggingAnswer(log_, "c"), 1), 1);
  // Takes the connect's answer out of the queue first; otherwise that answer, and not the write
  // from the other thread, would end the long dispatch below.
  dispatchOnce();
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine_->set("Plant1.Level", IntegerVar(4));
  });
  const Clock::time_point start = Clock::now();
  dispatchOnce(30, 0);
  const auto waited = Clock::now() - start;
  writer.join();
  // Far above the writer's 50 milliseconds to allow for a slow machine, and still clearly below
  // the 30 second timeout.
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(manager_->hotlinks.size(), 1u);
}

// A chain of writes, each made inside the delivery of the previous one,
// takes one dispatch per step and no waiting.
class ChainingManager : public RecordingPlatformManager {
 public:
  void doReceive(DpMsg& msg) override {
    // Records the hotlink before writing, so the count the test reads covers the delivery that
    // triggers the write.
    RecordingPlatformManager::doReceive(msg);
    // The limit ends the chain: hotlinks for 0, 1 and 2 trigger the writes 1, 2 and 3, and the
    // hotlink for 3 triggers none.
    if (msg.isA() == DP_MSG_HOTLINK && steps < 3) {
      ++steps;
      DpIdentifier level;
      Manager::getId("Plant1.Level", level);
      Manager::dpSet(level, IntegerVar(steps), Manager::eventId);
    }
  }
  int steps = 0;
};

TEST_F(ManagerTest, WritesMadeDuringDeliveryComeWithTheNextDispatch) {
  // The fixture's manager goes first, leaving the chaining one as the only manager the static
  // calls can act on.
  manager_.reset();
  std::unique_ptr<ChainingManager> chain(new ChainingManager());
  ASSERT_EQ(chain->connectToData(3, nullptr, 0), 1);
  ASSERT_EQ(Manager::dpConnect(id("Plant1.Level"), new LoggingAnswer(log_, "c"), 1), 1);
  long s = 0, us = 0;
  chain->dispatch(s, us);
  engine_->set("Plant1.Level", IntegerVar(0));
  const Clock::time_point start = Clock::now();
  // Four rounds match the four values 0 to 3. A write made during delivery must not be handled in
  // the same dispatch, or the count would run ahead of i + 1.
  for (int i = 0; i < 4; ++i) {
    long sec = 10, usec = 0;
    chain->dispatch(sec, usec);
    EXPECT_EQ(chain->hotlinks.size(), static_cast<size_t>(i + 1));
  }
  // A single dispatch that waited out its 10 seconds would already break this limit.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(chain->steps, 3);
}

// Names and id arrays come back as new[] memory that the caller frees with delete[]. A failed
// getName leaves the pointer as it was, here null.
TEST_F(ManagerTest, NamesAndSetsBelongToTheCaller) {
  char* name = nullptr;
  ASSERT_EQ(Manager::getName(id("Area/Plant3.Value.Int:_original.._value"), name), 1);
  EXPECT_STREQ(name, "System1:Area/Plant3.Value.Int:_original.._value");
  delete[] name;
  name = nullptr;
  EXPECT_EQ(Manager::getName(DpIdentifier(1, 99, 0), name), 0);
  EXPECT_EQ(name, nullptr);

  DpIdentifier* ids = nullptr;
  long count = -1;
  ASSERT_EQ(Manager::getIdSet("Plant1.Value.*", ids, count, 0), 1);
  ASSERT_EQ(count, 8);
  ASSERT_EQ(Manager::getName(ids[7], name), 1);
  EXPECT_STREQ(name, "System1:Plant1.Value.Time");
  delete[] name;
  delete[] ids;
  // An element without children is a success with no result: the call returns 1, the count is 0
  // and the pointer is null. Callers have to go by the count and not by the return value alone.
  ASSERT_EQ(Manager::getIdSet("Plant1.Level.*", ids, count, 0), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(Manager::getIdSet("", ids, count, 0), 0);

  const DpIdentification* ident = Manager::getDpIdentificationPtr();
  ASSERT_NE(ident, nullptr);
  EXPECT_EQ(ident->getDefaultSystem(), 1u);
}

// Static calls use the newest manager alone and do not fall back to an older one. While the
// unconnected third is current, lookups fail even though the first is still connected.
TEST_F(ManagerTest, CurrentIsTheLatestLivingManager) {
  EXPECT_EQ(Manager::current(), manager_.get());
  EXPECT_EQ(Manager::getMyManagerId().getManNum(), 1);
  const DpIdentification* firstIdentification = Manager::getDpIdentificationPtr();
  ASSERT_NE(firstIdentification, nullptr);
  std::unique_ptr<Manager> second(new Manager(ManagerIdentifier(API_MAN, 2, 0)));
  std::unique_ptr<Manager> third(new Manager(ManagerIdentifier(API_MAN, 3, 0)));
  EXPECT_EQ(Manager::current(), third.get());
  EXPECT_EQ(Manager::getMyManagerId().getManNum(), 3);
  DpIdentifier ignored;
  EXPECT_EQ(Manager::getId("Plant1", ignored), 0);  // the third has no connection
  EXPECT_EQ(Manager::getDpIdentificationPtr(), nullptr);
  second.reset();  // out of order: the chain closes over it
  EXPECT_EQ(Manager::current(), third.get());
  EXPECT_EQ(Manager::getDpIdentificationPtr(), nullptr);
  // The second is already gone, so current has to pass over it to the first, whose identification
  // is the same object as before.
  third.reset();
  EXPECT_EQ(Manager::current(), manager_.get());
  EXPECT_EQ(Manager::getDpIdentificationPtr(), firstIdentification);
  // With no manager left the static calls still may be made; they report null or 0.
  manager_.reset();
  EXPECT_EQ(Manager::current(), nullptr);
  EXPECT_EQ(Manager::getDpIdentificationPtr(), nullptr);
  EXPECT_EQ(Manager::getId("Plant1", ignored), 0);
  EXPECT_EQ(Manager::dpSet(DpIdentifier(1, 1, 1), IntegerVar(1), Manager::eventId), 0);
}

// The loss shows at once, without a dispatch, but the state stays at STATE_RUNNING. Whether
// requests can succeed is told by isEvConnOpen, not by the state.
TEST_F(ManagerTest, LostEventConnectionClosesTheManager) {
  EXPECT_EQ(manager_->isEvConnOpen(), 1);
  engine_->loseEventConnections();
  EXPECT_EQ(manager_->isEvConnOpen(), 0);
  EXPECT_EQ(manager_->getManagerState(), STATE_RUNNING);
  EXPECT_EQ(Manager::dpSet(id("Plant1.Level"), IntegerVar(1), Manager::eventId), 0);
  EXPECT_EQ(Manager::dpGet(id("Plant1.Level"), new LoggingAnswer(log_, "g"), 1), 0);
}

// A manager connecting to an engine that holds managers back.
class ManagerStateTest : public ::testing::Test {
 protected:
  // Makes no manager, so that a test can set a hold on the engine before it connects. The exit
  // handler throws, which lets a test observe an exit and go on.
  void SetUp() override {
    definePlantDatapoints(engine_);
    Manager::useLocalEngine(&engine_);
    Manager::setExitHandler(throwOnExit);
  }
  // The engine pointer, exit handler and resources are static and would carry over into later
  // tests. The engine is unhooked here while it still exists, as the member is destroyed only
  // after TearDown.
  void TearDown() override {
    Manager::useLocalEngine(nullptr);
    Manager::setExitHandler(nullptr);
    Resources::reset();
  }
  DpEngine engine_;
};

// The data connection has to come before the event connection. An early connectToEvent returns 0
// and does no harm: the same call succeeds once the data connection stands.
TEST_F(ManagerStateTest, StatesFollowTheConnections) {
  Manager m(ManagerIdentifier(API_MAN, 1, 0));
  EXPECT_EQ(m.getManagerState(), STATE_INIT);
  EXPECT_EQ(m.connectToEvent(0), 0);  // no data connection yet
  EXPECT_EQ(m.isEvConnOpen(), 0);
  EXPECT_EQ(Manager::getDpIdentificationPtr(), nullptr);
  ASSERT_EQ(m.connectToData(3, nullptr, 0), 1);
  EXPECT_EQ(m.getManagerState(), STATE_ADJUST);
  EXPECT_NE(Manager::getDpIdentificationPtr(), nullptr);
  EXPECT_EQ(m.isEvConnOpen(), 0);
  ASSERT_EQ(m.connectToEvent(0), 1);
  EXPECT_EQ(m.getManagerState(), STATE_RUNNING);
  EXPECT_EQ(m.isEvConnOpen(), 1);
}

// A held data connection is not an error: the manager stays in STATE_CONNECTING, and after the
// release dispatch completes the connection without a second connectToData.
TEST_F(ManagerStateTest, HeldAtOneUntilReleased) {
  engine_.holdManagerState(1);
  Manager m(ManagerIdentifier(API_MAN, 1, 0));
  EXPECT_EQ(m.connectToData(3, nullptr, 0), 0);
  long s = 0, us = 0;
  m.dispatch(s, us);
  EXPECT_EQ(m.getManagerState(), STATE_CONNECTING);
  engine_.holdManagerState(0);
  m.dispatch(s, us);  // dispatch tries again
  EXPECT_EQ(m.getManagerState(), STATE_ADJUST);
}

// This hold lets the data connection through and stops the event connection. Here the test itself
// repeats connectToEvent after the release.
TEST_F(ManagerStateTest, HeldAtTwoUntilReleased) {
  engine_.holdManagerState(2);
  Manager m(ManagerIdentifier(API_MAN, 1, 0));
  ASSERT_EQ(m.connectToData(3, nullptr, 0), 1);
  EXPECT_EQ(m.connectToEvent(0), 0);
  EXPECT_EQ(m.getManagerState(), STATE_ADJUST);
  engine_.holdManagerState(0);
  EXPECT_EQ(m.connectToEvent(0), 1);
  EXPECT_EQ(m.getManagerState(), STATE_RUNNING);
}

// The twin has the same type, number and system as a manager that is still connected. This refusal
// is final and goes through Manager::exit, unlike a hold, which returns 0 and can be tried again.
TEST_F(ManagerStateTest, RefusedConnectionEndsTheProcessWithOne) {
  Manager first(ManagerIdentifier(API_MAN, 1, 0));
  ASSERT_EQ(first.connectToData(3, nullptr, 0), 1);
  Manager twin(ManagerIdentifier(API_MAN, 1, 0));
  testing::internal::CaptureStderr();
  try {
    twin.connectToData(3, nullptr, 0);
    // Reached only if connectToData returns, as the handler's exception otherwise leaves the block
    // before it.
    ADD_FAILURE() << "the refused manager went on";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("already connected"), std::string::npos);
}

TEST_F(ManagerStateTest, MissingServerLeavesStateOneWithOneLine) {
  // Takes away the engine set by SetUp, so the manager has to use the server address from the
  // command line, where no socket exists.
  Manager::useLocalEngine(nullptr);
  char prog[] = "prog";
  char event[] = "-event";
  char address[] = "unix:/nonexistent-dir-for-tests/dpserver.sock";
  char* argv[] = {prog, event, address, nullptr};
  // Counts the three real arguments, without the closing null pointer.
  int argc = 3;
  Resources::init(argc, argv);
  Manager m(ManagerIdentifier(API_MAN, 1, 0));
  testing::internal::CaptureStderr();
  EXPECT_EQ(m.connectToData(3, nullptr, 0), 0);
  long s = 0, us = 1000;
  m.dispatch(s, us);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.getManagerState(), STATE_CONNECTING);
  EXPECT_NE(err.find("nonexistent-dir-for-tests"), std::string::npos) << err;
  // One line in total for the failed connect and the dispatch after it, so a server that stays
  // away does not fill the log.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(ManagerExit, FlushesAndCallsTheHandler) {
  // Throwing from the handler gets control back out of Manager::exit, which would otherwise end
  // the test process.
  Manager::setExitHandler(throwOnExit);
  try {
    Manager::exit(3);
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.code, 3);
  }
  // The handler is static, and the next test needs it unset to see a real process end.
  Manager::setExitHandler(nullptr);
}

// The statement runs in a child process, so the exit ends that child and the test checks its exit
// code.
TEST(ManagerExit, EndsTheProcessWithItsCode) {
  EXPECT_EXIT(
      {
        std::printf("unflushed");
        Manager::exit(4);
      },
      ::testing::ExitedWithCode(4), "");
}

TEST(ErrHdlTest, ReportsOneLinePerErrorAndCountsThem) {
  // The counter is shared by the whole process and other tests may have raised it, so only the
  // difference is checked.
  const int before = ErrHdl::errorCount();
  testing::internal::CaptureStderr();
  ErrHdl::error(ErrClass(12, "bad thing"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ErrHdl::errorCount(), before + 1);
  EXPECT_NE(err.find("bad thing"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
