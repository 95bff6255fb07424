// Feeds arbitrary text to the parameter record parse: one record, then the
// same text again as a follow-on record that inherits the state.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "RegisterDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string record(reinterpret_cast<const char*>(data), size);
  ParameterRecordState state;
  for (int round = 0; round < 2; ++round) {
    if (parseParameterRecord(record.c_str(), state) == RecordParse::kParsed) {
      // The texts stay terminated within their room.
      if (std::strlen(state.group) > ParameterField::kMaxNameLength ||
          std::strlen(state.parameter) > ParameterField::kMaxNameLength) {
        __builtin_trap();
      }
    }
  }
  (void)RegisterDecoder::fieldMask(state.bitCount);
  return 0;
}
