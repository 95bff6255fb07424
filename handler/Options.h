#pragma once

#include <ostream>

// The handler's own command-line settings. Each is a terminated text of at
// most kMaxSettingLength characters and empty unless its option was given.
struct HandlerOptions {
  static constexpr int kMaxSettingLength = 127;  // each setting has a 128-byte store

  char configName[kMaxSettingLength + 1] = "";   // "-qel_config"
  char firstIdText[kMaxSettingLength + 1] = "";  // "-first_ID"
  char lastIdText[kMaxSettingLength + 1] = "";   // "-last_ID"
};

// Scans argv[1] to argv[argc - 1] (what Resources::init left) for
// "-qel_config", "-first_ID" and "-last_ID": whole, case-sensitive matches.
// On a match the next argument replaces that setting, and it is itself
// scanned as an option in the next step; a later occurrence wins. Other
// arguments are ignored.
// - An option that is the last argument has no value: the setting stays as
//   it was.
// - A value longer than kMaxSettingLength characters is refused with one
//   line on `errors`; the setting stays as it was.
void scanOptions(int argc, char** argv, HandlerOptions& options, std::ostream& errors);
