#include "ValueTypeCode.h"

#include <cstddef>

namespace {

// Element types 0 to 26 in order; every number outside this range is a kind
// the library does not know.
constexpr ValueTypeCode kElementTypeCodes[] = {
    VTC_UNSUPPORTED,  // 0: no element
    VTC_STRUCTURE,    // 1: structure
    VTC_STRUCTURE,    // 2: type reference
    VTC_DYN_CHAR,     // 3
    VTC_DYN_UINT,     // 4
    VTC_DYN_INT,      // 5
    VTC_DYN_FLOAT,    // 6
    VTC_DYN_BIT,      // 7
    VTC_DYN_BIT32,    // 8
    VTC_DYN_TEXT,     // 9
    VTC_DYN_TIME,     // 10
    VTC_STRUCTURE,    // 11 to 17: further structure kinds
    VTC_STRUCTURE,    // 12
    VTC_STRUCTURE,    // 13
    VTC_STRUCTURE,    // 14
    VTC_STRUCTURE,    // 15
    VTC_STRUCTURE,    // 16
    VTC_STRUCTURE,    // 17
    VTC_UNSUPPORTED,  // 18: a leaf without a kind of value of its own
    VTC_CHAR,         // 19
    VTC_UINT,         // 20
    VTC_INT,          // 21
    VTC_FLOAT,        // 22
    VTC_BIT,          // 23
    VTC_BIT32,        // 24
    VTC_TEXT,         // 25
    VTC_TIME,         // 26
};
constexpr int kElementTypeCount =
    static_cast<int>(sizeof(kElementTypeCodes) / sizeof(kElementTypeCodes[0]));

struct AttributeTypeCode {
  VariableType type;
  ValueTypeCode code;
};

// The complete list: a value type that is not here has no code.
constexpr AttributeTypeCode kAttributeTypeCodes[] = {
    {TEXT_VAR, VTC_TEXT},
    {INTEGER_VAR, VTC_INT},
    {FLOAT_VAR, VTC_FLOAT},
    {DYNINTEGER_VAR, VTC_DYN_INT},
    {DYNFLOAT_VAR, VTC_DYN_FLOAT},
    {DYNTEXT_VAR, VTC_DYN_TEXT},
    {DYNLANGTEXT_VAR, VTC_DYN_TEXT},  // listed as texts: no dyn code of its own
    {BIT_VAR, VTC_BIT},
    {DYNBIT_VAR, VTC_DYN_BIT},
    {BIT32_VAR, VTC_BIT32},
    {DYNBIT32_VAR, VTC_DYN_BIT32},
    {CHAR_VAR, VTC_CHAR},
    {DYNCHAR_VAR, VTC_DYN_CHAR},
    {UINTEGER_VAR, VTC_UINT},
    {DYNUINTEGER_VAR, VTC_DYN_UINT},
    {TIME_VAR, VTC_TIME},
    {DYNTIME_VAR, VTC_DYN_TIME},
    {LANGTEXT_VAR, VTC_LANGTEXT},
};

}  // namespace

ValueTypeCode typeCodeOfElementType(DpElementType type) {
  if (type < 0 || type >= kElementTypeCount) {
    return VTC_UNSUPPORTED;
  }
  return kElementTypeCodes[type];
}

ValueTypeCode typeCodeOfAttributeType(VariableType type) {
  for (const AttributeTypeCode& entry : kAttributeTypeCodes) {
    if (entry.type == type) {
      return entry.code;
    }
  }
  return VTC_UNSUPPORTED;
}
