// The readers of ElementItem: plain copies of the value that the platform
// delivered. The value comes from outside the process, so every reader checks
// its kind before it looks inside and answers a mismatch like an empty value.

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "ClassCast.h"
#include "ElementItem.h"

namespace {

// The variable as T when it is of `kind`, else null.
template <typename T>
const T* as(const Variable* value, VariableType kind) {
  if (value == nullptr || value->isA() != kind)
    return nullptr;
  return classCast<const T>(value);
}

// The value as a dyn value whose elements are of `elementKind`, else null.
const DynVar* dynOf(const Variable* value, VariableType elementKind) {
  const DynVar* dyn = classCast<const DynVar>(value);
  if (dyn == nullptr || dyn->getElementsType() != elementKind)
    return nullptr;
  return dyn;
}

// Copies the elements of a dyn value of `Elem`s (kind `elementKind`) into a
// new array of `Out`. Anything but a non-empty dyn value of that kind gives 0
// and one zeroed element of room, so the caller's delete[] always has an array.
template <typename Out, typename Elem, typename Convert>
int readArray(const Variable* value, VariableType elementKind, Out** out, Convert convert) {
  if (out == nullptr)
    return 0;
  const DynVar* dyn = dynOf(value, elementKind);
  const unsigned int n = dyn != nullptr ? dyn->getArrayLength() : 0;
  if (n == 0) {
    *out = new Out[1]();
    return 0;
  }
  Out* array = new Out[n]();
  unsigned int i = 0;
  for (Variable* v = dyn->getFirstVar(); v != nullptr && i < n; v = dyn->getNextVar(), ++i) {
    if (const Elem* element = as<Elem>(v, elementKind))
      array[i] = convert(*element);
  }
  *out = array;
  return static_cast<int>(n);
}

int secondsAsInt(long long seconds) {
  if (seconds > INT_MAX)
    return INT_MAX;
  if (seconds < INT_MIN)
    return INT_MIN;
  return static_cast<int>(seconds);
}

// Nearest float. A cast of a double beyond the float range is undefined, so
// that range is mapped by hand: up to half a step past FLT_MAX a double still
// rounds to FLT_MAX; from there on (the tie included, FLT_MAX being odd) it
// is an infinity of the same sign.
float nearestFloat(double d) {
  const double halfStepPastMax =
      static_cast<double>(FLT_MAX) + std::ldexp(1.0, FLT_MAX_EXP - FLT_MANT_DIG - 1);
  if (d >= halfStepPastMax)
    return std::numeric_limits<float>::infinity();
  if (d <= -halfStepPastMax)
    return -std::numeric_limits<float>::infinity();
  if (d > FLT_MAX)
    return FLT_MAX;
  if (d < -FLT_MAX)
    return -FLT_MAX;
  return static_cast<float>(d);
}

}  // namespace

unsigned int ElementItem::getUInt() const {
  if (value_ == nullptr)
    return 0;
  // The three 32-bit kinds give their bits unchanged; a register reading
  // arrives as a 32-bit pattern.
  if (const UIntegerVar* u = as<UIntegerVar>(value_, UINTEGER_VAR))
    return u->getValue();
  if (const Bit32Var* b = as<Bit32Var>(value_, BIT32_VAR))
    return b->getValue();
  if (const IntegerVar* i = as<IntegerVar>(value_, INTEGER_VAR)) {
    return static_cast<unsigned int>(i->getValue());
  }
  std::unique_ptr<Variable> converted(value_->convert(UINTEGER_VAR));
  if (const UIntegerVar* u = as<UIntegerVar>(converted.get(), UINTEGER_VAR))
    return u->getValue();
  return 0;
}

int ElementItem::getTextList(char** out) const {
  if (out == nullptr)
    return 0;
  // The element texts first, borrowed from the value; a slot of another kind
  // stays null and packs as an empty text.
  const char** texts = nullptr;
  const int n = readArray<const char*, TextVar>(value_, TEXT_VAR, &texts,
                                                [](const TextVar& t) { return t.getValue(); });
  const std::unique_ptr<const char*[]> owned(texts);
  size_t total = 0;
  for (int i = 0; i < n; ++i) {
    if (texts[i] == nullptr)
      texts[i] = "";
    total += std::strlen(texts[i]) + 1;
  }
  // An empty list is one NUL byte.
  char* buffer = new char[total > 0 ? total : 1]();
  char* p = buffer;
  for (int i = 0; i < n; ++i) {
    const size_t size = std::strlen(texts[i]) + 1;
    std::memcpy(p, texts[i], size);
    p += size;
  }
  *out = buffer;
  return n;
}

int ElementItem::getIntArray(int** out) const {
  return readArray<int, IntegerVar>(value_, INTEGER_VAR, out,
                                    [](const IntegerVar& v) { return v.getValue(); });
}

int ElementItem::getUIntArray(unsigned int** out) const {
  return readArray<unsigned int, UIntegerVar>(value_, UINTEGER_VAR, out,
                                              [](const UIntegerVar& v) { return v.getValue(); });
}

int ElementItem::getBit32Array(unsigned int** out) const {
  return readArray<unsigned int, Bit32Var>(value_, BIT32_VAR, out,
                                           [](const Bit32Var& v) { return v.getValue(); });
}

int ElementItem::getTimeArray(int** out) const {
  return readArray<int, TimeVar>(value_, TIME_VAR, out, [](const TimeVar& v) {
    return secondsAsInt(v.getValue().ElapsedSeconds());
  });
}

int ElementItem::getBoolArray(unsigned char** out) const {
  return readArray<unsigned char, BitVar>(value_, BIT_VAR, out, [](const BitVar& v) {
    return static_cast<unsigned char>(v.getValue());
  });
}

int ElementItem::getFloatArray(float** out) const {
  return readArray<float, FloatVar>(value_, FLOAT_VAR, out,
                                    [](const FloatVar& v) { return nearestFloat(v.getValue()); });
}

int ElementItem::getDoubleArray(double** out) const {
  return readArray<double, FloatVar>(value_, FLOAT_VAR, out,
                                     [](const FloatVar& v) { return v.getValue(); });
}

int ElementItem::getCharArray(char** out) const {
  return readArray<char, CharVar>(value_, CHAR_VAR, out,
                                  [](const CharVar& v) { return v.getValue(); });
}
