#pragma once

#include <ostream>

// The handler's own command-line settings. Each is a terminated text of at
// most kMaxSettingLength characters and empty unless its option was given.
struct HandlerOptions {
  static constexpr int kMaxSettingLength = 127;  // each setting has a 128-byte store

  char configName[kMaxSettingLength + 1] = "";   // "-qel_config"
  char firstIdText[kMaxSettingLength + 1] = "";  // "-first_ID"
  char lastIdText[kMaxSettingLength + 1] = "";   // "-last_ID"
  bool helpAsked = false;                        // "-help" or "--help"
  bool versionAsked = false;                     // "-version" or "--version"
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
// - "-help" and "-version" (also with two dashes) set helpAsked and
//   versionAsked.
// - Any other argument that begins with '-' and is not the value of one of
//   the three options is an option nobody knows (the platform's own are
//   gone by now): one warning line on `errors`, and the scan goes on.
void scanOptions(int argc, char** argv, HandlerOptions& options, std::ostream& errors);

// The usage text of PVSS00qel: the handler's options and the platform's.
void printManagerUsage(std::ostream& out);
