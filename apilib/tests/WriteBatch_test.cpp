#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DpClient.h"
#include "EngineFixture.h"
#include "RuvLock.h"

namespace {

constexpr char kA[] = "System1:W1.Int:_original.._value";
constexpr char kB[] = "System1:W1.UInt:_original.._value";

class WriteBatchTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    object_.reset(new DpObject("W1", &manager()));
    watcher_.reset(new DpClient(engine()));
    ASSERT_EQ(watcher_->watch("W1.Int"), 1);
    ASSERT_EQ(watcher_->watch("W1.UInt"), 1);
  }
  void TearDown() override {
    watcher_.reset();
    object_.reset();
    EngineFixture::TearDown();
  }

  // "leaf=value" for every write the engine took since the last call.
  std::vector<std::string> writesSeen() {
    std::vector<std::string> seen;
    for (const DpClient::Change& change : watcher_->takeChanges()) {
      std::string leaf = change.name.substr(change.name.rfind('.') + 1);
      seen.push_back(leaf + "=" + change.value->formatValue());
    }
    return seen;
  }

  // (value, order) of the entries queued under `name`, in walk order.
  std::vector<std::pair<std::string, int>> queuedUnder(const char* name) {
    std::vector<std::pair<std::string, int>> found;
    for (PendingWrite* entry : queued()) {
      if (std::string(entry->getItemName()) == name) {
        found.emplace_back(entry->getValue().formatValue(), entry->getOrder());
      }
    }
    return found;
  }

  using Queue = std::vector<std::pair<std::string, int>>;
  using Seen = std::vector<std::string>;

  std::unique_ptr<DpObject> object_;
  std::unique_ptr<DpClient> watcher_;
};

TEST_F(WriteBatchTest, StartMultipleOpensOnceAndKeepsAnOpenBatch) {
  EXPECT_EQ(manager().isBatchOpen(), 0);
  EXPECT_EQ(manager().startMultiple(), 1);
  EXPECT_EQ(manager().isBatchOpen(), 1);
  ASSERT_EQ(object_->dpSet(kA, IntegerVar(1)), 1);
  EXPECT_EQ(manager().startMultiple(), 1);
  EXPECT_EQ(manager().isBatchOpen(), 1);
  EXPECT_EQ(manager().dpSetMultiple(), 1);
  EXPECT_EQ(writesSeen(), Seen({"Int=1"}));  // the second start dropped nothing
}

TEST_F(WriteBatchTest, FlushSendsOldestValuePerNameAcrossThreeFlushes) {
  manager().startMultiple();
  object_->dpSet(kA, IntegerVar(1));
  object_->dpSet(kA, IntegerVar(2));
  object_->dpSet(kA, IntegerVar(3));
  object_->dpSet(kB, UIntegerVar(100));
  EXPECT_EQ(queuedUnder(kA), Queue({{"1", 0}, {"2", 1}, {"3", 2}}));
  EXPECT_TRUE(writesSeen().empty());
  int writes = engine().writeCount();

  EXPECT_EQ(manager().dpSetMultiple(), 1);
  EXPECT_EQ(engine().writeCount() - writes, 1);  // one list write
  Seen first = writesSeen();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, Seen({"Int=1", "UInt=100"}));
  EXPECT_EQ(manager().isBatchOpen(), 0);
  EXPECT_EQ(queuedUnder(kA), Queue({{"2", 0}, {"3", 1}}));
  EXPECT_TRUE(queuedUnder(kB).empty());

  // A closed batch sends nothing and keeps what waits.
  EXPECT_EQ(manager().dpSetMultiple(), 0);
  EXPECT_EQ(engine().writeCount() - writes, 1);
  EXPECT_EQ(queuedUnder(kA), Queue({{"2", 0}, {"3", 1}}));

  manager().startMultiple();
  EXPECT_EQ(manager().dpSetMultiple(), 1);
  EXPECT_EQ(writesSeen(), Seen({"Int=2"}));
  EXPECT_EQ(manager().isBatchOpen(), 0);
  EXPECT_EQ(queuedUnder(kA), Queue({{"3", 0}}));

  manager().startMultiple();
  EXPECT_EQ(manager().dpSetMultiple(), 1);
  EXPECT_EQ(writesSeen(), Seen({"Int=3"}));
  EXPECT_EQ(batch().count(), 0);
}

