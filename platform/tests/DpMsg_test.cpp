#include "DpMsg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using VarPtr = std::shared_ptr<Variable>;

DpIdentifier idOf(unsigned int n) {
  return DpIdentifier(1, n + 1, 2);
}

// One value of every kind: the plain kinds live in the item, text and dyn
// values on the heap. Each item must behave the same either way.
std::vector<VarPtr> valuesOfEveryKind() {
  DynVar dyn(INTEGER_VAR);
  dyn.append(IntegerVar(4));
  dyn.append(IntegerVar(5));
  return {std::make_shared<IntegerVar>(-7),
          std::make_shared<UIntegerVar>(4000000000u),
          std::make_shared<BitVar>(1),
          std::make_shared<Bit32Var>(Bit32(0xA5A5A5A5u)),
          std::make_shared<FloatVar>(2.5),
          std::make_shared<CharVar>('q'),
          std::make_shared<TimeVar>(PVSSTime(1700000000, 250)),
          std::make_shared<TextVar>(std::string(300, 'x').c_str()),
          std::make_shared<DynVar>(dyn)};
}

// A value of a plain kind lives inside the item, and a list item's too:
// filling a list or a hotlink then costs no allocation per value.
bool insideOf(const DpVCItem& item) {
  const auto* value = reinterpret_cast<const unsigned char*>(item.getValuePtr());
  const auto* begin = reinterpret_cast<const unsigned char*>(&item);
  return value >= begin && value < begin + sizeof item;
}

TEST(DpVCItem, EveryPlainKindIsKeptInPlace) {
  for (const VarPtr& value : valuesOfEveryKind()) {
    SCOPED_TRACE(value->formatValue());
    const bool plain = value->isA() != TEXT_VAR && value->isA() != DYNINTEGER_VAR;
    DpVCItem item(idOf(3), *value);
    EXPECT_EQ(insideOf(item), plain);
    DpVCItem moved(std::move(item));
    EXPECT_EQ(insideOf(moved), plain);
    DpIdValueList list;
    for (int i = 0; i < 3; ++i)
      list.appendItem(idOf(i), *value);
    for (DpVCItem* it = list.getFirstItem(); it != nullptr; it = list.getNextItem())
      EXPECT_EQ(insideOf(*it), plain);
  }
}

TEST(DpVCItem, KeepsItsValueThroughCopiesMovesAndHandOver) {
  for (const VarPtr& value : valuesOfEveryKind()) {
    SCOPED_TRACE(value->formatValue());
    DpVCItem item(idOf(3), *value);
    ASSERT_NE(item.getValuePtr(), value.get());
    EXPECT_TRUE(*item.getValuePtr() == *value);

    DpVCItem copy(item);
    EXPECT_NE(copy.getValuePtr(), item.getValuePtr());
    EXPECT_TRUE(*copy.getValuePtr() == *value);

    DpVCItem moved(std::move(copy));
    EXPECT_EQ(copy.getValuePtr(), nullptr);
    ASSERT_NE(moved.getValuePtr(), nullptr);
    EXPECT_TRUE(*moved.getValuePtr() == *value);
    EXPECT_EQ(moved.getDpIdentifier(), idOf(3));

    // Assignments over an item that holds a value release the old one.
    DpVCItem target(idOf(9), TextVar("old"));
    target = moved;
    EXPECT_TRUE(*target.getValuePtr() == *value);
    target = DpVCItem(idOf(8), IntegerVar(1));
    EXPECT_TRUE(*target.getValuePtr() == IntegerVar(1));
    target = std::move(moved);
    EXPECT_TRUE(*target.getValuePtr() == *value);
    EXPECT_EQ(target.getDpIdentifier(), idOf(3));

    // What is handed over outlives the item.
    std::unique_ptr<Variable> taken;
    {
      DpVCItem source(idOf(4), *value);
      taken = source.takeValue();
      EXPECT_EQ(source.getValuePtr(), nullptr);
    }
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(*taken == *value);
  }
}

TEST(DpVCItem, ChangingTheCopyLeavesTheOriginal) {
  DpVCItem item(idOf(1), UIntegerVar(10));
  DpVCItem copy(item);
  static_cast<UIntegerVar*>(copy.getValuePtr())->setValue(11);
  EXPECT_TRUE(*item.getValuePtr() == UIntegerVar(10));
  EXPECT_TRUE(*copy.getValuePtr() == UIntegerVar(11));
}

