/*
 * These tests pin down the value classes behind Variable: conversion between kinds, comparison,
 * copying, text form, milliseconds in times, and the list value DynVar. Conversions run from a
 * table of source, target and expected result. The DynVar rules are tested first with hand-picked
 * values. The typed tests at the end then repeat them for eight element classes, taking two
 * distinct values per class from Samples and building alternating lists through a shared fixture.
 * Most results are compared with the values' own ==, so the comparison tests underpin the others.
 */
#include "Variable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using VarPtr = std::shared_ptr<Variable>;

// One row of the table: `from` converted to `target` must equal `expected`. The shared pointers
// own the row's values for as long as the static table lives.
struct ConversionCase {
  const char* what;
  VarPtr from;
  VariableType target;
  VarPtr expected;  // null: the conversion is refused
};

// Takes ownership of `v`, so that the rows can be written with plain new expressions.
VarPtr var(Variable* v) {
  return VarPtr(v);
}

// The values go in as IntegerVar, so append() converts them when `element` is another kind. The
// caller owns the result; the table hands it straight to var().
DynVar* dynOf(VariableType element, std::initializer_list<int> values) {
  DynVar* d = new DynVar(element);
  for (int v : values)
    d->append(IntegerVar(v));
  return d;
}

// Rules the rows fix: int, uint and bit32 exchange bits, so -1 becomes 0xFFFFFFFF. Floats drop
// their fraction and are clamped to the target's range, so 1e12 gives the largest int. Numbers and
// text do not convert into each other, nor do single values and dyn values. A dyn value converts
// element by element, and one without elements converts even where its element kinds would not.
const ConversionCase kConversions[] = {
    {"int to uint keeps the bits", var(new IntegerVar(-1)), UINTEGER_VAR,
     var(new UIntegerVar(0xFFFFFFFFu))},
    {"uint to int keeps the bits", var(new UIntegerVar(0x80000000u)), INTEGER_VAR,
     var(new IntegerVar(std::numeric_limits<int>::min()))},
    {"bit32 to uint gives its 32 bits", var(new Bit32Var(Bit32(0xDEADBEEFu))), UINTEGER_VAR,
     var(new UIntegerVar(0xDEADBEEFu))},
    {"bit32 to int keeps the bits", var(new Bit32Var(Bit32(0xFFFFFFFEu))), INTEGER_VAR,
     var(new IntegerVar(-2))},
    {"int to bit32", var(new IntegerVar(-1)), BIT32_VAR, var(new Bit32Var(Bit32(0xFFFFFFFFu)))},
    {"float to int truncates", var(new FloatVar(-2.9)), INTEGER_VAR, var(new IntegerVar(-2))},
    {"float to int saturates high", var(new FloatVar(1e12)), INTEGER_VAR,
     var(new IntegerVar(std::numeric_limits<int>::max()))},
    {"float to int saturates low", var(new FloatVar(-1e12)), INTEGER_VAR,
     var(new IntegerVar(std::numeric_limits<int>::min()))},
    {"negative float to uint saturates at 0", var(new FloatVar(-5.0)), UINTEGER_VAR,
     var(new UIntegerVar(0))},
    {"float to uint saturates high", var(new FloatVar(1e20)), UINTEGER_VAR,
     var(new UIntegerVar(0xFFFFFFFFu))},
    {"NaN to int gives 0", var(new FloatVar(std::nan(""))), INTEGER_VAR, var(new IntegerVar(0))},
    {"int to float", var(new IntegerVar(-7)), FLOAT_VAR, var(new FloatVar(-7.0))},
    {"uint to float stays unsigned", var(new UIntegerVar(0xFFFFFFFFu)), FLOAT_VAR,
     var(new FloatVar(4294967295.0))},
    {"int to bit: not 0 is 1", var(new IntegerVar(42)), BIT_VAR, var(new BitVar(1))},
    {"int 0 to bit", var(new IntegerVar(0)), BIT_VAR, var(new BitVar(0))},
    {"float to bit", var(new FloatVar(0.25)), BIT_VAR, var(new BitVar(1))},
    {"bit to int", var(new BitVar(1)), INTEGER_VAR, var(new IntegerVar(1))},
    {"char to int", var(new CharVar('A')), INTEGER_VAR, var(new IntegerVar(65))},
    {"int to char", var(new IntegerVar(66)), CHAR_VAR, var(new CharVar('B'))},
    {"time to int gives its seconds", var(new TimeVar(PVSSTime(1700000000, 250))), INTEGER_VAR,
     var(new IntegerVar(1700000000))},
    {"int to time", var(new IntegerVar(60)), TIME_VAR, var(new TimeVar(PVSSTime(60, 0)))},
    {"time to float keeps milliseconds", var(new TimeVar(PVSSTime(10, 500))), FLOAT_VAR,
     var(new FloatVar(10.5))},
    {"text to text", var(new TextVar("abc")), TEXT_VAR, var(new TextVar("abc"))},
    {"text to int is refused", var(new TextVar("12")), INTEGER_VAR, nullptr},
    {"int to text is refused", var(new IntegerVar(12)), TEXT_VAR, nullptr},
    {"scalar to dyn is refused", var(new IntegerVar(1)), DYNINTEGER_VAR, nullptr},
    {"dyn to scalar is refused", var(dynOf(INTEGER_VAR, {1})), INTEGER_VAR, nullptr},
    {"dyn int to dyn uint element by element", var(dynOf(INTEGER_VAR, {-1, 2})), DYNUINTEGER_VAR,
     var([] {
       // Built directly in the target kind, so the expected value does not itself rest on the
       // conversion under test: -1 becomes 0xFFFFFFFF and 2 stays 2.
       DynVar* d = new DynVar(UINTEGER_VAR);
       d->append(UIntegerVar(0xFFFFFFFFu));
       d->append(UIntegerVar(2));
       return d;
     }())},
    {"dyn text to dyn int is refused", var([] {
       // One element is needed for the refusal; the rows below show that an empty dyn value does
       // convert between such kinds.
       DynVar* d = new DynVar(TEXT_VAR);
       d->append(TextVar("x"));
       return d;
     }()),
     DYNINTEGER_VAR, nullptr},
    {"empty untyped dyn to any dyn kind", var(new DynVar()), DYNTEXT_VAR,
     var(new DynVar(TEXT_VAR))},
    {"empty dyn int to dyn text", var(new DynVar(INTEGER_VAR)), DYNTEXT_VAR,
     var(new DynVar(TEXT_VAR))},
};

