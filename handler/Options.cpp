#include "Options.h"

#include <cstring>

namespace {

constexpr char kConfigOption[] = "-qel_config";
constexpr char kFirstIdOption[] = "-first_ID";
constexpr char kLastIdOption[] = "-last_ID";

// Stores the value that follows option `i`, if there is one and it fits.
void takeValue(int argc, char** argv, int i, char (&setting)[HandlerOptions::kMaxSettingLength + 1],
               std::ostream& errors) {
  if (i + 1 >= argc) {
    return;
  }
  const char* value = argv[i + 1];
  const size_t length = std::strlen(value);
  if (length > static_cast<size_t>(HandlerOptions::kMaxSettingLength)) {
    errors << "PVSS00qel: the value of " << argv[i] << " is longer than "
           << HandlerOptions::kMaxSettingLength << " characters; option ignored" << std::endl;
    return;
  }
  std::memcpy(setting, value, length + 1);
}

}  // namespace

void scanOptions(int argc, char** argv, HandlerOptions& options, std::ostream& errors) {
  // Three separate tests per argument, and no skipping of the value: that is
  // how the manager has always read its command line.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kConfigOption) == 0) {
      takeValue(argc, argv, i, options.configName, errors);
    }
    if (std::strcmp(argv[i], kFirstIdOption) == 0) {
      takeValue(argc, argv, i, options.firstIdText, errors);
    }
    if (std::strcmp(argv[i], kLastIdOption) == 0) {
      takeValue(argc, argv, i, options.lastIdText, errors);
    }
  }
}
