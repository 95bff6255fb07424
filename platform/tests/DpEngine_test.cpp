/*
 * Drives a DpEngine in process and checks which values it stores and which messages it sends. A
 * session opened through the fixture gets an inbox that its sink fills; tests write through set,
 * write or a DpClient and then look into the inboxes, raw or as text made by hotlinks. Inboxes are
 * numbered by the order of opening, so the first session's messages are in inbox 0. An accepted
 * requestValue puts its answer there before it returns, so tests that count raw messages clear the
 * inbox after subscribing.
 */
#include "DpEngine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DpClient.h"
#include "PlatformFixture.h"
#include "net/WireCodec.h"

namespace {

// An engine with the Plant datapoints and sessions whose sinks keep every
// message, so the tests see exactly what the engine sends.
class DpEngineTest : public ::testing::Test {
 protected:
  // The datapoints must be in place before a test opens its first session, because definitions are
  // not allowed while one is open.
  void SetUp() override { definePlantDatapoints(engine_); }

  // The sink keeps the inbox's index and not a reference to it, because a later open grows
  // inboxes_ and may move the inboxes already there. The inbox is added before openSession is
  // called, so even a refused session uses up an index.
  DpEngine::SessionId open(int number, int type = API_MAN) {
    const size_t slot = inboxes_.size();
    inboxes_.emplace_back();
    std::string error;
    DpEngine::SessionId id = engine_.openSession(
        ManagerIdentifier(type, number, 0),
        [this, slot](std::unique_ptr<DpMsg> msg) { inboxes_[slot].push_back(std::move(msg)); },
        &error);
    EXPECT_NE(id, 0u) << error;
    sessionSlot_.push_back(slot);
    return id;
  }

  // The items of the hotlinks a session got since the last call, one
  // "element=value" list per message; answers are skipped.
  std::vector<std::vector<std::string>> hotlinks(size_t session) {
    std::vector<std::vector<std::string>> out;
    for (auto& msg : inboxes_[session]) {
      if (msg->isA() != DP_MSG_HOTLINK)
        continue;
      // The isA test above is what makes this cast valid; answers have been skipped by then.
      auto& hotlink = static_cast<DpMsgHotLink&>(*msg);
      EXPECT_EQ(hotlink.getNrOfGroups(), 1u);
      std::vector<std::string> items;
      for (DpIdValueList* g = hotlink.getFirstGroup(); g != nullptr; g = hotlink.getNextGroup()) {
        for (DpVCItem* item = g->getFirstItem(); item != nullptr; item = g->getNextItem()) {
          std::string name;
          engine_.identification().getName(item->getDpIdentifier(), name);
          // An item reads, for example, "System1:Plant1.Level:_online.._value=3": the canonical
          // name of the identifier in the message, then the formatted value.
          items.push_back(name + "=" + item->getValuePtr()->formatValue());
        }
      }
      out.push_back(items);
    }
    // Drops the skipped answers as well, so a test that wants to look at an answer must do so
    // before it calls this.
    inboxes_[session].clear();
    return out;
  }

  // An unknown name fails the test but does not stop it: the caller goes on with a default
  // identifier.
  DpIdentifier id(const char* name) {
    DpIdentifier result;
    EXPECT_EQ(engine_.identification().getId(name, result), 1) << name;
    return result;
  }

  // Sends all items in one write, in the given order and with duplicates kept, which the tests on
  // repeated elements need. Writer 0 stands for a write that belongs to no session. The values are
  // shared_ptrs because a braced list is copied into the vector, which unique_ptr would not allow.
  int writeList(DpEngine::SessionId writer,
                std::vector<std::pair<const char*, std::shared_ptr<Variable>>> items) {
    DpIdValueList list;
    for (auto& item : items)
      list.appendItem(id(item.first), *item.second);
    return engine_.write(writer, list);
  }

