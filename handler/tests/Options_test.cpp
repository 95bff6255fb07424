/*
 * Runs the command line scan on made-up argument lists and checks the settings it stores, the text
 * it writes to the error stream and the help and version flags. The table tests go through scan(),
 * which builds an argv, calls scanOptions() on a fresh HandlerOptions and returns the result, so
 * no case sees what another one set. The last test also prints the usage text and looks up the
 * options in it.
 */
#include "Options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// One command line with the three settings expected after it. An empty expected string means that
// the setting was left unset, was given as empty or had its value refused.
struct OptionCase {
  const char* what;
  std::vector<std::string> args;  // after the program name
  const char* configName;
  const char* firstIdText;
  const char* lastIdText;
};

// scanOptions() takes char* arguments, so the strings are copied into `all` and pointed to there.
// `all` must be complete before the first pointer is taken, because a later insert could move the
// strings. These strings end with the call, so the returned options can't rely on them.
HandlerOptions scan(const std::vector<std::string>& args, std::string* errors = nullptr) {
  std::vector<std::string> all = {"PVSS00qel"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) {
    argv.push_back(&a[0]);
  }
  // The closing null pointer is not counted in the argc passed below, which is all.size().
  argv.push_back(nullptr);
  HandlerOptions options;
  std::ostringstream messages;
  scanOptions(static_cast<int>(all.size()), argv.data(), options, messages);
  if (errors != nullptr) {
    *errors = messages.str();
  }
  return options;
}

// Both strings must stay above kCases: objects of one source file are initialized in order, and
// the table copies them and keeps kLongest.c_str().
const std::string kLongest(HandlerOptions::kMaxSettingLength, 'c');
const std::string kTooLong(HandlerOptions::kMaxSettingLength + 1, 'c');

const OptionCase kCases[] = {
    {"no options", {}, "", "", ""},
    {"all three",
     {"-qel_config", "Cfg", "-first_ID", "V2_01", "-last_ID", "V2_04"},
     "Cfg",
     "V2_01",
     "V2_04"},
    {"empty config value", {"-qel_config", ""}, "", "", ""},
    {"value scanned as an option too", {"-first_ID", "-last_ID", "7"}, "", "-last_ID", "7"},
    {"later occurrence wins", {"-qel_config", "A", "-qel_config", "B"}, "B", "", ""},
    {"letter case matters", {"-QEL_config", "A", "-first_id", "V2_01"}, "", "", ""},
    {"other arguments ignored",
     {"x", "-qel_configX", "A", "-last_ID", "V2_02", "y"},
     "",
     "",
     "V2_02"},
    {"last argument has no value", {"-qel_config", "A", "-qel_config"}, "A", "", ""},
    {"value of 127 characters", {"-qel_config", kLongest}, kLongest.c_str(), "", ""},
    {"value over 127 characters keeps the earlier one",
     {"-last_ID", "V2_03", "-last_ID", kTooLong},
     "",
     "",
     "V2_03"},
};

TEST(OptionsTest, ScanSetsEachSettingAsTheCommandLineSays) {
  for (const OptionCase& c : kCases) {
    const HandlerOptions options = scan(c.args);
    EXPECT_STREQ(options.configName, c.configName) << c.what;
    EXPECT_STREQ(options.firstIdText, c.firstIdText) << c.what;
    EXPECT_STREQ(options.lastIdText, c.lastIdText) << c.what;
  }
}

TEST(OptionsTest, OverlongValueIsRefusedWithOneMessage) {
  std::string errors;
  scan({"-qel_config", kTooLong}, &errors);
  EXPECT_EQ(errors,
            "PVSS00qel: the value of -qel_config is longer than 127 characters; "
            "option ignored\n");

  // scan() assigns the text rather than appending it, so the message of the first call can't
  // remain in `errors`.
  scan({"-qel_config", kLongest, "-first_ID"}, &errors);
  EXPECT_EQ(errors, "") << "a fitting value and a missing one are no errors";
}

}  // namespace

namespace {

// Options nobody knows are named once each on the error stream; the values
// of the three options are not options, also when they begin with '-'.
TEST(OptionsTest, UnknownOptionsGetOneWarningEachAndTheScanGoesOn) {
  const struct {
    std::vector<std::string> args;
    const char* warnings;
    const char* configName;
  } cases[] = {
      {{"-qel_config", "A"}, "", "A"},
      {{"-bogus", "-qel_config", "A"},
       "PVSS00qel: unknown option -bogus ignored (see PVSS00qel -help)\n",
       "A"},
      {{"-qel_config", "-dashed", "-x", "y"},
       "PVSS00qel: unknown option -x ignored (see PVSS00qel -help)\n",
       "-dashed"},
      {{"-QEL_config", "A", "-a", "-b"},
       "PVSS00qel: unknown option -QEL_config ignored (see PVSS00qel -help)\n"
       "PVSS00qel: unknown option -a ignored (see PVSS00qel -help)\n"
       "PVSS00qel: unknown option -b ignored (see PVSS00qel -help)\n",
       ""},
      {{"stray", "-", "-first_ID", "-last_ID", "7"}, "", ""},
  };
  for (const auto& c : cases) {
    std::string errors;
    const HandlerOptions options = scan(c.args, &errors);
    // front() labels the failure, which needs a non-empty argument list in each case of this
    // table.
    EXPECT_EQ(errors, c.warnings) << c.args.front();
    EXPECT_STREQ(options.configName, c.configName) << c.args.front();
  }
}

TEST(OptionsTest, HelpAndVersionAreAskedForWithOneOrTwoDashes) {
  const struct {
    std::vector<std::string> args;
    bool help;
    bool version;
  } cases[] = {
      {{}, false, false},
      {{"-help"}, true, false},
      {{"--help", "-qel_config", "A"}, true, false},
      {{"-version"}, false, true},
      {{"-first_ID", "V2_01", "--version"}, false, true},
      {{"-Help", "-versions"}, false, false},
  };
  for (const auto& c : cases) {
    std::string errors;
    const HandlerOptions options = scan(c.args, &errors);
    // The whole list is printed here because the first case has no arguments, and front() on an
    // empty vector is undefined.
    EXPECT_EQ(options.helpAsked, c.help) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options.versionAsked, c.version) << ::testing::PrintToString(c.args);
  }
  std::ostringstream usage;
  printManagerUsage(usage);
  // The search text has two blanks before the option and one after it, so an option that is merely
  // part of a longer word doesn't count.
  for (const char* option : {"-qel_config", "-first_ID", "-last_ID", "-num", "-event",
                             "-token_file", "-help", "-version"})
    EXPECT_NE(usage.str().find(std::string("  ") + option + " "), std::string::npos) << option;
}

}  // namespace