// The walk, and so the listing and the order of a flush's list, goes by
// ascending bucket and, within a bucket, by the order of queueing, whatever
// order the names came in.
TEST_F(WriteBatchTest, FlushAndListingGoByBucketThenByQueueingOrder) {
  struct Queued {
    const char* name;
    unsigned int bucket;
    const char* element;  // where the value goes
  };
  const Queued names[] = {{"abc", 1692, "W2.Int"},
                          {"n2261", 97, "W1.Int"},
                          {"a", 97, "W1.UInt"},
                          {"ab", 1057, "W2.UInt"},
                          {"a", 97, "W1.UInt"}};
  ASSERT_EQ(watcher_->watch("W2.Int"), 1);
  ASSERT_EQ(watcher_->watch("W2.UInt"), 1);
  RuvLockGuard lock;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(NamedItemTable::hashName(names[i].name, NamedItemTable::kBucketCount),
              names[i].bucket);
    manager().queueSet(idOf(std::string("System1:") + names[i].element + ":_original.._value"),
                       IntegerVar(i + 1), names[i].name);
  }
  testing::internal::CaptureStdout();
  manager().printBatch();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0 Item: n2261\n1 Item: a\n2 Item: a\n3 Item: ab\n4 Item: abc\n");
  EXPECT_EQ(batch().first()->getValue().formatValue(), "2");
  EXPECT_EQ(batch().currentBucket(), 97);

  manager().startMultiple();
  ASSERT_EQ(manager().dpSetMultiple(), 1);
  Seen changes;
  for (const DpClient::Change& change : watcher_->takeChanges())
    changes.push_back(change.name + "=" + change.value->formatValue());
  EXPECT_EQ(changes, Seen({"System1:W1.Int=2", "System1:W1.UInt=3", "System1:W2.UInt=4",
                           "System1:W2.Int=1"}));
  EXPECT_EQ(queuedUnder("a"), Queue({{"5", 0}}));
  EXPECT_EQ(batch().count(), 1);
}

// A text lives on the heap, not in its entry: it moves with the entry as the
// table grows and is pruned, and into the list when it is sent; each copy is
// released once (the sanitizers see the rest).
TEST_F(WriteBatchTest, TextValuesMoveThroughGrowthAndPrunesIntoTheList) {
  const char* text = "System1:W1.Text:_original.._value";
  manager().startMultiple();
  for (const char* value : {"first value, longer than any in-place room", "second", "third"})
    ASSERT_EQ(object_->dpSet(text, TextVar(value)), 1);
  ASSERT_EQ(object_->dpSet(kA, IntegerVar(1)), 1);
  for (const char* expected : {"first value, longer than any in-place room", "second", "third"}) {
    SCOPED_TRACE(expected);
    ASSERT_TRUE(SameValue(&batch().find(text)->getValue(), TextVar(expected)));
    manager().startMultiple();
    ASSERT_EQ(manager().dpSetMultiple(), 1);
    EXPECT_TRUE(SameValue(stored("W1.Text").get(), TextVar(expected)));
  }
  EXPECT_EQ(batch().count(), 0);
}

TEST_F(WriteBatchTest, DirectWriteBetweenFlushesGoesOutAtOnceAndLeftoverFollows) {
  manager().startMultiple();
  object_->dpSet(kA, IntegerVar(1));
  object_->dpSet(kA, IntegerVar(2));
  manager().dpSetMultiple();
  EXPECT_EQ(writesSeen(), Seen({"Int=1"}));

  EXPECT_EQ(object_->dpSet(kA, IntegerVar(4)), 1);
  EXPECT_EQ(writesSeen(), Seen({"Int=4"}));
  EXPECT_EQ(queuedUnder(kA), Queue({{"2", 0}}));

  manager().startMultiple();
  EXPECT_EQ(manager().dpSetMultiple(), 1);
  EXPECT_EQ(writesSeen(), Seen({"Int=2"}));
}

TEST_F(WriteBatchTest, TwoNamesOfOneElementAreQueuedApart) {
  const char* shortName = "W1.Int:_original.._value";
  manager().startMultiple();
  object_->dpSet(kA, IntegerVar(1));
  object_->dpSet(shortName, IntegerVar(2));
  EXPECT_EQ(queuedUnder(kA), Queue({{"1", 0}}));
  EXPECT_EQ(queuedUnder(shortName), Queue({{"2", 0}}));

  int writes = engine().writeCount();
  EXPECT_EQ(manager().dpSetMultiple(), 1);
  EXPECT_EQ(engine().writeCount() - writes, 1);
  EXPECT_EQ(batch().count(), 0);  // both went with the one flush
}