  DpEngine engine_;
  // Indexed by the order of open calls, from 0, and not by SessionId.
  std::vector<std::vector<std::unique_ptr<DpMsg>>> inboxes_;
  std::vector<size_t> sessionSlot_;
};

// The name under which a hotlink reports Plant1.Level, whichever of its names was used to
// subscribe or to write.
const char* const kLevelOnline = "System1:Plant1.Level:_online.._value";

TEST_F(DpEngineTest, LeavesHoldTheirKindsDefaultUntilWritten) {
  struct Leaf {
    const char* name;
    VariableType kind;
  };
  const Leaf leaves[] = {{"Plant1.Value.Int", INTEGER_VAR},
                         {"Plant1.Value.Text", TEXT_VAR},
                         {"Plant1.Value.Time", TIME_VAR},
                         {"Plant1.Dyn.UInt", DYNUINTEGER_VAR},
                         {"Area/Plant3.Dyn.Text", DYNTEXT_VAR}};
  for (const Leaf& leaf : leaves) {
    std::unique_ptr<Variable> v = engine_.get(leaf.name);
    ASSERT_NE(v, nullptr) << leaf.name;
    EXPECT_EQ(v->isA(), leaf.kind);
    // The expected value comes from newDefaultVariable, so the table needs to state the kind alone
    // and no default values.
    std::unique_ptr<Variable> fresh(newDefaultVariable(leaf.kind));
    EXPECT_TRUE(*v == *fresh) << leaf.name;
  }
  EXPECT_EQ(engine_.get("Plant1.Value"), nullptr);  // a structure holds no value
  EXPECT_EQ(engine_.get("Plant1.Blob"), nullptr);   // element type 18 has no kind
  EXPECT_EQ(engine_.get("Plant9.Level"), nullptr);
}

// Sessions read the identification without the engine's lock, so nothing
// may be added once one is open: a debug build stops there.
TEST(DpEngineDefinitions, AreAddedOnlyBeforeAnySessionOpens) {
  DpEngine engine;
  ASSERT_NE(engine.defineType(DpTypeNode::structure("Flat", {DpTypeNode::leaf("A", DPEL_INT)})),
            0u);
  ASSERT_NE(engine.createDatapoint("F1", "Flat"), 0u);
  const DpEngine::SessionId session =
      engine.openSession(ManagerIdentifier(API_MAN, 7), [](std::unique_ptr<DpMsg>) {});
  ASSERT_NE(session, 0u);
  // In a debug build the call runs in a child process and this engine stays as it is; with NDEBUG
  // it is simply executed here. F2 may therefore exist afterwards, so the definition at the end
  // needs a name of its own.
  EXPECT_DEBUG_DEATH(engine.createDatapoint("F2", "Flat"), "before any session opens");
  EXPECT_DEBUG_DEATH(
      engine.defineType(DpTypeNode::structure("Other", {DpTypeNode::leaf("B", DPEL_INT)})),
      "before any session opens");
  // Closing the last session makes definitions possible again.
  engine.closeSession(session);
  EXPECT_NE(engine.createDatapoint("F3", "Flat"), 0u);
}

TEST_F(DpEngineTest, WritesToAnyValueNameBecomeTheOnlineValueConverted) {
  for (const char* name : {"Plant1.Level:_original.._value", "Plant1.Level:_online.._value",
                           "Plant1.Level", "System1:Plant1.Level:_original"}) {
    SCOPED_TRACE(name);
    // The unsigned value is converted to the leaf's signed kind with its 32 bits kept: 0xFFFFFFFF
    // becomes -1.
    ASSERT_EQ(engine_.set(name, UIntegerVar(0xFFFFFFFFu)), 1);
    std::unique_ptr<Variable> v = engine_.get("Plant1.Level:_online.._value");
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(*v == IntegerVar(-1));
    // Back to 0 before the next name; otherwise the -1 left by this round would let a write that
    // did nothing pass.
    ASSERT_EQ(engine_.set(name, IntegerVar(0)), 1);
  }
  ASSERT_EQ(engine_.set("Plant1.Dyn.Int", DynVar()), 1);  // empty untyped dyn fits any dyn
  // The leaf keeps its own kind: the untyped empty list is read back as a dyn of integers.
  EXPECT_EQ(engine_.get("Plant1.Dyn.Int")->isA(), DYNINTEGER_VAR);
}

TEST_F(DpEngineTest, RefusesWritesThatCannotBeStored) {
  EXPECT_EQ(engine_.set("Plant1.Value.Int", TextVar("12")), 0);  // text converts to text only
  EXPECT_EQ(engine_.set("Plant1.Value", IntegerVar(1)), 0);      // a structure
  EXPECT_EQ(engine_.set("Plant1.Blob", IntegerVar(1)), 0);       // no kind of value
  // A single value is not taken as a list of one element.
  EXPECT_EQ(engine_.set("Plant1.Dyn.Int", IntegerVar(1)), 0);
  EXPECT_EQ(engine_.set("Plant1.Nope", IntegerVar(1)), 0);
  DpIdValueList empty;
  // A list without items is refused and does not count as a write that trivially succeeded.
  EXPECT_EQ(engine_.write(0, empty), 0);
  EXPECT_TRUE(*engine_.get("Plant1.Value.Int") == IntegerVar(0));
}

TEST_F(DpEngineTest, ListWriteIsAllOrNothing) {
  // The first item would be accepted by itself. The text for an integer leaf behind it refuses the
  // whole list, so Level must still be 0 and not 5.
  EXPECT_EQ(writeList(0, {{"Plant1.Level", std::make_shared<IntegerVar>(5)},
                          {"Plant1.Value.Int", std::make_shared<TextVar>("x")}}),
            0);
  EXPECT_TRUE(*engine_.get("Plant1.Level") == IntegerVar(0));
  // The same first item again, now with a partner that fits its leaf: both are stored.
  EXPECT_EQ(writeList(0, {{"Plant1.Level", std::make_shared<IntegerVar>(5)},
                          {"Plant2.Value.Text", std::make_shared<TextVar>("x")}}),
            1);
  EXPECT_TRUE(*engine_.get("Plant1.Level") == IntegerVar(5));
  EXPECT_TRUE(*engine_.get("Plant2.Value.Text") == TextVar("x"));
}

TEST_F(DpEngineTest, RefusedListLeavesNothingForTheNextList) {
  DpEngine::SessionId s = open(1);
  ASSERT_EQ(engine_.requestValue(s, 1, id("Plant1.Level"), true), 1);
  ASSERT_EQ(engine_.requestValue(s, 2, id("Plant2.Level"), true), 1);
  inboxes_[0].clear();
  // The bad item comes last, so whatever the engine has prepared for the two leaves before it must
  // be dropped together with the list.
  EXPECT_EQ(writeList(0, {{"Plant1.Level", std::make_shared<FloatVar>(5.5)},
                          {"Plant2.Level", std::make_shared<IntegerVar>(6)},
                          {"Plant1.Value.Int", std::make_shared<TextVar>("x")}}),
            0);
  // Plant2.Level appears twice, so the later 8 stands and is reported in one item. Neither the 6
  // of the refused list nor any item for Plant1.Level may turn up in the hotlink, although this
  // session subscribes to both leaves.
  EXPECT_EQ(writeList(0, {{"Plant2.Level", std::make_shared<IntegerVar>(7)},
                          {"Plant2.Level", std::make_shared<IntegerVar>(8)}}),
            1);
  EXPECT_TRUE(*engine_.get("Plant1.Level") == IntegerVar(0));
  EXPECT_TRUE(*engine_.get("Plant2.Level") == IntegerVar(8));
  using Items = std::vector<std::vector<std::string>>;
  EXPECT_EQ(hotlinks(0), (Items{{"System1:Plant2.Level:_online.._value=8"}}));
}

TEST_F(DpEngineTest, AnswersRequestsWithTheCurrentValue) {
  DpEngine::SessionId s = open(1);
  engine_.set("Plant1.Level", IntegerVar(9));
  // The last argument is false: one answer is wanted and no subscription.
  ASSERT_EQ(engine_.requestValue(s, 77, id("Plant1.Level"), false), 1);
  ASSERT_EQ(inboxes_[0].size(), 1u);
  auto& answer = static_cast<DpMsgAnswer&>(*inboxes_[0][0]);
  ASSERT_EQ(answer.isA(), DP_MSG_ANSWER);
  EXPECT_EQ(answer.getAnswerId(), 77u);
  ASSERT_EQ(answer.getNrOfGroups(), 1u);
  AnswerGroup* group = answer.getFirstGroup();
  EXPECT_EQ(group->getError(), nullptr);
  ASSERT_EQ(group->getNumberOfItems(), 1u);
  EXPECT_TRUE(*group->getFirstItem()->getValuePtr() == IntegerVar(9));
  // A refused request is told by the return value alone. The count at the end shows that neither
  // of the two put a message into the inbox.
  EXPECT_EQ(engine_.requestValue(s, 78, id("Plant1.Value"), false), 0);  // no leaf
  EXPECT_EQ(engine_.requestValue(s, 79, DpIdentifier(1, 1, 999), false), 0);
  EXPECT_EQ(inboxes_[0].size(), 1u);
}

TEST_F(DpEngineTest, EveryAcceptedWriteSendsOneHotlinkPerSubscribedSession) {
  DpEngine::SessionId a = open(1);
  DpEngine::SessionId b = open(2);
  ASSERT_EQ(engine_.requestValue(a, 1, id("Plant1.Level"), true), 1);
  // Subscribing by the online name reaches the same leaf as the plain element name does for
  // session a, and both sessions get hotlinks under the same canonical name.
  ASSERT_EQ(engine_.requestValue(b, 2, id("Plant1.Level:_online.._value"), true), 1);
  ASSERT_EQ(engine_.requestValue(b, 3, id("Plant1.Value.Int"), true), 1);

  engine_.set("Plant1.Level", IntegerVar(3));
  engine_.set("Plant1.Level", IntegerVar(3));  // unchanged value: a hotlink all the same
  // One list, one message per subscribed session. Value.Int is written as 1 and later as 2 through
  // its other name, so it is listed once, at the place of its first write and with the final 2.
  // Session b gets both of its leaves in that message, while a gets Level alone, even though a is
  // the writer. Plant2.Level reaches nobody.
  writeList(a, {{"Plant1.Value.Int", std::make_shared<IntegerVar>(1)},
                {"Plant1.Level", std::make_shared<IntegerVar>(4)},
                {"Plant1.Value.Int:_original.._value", std::make_shared<IntegerVar>(2)},
                {"Plant2.Level", std::make_shared<IntegerVar>(8)}});
  engine_.set("Plant2.Level", IntegerVar(5));  // nobody subscribes

  using Items = std::vector<std::vector<std::string>>;
  EXPECT_EQ(hotlinks(0), (Items{{std::string(kLevelOnline) + "=3"},
                                {std::string(kLevelOnline) + "=3"},
                                {std::string(kLevelOnline) + "=4"}}));
  // Each written element once, with the value that stands after the write.
  EXPECT_EQ(
      hotlinks(1),
      (Items{{std::string(kLevelOnline) + "=3"},
             {std::string(kLevelOnline) + "=3"},
             {"System1:Plant1.Value.Int:_online.._value=2", std::string(kLevelOnline) + "=4"}}));
  // A refused write sends nothing.
  engine_.set("Plant1.Level", TextVar("no"));
  // Text does not convert to the integer leaf, so the write is refused. The earlier hotlinks were
  // taken out above, so anything found here would come from this write.
  EXPECT_TRUE(hotlinks(0).empty());
}

// A leaf is listed once within a write, but that must not carry over to the next one. Five values
// are written to Plant1.Level in four writes: 1 and 2 share a list and give one hotlink with 2,
// then 3, 4 and 5 each give their own, whether they come by list or by single set and wherever the
// leaf stands in the list.
TEST_F(DpEngineTest, EveryListWriteListsItsLeavesAgain) {
  DpEngine::SessionId s = open(1);
  ASSERT_EQ(engine_.requestValue(s, 1, id("Plant1.Level"), true), 1);
  writeList(0, {{"Plant1.Level", std::make_shared<IntegerVar>(1)},
                {"Plant1.Level", std::make_shared<IntegerVar>(2)}});
  writeList(0, {{"Plant2.Level", std::make_shared<IntegerVar>(7)},
                {"Plant1.Level", std::make_shared<IntegerVar>(3)}});
  engine_.set("Plant1.Level", IntegerVar(4));
  writeList(0, {{"Plant1.Level", std::make_shared<IntegerVar>(5)},
                {"Plant2.Level", std::make_shared<IntegerVar>(8)}});
  using Items = std::vector<std::vector<std::string>>;
  EXPECT_EQ(hotlinks(0), (Items{{std::string(kLevelOnline) + "=2"},
                                {std::string(kLevelOnline) + "=3"},
                                {std::string(kLevelOnline) + "=4"},
                                {std::string(kLevelOnline) + "=5"}}));
}

TEST_F(DpEngineTest, ClosingASessionLeavesTheOthersSubscriptions) {
  DpEngine::SessionId a = open(1);
  DpEngine::SessionId b = open(2);
  DpEngine::SessionId c = open(3);
  // All three sessions share one leaf, with b subscribed between the others, so removing b must
  // lose neither the entry before it nor the one after it.
  for (DpEngine::SessionId s : {a, b, c})
    ASSERT_EQ(engine_.requestValue(s, 1, id("Plant1.Level"), true), 1);
  ASSERT_EQ(engine_.requestValue(b, 2, id("Plant2.Level"), true), 1);
  engine_.closeSession(b);
  // Takes away the answers to the requests, so that what follows comes from the two writes alone.
  for (size_t session = 0; session < 3; ++session)
    inboxes_[session].clear();
  engine_.set("Plant1.Level", IntegerVar(1));
  engine_.set("Plant2.Level", IntegerVar(1));
  EXPECT_EQ(hotlinks(0).size(), 1u);
  EXPECT_TRUE(hotlinks(1).empty());
  EXPECT_EQ(hotlinks(2).size(), 1u);
  // a still holds its subscription and can give it back. b's subscriptions ended with its session,
  // so there is nothing left to remove.
  EXPECT_EQ(engine_.unsubscribe(a, id("Plant1.Level")), 1);
  EXPECT_EQ(engine_.unsubscribe(b, id("Plant2.Level")), 0);
}

TEST_F(DpEngineTest, SubscriptionsAreCountedPerSessionAndElement) {
  DpEngine::SessionId s = open(1);
  DpIdentifier level = id("Plant1.Level");
  ASSERT_EQ(engine_.requestValue(s, 1, level, true), 1);
  // The second subscription uses another name of the same leaf, and both count towards one total
  // of two.
  ASSERT_EQ(engine_.requestValue(s, 2, id("Plant1.Level:_online.._value"), true), 1);
  engine_.set("Plant1.Level", IntegerVar(1));
  EXPECT_EQ(hotlinks(0).size(), 1u);  // two subscriptions, still one hotlink per write

  // Takes the count from two to one, which still delivers; the hotlinks stop when the second call
  // brings it to zero.
  EXPECT_EQ(engine_.unsubscribe(s, level), 1);
  engine_.set("Plant1.Level", IntegerVar(2));
  EXPECT_EQ(hotlinks(0).size(), 1u);

  EXPECT_EQ(engine_.unsubscribe(s, level), 1);
  engine_.set("Plant1.Level", IntegerVar(3));
  EXPECT_TRUE(hotlinks(0).empty());
  EXPECT_EQ(engine_.unsubscribe(s, level), 0);  // none left
}

TEST_F(DpEngineTest, ClosedSessionGetsNothingMore) {
  DpEngine::SessionId s = open(1);
  ASSERT_EQ(engine_.requestValue(s, 1, id("Plant1.Level"), true), 1);
  engine_.closeSession(s);
  inboxes_[0].clear();
  engine_.set("Plant1.Level", IntegerVar(1));
  EXPECT_TRUE(inboxes_[0].empty());
  // The identifier of a closed session is refused from then on, even for a plain request.
  EXPECT_EQ(engine_.requestValue(s, 2, id("Plant1.Level"), false), 0);
}

TEST_F(DpEngineTest, SecondManagerOfSameTypeAndNumberIsRefused) {
  open(1);
  std::string error;
  // The first session still holds this type and number, so the result is 0 and error gives a
  // reason. The same type with number 2 is accepted below.
  EXPECT_EQ(engine_.openSession(
                ManagerIdentifier(API_MAN, 1, 0), [](std::unique_ptr<DpMsg>) {}, &error),
            0u);
  EXPECT_FALSE(error.empty());
  open(2);
  open(0, CLIENT_MAN);
  open(0, CLIENT_MAN);  // clients may be many
}

TEST_F(DpEngineTest, RefusedWritesFaultCountsDownManagerWrites) {
  DpEngine::SessionId manager = open(1);
  DpEngine::SessionId client = open(0, CLIENT_MAN);
  // The next two writes by a manager session fail, whatever they hold. The two writes before them,
  // one without a session and one by a client, must not use up the count.
  engine_.refuseWrites(2);
  const int before = engine_.writeCount();
  // Another party's writes are neither refused nor counted.
  EXPECT_EQ(engine_.set("Plant2.Level", IntegerVar(9)), 1);
  EXPECT_EQ(writeList(client, {{"Plant2.Level", std::make_shared<IntegerVar>(8)}}), 1);
  EXPECT_EQ(writeList(manager, {{"Plant1.Level", std::make_shared<IntegerVar>(1)}}), 0);
  // A list with two items uses up one refusal, not two, and so the next manager write goes
  // through.
  EXPECT_EQ(writeList(manager, {{"Plant1.Level", std::make_shared<IntegerVar>(2)},
                                {"Plant2.Level", std::make_shared<IntegerVar>(2)}}),
            0);
  EXPECT_EQ(writeList(manager, {{"Plant1.Level", std::make_shared<IntegerVar>(3)}}), 1);
  // The fault is used up by now; this write fails because text does not fit the leaf, and it is
  // still counted.
  EXPECT_EQ(writeList(manager, {{"Plant1.Level", std::make_shared<TextVar>("x")}}), 0);
  // Four calls by the manager, two refused by the fault, one accepted and one refused for its
  // value. Plant2.Level stays at the client's 8 because the manager's list never took effect.
  EXPECT_EQ(engine_.writeCount() - before, 4);  // attempts, accepted or not
  EXPECT_TRUE(*engine_.get("Plant1.Level") == IntegerVar(3));
  EXPECT_TRUE(*engine_.get("Plant2.Level") == IntegerVar(8));
}

TEST_F(DpEngineTest, AnswerErrorFaultHitsTheNextAnswerOnly) {
  DpEngine::SessionId s = open(1);
  // The fault changes what the answer holds and not whether the request is accepted: requestValue
  // returns 1 both times.
  engine_.failNextAnswer(ErrClass(54, "no such value"));
  ASSERT_EQ(engine_.requestValue(s, 1, id("Plant1.Level"), true), 1);
  ASSERT_EQ(engine_.requestValue(s, 2, id("Plant1.Level"), false), 1);
  ASSERT_EQ(inboxes_[0].size(), 2u);
  // A failed answer still has its group, with the error set and no items, so a reader must check
  // getError before it asks for the first item.
  AnswerGroup* failed = static_cast<DpMsgAnswer&>(*inboxes_[0][0]).getFirstGroup();
  ASSERT_NE(failed->getError(), nullptr);
  EXPECT_EQ(failed->getError()->getErrorId(), 54);
  EXPECT_STREQ(failed->getError()->getErrorText(), "no such value");
  EXPECT_EQ(failed->getNumberOfItems(), 0u);
  // The fault is spent after one answer, so the second request gets the value as usual.
  AnswerGroup* fine = static_cast<DpMsgAnswer&>(*inboxes_[0][1]).getFirstGroup();
  EXPECT_EQ(fine->getError(), nullptr);
  EXPECT_EQ(fine->getNumberOfItems(), 1u);
}

TEST_F(DpEngineTest, LostConnectionsStopManagersButNotClients) {
  DpEngine::SessionId manager = open(1);
  DpEngine::SessionId client = open(0, CLIENT_MAN);
  ASSERT_EQ(engine_.requestValue(manager, 1, id("Plant1.Level"), true), 1);
  ASSERT_EQ(engine_.requestValue(client, 1, id("Plant1.Level"), true), 1);
  // Sessions of managers remain known to the engine but are marked as lost, while client sessions
  // carry on.
  engine_.loseEventConnections();
  EXPECT_TRUE(engine_.isConnectionLost(manager));
  EXPECT_FALSE(engine_.isConnectionLost(client));
  // Called just to empty the inbox, so that the checks below see nothing older than the next
  // write.
  hotlinks(0);
  hotlinks(1);
  EXPECT_EQ(engine_.set("Plant1.Level", IntegerVar(1)), 1);
  EXPECT_TRUE(hotlinks(0).empty());
  EXPECT_EQ(hotlinks(1).size(), 1u);
  DpIdValueList list;
  list.appendItem(id("Plant1.Level"), IntegerVar(2));
  // The loss works in both directions: the manager gets no hotlinks, and its own writes and
  // requests are refused as well.
  EXPECT_EQ(engine_.write(manager, list), 0);
  EXPECT_EQ(engine_.requestValue(manager, 2, id("Plant1.Level"), false), 0);
}

TEST_F(DpEngineTest, WritesFromOtherThreadsAreSafe) {
  DpEngine::SessionId s = open(1);
  ASSERT_EQ(engine_.requestValue(s, 1, id("Plant1.Level"), true), 1);
  // The answer to the request must go first, because the messages are counted exactly below.
  inboxes_[0].clear();
  constexpr int kWritesPerThread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs.
    writers.emplace_back([this, t] {
      for (int i = 0; i < kWritesPerThread; ++i) {
        engine_.set(t % 2 == 0 ? "Plant1.Level" : "Plant2.Level", IntegerVar(i));
      }
    });
  }
  for (auto& w : writers)
    w.join();
  // The engine calls sinks under its own lock, so the inbox is consistent.
  EXPECT_EQ(inboxes_[0].size(), 2u * kWritesPerThread);
  // Each thread writes rising numbers, so whichever of the two writes last ends with 199, however
  // they interleave.
  EXPECT_TRUE(*engine_.get("Plant1.Level") == IntegerVar(kWritesPerThread - 1));
}

