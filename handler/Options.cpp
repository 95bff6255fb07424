/*
 * Reads the handler's own command-line options into HandlerOptions and prints the usage text.
 * scanOptions looks at every argument after the program name and lets takeValue copy the one that
 * follows a setting's option. Problems go to the caller's stream as single lines and do not stop
 * the scan, so the caller learns of them from that stream alone. The help and version options just
 * set flags, and acting on them is left to the caller.
 */
#include "Options.h"

#include <cstring>

#include "QELHandler.h"
#include "Resources.h"

namespace {

constexpr char kConfigOption[] = "-qel_config";
constexpr char kFirstIdOption[] = "-first_ID";
constexpr char kLastIdOption[] = "-last_ID";
constexpr const char* kHelpOptions[] = {"-help", "--help"};
constexpr const char* kVersionOptions[] = {"-version", "--version"};

// The parameter is a reference to an array of exactly two names, so a third spelling in a table
// fails to compile until this test covers it.
bool isOneOf(const char* arg, const char* const (&names)[2]) {
  return std::strcmp(arg, names[0]) == 0 || std::strcmp(arg, names[1]) == 0;
}

// Serves the warning in scanOptions twice: for the argument itself and for the one before it,
// whose value it may be. A new option with a value belongs here too, or it is reported as unknown.
bool isHandlerOption(const char* arg) {
  return std::strcmp(arg, kConfigOption) == 0 || std::strcmp(arg, kFirstIdOption) == 0 ||
         std::strcmp(arg, kLastIdOption) == 0;
}

// Stores the value that follows option `i`, if there is one and it fits.
void takeValue(int argc, char** argv, int i, char (&setting)[HandlerOptions::kMaxSettingLength + 1],
               std::ostream& errors) {
  if (i + 1 >= argc) {
    return;
  }
  const char* value = argv[i + 1];
  const size_t length = std::strlen(value);
  // 127 characters still fit; 128 would leave no room for the terminator.
  if (length > static_cast<size_t>(HandlerOptions::kMaxSettingLength)) {
    errors << "PVSS00qel: the value of " << argv[i] << " is longer than "
           << HandlerOptions::kMaxSettingLength << " characters; option ignored" << std::endl;
    return;
  }
  // Copies the terminator too, so a shorter value leaves nothing of a longer earlier one in the
  // text.
  std::memcpy(setting, value, length + 1);
}

}  // namespace

void scanOptions(int argc, char** argv, HandlerOptions& options, std::ostream& errors) {
  // Three separate tests per argument, and no skipping of the value: that is
  // how the manager has always read its command line.
  for (int i = 1; i < argc; ++i) {
    // As values are not skipped, "-qel_config -first_ID V2_01" sets configName to "-first_ID" and
    // then firstIdText to "V2_01".
    if (std::strcmp(argv[i], kConfigOption) == 0) {
      takeValue(argc, argv, i, options.configName, errors);
    }
    if (std::strcmp(argv[i], kFirstIdOption) == 0) {
      takeValue(argc, argv, i, options.firstIdText, errors);
    }
    if (std::strcmp(argv[i], kLastIdOption) == 0) {
      takeValue(argc, argv, i, options.lastIdText, errors);
    }
    // Holds for a value as well: "-qel_config -help" stores "-help" as the name and also sets
    // helpAsked.
    if (isOneOf(argv[i], kHelpOptions)) {
      options.helpAsked = true;
    } else if (isOneOf(argv[i], kVersionOptions)) {
      // A lone "-" passes without a warning. For i = 1 the argument before is argv[0], the program
      // name, so the index stays in range.
      options.versionAsked = true;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0' && !isHandlerOption(argv[i]) &&
               !isHandlerOption(argv[i - 1])) {
      errors << "PVSS00qel: unknown option " << argv[i] << " ignored (see PVSS00qel -help)"
             << std::endl;
    }
  }
}

// The default datapoint, the length limit and the default address are taken from the code when the
// text is printed; the rest is fixed text and has to be kept in step with scanOptions by hand.
void printManagerUsage(std::ostream& out) {
  out << "usage: PVSS00qel [-qel_config NAME] [-first_ID ID] [-last_ID ID]\n"
         "                 [-num N] [-event ADDRESS] [-token_file FILE]\n"
         "\n"
         "Unpacks the register dumps written to the instance datapoints and decodes\n"
         "every configured register field into its parameter element.\n"
         "\n"
         "Options of PVSS00qel:\n"
         "  -qel_config NAME   the configuration datapoint (default "
      << QELHandler::kDefaultConfigDp
      << ")\n"
         "  -first_ID ID       the first instance id, such as V2_01\n"
         "  -last_ID ID        the last instance id, such as V2_04\n"
         "                     (each value at most "
      << HandlerOptions::kMaxSettingLength
      << " characters)\n"
         "  -help              this text\n"
         "  -version           the version\n"
         "\n"
         "Options of the platform:\n"
         "  -num N             the manager number, 0 to 255 (default 1)\n"
         "  -event ADDRESS     the datapoint server, unix:PATH or tcp:HOST:PORT;\n"
         "                     default: "
      << defaultServerAddress()
      << "\n"
         "  -token_file FILE   the file holding the server's TCP token\n"
         "\n"
         "The instance datapoints are CONFIG/configV2_NN for every id from the first\n"
         "to the last (CONFIG being the name upper-cased). Check a configuration\n"
         "before the manager runs with qelcheck.\n"
         "\n"
         "Exit status: 0 done (stopped by SIGINT or SIGTERM, the server gone, a write\n"
         "that failed for good, a missing configuration or instance datapoint);\n"
         "1 failed (the server refused the manager, the token file cannot be read);\n"
         "2 usage (a missing or bad value of -num or -event, such as -num 300 or an\n"
         "address that is neither form). A server that is not there yet is tried\n"
         "again every second.\n";
}