// The size flush inside queueSet, with a batch open (dpSet queues) and with
// none (the always-queued setters): the batch is as open afterwards as before.
class WriteBatchLimitTest : public WriteBatchTest, public testing::WithParamInterface<bool> {};

TEST_P(WriteBatchLimitTest, FiveThousandEntriesOfOneNameFlushInsideQueueSet) {
  const bool open = GetParam();
  if (open) {
    manager().startMultiple();
  }
  DpIdentifier id;
  ASSERT_NE(Manager::getId(kA, id), 0);
  RuvLockGuard lock;
  for (int i = 0; i < ApiManager::kBatchFlushCount - 1; ++i) {
    manager().queueSet(id, IntegerVar(i), kA);
  }
  int writes = engine().writeCount();
  EXPECT_EQ(batch().count(), ApiManager::kBatchFlushCount - 1);
  EXPECT_TRUE(writesSeen().empty());

  // The 5000th entry flushes: one value for the one name goes, 4999 stay.
  EXPECT_EQ(manager().queueSet(id, IntegerVar(ApiManager::kBatchFlushCount - 1), kA), 1);
  EXPECT_EQ(engine().writeCount() - writes, 1);
  EXPECT_EQ(writesSeen(), Seen({"Int=0"}));
  EXPECT_EQ(manager().isBatchOpen(), open ? 1 : 0);
  EXPECT_EQ(batch().count(), ApiManager::kBatchFlushCount - 1);

  // Still at the limit after the next insert: it flushes again.
  EXPECT_EQ(manager().queueSet(id, IntegerVar(ApiManager::kBatchFlushCount), kA), 1);
  EXPECT_EQ(engine().writeCount() - writes, 2);
  EXPECT_EQ(writesSeen(), Seen({"Int=1"}));
  EXPECT_EQ(manager().isBatchOpen(), open ? 1 : 0);
  EXPECT_EQ(batch().count(), ApiManager::kBatchFlushCount - 1);
  // Every flush moved each waiting entry one step nearer: 0 to 4998 once each.
  std::vector<int> orders;
  for (const auto& entry : queuedUnder(kA)) {
    orders.push_back(entry.second);
  }
  std::sort(orders.begin(), orders.end());
  for (int i = 0; i < static_cast<int>(orders.size()); ++i) {
    ASSERT_EQ(orders[i], i);
  }

  // With no batch open, a plain dpSet after the flushes still writes at once.
  if (!open) {
    EXPECT_EQ(object_->dpSet(kB, UIntegerVar(7)), 1);
    EXPECT_EQ(writesSeen(), Seen({"UInt=7"}));
    EXPECT_EQ(batch().count(), ApiManager::kBatchFlushCount - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(BatchState, WriteBatchLimitTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "BatchOpen" : "NoBatchOpen";
                         });

// The names live in blocks of the table's arena: a name that leaves one
// byte of its block free and one of two bytes with its NUL after it (which
// must go to the next block), names up to a block's length with their NUL,
// one byte longer, and enough others to fill several blocks, each queued
// twice. Every entry keeps its own name through the
// prune that keeps the younger ones and through the names queued after it,
// which take the blocks that the prune gave up.
TEST_F(WriteBatchTest, QueuedNamesStayTheirsAcrossArenaBlocksAndPrunes) {
  DpIdentifier id;
  ASSERT_NE(Manager::getId(kA, id), 0);
  const size_t block = BatchTable::kNameBlockBytes;
  std::vector<std::string> names;
  for (size_t length : {block - 2, size_t{1}, block - 1, block, block + 1})
    names.emplace_back(length, 'x');
  for (int i = 0; names.size() < 800; ++i)
    names.push_back("System1:W1.Parameter.Readings.Group." + std::to_string(i) +
                    std::string(90, 'p'));
  // Every name of `queuedNames` is queued `expected` times, the oldest
  // with value `from` + its index.
  auto holds = [&](const std::vector<std::string>& queuedNames, int from, int expected) {
    for (size_t i = 0; i < queuedNames.size(); ++i) {
      const char* name = queuedNames[i].c_str();
      PendingWrite* entry = batch().find(name);
      if (entry == nullptr || batch().countName(name) != expected)
        return testing::AssertionFailure() << "name " << i << " lost";
      if (entry->getItemName() != queuedNames[i] || entry->getOrder() != 0 ||
          entry->getValue().formatValue() != std::to_string(from + static_cast<int>(i)))
        return testing::AssertionFailure() << "name " << i << " changed";
    }
    return testing::AssertionSuccess();
  };
  RuvLockGuard lock;
  for (int round = 0; round < 2; ++round) {  // fresh blocks, then kept ones
    SCOPED_TRACE(round);
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < names.size(); ++i) {
        const int value = pass * 10000 + static_cast<int>(i);
        ASSERT_EQ(manager().queueSet(id, IntegerVar(value), names[i].c_str()), 1);
      }
    }
    EXPECT_TRUE(holds(names, 0, 2));
    EXPECT_EQ(batch().count(), static_cast<int>(2 * names.size()));
    manager().startMultiple();
    ASSERT_EQ(manager().dpSetMultiple(), 1);
    EXPECT_TRUE(holds(names, 10000, 1));
    EXPECT_EQ(batch().count(), static_cast<int>(names.size()));

    std::vector<std::string> later;
    for (size_t i = 0; i < names.size(); ++i)
      later.push_back("later:" + names[i]);
    for (size_t i = 0; i < later.size(); ++i)
      ASSERT_EQ(manager().queueSet(id, IntegerVar(20000 + static_cast<int>(i)), later[i].c_str()),
                1);
    EXPECT_TRUE(holds(names, 10000, 1));
    EXPECT_TRUE(holds(later, 20000, 1));
    EXPECT_EQ(batch().count(), static_cast<int>(2 * names.size()));
    manager().startMultiple();
    ASSERT_EQ(manager().dpSetMultiple(), 1);
    EXPECT_EQ(batch().count(), 0);
  }
}

