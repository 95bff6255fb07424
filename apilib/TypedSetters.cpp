#include <cstring>

#include "ConfigParts.h"
#include "DpObject.h"
#include "FullName.h"
#include "IdentificationStamp.h"
#include "Manager.h"
#include "NameTooLong.h"
#include "ResolvedNames.h"
#include "RuvLock.h"

// Every setter composes the element's full name, wraps the value in the
// platform variable of its kind and hands both to dpSet (or, for queue*, to
// the batch). The variables are temporaries: dpSet and the batch keep
// copies. An own-datapoint form is its DP form on dpName_, except for
// setBoolAttr, whose two forms read the flag differently.

namespace {

int writeValue(DpObject& object, const FullName& name, const Variable& value) {
  if (!name.fits()) {
    logNameTooLong("dpSet", name.text());
    return 0;
  }
  return object.dpSet(name.text(), value);
}

// Queues whether or not a batch is open; an unknown name is dropped quietly.
int queueValue(DpObject& object, const FullName& name, const Variable& value) {
  if (!name.fits()) {
    logNameTooLong("queueSet", name.text());
    return 0;
  }
  RuvLockGuard lock;
  DpIdentifier id;
  ApiManager* manager = object.getManager();
  if (manager == nullptr || resolveWriteName(*manager, name.text(), id) == 0) {
    return 0;
  }
  return manager->queueSet(id, value, name.text());
}

// Whether a dyn setter fixes the element kind of an empty value by appending
// one default element and clearing it again.
enum class EmptyDyn { kFixKind, kAsConstructed };

// A dyn value of `count` elements, each converted as the single value of its
// kind by `assign`. A null array is taken as empty.
template <typename Var, typename T, typename Assign>
DynVar makeDyn(const T* values, int count, Assign assign, T emptyDefault, EmptyDyn empty) {
  DynVar dyn(NOTYPE_VAR);
  Var element;
  if (values == nullptr || count < 0) {
    count = 0;
  }
  if (count == 0 && empty == EmptyDyn::kFixKind) {
    assign(element, emptyDefault);
    dyn.append(element);
    dyn.clear();
  }
  for (int i = 0; i < count; ++i) {
    assign(element, values[i]);
    dyn.append(element);
  }
  return dyn;
}

TimeVar timeOf(int seconds) {
  PVSSTime time;
  time.setValue(seconds, 0);
  TimeVar value;
  value.setValue(time);
  return value;
}

// Bit 0 of the flag, or any bit of it: the setters differ here on purpose.
BitVar bitOfLowBit(unsigned char flag) {
  return BitVar((flag & 1) != 0 ? 1 : 0);
}
BitVar bitOfNonZero(unsigned char flag) {
  return BitVar(flag != 0 ? 1 : 0);
}

Bit32Var bit32Of(unsigned int bits) {
  Bit32Var value(Bit32(0));
  value.setValue(bits);
  return value;
}

FloatVar floatOf(float value) {
  return FloatVar(static_cast<double>(value));
}

DynVar textDyn(const char* const* texts, int count) {
  return makeDyn<TextVar, const char*>(
      texts, count, [](TextVar& v, const char* text) { v.setValue(text); }, "", EmptyDyn::kFixKind);
}

DynVar boolDyn(const unsigned char* flags, int count) {
  // Each flag byte goes to the bit as it is: any value but 0 is set.
  return makeDyn<BitVar, unsigned char>(
      flags, count, [](BitVar& v, unsigned char flag) { v.setValue(flag); }, 0, EmptyDyn::kFixKind);
}

DynVar bit32Dyn(const unsigned int* bits, int count) {
  return makeDyn<Bit32Var, unsigned int>(
      bits, count, [](Bit32Var& v, unsigned int b) { v.setValue(b); }, 0u, EmptyDyn::kFixKind);
}

DynVar timeDyn(const int* seconds, int count) {
  return makeDyn<TimeVar, int>(
      seconds, count, [](TimeVar& v, int s) { v = timeOf(s); }, 0, EmptyDyn::kFixKind);
}

DynVar intDyn(const int* values, int count, EmptyDyn empty) {
  return makeDyn<IntegerVar, int>(
      values, count, [](IntegerVar& v, int i) { v.setValue(i); }, 0, empty);
}

DynVar uintDyn(const unsigned int* values, int count) {
  return makeDyn<UIntegerVar, unsigned int>(
      values, count, [](UIntegerVar& v, unsigned int u) { v.setValue(u); }, 0u, EmptyDyn::kFixKind);
}

DynVar floatDyn(const float* values, int count, EmptyDyn empty) {
  return makeDyn<FloatVar, float>(
      values, count, [](FloatVar& v, float f) { v.setValue(static_cast<double>(f)); }, 0.0f, empty);
}

DynVar doubleDyn(const double* values, int count) {
  return makeDyn<FloatVar, double>(
      values, count, [](FloatVar& v, double d) { v.setValue(d); }, 0.0, EmptyDyn::kFixKind);
}

DynVar charDyn(const char* bytes, int count) {
  return makeDyn<CharVar, char>(
      bytes, count, [](CharVar& v, char c) { v.setValue(c); }, '\0', EmptyDyn::kFixKind);
}

// The full name that a queued write of a kept element is filed under, with
// its bucket: made once per element, not once per queued write. Only names
// that fit were kept. Out of line, as every rarer way of writeOwnElement:
// what the direct write of a kept identifier leaves of the setter's frame
// is the lock, the look-up and the call (apilib_overhead_bench, "typed
// setters, names ready").
__attribute__((noinline)) ResolvedNames::Extra& keptFullName(ResolvedNames::Kept& kept,
                                                             const char* dpName,
                                                             const char* element) {
  ResolvedNames::Extra& extra = kept.extraPart();
  if (extra.fullName == nullptr) {
    const FullName name(dpName, element, kOriginalValue);
    const size_t size = std::strlen(name.text()) + 1;
    extra.fullName.reset(new char[size]);
    extra.fullNameLength = size - 1;
    std::memcpy(extra.fullName.get(), name.text(), size);
    extra.bucket = NamedItemTable::hashName(name.text(), NamedItemTable::kBucketCount);
  }
  return extra;
}

// Every element text that makes a full name that fits is short enough to
// keep.
static_assert(ResolvedNames::kMaxText >= static_cast<size_t>(DpObject::kMaxFullName),
              "a text that makes a full name that fits must be keepable");

}  // namespace

