#include "ClassCast.h"

#include <gtest/gtest.h>

#include "Variable.h"

namespace {

// A class derived from one of the platform's, as a manager may make.
class CountedInt : public IntegerVar {
 public:
  explicit CountedInt(int value) : IntegerVar(value) {}
};

// The class itself is taken by its type alone; a derived class by the
// checked cast; any other class, and null, give null.
TEST(ClassCast, TakesTheClassAndItsDerivedClassesOnly) {
  IntegerVar plain(1);
  CountedInt derived(2);
  UIntegerVar other(3u);
  DynVar dyn(INTEGER_VAR);
  Variable* values[] = {&plain, &derived, &other, &dyn};
  EXPECT_EQ(classCast<IntegerVar>(values[0]), &plain);
  EXPECT_EQ(classCast<IntegerVar>(values[1]), &derived);
  EXPECT_EQ(classCast<IntegerVar>(values[2]), nullptr);
  EXPECT_EQ(classCast<IntegerVar>(values[3]), nullptr);
  EXPECT_EQ(classCast<DynVar>(values[0]), nullptr);
  EXPECT_EQ(classCast<DynVar>(values[3]), &dyn);
  EXPECT_EQ(classCast<CountedInt>(values[0]), nullptr);
  EXPECT_EQ(classCast<CountedInt>(values[1]), &derived);
  EXPECT_EQ(classCast<IntegerVar>(static_cast<Variable*>(nullptr)), nullptr);
  const Variable* constant = &other;
  EXPECT_EQ(classCast<const UIntegerVar>(constant), &other);
}

}  // namespace
