// Feeds NUL-separated arguments to PVSS00qel's option scan: each setting
// stays a terminated text within its room, and holds the value behind the
// last occurrence of its option that had one that fits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "FuzzArguments.h"
#include "Options.h"

namespace {

std::string expected(const FuzzArguments& args, const char* option) {
  std::string value;
  const auto& texts = args.texts();
  for (size_t i = 1; i + 1 < texts.size(); ++i) {
    if (texts[i] == option && texts[i + 1].size() <= HandlerOptions::kMaxSettingLength)
      value = texts[i + 1];
  }
  return value;
}

void check(const char* setting, const std::string& value) {
  if (strnlen(setting, HandlerOptions::kMaxSettingLength + 1) > HandlerOptions::kMaxSettingLength ||
      value != setting) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzArguments args(data, size);
  HandlerOptions options;
  std::ostringstream errors;
  scanOptions(args.argc(), args.argv(), options, errors);
  check(options.configName, expected(args, "-qel_config"));
  check(options.firstIdText, expected(args, "-first_ID"));
  check(options.lastIdText, expected(args, "-last_ID"));
  return 0;
}