// Inline in every own-element setter: each write of a kept identifier
// takes only this path.
inline int DpObject::writeOwnElement(const char* element, const Variable& value) {
  RuvLockGuard lock;
  ResolvedNames::Kept* kept = nullptr;
  if (resolved_ != nullptr)
    kept = resolved_->find(element, IdentificationStamp::now());
  if (kept == nullptr)
    return writeOwnElementByName(element, value);
  if (manager_ != nullptr && manager_->isBatchOpen() != 0) {
    ResolvedNames::Extra& queued = keptFullName(*kept, dpName_, element);
    return manager_->queueSetInBucket(kept->id, value, queued.fullName.get(), queued.fullNameLength,
                                      queued.bucket);
  }
  // The first attempt of a direct write is made here: nearly every write
  // is accepted at once. Neither call keeps an element text, so the entry
  // stays where it is.
  if (Manager::dpSet(kept->id, value, Manager::eventId) == 1)
    return 1;
  return writeResolved(kept->id, nullptr, element, value, 1);
}

__attribute__((noinline)) int DpObject::writeOwnElementByName(const char* element,
                                                              const Variable& value) {
  if (element == nullptr)
    return writeValue(*this, FullName(dpName_, element, kOriginalValue), value);
  RuvLockGuard lock;
  const FullName name(dpName_, element, kOriginalValue);
  if (!name.fits()) {
    logNameTooLong("dpSet", name.text());
    return 0;
  }
  const IdentificationStamp stamp = IdentificationStamp::now();
  DpIdentifier id;
  if (stamp.identification == nullptr ||
      (manager_ != nullptr ? resolveWriteName(*manager_, name.text(), id)
                           : Manager::getId(name.text(), id)) == 0)
    return dpSet(name.text(), value);  // which says that the name does not exist
  if (resolved_ == nullptr)
    resolved_ = new ResolvedNames();
  resolved_->keep(element, id, stamp);
  return writeResolved(id, name.text(), element, value);
}