// A setter keeps the identifier and the full name of its element: its
// queued writes must be filed under the very name a write by name gets, so
// that both count as one name, and a name too long for an entry's own block
// must queue just the same.
class BatchedSetterTest : public WriteBatchTest, public testing::WithParamInterface<bool> {};

TEST_P(BatchedSetterTest, SetterAndNamedWritesQueueUnderOneNameAndFlushOldestFirst) {
  const std::string dp = GetParam() ? std::string(kLongestWritableDpLength, 'L') : "W1";
  const std::string name = "System1:" + dp + ".Int:_original.._value";
  DpObject object(dp.c_str(), &manager());
  const char* element = ".Int";
  auto stored = [&] {
    std::unique_ptr<Variable> v = engine().get((dp + ".Int").c_str());
    return v != nullptr ? v->formatValue() : std::string("none");
  };

  manager().startMultiple();
  EXPECT_EQ(object.setInt(element, 1), 1);  // resolves and keeps the identifier
  EXPECT_EQ(object.setInt(element, 2), 1);  // queues by what it kept
  EXPECT_EQ(object.dpSet(name.c_str(), IntegerVar(3)), 1);
  EXPECT_EQ(object.setInt(element, 4), 1);
  EXPECT_EQ(queuedUnder(name.c_str()), Queue({{"1", 0}, {"2", 1}, {"3", 2}, {"4", 3}}));
  EXPECT_EQ(batch().count(), 4);

  for (const char* expected : {"1", "2", "3"}) {
    ASSERT_EQ(manager().dpSetMultiple(), 1);
    EXPECT_EQ(stored(), expected);
    manager().startMultiple();
  }
  // Entries made from kept blocks after a flush carry their own names too.
  EXPECT_EQ(object.setInt(element, 5), 1);
  EXPECT_EQ(queuedUnder(name.c_str()), Queue({{"4", 0}, {"5", 1}}));
  ASSERT_EQ(manager().dpSetMultiple(), 1);
  EXPECT_EQ(stored(), "4");
  manager().startMultiple();
  ASSERT_EQ(manager().dpSetMultiple(), 1);
  EXPECT_EQ(stored(), "5");
  EXPECT_EQ(batch().count(), 0);
}

INSTANTIATE_TEST_SUITE_P(NameLength, BatchedSetterTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "LongestName" : "ShortName";
                         });