// The wire form of a value: its bytes tell apart what == does not (a NaN,
// the sign of a zero).
std::vector<uint8_t> bytesOf(const Variable& value) {
  WireWriter w;
  EXPECT_TRUE(writeVariable(w, value));
  return w.bytes();
}

// Every dyn leaf stores what is written to it bit for bit, through values
// longer and shorter than it held before (a leaf reuses its elements'
// room), and sends that to a subscriber.
TEST_F(DpEngineTest, DynLeavesKeepEveryElementAsWritten) {
  struct Leaf {
    const char* name;
    // Two values that take turns to fill a list of any length: length 5 holds the first, second,
    // first, second and first again.
    std::vector<std::shared_ptr<Variable>> elements;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an
  // int, so its negation would have a wider type.
  const Leaf leaves[] = {
      {"Plant1.Dyn.Int",
       {std::make_shared<IntegerVar>(-2147483647 - 1), std::make_shared<IntegerVar>(9)}},
      {"Plant1.Dyn.UInt",
       {std::make_shared<UIntegerVar>(0xFFFFFFFFu), std::make_shared<UIntegerVar>(0)}},
      {"Plant1.Dyn.Bit32",
       {std::make_shared<Bit32Var>(Bit32(0xA5F0u)), std::make_shared<Bit32Var>()}},
      {"Plant1.Dyn.Float", {std::make_shared<FloatVar>(nan), std::make_shared<FloatVar>(-0.0)}},
      {"Plant1.Dyn.Bool", {std::make_shared<BitVar>(1), std::make_shared<BitVar>(0)}},
      {"Plant1.Dyn.Char",
       {std::make_shared<CharVar>(static_cast<char>(0x80)), std::make_shared<CharVar>('z')}},
      {"Plant1.Dyn.Time",
       {std::make_shared<TimeVar>(PVSSTime(1700000000, 999)), std::make_shared<TimeVar>()}},
      {"Plant1.Dyn.Text", {std::make_shared<TextVar>("a,b"), std::make_shared<TextVar>("")}},
  };
  DpEngine::SessionId watcher = open(1);
  for (const Leaf& leaf : leaves) {
    SCOPED_TRACE(leaf.name);
    ASSERT_EQ(engine_.requestValue(watcher, 1, id(leaf.name), true), 1);
    inboxes_[0].clear();
    // The lengths shrink, grow beyond the longest so far, drop to empty and grow again, so
    // elements left over from an earlier round would show up as extra or stale bytes.
    for (unsigned int length : {5u, 2u, 7u, 0u, 3u}) {
      DynVar written(leaf.elements[0]->isA());
      for (unsigned int i = 0; i < length; ++i)
        ASSERT_EQ(written.append(*leaf.elements[i % 2]), 1);
      ASSERT_EQ(engine_.set(leaf.name, written), 1);
      // The same bytes are expected from the stored value and from the one sent to the subscriber.
      const std::vector<uint8_t> expected = bytesOf(written);
      EXPECT_EQ(bytesOf(*engine_.get(leaf.name)), expected) << length;
      ASSERT_EQ(inboxes_[0].size(), 1u);
      const auto& hotlink = static_cast<const DpMsgHotLink&>(*inboxes_[0][0]);
      EXPECT_EQ(bytesOf(*hotlink.getFirstGroup()->getFirstItem()->getValuePtr()), expected);
      inboxes_[0].clear();
    }
    ASSERT_EQ(engine_.unsubscribe(watcher, id(leaf.name)), 1);
  }
}

TEST_F(DpEngineTest, ClientWatchesChangesByElementName) {
  DpClient client(engine_);
  ASSERT_EQ(client.watch("Plant1.Value.Text"), 1);
  EXPECT_EQ(client.watch("Plant1.Value"), 0);
  EXPECT_EQ(client.watch("nope"), 0);
  EXPECT_TRUE(client.takeChanges().empty());  // the watch's own answer is no change
  EXPECT_EQ(client.set("Plant1.Value.Text", TextVar("hi")), 1);
  // The client is told of writes made by others as well as of its own, and through any value name.
  // With the refused set below, that leaves exactly two changes, in the order of writing.
  engine_.set("Plant1.Value.Text:_original.._value", TextVar("again"));
  EXPECT_EQ(client.set("nope", TextVar("x")), 0);
  std::vector<DpClient::Change> changes = client.takeChanges();
  ASSERT_EQ(changes.size(), 2u);
  // A change carries the element's canonical name, without the ":_online.._value" that the
  // hotlink's item has.
  EXPECT_EQ(changes[0].name, "System1:Plant1.Value.Text");
  EXPECT_TRUE(*changes[0].value == TextVar("hi"));
  EXPECT_TRUE(*changes[1].value == TextVar("again"));
  EXPECT_TRUE(*client.get("Plant1.Value.Text") == TextVar("again"));
  // The first takeChanges emptied the list, so a change is handed out once.
  EXPECT_TRUE(client.takeChanges().empty());
}

}  // namespace