// A long list of mixed kinds keeps every value in order through a copy, a
// move and the cutting of items one by one.
TEST(DpIdValueList, ManyValuesOfMixedKindsKeepTheirOrder) {
  const std::vector<VarPtr> kinds = valuesOfEveryKind();
  constexpr unsigned int kItems = 5003;
  DpIdValueList list;
  for (unsigned int i = 0; i < kItems; ++i) {
    if (i % 3 == 0)
      list.appendItem(idOf(i), UIntegerVar(i));
    else
      list.appendItem(idOf(i), *kinds[i % kinds.size()]);
  }
  auto expectAll = [&](const DpIdValueList& l) {
    ASSERT_EQ(l.getNumberOfItems(), kItems);
    unsigned int i = 0;
    for (DpVCItem* item = l.getFirstItem(); item != nullptr; item = l.getNextItem(), ++i) {
      ASSERT_EQ(item->getDpIdentifier(), idOf(i));
      const Variable& want =
          i % 3 == 0 ? static_cast<const Variable&>(UIntegerVar(i)) : *kinds[i % kinds.size()];
      ASSERT_TRUE(*item->getValuePtr() == want) << "item " << i;
    }
    EXPECT_EQ(i, kItems);
  };
  const DpIdValueList copy(list);
  expectAll(copy);
  DpIdValueList moved(std::move(list));
  expectAll(moved);

  unsigned int i = 0;
  for (DpVCItem* item = moved.cutFirstItem(); item != nullptr; item = moved.cutFirstItem(), ++i) {
    ASSERT_EQ(item->getDpIdentifier(), idOf(i));
    if (i % 3 == 0) {
      ASSERT_TRUE(*item->getValuePtr() == UIntegerVar(i));
    }
    delete item;
  }
  EXPECT_EQ(i, kItems);
  expectAll(copy);
}

// A list assigned over one that holds values in its blocks, also values
// kept on the heap, replaces them all; a leak checker sees the old ones go.
TEST(DpIdValueList, AssigningOverAListReplacesItsItems) {
  const std::vector<VarPtr> kinds = valuesOfEveryKind();
  auto filled = [&](unsigned int count, unsigned int offset) {
    DpIdValueList list;
    for (unsigned int i = 0; i < count; ++i)
      list.appendItem(idOf(offset + i), *kinds[i % kinds.size()]);
    return list;
  };
  auto ids = [](const DpIdValueList& list) {
    std::vector<DpIdentifier> out;
    for (DpVCItem* item = list.getFirstItem(); item != nullptr; item = list.getNextItem())
      out.push_back(item->getDpIdentifier());
    return out;
  };
  DpIdValueList target = filled(100, 0);
  const DpIdValueList small = filled(3, 500);
  target = small;
  EXPECT_EQ(ids(target), ids(small));
  target = filled(70, 1000);
  ASSERT_EQ(target.getNumberOfItems(), 70u);
  EXPECT_EQ(target.getFirstItem()->getDpIdentifier(), idOf(1000));
  target = DpIdValueList();
  EXPECT_EQ(target.getFirstItem(), nullptr);
}

}  // namespace

namespace {

// Items cut off the front and items appended after them: the list holds
// exactly the ones between, in order, and so does a copy of it.
TEST(DpIdValueList, CuttingAndAppendingInTurnKeepsTheItemsBetween) {
  DpIdValueList list;
  unsigned int next = 0;
  unsigned int oldest = 0;
  for (int step = 0; step < 40; ++step) {
    for (int i = 0; i < 50; ++i, ++next)
      list.appendItem(idOf(next), IntegerVar(static_cast<int>(next)));
    for (int i = 0; i < 37; ++i, ++oldest) {
      std::unique_ptr<DpVCItem> cut(list.cutFirstItem());
      ASSERT_NE(cut, nullptr);
      ASSERT_EQ(cut->getDpIdentifier(), idOf(oldest));
    }
    const DpIdValueList copy(list);
    for (const DpIdValueList* l : {static_cast<const DpIdValueList*>(&list), &copy}) {
      ASSERT_EQ(l->getNumberOfItems(), next - oldest);
      unsigned int want = oldest;
      for (DpVCItem* item = l->getFirstItem(); item != nullptr; item = l->getNextItem(), ++want)
        ASSERT_TRUE(*item->getValuePtr() == IntegerVar(static_cast<int>(want)));
      ASSERT_EQ(want, next);
    }
  }
  while (std::unique_ptr<DpVCItem>(list.cutFirstItem()) != nullptr) {
  }
  EXPECT_EQ(list.getNumberOfItems(), 0u);
  EXPECT_EQ(list.getFirstItem(), nullptr);
  list.appendItem(idOf(1), TextVar("again"));
  ASSERT_EQ(list.getNumberOfItems(), 1u);
  EXPECT_TRUE(*list.getFirstItem()->getValuePtr() == TextVar("again"));
}

}  // namespace
