/*
 * Pins how DLList behaves when nodes are removed or added while getHead and getNext walk it. The
 * list links nodes that the caller owns: the fixture keeps five in unique_ptrs and gives the list
 * raw pointers, so a removed node can still be read. The walk position is kept by the list itself,
 * so a list carries one walk at a time.
 */
#include "DLList.h"

#include <gtest/gtest.h>

#include <vector>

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
  // At 1 both 1 and its successor 2 are unlinked, so the walk must go on at 3.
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

// Once the tail 4 is gone, the next getNext must find the node appended since. extra lives on the
// stack, so it is unlinked before it goes.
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

}  // namespace