TEST(VariableConversion, FollowsTheTable) {
  for (const ConversionCase& c : kConversions) {
    SCOPED_TRACE(c.what);
    // convert() hands over a new object or null; the unique_ptr releases it on each way out of the
    // loop body.
    std::unique_ptr<Variable> out(c.from->convert(c.target));
    if (c.expected == nullptr) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    // ASSERT rather than EXPECT: the lines below dereference `out`, so the test must end here if
    // it is null.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->isA(), c.target);
    EXPECT_TRUE(*out == *c.expected) << out->formatValue() << " vs " << c.expected->formatValue();
  }
}

TEST(VariableComparison, NeedsSameKindAndValue) {
  EXPECT_TRUE(IntegerVar(5) == IntegerVar(5));
  EXPECT_TRUE(IntegerVar(5) != IntegerVar(6));
  // No conversion takes place for a comparison: the same number 5 in two kinds is unequal.
  EXPECT_TRUE(IntegerVar(5) != UIntegerVar(5));  // kinds differ
  EXPECT_TRUE(TextVar("a") != TextVar("b"));
  EXPECT_TRUE(TimeVar(PVSSTime(1, 1)) != TimeVar(PVSSTime(1, 2)));
  // A bit is 0 or 1, so 7 counts as 1 here.
  EXPECT_TRUE(BitVar(7) == BitVar(1));
}

