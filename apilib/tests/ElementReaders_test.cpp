/*
 * Tests how ElementItem hands out its value as plain C arrays, packed texts and a 32-bit number.
 * Typed reader calls are wrapped so that each one ends as a count plus raw bytes, which lets one
 * loop check readers of different element types against a table. The tests keep ownership of the
 * Variable they give to setValue, and they release what a reader allocates with delete[]. The last
 * test uses the same calls on a live engine, where values arrive in onValue during a dispatch.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ElementItem.h"
#include "EngineFixture.h"
#include "Variable.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Gives the memory image of the values in the machine's own byte order, the same form in which
// readWith copies a reader's array. For example, {-1, 7} as int becomes 8 bytes.
template <typename T>
Bytes bytesOf(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  // An empty vector's data() may be null, and memcpy must not get a null pointer even for 0 bytes.
  if (!out.empty())
    std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The size is passed in because the texts contain NULs themselves: strlen would stop after 2 of
// the 6 bytes of "ab\0\0c\0".
Bytes bytesOf(const char* text, size_t size) {
  return Bytes(reinterpret_cast<const unsigned char*>(text),
               reinterpret_cast<const unsigned char*>(text) + size);
}

// What a reader handed back: its count and the bytes of its array (for a
// count of 0, the one element of room, read so that a short allocation shows).
struct Reading {
  // Starts at a value no test expects, so a reading that was never filled cannot pass for the 0 of
  // an empty value.
  int count = -1;
  Bytes bytes;
};

// T is deduced from the reader's own parameter, so the number of bytes copied follows the reader:
// a count of 2 copies 8 bytes for float, and a count of 1 copies 8 for double.
template <typename T>
Reading readWith(int (ElementItem::*reader)(T**) const, const ElementItem& item) {
  T* array = nullptr;
  Reading r;
  r.count = (item.*reader)(&array);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return a
  // Reading. The check below then stops a null array from being read.
  EXPECT_NE(array, nullptr);
  if (array == nullptr)
    return r;
  const size_t elements = r.count > 0 ? static_cast<size_t>(r.count) : 1;
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(array);
  r.bytes.assign(raw, raw + elements * sizeof(T));
  // The caller owns the array. The bytes are already copied, so the Reading stays valid after
  // this.
  delete[] array;
  return r;
}

// The packed texts: as many NUL-terminated texts as the count says (one NUL
// byte for an empty value).
Reading readTextList(const ElementItem& item) {
  char* buffer = nullptr;
  Reading r;
  r.count = item.getTextList(&buffer);
  EXPECT_NE(buffer, nullptr);
  if (buffer == nullptr)
    return r;
  size_t size = 0;
  const int texts = r.count > 0 ? r.count : 1;
  // The running size is also the offset of the next text. For "ab", "" and "c" it goes 0, 3, 4, 6,
  // so an empty text still moves it on by its NUL.
  for (int i = 0; i < texts; ++i)
    size += std::strlen(buffer + size) + 1;
  r.bytes = bytesOf(buffer, size);
  delete[] buffer;
  return r;
}

using Reader = std::function<Reading(const ElementItem&)>;

// The member pointer is captured by value, because the returned function is kept in a static table
// long after this call has ended.
template <typename T>
Reader via(int (ElementItem::*reader)(T**) const) {
  return [reader](const ElementItem& e) { return readWith(reader, e); };
}

struct NamedReader {
  const char* name;
  Reader read;
  size_t emptyRoom;          // bytes of one element
  VariableType elementKind;  // the kind the reader expects
};

// Built once and kept for the whole run, so the references that reader() returns stay valid. The
// sizes are written as numbers, so a reader whose element type changed its width would fail the
// empty-value test. Two readers share FLOAT_VAR and differ only in the width they give out.
const std::vector<NamedReader>& readers() {
  static const std::vector<NamedReader> all = {
      {"getTextList", readTextList, 1, TEXT_VAR},
      {"getIntArray", via(&ElementItem::getIntArray), 4, INTEGER_VAR},
      {"getUIntArray", via(&ElementItem::getUIntArray), 4, UINTEGER_VAR},
      {"getBit32Array", via(&ElementItem::getBit32Array), 4, BIT32_VAR},
      {"getTimeArray", via(&ElementItem::getTimeArray), 4, TIME_VAR},
      {"getBoolArray", via(&ElementItem::getBoolArray), 1, BIT_VAR},
      {"getFloatArray", via(&ElementItem::getFloatArray), 4, FLOAT_VAR},
      {"getDoubleArray", via(&ElementItem::getDoubleArray), 8, FLOAT_VAR},
      {"getCharArray", via(&ElementItem::getCharArray), 1, CHAR_VAR},
  };
  return all;
}

const NamedReader& reader(const std::string& name) {
  for (const NamedReader& r : readers()) {
    if (name == r.name)
      return r;
  }
  // A misspelt name in a case table ends the test with an exception instead of skipping the case.
  throw std::runtime_error("no reader " + name);
}

// The caller owns the returned dyn. Each append must report 1; a failure is recorded, but the dyn
// is still returned.
DynVar* dynOf(VariableType kind, std::vector<Variable*> elements) {
  DynVar* dyn = new DynVar(kind);
  for (Variable* v : elements)
    EXPECT_EQ(dyn->append(v), 1);
  return dyn;
}

TEST(ElementReaders, ReadEveryElementInOrder) {
  struct Case {
    const char* reader;
    // A factory and not a value, so each Variable is created when its case runs and is owned by
    // the loop's unique_ptr.
    std::function<Variable*()> value;
    int count;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"getTextList",
       [] {
         // The empty text in the middle still counts and takes one byte: 3 + 1 + 2 gives the 6
         // bytes expected.
         return dynOf(TEXT_VAR, {new TextVar("ab"), new TextVar(""), new TextVar("c")});
       },
       3, bytesOf("ab\0\0c\0", 6)},
      {"getTextList", [] { return dynOf(TEXT_VAR, {new TextVar("")}); }, 1, bytesOf("\0", 1)},
      {"getIntArray",
       [] {
         return dynOf(INTEGER_VAR, {new IntegerVar(-1), new IntegerVar(7)});
       },
       2, bytesOf(std::vector<int>{-1, 7})},
      {"getUIntArray",
       [] {
         return dynOf(UINTEGER_VAR, {new UIntegerVar(0xFFFFFFFFu), new UIntegerVar(1)});
       },
       2, bytesOf(std::vector<unsigned int>{0xFFFFFFFFu, 1})},
      {"getBit32Array", [] { return dynOf(BIT32_VAR, {new Bit32Var(Bit32(0x80000001u))}); }, 1,
       bytesOf(std::vector<unsigned int>{0x80000001u})},
      {"getTimeArray",
       [] {
         // The 500 milliseconds leave no trace in the expected bytes: a time is read as whole
         // seconds.
         return dynOf(TIME_VAR, {new TimeVar(PVSSTime(1000, 500)), new TimeVar(PVSSTime(5, 0))});
       },
       2, bytesOf(std::vector<int>{1000, 5})},
      {"getBoolArray",
       [] {
         return dynOf(BIT_VAR, {new BitVar(1), new BitVar(0), new BitVar(1)});
       },
       3, Bytes{1, 0, 1}},
      {"getFloatArray",
       [] {
         return dynOf(FLOAT_VAR, {new FloatVar(0.1), new FloatVar(-2.5)});
       },
       2, bytesOf(std::vector<float>{0.1f, -2.5f})},
      {"getDoubleArray", [] { return dynOf(FLOAT_VAR, {new FloatVar(0.1)}); }, 1,
       bytesOf(std::vector<double>{0.1})},
      {"getCharArray",
       [] {
         // A byte above 127 must come through unchanged, whether char is signed or not.
         return dynOf(CHAR_VAR, {new CharVar('x'), new CharVar('\xFF')});
       },
       2, bytesOf("x\xFF", 2)},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Variable> value(c.value());
    // Declared after the value it borrows, so it is destroyed first.
    ElementItem item(".Dyn", nullptr);
    item.setValue(value.get());
    const Reading r = reader(c.reader).read(item);
    EXPECT_EQ(r.count, c.count) << c.reader;
    EXPECT_EQ(r.bytes, c.bytes) << c.reader;
  }
}

// A value the reader cannot read gives what an empty value gives: count 0
// and one element of room (one NUL byte for the text list).
TEST(ElementReaders, UnreadableValueGivesEmptyResult) {
  struct Case {
    const char* what;
    // Gets the reader's kind, so that one case can build a value that fits, or does not fit,
    // whichever reader is being tested.
    std::function<Variable*(VariableType readerKind)> value;
  };
  const std::vector<Case> cases = {
      {"no value", [](VariableType) -> Variable* { return nullptr; }},
      {"empty dyn of the reader's kind", [](VariableType k) { return new DynVar(k); }},
      {"empty dyn of no kind", [](VariableType) { return new DynVar(); }},
      {"a single value, not a dyn", [](VariableType) { return new IntegerVar(5); }},
      {"dyn of another kind",
       [](VariableType k) -> Variable* {
         // A char dyn is the wrong kind for every reader except getCharArray, which would rightly
         // read two elements from it. That reader gets a text dyn instead.
         return k == CHAR_VAR ? dynOf(TEXT_VAR, {new TextVar("zz")})
                              : dynOf(CHAR_VAR, {new CharVar('z'), new CharVar('z')});
       }},
  };
  // Runs 9 readers against 5 values. The single IntegerVar also meets getIntArray, which must not
  // treat it as an array of one.
  for (const NamedReader& r : readers()) {
    for (const Case& c : cases) {
      std::unique_ptr<Variable> value(c.value(r.elementKind));
      ElementItem item(".Dyn", nullptr);
      item.setValue(value.get());
      const Reading got = r.read(item);
      EXPECT_EQ(got.count, 0) << r.name << " on " << c.what;
      EXPECT_EQ(got.bytes.size(), r.emptyRoom) << r.name << " on " << c.what;
      // Only the text list has a defined content when empty. For the arrays just the room is
      // checked, not what is in it.
      if (std::string(r.name) == "getTextList") {
        EXPECT_EQ(got.bytes, Bytes{0}) << c.what;
      }
    }
  }
}

// Each value is deleted right after its read, and the item before the checks, so the arrays hold
// the right content only if they are copies.
TEST(ElementReaders, ArraysOutliveValueAndItem) {
  auto* item = new ElementItem(".Dyn.Int", nullptr);
  auto* value = dynOf(INTEGER_VAR, {new IntegerVar(3), new IntegerVar(4)});
  item->setValue(value);
  int* ints = nullptr;
  char* texts = nullptr;
  ASSERT_EQ(item->getIntArray(&ints), 2);
  delete value;
  auto* textValue = dynOf(TEXT_VAR, {new TextVar("keep")});
  item->setValue(textValue);
  ASSERT_EQ(item->getTextList(&texts), 1);
  delete textValue;
  delete item;
  EXPECT_EQ(ints[0], 3);
  EXPECT_EQ(ints[1], 4);
  EXPECT_STREQ(texts, "keep");
  delete[] ints;
  delete[] texts;
}

TEST(ElementReaders, FloatIsNearestSinglePrecisionAndTimeDropsMilliseconds) {
  // 3.4028235e38 is FLT_MAX as it is usually written: a double a little
  // above it that still rounds to it. Half a float step above FLT_MAX is the
  // first double that rounds to infinity.
  const double halfStepPastMax = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  // FLT_MAX is 2^128 - 2^104, so the sum is exactly 2^128 - 2^103, midway between FLT_MAX and
  // 2^128. The tie rounds up to infinity, while the next double towards zero, used as the sixth
  // element, rounds down to FLT_MAX.
  std::unique_ptr<Variable> floats(
      dynOf(FLOAT_VAR, {new FloatVar(0.1), new FloatVar(1e300), new FloatVar(3.4028235e38),
                        new FloatVar(-3.4028235e38), new FloatVar(halfStepPastMax),
                        new FloatVar(std::nextafter(halfStepPastMax, 0.0))}));
  ElementItem item(".Dyn", nullptr);
  item.setValue(floats.get());
  float* f = nullptr;
  ASSERT_EQ(item.getFloatArray(&f), 6);
  EXPECT_EQ(f[0], 0.1f);
  // Widened back to double, 0.1f is no longer 0.1, which shows that the value really went through
  // single precision.
  EXPECT_NE(static_cast<double>(f[0]), 0.1);
  EXPECT_TRUE(std::isinf(f[1]) && f[1] > 0);  // beyond float's range: no undefined cast
  EXPECT_EQ(f[2], FLT_MAX);
  EXPECT_EQ(f[3], -FLT_MAX);
  EXPECT_TRUE(std::isinf(f[4]) && f[4] > 0);
  EXPECT_EQ(f[5], FLT_MAX);
  delete[] f;

  // With 999 milliseconds, rounding would give 86401; the expected 86400 shows they are cut off.
  std::unique_ptr<Variable> times(dynOf(TIME_VAR, {new TimeVar(PVSSTime(86400, 999))}));
  item.setValue(times.get());
  int* t = nullptr;
  ASSERT_EQ(item.getTimeArray(&t), 1);
  EXPECT_EQ(t[0], 86400);
  delete[] t;
}

// Neither a leading part of the name nor a longer name that starts with it matches, and a null
// name gives 0.
TEST(ElementAccessors, IsElementComparesWholeNameWithCase) {
  ElementItem item(".Action.UpdateRegisters.Data", nullptr);
  EXPECT_STREQ(item.getElementName(), ".Action.UpdateRegisters.Data");
  EXPECT_EQ(item.isElement(".Action.UpdateRegisters.Data"), 1);
  EXPECT_EQ(item.isElement(".Action.UpdateRegisters"), 0);
  EXPECT_EQ(item.isElement(".action.updateregisters.data"), 0);
  EXPECT_EQ(item.isElement(".Action.UpdateRegisters.Data.X"), 0);
  EXPECT_EQ(item.isElement(nullptr), 0);
}

// A negative integer keeps its bit pattern, so -1 gives 0xFFFFFFFF, and a float loses its
// fraction, so 3.75 gives 3. Text is not parsed and a dyn is not opened: both give 0, as no value
// does, so a 0 alone does not tell a stored zero from an unreadable value.
TEST(ElementAccessors, GetUIntGivesThe32BitsOfEveryIntegerKind) {
  struct Case {
    const char* what;
    std::function<Variable*()> value;
    unsigned int expected;
  };
  const std::vector<Case> cases = {
      {"unsigned", [] { return new UIntegerVar(4000000000u); }, 4000000000u},
      {"32-bit pattern", [] { return new Bit32Var(Bit32(0xDEADBEEFu)); }, 0xDEADBEEFu},
      {"negative integer", [] { return new IntegerVar(-1); }, 0xFFFFFFFFu},
      {"bit", [] { return new BitVar(1); }, 1u},
      {"char", [] { return new CharVar('A'); }, 65u},
      {"float", [] { return new FloatVar(3.75); }, 3u},
      {"text", [] { return new TextVar("12"); }, 0u},
      {"dyn", [] { return dynOf(UINTEGER_VAR, {new UIntegerVar(9)}); }, 0u},
      {"no value", []() -> Variable* { return nullptr; }, 0u},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Variable> value(c.value());
    ElementItem item(".Value", nullptr);
    item.setValue(value.get());
    EXPECT_EQ(item.getUInt(), c.expected) << c.what;
  }
}

// Values as they arrive through a subscription, read inside onValue.
class ReadersOnDeliveryTest : public EngineFixture {};

TEST_F(ReadersOnDeliveryTest, TextListAndRegisterBitsReadInsideOnValue) {
  RecordingDp dp("ApiTest1", &manager(), log_);
  std::vector<Reading> textLists;
  std::vector<unsigned int> uints;
  // Both subscriptions arrive at this one object, so the action picks its reader by element name.
  // It stores copies, because the item may be gone after the delivery.
  dp.valueAction = [&](ElementItem* item) {
    if (item->isElement(".Dyn.Text"))
      textLists.push_back(readTextList(*item));
    if (item->isElement(".Value.Bit32"))
      uints.push_back(item->getUInt());
  };
  ASSERT_NE(dp.dpConnect(".Dyn.Text"), 0u);
  ASSERT_NE(dp.dpConnect(".Value.Bit32"), 0u);
  dispatchOnce();  // the current values: an empty list and 0

  DynVar texts(TEXT_VAR);
  texts.append(TextVar("ab"));
  texts.append(TextVar(""));
  texts.append(TextVar("c"));
  // Setting a value only makes it due for delivery; the action sees it in the dispatch that
  // follows.
  ASSERT_EQ(engine().set("ApiTest1.Dyn.Text", texts), 1);
  ASSERT_EQ(engine().set("ApiTest1.Value.Bit32", Bit32Var(Bit32(0xF000000Fu))), 1);
  dispatchOnce();

  // Exactly two deliveries per element: the current value after connecting, then the one change.
  ASSERT_EQ(textLists.size(), 2u);
  EXPECT_EQ(textLists[0].count, 0);
  EXPECT_EQ(textLists[0].bytes, Bytes{0});
  EXPECT_EQ(textLists[1].count, 3);
  EXPECT_EQ(textLists[1].bytes, bytesOf("ab\0\0c\0", 6));
  EXPECT_EQ(uints, (std::vector<unsigned int>{0u, 0xF000000Fu}));

  dp.dpDisconnect(".Dyn.Text");
  dp.dpDisconnect(".Value.Bit32");
}

}  // namespace