TEST_F(WriteBatchTest, FlushWithNothingToSendReturnsZero) {
  // An open batch with an empty table stays open.
  manager().startMultiple();
  int writes = engine().writeCount();
  EXPECT_EQ(manager().dpSetMultiple(), 0);
  EXPECT_EQ(manager().isBatchOpen(), 1);
  EXPECT_EQ(engine().writeCount(), writes);
  object_->dpSet(kA, IntegerVar(1));
  manager().dpSetMultiple();
  writesSeen();

  // No batch open: queued entries stay where they are.
  ASSERT_EQ(object_->queueText(".Text", "waiting"), 1);
  EXPECT_EQ(manager().dpSetMultiple(), 0);
  EXPECT_EQ(batch().count(), 1);
  EXPECT_EQ(queued()[0]->getOrder(), 0);
  EXPECT_EQ(engine().writeCount(), writes + 1);
}

TEST_F(WriteBatchTest, RefusedFlushLogsRequestsExitAndDropsTheSentValues) {
  manager().startMultiple();
  object_->dpSet(kA, IntegerVar(1));
  object_->dpSet(kA, IntegerVar(2));
  object_->dpSet(kB, UIntegerVar(100));
  engine().refuseWrites(1);
  int writes = engine().writeCount();

  testing::internal::CaptureStdout();
  int result = manager().dpSetMultiple();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(engine().writeCount() - writes, 1);  // one attempt only
  EXPECT_EQ(manager().getRefusedWrites(), 1u) << "the batch counts as one";
  EXPECT_EQ(manager().getWriteRetries(), 0u);
  EXPECT_TRUE(IsStampedEntry(out, "dpSetMultiple: returned PVSS_FALSE, Exiting..."));
  EXPECT_EQ(exitFlag.load(), 1);
  EXPECT_EQ(manager().isBatchOpen(), 0);
  EXPECT_EQ(queuedUnder(kA), Queue({{"2", 0}}));
  EXPECT_TRUE(queuedUnder(kB).empty());
  EXPECT_TRUE(writesSeen().empty());
}

TEST_F(WriteBatchTest, ValueGroupIsSentAsOneComplexValueChange) {
  DpIdentifier intId;
  DpIdentifier uintId;
  ASSERT_NE(Manager::getId(kA, intId), 0);
  ASSERT_NE(Manager::getId(kB, uintId), 0);
  DpIdValueList list;
  list.appendItem(intId, IntegerVar(11));
  list.appendItem(uintId, UIntegerVar(12));

  testing::internal::CaptureStdout();
  int result = manager().sendValueGroup(list);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, 1);
  EXPECT_EQ(out, " groups: 1\n items: 2\n");
  Seen seen = writesSeen();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, Seen({"Int=11", "UInt=12"}));
  // The caller's list is untouched.
  ASSERT_EQ(list.getNumberOfItems(), 2u);
  EXPECT_TRUE(SameValue(list.getFirstItem()->getValuePtr(), IntegerVar(11)));
  EXPECT_TRUE(SameValue(list.getNextItem()->getValuePtr(), UIntegerVar(12)));
}

TEST_F(WriteBatchTest, PrintBatchNumbersEveryQueuedWriteInWalkOrder) {
  testing::internal::CaptureStdout();
  manager().printBatch();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  manager().startMultiple();
  object_->dpSet(kA, IntegerVar(1));
  object_->dpSet(kB, UIntegerVar(2));
  object_->dpSet(kA, IntegerVar(3));
  std::string expected;
  int number = 0;
  for (PendingWrite* entry : queued()) {
    expected += std::to_string(number++) + " Item: " + entry->getItemName() + "\n";
  }
  ASSERT_EQ(number, 3);

  testing::internal::CaptureStdout();
  manager().printBatch();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST_F(WriteBatchTest, PendingWriteKeepsItsOwnCopyOfTheValue) {
  DpIdentifier id;
  ASSERT_NE(Manager::getId(kA, id), 0);
  std::unique_ptr<Variable> value(new TextVar("kept"));
  PendingWrite entry(id, *value, 2);
  value.reset();

  EXPECT_EQ(entry.getDpIdentifier(), id);
  EXPECT_TRUE(SameValue(&entry.getValue(), TextVar("kept")));
  EXPECT_EQ(entry.getOrder(), 2);
  entry.setOrder(0);
  EXPECT_EQ(entry.getOrder(), 0);
  EXPECT_EQ(entry.getItemName(), nullptr);
}

}  // namespace