TEST(VariableCopy, CloneIsEqualAndIndependent) {
  DynVar list(TEXT_VAR);
  list.append(TextVar("a"));
  std::unique_ptr<Variable> copy(list.clone());
  // Appended after the clone was made: if the clone shared its elements with `list`, its length
  // below would be 2 and not 1.
  list.append(TextVar("b"));
  ASSERT_EQ(copy->isA(), DYNTEXT_VAR);
  EXPECT_EQ(static_cast<DynVar&>(*copy).getArrayLength(), 1u);
  // An untyped target takes over the element kind as well as the elements; otherwise the
  // comparison, which looks at the kind, would fail.
  DynVar assigned;
  assigned = list;
  EXPECT_TRUE(assigned == list);
}

TEST(VariableFormat, NumbersInDecimalTextsUnchanged) {
  EXPECT_EQ(IntegerVar(-3).formatValue(), "-3");
  EXPECT_EQ(Bit32Var(Bit32(0xFFFFFFFFu)).formatValue(), "4294967295");
  EXPECT_EQ(FloatVar(2.0).formatValue(), "2");
  EXPECT_EQ(BitVar(1).formatValue(), "1");
  EXPECT_EQ(TextVar("a b").formatValue(), "a b");
  // The milliseconds are padded to three digits. Without that, 7 ms would read as "5.7", which is
  // 700 ms.
  EXPECT_EQ(TimeVar(PVSSTime(5, 7)).formatValue(), "5.007");
  DynVar texts(TEXT_VAR);
  texts.append(TextVar("x\"y"));
  texts.append(TextVar("z"));
  // Inside a dyn value texts are quoted and their own quotes escaped, so that element borders stay
  // clear; a text on its own, as above, is given unchanged.
  EXPECT_EQ(texts.formatValue(), "[\"x\\\"y\",\"z\"]");
}

