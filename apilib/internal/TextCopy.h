#pragma once

#include <cstring>

// Internal to ApiLib: the private copy that an
// object keeps of a text it is given.

// A copy of `text` in a new array of its length + 1; the caller releases it
// with delete[]. A null text is copied as "", so the copy is never null.
inline char* copyText(const char* text) {
  if (text == nullptr)
    text = "";
  const size_t size = std::strlen(text) + 1;
  char* copy = new char[size];
  std::memcpy(copy, text, size);
  return copy;
}
