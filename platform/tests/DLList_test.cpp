#include "DLList.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "RuvLock.h"

namespace {

struct Node : DLLItem {
  explicit Node(int v) : value(v) {}
  int value;
};

std::vector<int> walk(DLList& list) {
  std::vector<int> out;
  for (DLLItem* p = list.getHead(); p != nullptr; p = list.getNext()) {
    out.push_back(static_cast<Node*>(p)->value);
  }
  return out;
}

class DLListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i)
      nodes_.emplace_back(new Node(i));
    for (auto& n : nodes_)
      list_.add(n.get());
  }
  std::vector<std::unique_ptr<Node>> nodes_;
  DLList list_;  // declared after the nodes: unlinks them before they go
};

TEST_F(DLListTest, KeepsInsertionOrder) {
  EXPECT_EQ(walk(list_), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(DLListEmpty, HasNoHead) {
  DLList list;
  EXPECT_EQ(list.getHead(), nullptr);
  EXPECT_EQ(list.getNext(), nullptr);
}

TEST_F(DLListTest, RemovingTheCurrentElementKeepsTheWalk) {
  // Remove every element as it is visited, and the odd ones' successors too.
  std::vector<int> seen;
  for (DLLItem* p = list_.getHead(); p != nullptr; p = list_.getNext()) {
    const int v = static_cast<Node*>(p)->value;
    seen.push_back(v);
    list_.remove(p);
    if (v == 1)
      list_.remove(nodes_[2].get());  // the pending successor goes too
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(list_.getHead(), nullptr);
}

TEST_F(DLListTest, RemovingOthersKeepsThePosition) {
  ASSERT_EQ(list_.getHead(), nodes_[0].get());
  ASSERT_EQ(list_.getNext(), nodes_[1].get());
  list_.remove(nodes_[0].get());
  list_.remove(nodes_[3].get());
  EXPECT_EQ(list_.getNext(), nodes_[2].get());
  EXPECT_EQ(list_.getNext(), nodes_[4].get());
  EXPECT_EQ(list_.getNext(), nullptr);
  EXPECT_EQ(walk(list_), (std::vector<int>{1, 2, 4}));
}

TEST_F(DLListTest, RemovingTheTailThenAddingDuringTheWalk) {
  list_.getHead();
  for (int i = 0; i < 4; ++i)
    list_.getNext();  // at the tail
  list_.remove(nodes_[4].get());
  Node extra(9);
  list_.add(&extra);
  ASSERT_EQ(list_.getNext(), &extra);
  list_.remove(&extra);
  EXPECT_EQ(walk(list_), (std::vector<int>{0, 1, 2, 3}));
}

TEST(RuvLockTest, IsReentrantAndExcludesOtherThreads) {
  ruv_lock();
  ruv_lock();
  bool taken = false;
  std::thread other([&taken] {
    RuvLockGuard guard;
    taken = true;
  });
  ruv_unlock();
  EXPECT_FALSE(taken);  // still held once
  ruv_unlock();
  other.join();
  EXPECT_TRUE(taken);
}

// Threads that queue for the lock sleep and are woken in turn: every
// increment made under it counts, and nobody is left asleep.
TEST(RuvLockTest, ContendedThreadsEachGetItAndNoIncrementIsLost) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; ++i) {
        RuvLockGuard outer;
        RuvLockGuard nested;
        const long seen = counter;
        if (i % 512 == 0)
          std::this_thread::yield();  // lets the others pile up behind the holder
        counter = seen + 1;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