// --- text ---
int DpObject::setText(const char* element, const char* text) {
  return writeOwnElement(element, TextVar(text));
}
int DpObject::setText(const char* dp, const char* element, const char* text) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), TextVar(text));
}
int DpObject::setTextAttr(const char* element, const char* attribute, const char* text) {
  return setTextAttr(dpName_, element, attribute, text);
}
int DpObject::setTextAttr(const char* dp, const char* element, const char* attribute,
                          const char* text) {
  return writeValue(*this, FullName(dp, element, attribute), TextVar(text));
}
int DpObject::queueText(const char* element, const char* text) {
  return queueValue(*this, FullName(dpName_, element, kOriginalValue), TextVar(text));
}

// --- dyn text ---
int DpObject::setTextArray(const char* element, const char* const* texts, int count) {
  return writeOwnElement(element, textDyn(texts, count));
}
int DpObject::setTextArray(const char* dp, const char* element, const char* const* texts,
                           int count) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), textDyn(texts, count));
}
int DpObject::queueTextArray(const char* element, const char* const* texts, int count) {
  return queueValue(*this, FullName(dpName_, element, kOriginalValue), textDyn(texts, count));
}

// --- bit ---
int DpObject::setBool(const char* element, unsigned char flag) {
  return writeOwnElement(element, bitOfLowBit(flag));
}
int DpObject::setBool(const char* dp, const char* element, unsigned char flag) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), bitOfLowBit(flag));
}
int DpObject::setBoolAttr(const char* element, const char* attribute, unsigned char flag) {
  return writeValue(*this, FullName(dpName_, element, attribute), bitOfLowBit(flag));
}
int DpObject::setBoolAttr(const char* dp, const char* element, const char* attribute,
                          unsigned char flag) {
  return writeValue(*this, FullName(dp, element, attribute), bitOfNonZero(flag));
}
int DpObject::queueBoolAttr(const char* dp, const char* element, const char* attribute,
                            unsigned char flag) {
  return queueValue(*this, FullName(dp, element, attribute), bitOfNonZero(flag));
}
int DpObject::setBoolArray(const char* dp, const char* element, const unsigned char* flags,
                           int count) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), boolDyn(flags, count));
}

// --- 32-bit pattern ---
int DpObject::setBit32(const char* element, unsigned int bits) {
  return writeOwnElement(element, bit32Of(bits));
}
int DpObject::setBit32(const char* dp, const char* element, unsigned int bits) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), bit32Of(bits));
}
int DpObject::setBit32Array(const char* dp, const char* element, const unsigned int* bits,
                            int count) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), bit32Dyn(bits, count));
}

// --- time ---
int DpObject::setTime(const char* element, int seconds) {
  return writeOwnElement(element, timeOf(seconds));
}
int DpObject::setTime(const char* dp, const char* element, int seconds) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), timeOf(seconds));
}
int DpObject::setDefaultTime(const char* element) {
  return writeOwnElement(element, TimeVar());
}
int DpObject::setDefaultTime(const char* dp, const char* element) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), TimeVar());
}
int DpObject::setTimeArray(const char* dp, const char* element, const int* seconds, int count) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), timeDyn(seconds, count));
}

