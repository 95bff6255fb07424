// Feeds arbitrary unsigned arrays to the unpacking of register dumps and of
// subscribed-register pair lists, checking the shape of every element name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ReceptionDp.h"

namespace {

bool upperHex(const char* text, size_t digits) {
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// ".Register.Readings.Q%X.R%3X" or ".Register.Readings.I2C_%2X.R%2X".
bool wellFormed(const char* name) {
  static const char kPrefix[] = ".Register.Readings.";
  const size_t prefix = sizeof kPrefix - 1;
  if (std::strncmp(name, kPrefix, prefix) != 0) {
    return false;
  }
  const char* rest = name + prefix;
  const size_t length = std::strlen(rest);
  if (rest[0] == 'Q') {
    return length == 7 && upperHex(rest + 1, 1) && rest[2] == '.' && rest[3] == 'R' &&
           upperHex(rest + 4, 3);
  }
  return length == 10 && std::strncmp(rest, "I2C_", 4) == 0 && upperHex(rest + 4, 2) &&
         rest[6] == '.' && rest[7] == 'R' && upperHex(rest + 8, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the list; the rest are the values.
  std::vector<unsigned int> values((size - 1) / sizeof(unsigned int));
  if (!values.empty()) {
    std::memcpy(values.data(), data + 1, values.size() * sizeof(unsigned int));
  }
  const ReceptionDp::RegisterWrite check = [](const char* element, unsigned int) {
    if (!wellFormed(element)) {
      __builtin_trap();
    }
  };
  const int count = static_cast<int>(values.size());
  const int writes = (data[0] & 1) != 0 ? ReceptionDp::unpackPairs(values.data(), count, check)
                                        : ReceptionDp::unpackDump(values.data(), count, check);
  if (writes < 0 || writes > count) {
    __builtin_trap();
  }
  return 0;
}
