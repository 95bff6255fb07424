#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AllocationCount.h"
#include "EngineFixture.h"
#include "RuvLock.h"

namespace {

using qeltest::allocationsOf;

// The own-element setters of the plain kinds, whose values live in place
// wherever they go: each writes `value` into its element.
struct PlainSetter {
  const char* element;
  int (*write)(DpObject& object, const char* element, int value);
  std::unique_ptr<Variable> (*variable)(int value);  // what it writes
};
const PlainSetter kPlainSetters[] = {
    {".Int", [](DpObject& o, const char* e, int v) { return o.setInt(e, v); },
     [](int v) { return std::unique_ptr<Variable>(new IntegerVar(v)); }},
    {".UInt", [](DpObject& o, const char* e, int v) { return o.setUInt(e, unsigned(v)); },
     [](int v) { return std::unique_ptr<Variable>(new UIntegerVar(unsigned(v))); }},
    {".Bit32", [](DpObject& o, const char* e, int v) { return o.setBit32(e, unsigned(v)); },
     [](int v) { return std::unique_ptr<Variable>(new Bit32Var(Bit32(unsigned(v)))); }},
    {".Bool", [](DpObject& o, const char* e, int v) { return o.setBool(e, v & 1); },
     [](int v) { return std::unique_ptr<Variable>(new BitVar(v & 1)); }},
    {".Float", [](DpObject& o, const char* e, int v) { return o.setFloat(e, float(v)); },
     [](int v) { return std::unique_ptr<Variable>(new FloatVar(float(v))); }},
    {".Time", [](DpObject& o, const char* e, int v) { return o.setTime(e, v); },
     [](int v) {
       PVSSTime time;
       time.setValue(v, 0);
       return std::unique_ptr<Variable>(new TimeVar(time));
     }},
};

class WriteAllocationsTest : public EngineFixture {
 protected:
  // Writes of every setter into every object, value `value`; their kept
  // names are made by the first round.
  void writeRound(const std::vector<DpObject*>& objects, int value) {
    for (DpObject* object : objects) {
      for (const PlainSetter& setter : kPlainSetters)
        ASSERT_EQ(setter.write(*object, setter.element, value), 1) << setter.element;
    }
  }
};

TEST_F(WriteAllocationsTest, TypedSettersWithNamesReadyAllocateNothing) {
  DpObject w1("W1", &manager());
  DpObject w2("W2", &manager());
  const std::vector<DpObject*> objects = {&w1, &w2};
  writeRound(objects, 1);
  EXPECT_EQ(allocationsOf([&] {
              for (int round = 2; round < 50; ++round)
                writeRound(objects, round);
            }),
            0u);
  EXPECT_TRUE(SameValue(stored("W2.Int").get(), IntegerVar(49)));
}

// A batch of these setters allocates its list and what the list needs
// (the platform's blocks of items), exactly as much as the same list
// built and written by hand, and nothing per value besides: the batch
// table keeps its entries and its names' blocks from one flush to the next.
TEST_F(WriteAllocationsTest, BatchedSettersAllocateTheirFlushsListAndNothingMore) {
  DpObject w1("W1", &manager());
  DpObject w2("W2", &manager());
  for (const std::vector<DpObject*>& objects :
       {std::vector<DpObject*>{&w1}, std::vector<DpObject*>{&w1, &w2}}) {
    SCOPED_TRACE(objects.size());
    auto batch = [&](int value) {
      manager().startMultiple();
      writeRound(objects, value);
      EXPECT_EQ(manager().dpSetMultiple(), 1);
    };
    // The first batch keeps the identifiers, the second the full names the
    // entries are filed under; both make the table's room.
    batch(1);
    batch(2);
    std::vector<std::pair<DpIdentifier, std::unique_ptr<Variable>>> items;
    for (DpObject* object : objects) {
      for (const PlainSetter& setter : kPlainSetters)
        items.emplace_back(
            idOf(std::string(object->getDpName()) + setter.element + ":_original.._value"),
            setter.variable(3));
    }
    auto byHand = [&] {
      DpIdValueList list;
      for (const auto& item : items)
        list.appendItem(item.first, *item.second);
      EXPECT_EQ(Manager::dpSet(list, Manager::eventId), 1);
    };
    byHand();
    const unsigned long long listAllocations = allocationsOf(byHand);
    for (int round = 3; round < 6; ++round)
      EXPECT_EQ(allocationsOf([&] { batch(round); }), listAllocations + 1)
          << "the list itself is one";
  }
}

}  // namespace
