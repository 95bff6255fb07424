#include "LayoutColours.h"

#include "ParameterRecord.h"

// Fill colours by value type; grey for a type that writes nothing.
const char* typeColour(int valueType) {
  switch (fieldWriteOf(valueType)) {
    case FieldWrite::kInt:
      return "#4e79a7";
    case FieldWrite::kBool:
      return "#59a14f";
    case FieldWrite::kBit32:
      return "#f28e2b";
    case FieldWrite::kUInt:
      return "#76b7b2";
    case FieldWrite::kNone:
      break;
  }
  return "#bab0ac";
}