// Floats as people write them: the shortest text that reads back as the
// same value, without an exponent from 1e-4 up to below 1e16.
TEST(VariableFormat, FloatsShortestWithoutExponentInTheUsualRange) {
  // The rows sit on both sides of each limit: 0.0001 against 0.00001, and 1e15 against 1e16.
  // 5e-324 is the smallest positive double, where few digits must still read back exactly.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100, "100"},
      {2500, "2500"},
      {-2500, "-2500"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000"},
      {1e16, "1e+16"},
      {1.0 / 3, "0.3333333333333333"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) {
    const std::string text = FloatVar(c.value).formatValue();
    // The text is what tells -0 from 0; the numeric check below cannot, since -0.0 == 0.0 holds.
    EXPECT_EQ(text, c.text) << c.text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << c.text;
  }
}

TEST(PVSSTimeTest, MillisecondsCarryIntoSeconds) {
  // 2500 ms are 2 s and 500 ms, so 10 s become 12 s and the rest stays below 1000.
  PVSSTime t(10, 2500);
  EXPECT_EQ(t.ElapsedSeconds(), 12);
  EXPECT_EQ(t.getMilli(), 500);
  // Negative milliseconds borrow a second: 10 s less 1 ms is 9 s and 999 ms, so the millisecond
  // part does not go negative.
  t.setValue(10, -1);
  EXPECT_EQ(t.ElapsedSeconds(), 9);
  EXPECT_EQ(t.getMilli(), 999);
}

TEST(DynVarTest, FirstAppendFixesAnUntypedElementKindAndClearKeepsIt) {
  DynVar d;
  EXPECT_EQ(d.isA(), DYN_VAR);
  EXPECT_EQ(d.getElementsType(), NOTYPE_VAR);
  // The 1 means that the value was accepted; it is not the new length, as the second accepted
  // append in the next test also returns 1.
  EXPECT_EQ(d.append(UIntegerVar(3)), 1);
  EXPECT_EQ(d.getElementsType(), UINTEGER_VAR);
  EXPECT_EQ(d.isA(), DYNUINTEGER_VAR);
  // Clearing removes the elements but does not make the value untyped again.
  d.clear();
  EXPECT_EQ(d.getArrayLength(), 0u);
  EXPECT_EQ(d.isA(), DYNUINTEGER_VAR);
}

TEST(DynVarTest, AppendConvertsOrRefuses) {
  DynVar d(UINTEGER_VAR);
  EXPECT_EQ(d.append(IntegerVar(-1)), 1);
  // A refused append leaves the list as it was, so the two accepted values end up at index 0 and 1
  // with no gap between them.
  EXPECT_EQ(d.append(TextVar("no")), 0);
  EXPECT_EQ(d.append(new TextVar("no")), 0);  // released on refusal
  EXPECT_EQ(d.append(new Bit32Var(Bit32(7))), 1);
  ASSERT_EQ(d.getArrayLength(), 2u);
  EXPECT_TRUE(*d.getAt(0) == UIntegerVar(0xFFFFFFFFu));
  EXPECT_TRUE(*d.getAt(1) == UIntegerVar(7));
  // An index past the end gives null, not an error.
  EXPECT_EQ(d.getAt(2), nullptr);
}

TEST(DynVarTest, IteratesWithItsOwnPosition) {
  DynVar d(INTEGER_VAR);
  for (int i = 1; i <= 3; ++i)
    d.append(IntegerVar(i));
  std::vector<int> seen;
  // The position is kept in `d` itself: getFirstVar() sets it to the start and getNextVar() moves
  // it on, so a second loop over the same value inside this one would disturb it.
  for (Variable* v = d.getFirstVar(); v != nullptr; v = d.getNextVar()) {
    seen.push_back(static_cast<IntegerVar*>(v)->getValue());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // Asking again after the end gives null again and does not start over.
  EXPECT_EQ(d.getNextVar(), nullptr);
  EXPECT_EQ(DynVar().getFirstVar(), nullptr);
}

TEST(DynVarTest, EqualityNeedsSameElementKindAndElements) {
  DynVar a(INTEGER_VAR), b(INTEGER_VAR), c(UINTEGER_VAR);
  a.append(IntegerVar(1));
  b.append(IntegerVar(1));
  c.append(UIntegerVar(1));
  EXPECT_TRUE(a == b);
  // Both lists hold the number 1; the element kind alone makes them unequal.
  EXPECT_TRUE(a != c);
  b.append(IntegerVar(2));
  EXPECT_TRUE(a != b);
}

TEST(VariableKinds, DynKindsPairWithTheirElementKinds) {
  const VariableType pairs[][2] = {
      {TIME_VAR, DYNTIME_VAR},         {BIT_VAR, DYNBIT_VAR},     {INTEGER_VAR, DYNINTEGER_VAR},
      {UINTEGER_VAR, DYNUINTEGER_VAR}, {FLOAT_VAR, DYNFLOAT_VAR}, {TEXT_VAR, DYNTEXT_VAR},
      {BIT32_VAR, DYNBIT32_VAR},       {CHAR_VAR, DYNCHAR_VAR},   {LANGTEXT_VAR, DYNLANGTEXT_VAR}};
  // Each pair is checked in both directions, so the two functions must be inverses of each other
  // for these kinds.
  for (const auto& p : pairs) {
    EXPECT_EQ(dynTypeOf(p[0]), p[1]);
    EXPECT_EQ(elementTypeOfDyn(p[1]), p[0]);
  }
  // A dyn kind has no dyn kind of its own, and a single kind has no element kind; both questions
  // are answered with NO_VAR.
  EXPECT_EQ(dynTypeOf(DYNINTEGER_VAR), NO_VAR);
  EXPECT_EQ(elementTypeOfDyn(INTEGER_VAR), NO_VAR);
}

TEST(VariableKinds, DefaultValuesPerKind) {
  const VariableType kinds[] = {TEXT_VAR,    INTEGER_VAR,    UINTEGER_VAR, BIT_VAR,
                                BIT32_VAR,   FLOAT_VAR,      CHAR_VAR,     TIME_VAR,
                                DYNTEXT_VAR, DYNINTEGER_VAR, DYNTIME_VAR};
  for (VariableType kind : kinds) {
    std::unique_ptr<Variable> v(newDefaultVariable(kind));
    ASSERT_NE(v, nullptr) << std::hex << kind;
    EXPECT_EQ(v->isA(), kind);
  }
  // NO_VAR and a number that names no kind both give null, so callers have to check the result
  // before they use it.
  EXPECT_EQ(std::unique_ptr<Variable>(newDefaultVariable(NO_VAR)), nullptr);
  EXPECT_EQ(std::unique_ptr<Variable>(newDefaultVariable(0x990000)), nullptr);
}

// Two different values of each element class, for the tests of dyn values
// of every kind: the plain kinds, whose elements a dyn value keeps in one
// block, and text, whose elements it keeps one by one.
template <class T>
struct Samples;
template <>
struct Samples<IntegerVar> {
  // The smallest int. It is written as a subtraction because 2147483648 does not fit an int, so
  // negating that literal would not be an int expression.
  static IntegerVar first() { return IntegerVar(-2147483647 - 1); }
  static IntegerVar second() { return IntegerVar(7); }
};
template <>
struct Samples<UIntegerVar> {
  static UIntegerVar first() { return UIntegerVar(0xFFFFFFFFu); }
  static UIntegerVar second() { return UIntegerVar(0x1005); }
};
template <>
struct Samples<BitVar> {
  static BitVar first() { return BitVar(1); }
  static BitVar second() { return BitVar(0); }
};
template <>
struct Samples<Bit32Var> {
  static Bit32Var first() { return Bit32Var(Bit32(0xA5F0u)); }
  static Bit32Var second() { return Bit32Var(Bit32(0x80000000u)); }
};
template <>
struct Samples<FloatVar> {
  // -0.1 has no exact binary form, so an element that passed through a narrower type would no
  // longer compare equal.
  static FloatVar first() { return FloatVar(-0.1); }
  static FloatVar second() { return FloatVar(1e300); }
};
template <>
struct Samples<CharVar> {
  // All eight bits are set, which is a negative number where char is signed; a kept element must
  // not change through widening.
  static CharVar first() { return CharVar(static_cast<char>(0xFF)); }
  static CharVar second() { return CharVar('q'); }
};
template <>
struct Samples<TimeVar> {
  static TimeVar first() { return TimeVar(PVSSTime(1700000000, 999)); }
  // One second before the epoch, so negative seconds are covered too.
  static TimeVar second() { return TimeVar(PVSSTime(-1, 0)); }
};
template <>
struct Samples<TextVar> {
  static TextVar first() { return TextVar("4101,0,12,Param1,Group1,8,4"); }
  // The empty text is a real element and must not be taken for a missing one.
  static TextVar second() { return TextVar(""); }
};

template <class T>
class DynVarOfEveryKind : public ::testing::Test {
 protected:
  // The kind is read from a sample, so the fixture needs no table from class to kind.
  static VariableType kind() { return Samples<T>::first().isA(); }
  // first, second, first, ...: `n` elements.
  static DynVar dynOfLength(unsigned int n) {
    DynVar d(kind());
    // Even indexes hold first() and odd ones second(): a list of 5 ends at index 4 with first().
    // The tests below rely on that when they change the last element to second().
    for (unsigned int i = 0; i < n; ++i)
      EXPECT_EQ(d.append(i % 2 == 0 ? Samples<T>::first() : Samples<T>::second()), 1);
    return d;
  }
  // The element `index` of `d`, of the element class.
  static T& at(const DynVar& d, unsigned int index) {
    // getAt() gives a writable pointer even from a const list, so the returned reference lets a
    // test change the element in place. The checks are EXPECT because ASSERT can be used only in
    // functions that return void.
    Variable* v = d.getAt(index);
    EXPECT_NE(v, nullptr);
    EXPECT_NE(dynamic_cast<T*>(v), nullptr);
    return *static_cast<T*>(v);
  }
};
using EveryElementClass = ::testing::Types<IntegerVar, UIntegerVar, BitVar, Bit32Var, FloatVar,
                                           CharVar, TimeVar, TextVar>;
TYPED_TEST_SUITE(DynVarOfEveryKind, EveryElementClass);

TYPED_TEST(DynVarOfEveryKind, AppendKeepsACopyOrTakesTheValueOver) {
  using T = TypeParam;
  DynVar d;
  T source = Samples<T>::first();
  ASSERT_EQ(d.append(source), 1);
  EXPECT_EQ(d.isA(), dynTypeOf(this->kind()));
  // Changing the source after the append shows whether the list kept a reference to it instead of
  // a copy.
  source = Samples<T>::second();  // the dyn value holds its own copy
  EXPECT_TRUE(this->at(d, 0) == Samples<T>::first());
  // Taken over: the dyn value releases it (the sanitizer build sees a leak
  // or a double release).
  ASSERT_EQ(d.append(new T(Samples<T>::second())), 1);
  ASSERT_EQ(d.getArrayLength(), 2u);
  EXPECT_TRUE(this->at(d, 1) == Samples<T>::second());
  EXPECT_EQ(d.getAt(2), nullptr);
  // An element of its own, appended while the room is full, read before
  // the elements move.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(d.append(*d.getAt(d.getArrayLength() - 1)), 1);
  // 2 elements and 40 appends make 42, so the last index is 41. Each append copied the last
  // element, so second() is carried through to the end.
  EXPECT_TRUE(this->at(d, 41) == Samples<T>::second());
  std::vector<std::string> seen;
  for (Variable* v = d.getFirstVar(); v != nullptr; v = d.getNextVar())
    seen.push_back(v->formatValue());
  ASSERT_EQ(seen.size(), 42u);
  EXPECT_EQ(seen.front(), Samples<T>::first().formatValue());
  EXPECT_EQ(seen.back(), Samples<T>::second().formatValue());
  d.clear();
  EXPECT_EQ(d.getFirstVar(), nullptr);
  // The list must still work after clear(), with its old element kind.
  ASSERT_EQ(d.append(Samples<T>::second()), 1);
  EXPECT_EQ(d.isA(), dynTypeOf(this->kind()));
}

// Copies by construction, clone() and assignment (into an untyped value,
// a longer one and a shorter one of the kind, the element room both more
// and less than needed) are equal and share nothing: an element changed
// through its pointer changes that value alone.
TYPED_TEST(DynVarOfEveryKind, CopiesAreEqualAndIndependent) {
  using T = TypeParam;
  const DynVar source = this->dynOfLength(5);
  DynVar constructed(source);
  std::unique_ptr<Variable> cloned(source.clone());
  DynVar untyped;
  untyped = source;
  DynVar longer = this->dynOfLength(9);
  longer = source;
  DynVar shorter = this->dynOfLength(1);
  shorter = source;
  DynVar self = this->dynOfLength(5);
  // Assigning a value to itself must not release the elements before they are copied.
  self = *&self;
  for (DynVar* copy :
       {&constructed, static_cast<DynVar*>(cloned.get()), &untyped, &longer, &shorter, &self}) {
    ASSERT_EQ(copy->isA(), source.isA());
    ASSERT_EQ(copy->getArrayLength(), 5u);
    EXPECT_TRUE(*copy == source) << copy->formatValue();
    // Index 4 holds first() in a list of 5, so this makes the copy differ from `source`, which
    // must keep its own element.
    this->at(*copy, 4) = Samples<T>::second();
    EXPECT_TRUE(*copy != source);
    EXPECT_TRUE(this->at(source, 4) == Samples<T>::first());
  }
}

TYPED_TEST(DynVarOfEveryKind, ComparisonSeesEveryElementAndTheLength) {
  using T = TypeParam;
  DynVar a = this->dynOfLength(3);
  const DynVar b = this->dynOfLength(3);
  EXPECT_TRUE(a == b);
  // The change is in the last element, so a comparison that stopped early would miss it.
  this->at(a, 2) = Samples<T>::second();
  EXPECT_TRUE(a != b);
  this->at(a, 2) = Samples<T>::first();
  EXPECT_TRUE(a == b);
  // A list of 2 matches the start of a list of 3, so here only the length can tell them apart; the
  // next line has the longer list on the other side.
  EXPECT_TRUE(this->dynOfLength(2) != b);
  EXPECT_TRUE(b != this->dynOfLength(4));
  EXPECT_TRUE(b != Samples<T>::first());
  // Both lists are empty, so the difference has to come from the element kind. The choice makes
  // sure that it is not the kind under test.
  DynVar otherKind(this->kind() == TEXT_VAR ? INTEGER_VAR : TEXT_VAR);
  EXPECT_TRUE(DynVar(this->kind()) != otherKind);
}

}  // namespace
