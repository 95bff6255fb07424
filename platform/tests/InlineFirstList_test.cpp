#include "InlineFirstList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An item that counts the ones alive, so that a test sees every item
// destroyed exactly once.
struct Counted {
  static int alive;
  explicit Counted(int v) : value(v) { ++alive; }
  Counted(Counted&& other) noexcept : value(other.value) { ++alive; }
  ~Counted() { --alive; }
  int value;
};
int Counted::alive = 0;

using List = InlineFirstList<Counted, 2>;  // blocks of 4 items
constexpr size_t kBlock = List::kBlockItems;

TEST(InlineFirstList, TheFirstItemTakesNoBlock) {
  List list;
  list.emplaceBack(7);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.blockCount(), 0u);
  list.emplaceBack(8);
  EXPECT_EQ(list.blockCount(), 1u);
  EXPECT_EQ(list.at(1)->value, 8);
  EXPECT_EQ(list.at(2), nullptr);
}

TEST(InlineFirstList, ItemsStayWhereTheyAreAsMoreAreAppended) {
  List list;
  std::vector<const Counted*> where;
  for (int i = 0; i < 40; ++i)
    where.push_back(&list.emplaceBack(i));
  for (size_t i = 0; i < where.size(); ++i)
    ASSERT_EQ(list.at(i), where[i]) << i;
}

// A list used as a queue holds only the blocks of the items it holds, and
// none once it is cut to empty.
TEST(InlineFirstList, BlocksAreGivenBackAsTheListIsCut) {
  {
    List list;
    int next = 0;
    int oldest = 0;
    for (int round = 0; round < 100; ++round) {
      for (int i = 0; i < 3; ++i)
        list.emplaceBack(next++);
      for (int i = 0; i < 2; ++i, ++oldest) {
        ASSERT_EQ(list.at(0)->value, oldest);
        list.popFront();
      }
      // The first item, then the ones in the blocks, at most one block
      // part cut.
      const size_t inBlocks = list.size() - 1;
      ASSERT_LE(list.blockCount(), inBlocks / kBlock + 2) << round;
    }
    ASSERT_EQ(static_cast<int>(list.size()), next - oldest);
    for (size_t i = 0; i < list.size(); ++i)
      ASSERT_EQ(list.at(i)->value, oldest + static_cast<int>(i));
    while (!list.empty())
      list.popFront();
    EXPECT_EQ(list.blockCount(), 0u);
    EXPECT_EQ(Counted::alive, 0);
    list.emplaceBack(1);
    EXPECT_EQ(list.size(), 1u);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(InlineFirstList, CutToEmptyGivesBackEveryBlock) {
  for (size_t n : {size_t{2}, kBlock, kBlock + 1, 5 * kBlock + 3}) {
    List list;
    for (size_t i = 0; i < n; ++i)
      list.emplaceBack(static_cast<int>(i));
    for (size_t i = 0; i < n; ++i)
      list.popFront();
    EXPECT_EQ(list.blockCount(), 0u) << n;
    EXPECT_TRUE(list.empty());
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(InlineFirstList, MovingTakesTheItemsOver) {
  List from;
  for (int i = 0; i < 10; ++i)
    from.emplaceBack(i);
  from.popFront();
  List to(std::move(from));
  EXPECT_TRUE(from.empty());
  EXPECT_EQ(from.blockCount(), 0u);
  ASSERT_EQ(to.size(), 9u);
  for (size_t i = 0; i < to.size(); ++i)
    EXPECT_EQ(to.at(i)->value, static_cast<int>(i) + 1);
  List other;
  other.emplaceBack(99);
  other = std::move(to);
  ASSERT_EQ(other.size(), 9u);
  EXPECT_EQ(other.at(8)->value, 9);
  other.clear();
  EXPECT_EQ(other.blockCount(), 0u);
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
