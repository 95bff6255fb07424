#pragma once

#include "DpIdentification.h"
#include "Variable.h"

// ApiLib's numbering of the kinds of value.
enum ValueTypeCode : int {
  VTC_STRUCTURE = -2,  // the element holds further elements
  VTC_UNSUPPORTED = -1,
  VTC_TEXT = 0,
  VTC_INT = 1,
  VTC_FLOAT = 2,
  VTC_DYN_INT = 3,
  VTC_DYN_FLOAT = 4,
  VTC_DYN_TEXT = 5,
  VTC_BIT = 6,
  VTC_DYN_BIT = 7,
  VTC_BIT32 = 8,
  VTC_DYN_BIT32 = 9,
  VTC_CHAR = 10,
  VTC_DYN_CHAR = 11,
  VTC_UINT = 12,
  VTC_DYN_UINT = 13,
  VTC_TIME = 14,
  VTC_DYN_TIME = 15,
  VTC_LANGTEXT = 16,
};

// The code of an element type: 1, 2 and 11 to 17 give VTC_STRUCTURE; 0, 18
// and every number above 26 give VTC_UNSUPPORTED.
ValueTypeCode typeCodeOfElementType(DpElementType type);
// The code of an attribute value type; a type not in the table, 0 included,
// gives VTC_UNSUPPORTED.
ValueTypeCode typeCodeOfAttributeType(VariableType type);