// --- integer ---
int DpObject::setInt(const char* element, int value) {
  return writeOwnElement(element, IntegerVar(value));
}
int DpObject::setInt(const char* dp, const char* element, int value) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), IntegerVar(value));
}
int DpObject::setIntAttr(const char* element, const char* attribute, int value) {
  return setIntAttr(dpName_, element, attribute, value);
}
int DpObject::setIntAttr(const char* dp, const char* element, const char* attribute, int value) {
  return writeValue(*this, FullName(dp, element, attribute), IntegerVar(value));
}
int DpObject::setIntArray(const char* element, const int* values, int count) {
  return writeOwnElement(element, intDyn(values, count, EmptyDyn::kFixKind));
}
int DpObject::setIntArray(const char* dp, const char* element, const int* values, int count) {
  return writeValue(*this, FullName(dp, element, kOriginalValue),
                    intDyn(values, count, EmptyDyn::kFixKind));
}
int DpObject::setIntArrayAttr(const char* element, const char* attribute, const int* values,
                              int count) {
  return setIntArrayAttr(dpName_, element, attribute, values, count);
}
int DpObject::setIntArrayAttr(const char* dp, const char* element, const char* attribute,
                              const int* values, int count) {
  return writeValue(*this, FullName(dp, element, attribute),
                    intDyn(values, count, EmptyDyn::kAsConstructed));
}

// --- unsigned ---
int DpObject::setUInt(const char* element, unsigned int value) {
  return writeOwnElement(element, UIntegerVar(value));
}
int DpObject::setUInt(const char* dp, const char* element, unsigned int value) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), UIntegerVar(value));
}
int DpObject::setUIntArray(const char* element, const unsigned int* values, int count) {
  return writeOwnElement(element, uintDyn(values, count));
}
int DpObject::setUIntArray(const char* dp, const char* element, const unsigned int* values,
                           int count) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), uintDyn(values, count));
}

// --- float, widened to double ---
int DpObject::setFloat(const char* element, float value) {
  return writeOwnElement(element, floatOf(value));
}
int DpObject::setFloat(const char* dp, const char* element, float value) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), floatOf(value));
}
int DpObject::setFloatAttr(const char* element, const char* attribute, float value) {
  return setFloatAttr(dpName_, element, attribute, value);
}
int DpObject::setFloatAttr(const char* dp, const char* element, const char* attribute,
                           float value) {
  return writeValue(*this, FullName(dp, element, attribute), floatOf(value));
}
int DpObject::setFloatArray(const char* element, const float* values, int count) {
  return writeOwnElement(element, floatDyn(values, count, EmptyDyn::kFixKind));
}
int DpObject::setFloatArray(const char* dp, const char* element, const float* values, int count) {
  return writeValue(*this, FullName(dp, element, kOriginalValue),
                    floatDyn(values, count, EmptyDyn::kFixKind));
}
int DpObject::setFloatArrayAttr(const char* element, const char* attribute, const float* values,
                                int count) {
  return setFloatArrayAttr(dpName_, element, attribute, values, count);
}
int DpObject::setFloatArrayAttr(const char* dp, const char* element, const char* attribute,
                                const float* values, int count) {
  return writeValue(*this, FullName(dp, element, attribute),
                    floatDyn(values, count, EmptyDyn::kAsConstructed));
}

// --- double ---
int DpObject::setDouble(const char* element, double value) {
  return writeOwnElement(element, FloatVar(value));
}
int DpObject::setDouble(const char* dp, const char* element, double value) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), FloatVar(value));
}
int DpObject::setDoubleArray(const char* element, const double* values, int count) {
  return writeOwnElement(element, doubleDyn(values, count));
}
int DpObject::setDoubleArray(const char* dp, const char* element, const double* values, int count) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), doubleDyn(values, count));
}

// --- char ---
int DpObject::setChar(const char* dp, const char* element, char value) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), CharVar(value));
}
int DpObject::setCharArray(const char* dp, const char* element, const char* bytes, int count) {
  return writeValue(*this, FullName(dp, element, kOriginalValue), charDyn(bytes, count));
}
