/*
 * Builds a table of calls to the typed setters of a DpObject and runs each row through one
 * parameterized test, first as a direct write and then through the manager's batch. A row carries
 * the call, the full name it must compose, the variable it must hand on and the value the leaf
 * must hold afterwards, so a new setter needs a row and no new test. Rows hold no object or
 * engine: the test passes in its own DpObject. The plain tests after the table cover what a row
 * cannot show: how often names are looked up, reused text buffers, unknown names, an object
 * without a manager and the 255 character bound.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EngineFixture.h"

// Every setter is checked the same way: the name it composes, the kind and
// value of the variable it hands on (seen in the batch entry it makes) and
// what the leaf holds after the write (direct and batched).

namespace {

using Value = std::shared_ptr<const Variable>;

// Clones, so that a temporary can be handed in: the row that holds the result lives on long after
// the argument is gone.
template <class T>
Value val(const T& value) {
  return Value(value.clone());
}

// With no items the result is the DynVar just as constructed for elementType, which emptyOf and
// unkindedEmpty rely on. Items are dereferenced, so none may be null.
Value dyn(VariableType elementType, const std::vector<Value>& items) {
  auto value = std::make_shared<DynVar>(elementType);
  for (const Value& item : items) {
    value->append(*item);
  }
  return value;
}

Value timeAt(long long seconds) {
  return val(TimeVar(PVSSTime(seconds, 0)));
}

constexpr char kAttr[] = ":_online.._value";  // the caller's attribute text
// 0.1f widened to double is exactly this number. The double 0.1 is another one, about 1.5e-9
// smaller, so a setter that went through the decimal text would give a different value.
constexpr double kFloatNearestTenth = 0.100000001490116119384765625;

// Which datapoint and suffix the setter's arguments name.
enum class Form { kOwn, kDp, kOwnAttr, kDpAttr };

// One row of the table. The values are shared pointers to const variables, so copying a row is
// cheap and the copies cannot change each other's expectations.
struct SetterCase {
  std::string label;
  std::function<int(DpObject&)> call;
  // Includes the attribute suffix, as the batch entry reports it.
  std::string name;  // composed full name
  // Datapoint and element without system or suffix, as the engine's get and set take it here, for
  // example "W1.Int".
  std::string leaf;  // where the value lands
  Value queued;      // the variable handed on: kind and value
  // Differs from queued in the empty rows of the attribute array setters, where the variable has
  // no element kind but the leaf keeps its own.
  Value stored;      // what the leaf holds afterwards
  bool batched;      // queue* setters: always into the batch table
};

// Failure messages name the case and its element, not the case's bytes.
void PrintTo(const SetterCase& c, std::ostream* out) {
  *out << c.label << " (" << c.name << ")";
}

// Derives both names from the form. kOwn with ".Int" gives the name
// "System1:W1.Int:_original.._value" and the leaf "W1.Int"; kDpAttr gives "W2.Int:_online.._value"
// and the leaf "W2.Int".
SetterCase make(std::string label, Form form, const std::string& element,
                std::function<int(DpObject&)> call, Value queued, Value stored = nullptr,
                bool batched = false) {
  bool own = form == Form::kOwn || form == Form::kOwnAttr;
  bool attr = form == Form::kOwnAttr || form == Form::kDpAttr;
  // The object's own name carries the system, while a datapoint passed as an argument is expected
  // in the name just as the caller wrote it.
  std::string dp = own ? "System1:W1" : "W2";
  SetterCase c;
  c.label = std::move(label);
  c.call = std::move(call);
  c.name = dp + element + (attr ? kAttr : ":_original.._value");
  c.leaf = (own ? "W1" : "W2") + element;
  c.queued = queued;
  // Without a stored value of its own, a row expects the leaf to hold exactly the variable handed
  // on.
  c.stored = stored != nullptr ? stored : queued;
  c.batched = batched;
  return c;
}

// These arrays are the setters' input, and the ...Value() functions below spell out the same
// elements as expected variables. Change both together. The empty text in the middle must come
// through as an element.
const char* const kTexts[] = {"a", "", "b c"};
// 2 and 255 must arrive as 1: the array setter takes a flag as set when any of its bits is, not
// just bit 0.
const unsigned char kFlags[] = {0, 1, 2, 255};
const unsigned int kBits[] = {1u, 0xFFFFFFFFu};
const int kSeconds[] = {0, 86400};
const int kInts[] = {1, -2, 2147483647};
// 4000000000 does not fit a signed 32-bit int, so a detour through one would show.
const unsigned int kUInts[] = {0u, 4000000000u};
const float kFloats[] = {0.1f, -1.5f};
// 1e300 is beyond the range of a float, so narrowing on the way would show.
const double kDoubles[] = {0.1, 1e300};
// The zero in the middle shows that the count ends the array, not a terminator.
const char kChars[] = {'a', '\0', 'z'};

Value textsValue() {
  return dyn(TEXT_VAR, {val(TextVar("a")), val(TextVar("")), val(TextVar("b c"))});
}
Value flagsValue() {
  return dyn(BIT_VAR, {val(BitVar(0)), val(BitVar(1)), val(BitVar(1)), val(BitVar(1))});
}
Value bitsValue() {
  return dyn(BIT32_VAR, {val(Bit32Var(Bit32(1u))), val(Bit32Var(Bit32(0xFFFFFFFFu)))});
}
Value secondsValue() {
  return dyn(TIME_VAR, {timeAt(0), timeAt(86400)});
}
Value intsValue() {
  return dyn(INTEGER_VAR, {val(IntegerVar(1)), val(IntegerVar(-2)), val(IntegerVar(2147483647))});
}
Value uintsValue() {
  return dyn(UINTEGER_VAR, {val(UIntegerVar(0u)), val(UIntegerVar(4000000000u))});
}
// The first element is the widened 0.1f, unlike in doublesValue, where the same leaf kind must
// hold the double 0.1 itself.
Value floatsValue() {
  return dyn(FLOAT_VAR, {val(FloatVar(kFloatNearestTenth)), val(FloatVar(-1.5))});
}
Value doublesValue() {
  return dyn(FLOAT_VAR, {val(FloatVar(0.1)), val(FloatVar(1e300))});
}
Value charsValue() {
  return dyn(CHAR_VAR, {val(CharVar('a')), val(CharVar('\0')), val(CharVar('z'))});
}
// An empty dyn value that was given one element and cleared keeps the kind.
Value emptyOf(VariableType elementType) {
  return dyn(elementType, {});
}
// An empty dyn value as constructed: no element kind yet.
Value unkindedEmpty() {
  return dyn(NOTYPE_VAR, {});
}

// The four cases of a dyn setter with an own-element and a DP-element form:
// the whole array and a count of 0, in each form.
template <typename T>
void addDynCases(std::vector<SetterCase>& c, const std::string& setter, const std::string& element,
                 int (DpObject::*own)(const char*, const T*, int),
                 int (DpObject::*dp)(const char*, const char*, const T*, int), const T* values,
                 int count, const Value& full, const Value& empty) {
  // The captures are by value, so element, a reference here, is copied into the lambda as a
  // string. Its c_str() stays valid for as long as the row holds the call. The count is a
  // parameter, so the full and the empty row share one body.
  auto ownCall = [=](int n) {
    return [=](DpObject& o) { return (o.*own)(element.c_str(), values, n); };
  };
  auto dpCall = [=](int n) {
    return [=](DpObject& o) { return (o.*dp)("W2", element.c_str(), values, n); };
  };
  c.push_back(make(setter + "_own", Form::kOwn, element, ownCall(count), full));
  // The values pointer stays valid and non-null; the count of 0 alone makes the array empty.
  c.push_back(make(setter + "_own_empty", Form::kOwn, element, ownCall(0), empty));
  c.push_back(make(setter + "_dp", Form::kDp, element, dpCall(count), full));
  c.push_back(make(setter + "_dp_empty", Form::kDp, element, dpCall(0), empty));
}

// The same for the two attribute forms, which hand on an empty value as
// constructed, without an element kind; the leaf keeps its own kind.
template <typename T>
void addDynAttrCases(std::vector<SetterCase>& c, const std::string& setter,
                     const std::string& element,
                     int (DpObject::*own)(const char*, const char*, const T*, int),
                     int (DpObject::*dp)(const char*, const char*, const char*, const T*, int),
                     const T* values, int count, const Value& full, const Value& emptyStored) {
  auto ownCall = [=](int n) {
    return [=](DpObject& o) { return (o.*own)(element.c_str(), kAttr, values, n); };
  };
  auto dpCall = [=](int n) {
    return [=](DpObject& o) { return (o.*dp)("W2", element.c_str(), kAttr, values, n); };
  };
  c.push_back(make(setter + "_own", Form::kOwnAttr, element, ownCall(count), full));
  // Two different expectations: for setIntArrayAttr the batch entry holds a dyn value of
  // NOTYPE_VAR, while the leaf afterwards holds an empty one of INTEGER_VAR.
  c.push_back(make(setter + "_own_empty", Form::kOwnAttr, element, ownCall(0), unkindedEmpty(),
                   emptyStored));
  c.push_back(make(setter + "_dp", Form::kDpAttr, element, dpCall(count), full));
  c.push_back(
      make(setter + "_dp_empty", Form::kDpAttr, element, dpCall(0), unkindedEmpty(), emptyStored));
}

// The two cases of a dyn setter that has a DP-element form only.
template <typename T>
void addDpDynCases(std::vector<SetterCase>& c, const std::string& setter,
                   const std::string& element,
                   int (DpObject::*dp)(const char*, const char*, const T*, int), const T* values,
                   int count, const Value& full, const Value& empty) {
  auto call = [=](int n) {
    return [=](DpObject& o) { return (o.*dp)("W2", element.c_str(), values, n); };
  };
  c.push_back(make(setter, Form::kDp, element, call(count), full));
  c.push_back(make(setter + "_empty", Form::kDp, element, call(0), empty));
}

// GoogleTest calls this to generate the parameters before the tests run, so no engine or manager
// may be needed here. The lambdas therefore capture plain values, string copies and pointers to
// static data, and receive the object when they are called.
std::vector<SetterCase> setterCases() {
  using F = Form;
  // Points to static storage, so the lambdas that capture it by value may outlive this function.
  const char* at = kAttr;
  std::vector<SetterCase> c;

  // text
  c.push_back(make(
      "setText_own", F::kOwn, ".Text", [](DpObject& o) { return o.setText(".Text", "abc"); },
      val(TextVar("abc"))));
  c.push_back(make(
      "setText_dp", F::kDp, ".Text", [](DpObject& o) { return o.setText("W2", ".Text", "abc"); },
      val(TextVar("abc"))));
  c.push_back(make(
      "setTextAttr_own", F::kOwnAttr, ".Text",
      [at](DpObject& o) { return o.setTextAttr(".Text", at, "abc"); }, val(TextVar("abc"))));
  c.push_back(make(
      "setTextAttr_dp", F::kDpAttr, ".Text",
      [at](DpObject& o) { return o.setTextAttr("W2", ".Text", at, "abc"); }, val(TextVar("abc"))));
  // The null stands for a stored value equal to the queued one; it is spelled out to reach the
  // batched argument behind it. A row marked true gets no direct write in the test.
  c.push_back(make(
      "queueText", F::kOwn, ".Text", [](DpObject& o) { return o.queueText(".Text", "abc"); },
      val(TextVar("abc")), nullptr, true));

  // dyn text
  addDynCases<const char*>(c, "setTextArray", ".DynText", &DpObject::setTextArray,
                           &DpObject::setTextArray, kTexts, 3, textsValue(), emptyOf(TEXT_VAR));
  c.push_back(make(
      "queueTextArray", F::kOwn, ".DynText",
      [](DpObject& o) { return o.queueTextArray(".DynText", kTexts, 3); }, textsValue(), nullptr,
      true));
  c.push_back(make(
      "queueTextArray_empty", F::kOwn, ".DynText",
      [](DpObject& o) { return o.queueTextArray(".DynText", kTexts, 0); }, emptyOf(TEXT_VAR),
      nullptr, true));

  // bit: setBool and the own-attribute setBoolAttr take bit 0, the
  // dp-attribute setBoolAttr and queueBoolAttr any bit.
  struct FlagRow {
    // The argument, and what it must become under each of the two rules: lowBit is flag & 1,
    // anyBit is 1 for a flag other than 0.
    unsigned char flag;
    int lowBit;
    int anyBit;
  };
  // 2 is the row that tells the rules apart: its bit 0 is clear, so lowBit is 0, yet it is not
  // zero, so anyBit is 1. 3 is taken as 1 under both.
  for (FlagRow row : {FlagRow{1, 1, 1}, FlagRow{2, 0, 1}, FlagRow{3, 1, 1}, FlagRow{0, 0, 0}}) {
    unsigned char f = row.flag;
    // Goes into the label, since the setters repeat for each flag and test names must be unique:
    // "setBool_own_flag2".
    std::string s = "_flag" + std::to_string(f);
    c.push_back(make(
        "setBool_own" + s, F::kOwn, ".Bool", [f](DpObject& o) { return o.setBool(".Bool", f); },
        val(BitVar(row.lowBit))));
    c.push_back(make(
        "setBool_dp" + s, F::kDp, ".Bool", [f](DpObject& o) { return o.setBool("W2", ".Bool", f); },
        val(BitVar(row.lowBit))));
    c.push_back(make(
        "setBoolAttr_own" + s, F::kOwnAttr, ".Bool",
        [f, at](DpObject& o) { return o.setBoolAttr(".Bool", at, f); }, val(BitVar(row.lowBit))));
    c.push_back(make(
        "setBoolAttr_dp" + s, F::kDpAttr, ".Bool",
        [f, at](DpObject& o) { return o.setBoolAttr("W2", ".Bool", at, f); },
        val(BitVar(row.anyBit))));
    c.push_back(make(
        "queueBoolAttr" + s, F::kDpAttr, ".Bool",
        [f, at](DpObject& o) { return o.queueBoolAttr("W2", ".Bool", at, f); },
        val(BitVar(row.anyBit)), nullptr, true));
  }
  addDpDynCases<unsigned char>(c, "setBoolArray", ".DynBool", &DpObject::setBoolArray, kFlags, 4,
                               flagsValue(), emptyOf(BIT_VAR));

  // 32-bit pattern
  c.push_back(make(
      "setBit32_own", F::kOwn, ".Bit32",
      [](DpObject& o) { return o.setBit32(".Bit32", 0xDEADBEEFu); },
      val(Bit32Var(Bit32(0xDEADBEEFu)))));
  // Highest and lowest bit set: losing either end of the pattern would change the value.
  c.push_back(make(
      "setBit32_dp", F::kDp, ".Bit32",
      [](DpObject& o) { return o.setBit32("W2", ".Bit32", 0x80000001u); },
      val(Bit32Var(Bit32(0x80000001u)))));
  addDpDynCases<unsigned int>(c, "setBit32Array", ".DynBit32", &DpObject::setBit32Array, kBits, 2,
                              bitsValue(), emptyOf(BIT32_VAR));

  // time
  c.push_back(make(
      "setTime_own", F::kOwn, ".Time", [](DpObject& o) { return o.setTime(".Time", 1700000000); },
      timeAt(1700000000)));
  // Zero seconds is a time like any other here. It has a row of its own beside setDefaultTime,
  // which must give what a TimeVar holds when constructed without arguments.
  c.push_back(make(
      "setTime_own_zero", F::kOwn, ".Time", [](DpObject& o) { return o.setTime(".Time", 0); },
      timeAt(0)));
  // Negative seconds must be passed on with their sign.
  c.push_back(make(
      "setTime_dp", F::kDp, ".Time", [](DpObject& o) { return o.setTime("W2", ".Time", -1); },
      timeAt(-1)));
  c.push_back(make(
      "setDefaultTime_own", F::kOwn, ".Time", [](DpObject& o) { return o.setDefaultTime(".Time"); },
      val(TimeVar())));
  c.push_back(make(
      "setDefaultTime_dp", F::kDp, ".Time",
      [](DpObject& o) { return o.setDefaultTime("W2", ".Time"); }, val(TimeVar())));
  addDpDynCases<int>(c, "setTimeArray", ".DynTime", &DpObject::setTimeArray, kSeconds, 2,
                     secondsValue(), emptyOf(TIME_VAR));

  // integer
  c.push_back(make(
      "setInt_own", F::kOwn, ".Int", [](DpObject& o) { return o.setInt(".Int", -5); },
      val(IntegerVar(-5))));
  c.push_back(make(
      "setInt_dp", F::kDp, ".Int", [](DpObject& o) { return o.setInt("W2", ".Int", 123456); },
      val(IntegerVar(123456))));
  c.push_back(make(
      "setIntAttr_own", F::kOwnAttr, ".Int",
      [at](DpObject& o) { return o.setIntAttr(".Int", at, -7); }, val(IntegerVar(-7))));
  c.push_back(make(
      "setIntAttr_dp", F::kDpAttr, ".Int",
      [at](DpObject& o) { return o.setIntAttr("W2", ".Int", at, 8); }, val(IntegerVar(8))));
  // The same overloaded name is passed twice; the parameter types of addDynCases pick the
  // own-element overload for the first and the one with a leading datapoint for the second.
  addDynCases<int>(c, "setIntArray", ".DynInt", &DpObject::setIntArray, &DpObject::setIntArray,
                   kInts, 3, intsValue(), emptyOf(INTEGER_VAR));
  addDynAttrCases<int>(c, "setIntArrayAttr", ".DynInt", &DpObject::setIntArrayAttr,
                       &DpObject::setIntArrayAttr, kInts, 3, intsValue(), emptyOf(INTEGER_VAR));

  // unsigned
  c.push_back(make(
      "setUInt_own", F::kOwn, ".UInt", [](DpObject& o) { return o.setUInt(".UInt", 4000000000u); },
      val(UIntegerVar(4000000000u))));
  c.push_back(make(
      "setUInt_dp", F::kDp, ".UInt", [](DpObject& o) { return o.setUInt("W2", ".UInt", 9u); },
      val(UIntegerVar(9u))));
  addDynCases<unsigned int>(c, "setUIntArray", ".DynUInt", &DpObject::setUIntArray,
                            &DpObject::setUIntArray, kUInts, 2, uintsValue(),
                            emptyOf(UINTEGER_VAR));

  // float: the single-precision value widened, not rounded to the decimal
  c.push_back(make(
      "setFloat_own", F::kOwn, ".Float", [](DpObject& o) { return o.setFloat(".Float", 0.1f); },
      val(FloatVar(kFloatNearestTenth))));
  // 2.5 has an exact single-precision form, so here the widened value and the decimal are the same
  // number.
  c.push_back(make(
      "setFloat_dp", F::kDp, ".Float", [](DpObject& o) { return o.setFloat("W2", ".Float", 2.5f); },
      val(FloatVar(2.5))));
  c.push_back(make(
      "setFloatAttr_own", F::kOwnAttr, ".Float",
      [at](DpObject& o) { return o.setFloatAttr(".Float", at, 0.1f); },
      val(FloatVar(kFloatNearestTenth))));
  c.push_back(make(
      "setFloatAttr_dp", F::kDpAttr, ".Float",
      [at](DpObject& o) { return o.setFloatAttr("W2", ".Float", at, -0.25f); },
      val(FloatVar(-0.25))));
  addDynCases<float>(c, "setFloatArray", ".DynFloat", &DpObject::setFloatArray,
                     &DpObject::setFloatArray, kFloats, 2, floatsValue(), emptyOf(FLOAT_VAR));
  addDynAttrCases<float>(c, "setFloatArrayAttr", ".DynFloat", &DpObject::setFloatArrayAttr,
                         &DpObject::setFloatArrayAttr, kFloats, 2, floatsValue(),
                         emptyOf(FLOAT_VAR));

  // double
  c.push_back(make(
      "setDouble_own", F::kOwn, ".Float", [](DpObject& o) { return o.setDouble(".Float", 0.1); },
      val(FloatVar(0.1))));
  // Far below the smallest positive float: a value narrowed to single precision would arrive as
  // zero.
  c.push_back(make(
      "setDouble_dp", F::kDp, ".Float",
      [](DpObject& o) { return o.setDouble("W2", ".Float", -1e-300); }, val(FloatVar(-1e-300))));
  // Writes the same leaf kind as setFloatArray, but the elements must keep full double precision.
  addDynCases<double>(c, "setDoubleArray", ".DynFloat", &DpObject::setDoubleArray,
                      &DpObject::setDoubleArray, kDoubles, 2, doublesValue(), emptyOf(FLOAT_VAR));

  // char
  c.push_back(make(
      "setChar", F::kDp, ".Char", [](DpObject& o) { return o.setChar("W2", ".Char", 'q'); },
      val(CharVar('q'))));
  addDpDynCases<char>(c, "setCharArray", ".DynChar", &DpObject::setCharArray, kChars, 3,
                      charsValue(), emptyOf(CHAR_VAR));
  return c;
}

class TypedSetterTest : public EngineFixture, public ::testing::WithParamInterface<SetterCase> {
 protected:
  // Puts a value into the leaf that differs from `expected`, so that a
  // write of the expected value is seen.
  void setSentinel(const std::string& leaf, const Variable& expected) {
    // Read first because the leaf's present value tells its kind, and so which kind of sentinel it
    // can take.
    std::unique_ptr<Variable> current = stored(leaf.c_str());
    ASSERT_NE(current, nullptr) << leaf;
    VariableType kind = current->isA();
    bool text = kind == TEXT_VAR || kind == DYNTEXT_VAR;
    // The test takes NO_VAR as the sign of a kind that is not a dyn one.
    bool dynKind = elementTypeOfDyn(kind) != NO_VAR;
    // The first sentinel may turn out equal to the expected value once the leaf has taken it, for
    // example on a bit leaf, which has just two values. The second attempt then writes 0, an empty
    // text or an empty list.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Variable> scalar;
      if (text) {
        scalar.reset(new TextVar(attempt == 0 ? "sentinel" : ""));
      } else {
        // Leaves of other kinds than text are all given an integer; the assertion on set requires
        // the engine to accept it for the leaf.
        scalar.reset(new IntegerVar(attempt == 0 ? 77 : 0));
      }
      // Built on each attempt but written just to dyn leaves. On the second attempt it stays
      // empty, which differs from an expected value with elements.
      DynVar list(scalar->isA());
      if (attempt == 0) {
        list.append(*scalar);
      }
      ASSERT_EQ(engine().set(leaf.c_str(), dynKind ? static_cast<const Variable&>(list) : *scalar),
                1);
      // Compares what the leaf holds now, not what was written, because the leaf may have
      // converted the sentinel to its own kind.
      if (!SameValue(stored(leaf.c_str()), expected)) {
        return;
      }
    }
    // FAIL, like the ASSERT macros above, returns from this helper alone: the test is marked as
    // failed, but its body goes on.
    FAIL() << "no sentinel differs from the expected value of " << leaf;
  }
};

// A setter has two ways out: straight to the engine, or into the batch table. Rows that are not
// batched take both in turn, with the same call on the same object; batched rows start at the
// second.
TEST_P(TypedSetterTest, ComposesNameWritesKindAndValue) {
  const SetterCase& c = GetParam();
  DpObject object("W1", &manager());

  if (!c.batched) {
    setSentinel(c.leaf, *c.stored);
    // Taken after the sentinel went in, so that the difference counts the setter's writes alone.
    int writes = engine().writeCount();
    EXPECT_EQ(c.call(object), 1);
    EXPECT_EQ(engine().writeCount() - writes, 1);
    EXPECT_TRUE(SameValue(stored(c.leaf.c_str()), *c.stored)) << "direct write";
    // From here on the same call must queue instead of write.
    manager().startMultiple();
  }

  int writes = engine().writeCount();
  EXPECT_EQ(c.call(object), 1);
  // Queueing must leave the engine untouched; the write may come with the flush, not before.
  EXPECT_EQ(engine().writeCount(), writes);
  std::vector<PendingWrite*> entries = queued();
  // An ASSERT, since the lines below read the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->getItemName(), c.name);
  EXPECT_TRUE(SameValue(&entries[0]->getValue(), *c.queued)) << "variable handed on";

  // The queue setters filed their entry with no batch open. Opening one now must keep that entry,
  // since the flush below is expected to write it.
  if (c.batched) {
    manager().startMultiple();
  }
  // Needed again: after the direct write the leaf already holds the expected value, and a flush
  // that wrote nothing would pass unnoticed.
  setSentinel(c.leaf, *c.stored);
  EXPECT_EQ(manager().dpSetMultiple(), 1);
  EXPECT_TRUE(SameValue(stored(c.leaf.c_str()), *c.stored)) << "after the flush";
}

INSTANTIATE_TEST_SUITE_P(AllSetters, TypedSetterTest, ::testing::ValuesIn(setterCases()),
                         [](const ::testing::TestParamInfo<SetterCase>& info) {
                           // Becomes part of the test name, so a label may hold letters, digits
                           // and underscores only, and no two rows may share one.
                           return info.param.label;
                         });

// Apart from TypedSetterTest because these tests take no parameter, and GoogleTest does not let
// TEST_F and TEST_P share a suite.
class TypedSetterNameTest : public EngineFixture {};

// A setter's write of an element text it kept the identifier of resolves
// no name, batch open or not; the same text at another address, a buffer
// that names another element now, and a write by full name each resolve
// their name.
TEST_F(TypedSetterNameTest, KeptElementTextsWriteWithoutANameLookup) {
  DpObject object("W1", &manager());
  static const char kInt[] = ".Int";
  // Counts by difference, so lookups made while the fixture and the object were set up do not
  // matter.
  auto lookupsOf = [&](const std::function<void()>& writes) {
    const unsigned long long before = manager().getNameLookupCount();
    writes();
    return manager().getNameLookupCount() - before;
  };
  EXPECT_EQ(lookupsOf([&] { EXPECT_EQ(object.setInt(kInt, 1), 1); }), 1u);
  // Ten direct writes, two queued ones and the flush together: none of these steps may look a name
  // up, the flush included.
  EXPECT_EQ(lookupsOf([&] {
              for (int i = 0; i < 10; ++i)
                EXPECT_EQ(object.setInt(kInt, i), 1);
              manager().startMultiple();
              EXPECT_EQ(object.setInt(kInt, 11), 1);
              EXPECT_EQ(object.setInt(kInt, 12), 1);
              EXPECT_EQ(manager().dpSetMultiple(), 1);
            }),
            0u);
  // The text matches the kept one, but its address is new, so it costs one lookup and is kept for
  // the next write.
  char buffer[8] = ".Int";
  EXPECT_EQ(lookupsOf([&] { EXPECT_EQ(object.setInt(buffer, 2), 1); }), 1u);
  EXPECT_EQ(lookupsOf([&] { EXPECT_EQ(object.setInt(buffer, 3), 1); }), 0u);
  std::strcpy(buffer, ".UInt");
  EXPECT_EQ(lookupsOf([&] { EXPECT_EQ(object.setUInt(buffer, 4u), 1); }), 1u);
  EXPECT_EQ(engine().get("W1.UInt")->formatValue(), "4");
  // Still the 3 written last through the buffer: the unsigned write must not have landed on the
  // element the buffer named before.
  EXPECT_EQ(engine().get("W1.Int")->formatValue(), "3");
  // dpSet with a full name does not draw on the element texts the object kept, although ".Int" was
  // resolved several times by now.
  EXPECT_EQ(lookupsOf([&] {
              EXPECT_EQ(object.dpSet("System1:W1.Int:_original.._value", IntegerVar(5)), 1);
            }),
            1u);
}

// A caller that formats each name into one buffer: after each name's first
// write its writes resolve no name, in any order, and each reaches its own
// element.
TEST_F(TypedSetterNameTest, ABufferReusedForSeveralNamesWritesEachWithoutANameLookup) {
  DpObject object("W1", &manager());
  // The setters differ in argument type, so each row wraps its own to take an int and says which
  // variable the leaf must then hold.
  struct Row {
    const char* element;
    std::function<int(const char*, int)> write;
    std::function<Value(int)> stored;
  };
  const Row rows[] = {
      {".Int", [&](const char* e, int v) { return object.setInt(e, v); },
       [](int v) { return val(IntegerVar(v)); }},
      {".UInt", [&](const char* e, int v) { return object.setUInt(e, static_cast<unsigned>(v)); },
       [](int v) { return val(UIntegerVar(static_cast<unsigned>(v))); }},
      {".Float", [&](const char* e, int v) { return object.setDouble(e, v); },
       [](int v) { return val(FloatVar(v)); }},
      {".Bit32", [&](const char* e, int v) { return object.setBit32(e, static_cast<unsigned>(v)); },
       [](int v) { return val(Bit32Var(Bit32(static_cast<unsigned>(v)))); }},
      {".Text", [&](const char* e, int v) { return object.setText(e, std::to_string(v).c_str()); },
       [](int v) { return val(TextVar(std::to_string(v).c_str())); }},
  };
  const size_t n = sizeof rows / sizeof rows[0];
  char buffer[16];
  // The lookups of one round of writes, each row's value round * 10 + its index.
  auto round = [&](int number, bool backwards) {
    const unsigned long long before = manager().getNameLookupCount();
    for (size_t k = 0; k < n; ++k) {
      const size_t i = backwards ? n - 1 - k : k;
      std::strcpy(buffer, rows[i].element);
      // Values differ by round and by row, so a write to a neighbour's element or a leftover from
      // an earlier round shows. Row 2 in round 3 writes 32.
      EXPECT_EQ(rows[i].write(buffer, number * 10 + static_cast<int>(i)), 1) << rows[i].element;
    }
    return manager().getNameLookupCount() - before;
  };
  // One lookup for each of the five names, all first writes. The later rounds need none, although
  // the buffer's text changes before every write.
  EXPECT_EQ(round(1, false), n);
  EXPECT_EQ(round(2, false), 0u);
  // Backwards, so the identifiers cannot be found merely by following the order in which they were
  // kept.
  EXPECT_EQ(round(3, true), 0u);
  for (size_t i = 0; i < n; ++i) {
    // The last round was number 3, so row i must hold 30 + i.
    EXPECT_TRUE(SameValue(stored((std::string("W1") + rows[i].element).c_str()),
                          *rows[i].stored(30 + static_cast<int>(i))))
        << rows[i].element;
  }
}

// A buffer that held one name and now holds another that begins, ends or
// reads like it but for one character writes the other name's element, or
// none, and never the element it named before.
TEST_F(TypedSetterNameTest, AChangedTextInTheSameBufferIsNeverServedTheOldIdentifier) {
  DpObject object("W1", &manager());
  char buffer[16];
  auto writeAs = [&](const char* text, int value) {
    std::strcpy(buffer, text);
    return object.setInt(buffer, value);
  };
  // Fills the object with two kept identifiers for one address; the texts below are then tried
  // against both.
  ASSERT_EQ(writeAs(".Int", 1), 1);
  ASSERT_EQ(writeAs(".UInt", 2), 1);
  struct Row {
    const char* text;
    int result;
  };
  // Near misses of ".Int" and ".UInt": one character fewer, one more, or the last one changed.
  // ".Char" is a real element and must be written. The empty text leaves the bare datapoint name
  // before the suffix, which must not resolve.
  const Row rows[] = {{".In", 0},  {".IntX", 0},  {".Inu", 0}, {".Char", 1},
                      {".UIn", 0}, {".UInts", 0}, {"", 0}};
  // The second pass repeats the texts after each has failed or been kept once, and the results
  // must not change.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Row& row : rows) {
      // Keeps the lines logged for unknown names out of the test's output. The capture has to be
      // ended after each call, since GoogleTest allows one at a time.
      testing::internal::CaptureStdout();
      EXPECT_EQ(writeAs(row.text, 7), row.result) << row.text;
      testing::internal::GetCapturedStdout();
    }
  }
  // The value 7 was never meant for these two leaves, so they must still hold the values of the
  // first two writes.
  EXPECT_TRUE(SameValue(stored("W1.Int"), IntegerVar(1)));
  EXPECT_TRUE(SameValue(stored("W1.UInt"), UIntegerVar(2u)));
  EXPECT_TRUE(SameValue(stored("W1.Char"), CharVar(7)));
}

// The full name of exactly 255 characters is kept like any other; one over
// is refused on every write, without a name lookup. The element text lies
// in a block of exactly its size: no look goes past its terminator.
TEST_F(TypedSetterNameTest, ElementTextsAtTheFullNameBoundAreKeptOrRefusedOnEveryWrite) {
  // With ".Int" the full name has 8 characters for "System1:", 4 for the element and 18 for
  // ":_original.._value". That leaves 225 for the datapoint name to reach 255; the object below
  // has one more.
  DpObject fits(std::string(kLongestWritableDpLength, 'L').c_str(), &manager());
  DpObject over(std::string(kLongestWritableDpLength + 1, 'M').c_str(), &manager());
  // Five bytes, the terminator included.
  std::unique_ptr<char[]> element(new char[sizeof ".Int"]);
  std::memcpy(element.get(), ".Int", sizeof ".Int");
  const unsigned long long first = manager().getNameLookupCount();
  EXPECT_EQ(fits.setInt(element.get(), 1), 1);
  EXPECT_EQ(manager().getNameLookupCount() - first, 1u);
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(fits.setInt(element.get(), i), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(over.setInt(element.get(), i), 0);
    // The line shows the first 64 characters of the name; "System1:" takes 8 of them, so 56 times
    // M remain.
    EXPECT_TRUE(IsStampedEntry(testing::internal::GetCapturedStdout(),
                               "dpSet: System1:" + std::string(64 - 8, 'M') + "... name too long"));
  }
  // Still the single lookup of the first write: neither the three repeats nor the three refused
  // writes added one.
  EXPECT_EQ(manager().getNameLookupCount() - first, 1u);
  EXPECT_TRUE(SameValue(stored((std::string(kLongestWritableDpLength, 'L') + ".Int").c_str()),
                        IntegerVar(4)));
}

TEST_F(TypedSetterNameTest, ElementIsJoinedToTheDatapointWithNothingBetween) {
  DpObject object("W1", &manager());
  // An unknown datapoint leaves the object with an empty name, so the element text alone begins
  // the composed name, as the second row shows.
  DpObject missing("NoSuchDp", &manager());
  ASSERT_STREQ(missing.getDpName(), "");
  struct Row {
    DpObject* object;
    const char* element;
    const char* logged;
  };
  const Row rows[] = {
      {&object, "Int", "dpSet: System1:W1Int:_original.._value Does Not Exist"},
      {&missing, ".Int", "dpSet: .Int:_original.._value Does Not Exist"},
  };
  for (const Row& row : rows) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(row.object->setInt(row.element, 1), 0);
    EXPECT_TRUE(IsStampedEntry(testing::internal::GetCapturedStdout(), row.logged));
  }
  // An unknown name makes the call fail but must not ask the program to exit.
  EXPECT_EQ(exitFlag.load(), 0);
}

// Unlike the direct setters, which log that the name does not exist, the queue setters report an
// unknown name by their result of 0 alone.
TEST_F(TypedSetterNameTest, BatchedSetterOnUnknownNameQueuesAndLogsNothing) {
  DpObject object("W1", &manager());
  testing::internal::CaptureStdout();
  EXPECT_EQ(object.queueText(".Nope", "x"), 0);
  EXPECT_EQ(object.queueTextArray(".Nope", kTexts, 3), 0);
  EXPECT_EQ(object.queueBoolAttr("W2", ".Nope", kAttr, 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(batch().count(), 0);
}

TEST_F(TypedSetterNameTest, BatchedSetterOfAnObjectWithoutManagerQueuesNothing) {
  DpObject object("W1", nullptr);
  // The datapoint name is resolved even without a manager, so the zeros below come from the
  // missing manager and not from a missing name.
  ASSERT_STRNE(object.getDpName(), "");
  EXPECT_EQ(object.queueText(".Text", "x"), 0);
  EXPECT_EQ(object.queueBoolAttr("W1", ".Bool", kAttr, 1), 0);
  EXPECT_EQ(batch().count(), 0);
}

TEST_F(TypedSetterNameTest, NameOfExactly255CharactersIsWritten) {
  std::string dp(kLongestWritableDpLength, 'L');
  DpObject object(dp.c_str(), &manager());
  // Makes sure the object found the long datapoint; with an empty name the composed one would be
  // far below the bound.
  ASSERT_EQ(std::string(object.getDpName()), "System1:" + dp);

  EXPECT_EQ(object.setInt(".Int", 9), 1);
  EXPECT_TRUE(SameValue(stored((dp + ".Int").c_str()), IntegerVar(9)));

  manager().startMultiple();
  EXPECT_EQ(object.setInt(".Int", 10), 1);
  ASSERT_EQ(queued().size(), 1u);
  // 8 + 225 + 4 + 18 characters: the bound itself must still pass, in the batch as in the direct
  // write above.
  EXPECT_EQ(std::string(queued()[0]->getItemName()).size(), 255u);
  EXPECT_EQ(manager().dpSetMultiple(), 1);
}

TEST_F(TypedSetterNameTest, ComposedNameOver255CharactersIsRefusedWithOneLine) {
  // One character more than fits, so ".Int" brings the full name to 256.
  std::string dp(kLongestWritableDpLength + 1, 'M');
  DpObject object(dp.c_str(), &manager());
  ASSERT_EQ(std::string(object.getDpName()), "System1:" + dp);
  std::string own = "System1:" + dp;
  // Over the bound before the element or suffix is joined, which covers the forms that take the
  // datapoint from the caller.
  std::string longDp(300, 'X');
  std::string longAttr = ":_online.._value" + std::string(300, 'y');

  struct Row {
    std::string label;
    std::function<int()> call;
    std::string logged;  // operation and the first 64 characters of the name
  };
  // The operation in the line follows the setter, not the state of the batch: "dpSet" stays even
  // though a batch is open, and the queue setters say "queueSet".
  const Row rows[] = {
      {"setInt own", [&] { return object.setInt(".Int", 1); }, "dpSet: " + own.substr(0, 64)},
      {"setText dp", [&] { return object.setText(longDp.c_str(), ".Text", "t"); },
       "dpSet: " + longDp.substr(0, 64)},
      {"setIntAttr own", [&] { return object.setIntAttr(".Int", longAttr.c_str(), 1); },
       "dpSet: " + own.substr(0, 64)},
      {"setIntArray dp", [&] { return object.setIntArray(longDp.c_str(), ".DynInt", kInts, 3); },
       "dpSet: " + longDp.substr(0, 64)},
      {"queueText own", [&] { return object.queueText(".Text", "t"); },
       "queueSet: " + own.substr(0, 64)},
      {"queueBoolAttr dp", [&] { return object.queueBoolAttr(longDp.c_str(), ".Bool", kAttr, 1); },
       "queueSet: " + longDp.substr(0, 64)},
  };
  // With a batch open an accepted call would leave an entry, so each row can check both ways out:
  // no engine write and no queued one.
  manager().startMultiple();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    int writes = engine().writeCount();
    testing::internal::CaptureStdout();
    EXPECT_EQ(row.call(), 0);
    EXPECT_TRUE(
        IsStampedEntry(testing::internal::GetCapturedStdout(), row.logged + "... name too long"));
    EXPECT_EQ(engine().writeCount(), writes);
    EXPECT_EQ(batch().count(), 0);
  }
  // A refused name fails its own call and nothing more: the exit flag must stay clear after all
  // the rows.
  EXPECT_EQ(exitFlag.load(), 0);
}

}  // namespace
