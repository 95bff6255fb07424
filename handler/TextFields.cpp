#include "TextFields.h"

#include <climits>
#include <cstring>

#include "DpObject.h"

int readDecimal(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
    ++p;
  }
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Once past the 32-bit range the digits no longer matter: the result
  // saturates, and the magnitude stays far from the 64-bit limit.
  constexpr long long kPastIntRange = static_cast<long long>(INT_MAX) + 2;
  long long magnitude = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (magnitude < kPastIntRange) {
      magnitude = magnitude * 10 + (*p - '0');
    }
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

int readDecimal(const char* text) {
  return readDecimal(text, text + std::strlen(text));
}

bool fitsFullName(const char* dp, const char* element, const char* configPart) {
  return std::strlen(dp) + std::strlen(element) + std::strlen(configPart) <=
         static_cast<size_t>(DpObject::kMaxFullName);
}
