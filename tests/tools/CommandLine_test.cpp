/*
 * Feeds tables of command lines and texts to the option parser and its helper functions and
 * compares the exact result, exit status or error message. Each parameterised suite pairs a case
 * struct with a fixture, a PrintTo for readable failures and one TEST_P body that runs every row.
 * The number, seconds and listen address tests load the outputs with marker values first, so that
 * a refused text which still writes to them is caught. The server choice cases change the process
 * environment and the program line cases capture the standard streams, so both depend on their
 * setup and cleanup steps.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Names every case of a table after its `name` field, so that test names
// say what the case is and stay the same when cases are added.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
  // gtest accepts only letters, digits and underscores here and wants each name once per suite, so
  // the `name` fields are written like "OptionsFirst", without blanks or dashes.
  return info.param.name;
}

// One command line and what the parser must make of it: the options seen
// (name=value, in the order they were given) and the other words, or the
// error.
struct ParseCase {
  const char* name;
  std::vector<const char*> words;
  // A flag without a value is written with an empty one, as in "--json=". Each option stands here
  // once, with its last value.
  std::vector<std::string> options;
  std::vector<std::string> arguments;
  const char* error;  // null when the line parses
};

// gtest finds this function by the type of its argument, so it has to stay in the namespace of the
// struct. Without it a failure would show the raw bytes of the case.
void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << c.name;
}

// The test collects the options it finds in this order, so a row with several options must list
// them in the same order. An option added to makeLine but not here would go unchecked.
const char* const kOptionNames[] = {"--server", "--json", "--count", "-h"};

// Two options with a value and two flags, so that the rows can reach both the "needs a value" and
// the "takes no value" error.
CommandLine makeLine() {
  return CommandLine({{"--server", true}, {"--json", false}, {"--count", true}, {"-h", false}});
}

class CommandLineParse : public testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineParse, SplitsOptionsFromArguments) {
  const ParseCase& c = GetParam();
  // The parser starts at index 1, so a program name has to fill index 0 or the first word of the
  // row would be skipped.
  std::vector<const char*> argv = {"prog"};
  argv.insert(argv.end(), c.words.begin(), c.words.end());
  CommandLine line = makeLine();
  std::string error;
  bool ok = line.parse(static_cast<int>(argv.size()), argv.data(), error);
  // Rows with an error compare the message only; their empty `options` and `arguments` are never
  // looked at.
  if (c.error != nullptr) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
    return;
  }
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(line.arguments(), c.arguments);
  std::vector<std::string> seen;
  for (const char* name : kOptionNames) {
    // `has` must be asked first: `value` returns an empty text both for a flag that was given and
    // for an option that was not.
    if (line.has(name))
      seen.push_back(std::string(name) + "=" + line.value(name));
  }
  EXPECT_EQ(seen, c.options);
}

// The second character decides whether a word is an option: "-.5" and "-1" become arguments, while
// "-text" is looked up and refused. For "--port=5" the name is cut at the '=' before the lookup,
// so the message shows only "--port".
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineParse,
    testing::Values(
        ParseCase{"OptionsFirst", {"--json", "get", "X"}, {"--json="}, {"get", "X"}, nullptr},
        ParseCase{"OptionsLast", {"get", "X", "--json"}, {"--json="}, {"get", "X"}, nullptr},
        ParseCase{"ValueAfterBlank",
                  {"get", "--server", "unix:/s", "X"},
                  {"--server=unix:/s"},
                  {"get", "X"},
                  nullptr},
        ParseCase{
            "ValueAfterEquals", {"--server=tcp::1", "get"}, {"--server=tcp::1"}, {"get"}, nullptr},
        ParseCase{"EmptyValueAfterEquals", {"--server=", "get"}, {"--server="}, {"get"}, nullptr},
        ParseCase{"LastValueWins",
                  {"--count", "1", "watch", "--count", "2"},
                  {"--count=2"},
                  {"watch"},
                  nullptr},
        // The value of an option is the next word, also when it looks like one.
        ParseCase{"ValueLooksLikeOption", {"--server", "--json"}, {"--server=--json"}, {}, nullptr},
        ParseCase{"NegativeNumberIsArgument", {"set", "X", "-1"}, {}, {"set", "X", "-1"}, nullptr},
        ParseCase{
            "NegativeFractionIsArgument", {"set", "X", "-.5"}, {}, {"set", "X", "-.5"}, nullptr},
        ParseCase{"LoneDashIsArgument", {"set", "X", "-"}, {}, {"set", "X", "-"}, nullptr},
        ParseCase{"DoubleDashEndsOptions",
                  {"set", "--", "X", "--json", "-v"},
                  {},
                  {"set", "X", "--json", "-v"},
                  nullptr},
        ParseCase{"ShortOption", {"-h"}, {"-h="}, {}, nullptr},
        ParseCase{"UnknownLongOption", {"get", "--jsno"}, {}, {}, "unknown option \"--jsno\""},
        ParseCase{"UnknownShortOption", {"set", "X", "-text"}, {}, {}, "unknown option \"-text\""},
        ParseCase{"UnknownWithValue", {"--port=5"}, {}, {}, "unknown option \"--port\""},
        ParseCase{"MissingValue", {"get", "X", "--server"}, {}, {}, "--server needs a value"},
        ParseCase{"FlagWithValue", {"--json=yes"}, {}, {}, "--json takes no value"}),
    caseName<ParseCase>);

// Parses twice with one object. The second line must not show the "--json" and "a" of the first,
// which holds because parse clears both of its lists before it reads a word.
TEST(CommandLine, ParseStartsAfresh) {
  CommandLine line = makeLine();
  std::string error;
  const char* first[] = {"prog", "--json", "a"};
  ASSERT_TRUE(line.parse(3, first, error));
  const char* second[] = {"prog", "b"};
  ASSERT_TRUE(line.parse(2, second, error));
  EXPECT_FALSE(line.has("--json"));
  EXPECT_EQ(line.arguments(), std::vector<std::string>{"b"});
  // The fallback is returned because neither line gave --server.
  EXPECT_EQ(line.value("--server", "fallback"), "fallback");
}

struct NumberCase {
  const char* name;
  const char* text;
  bool ok;
  // Compared only when `ok` is true; refused rows put 0 here.
  unsigned long long number;
};

void PrintTo(const NumberCase& c, std::ostream* out) {
  *out << c.name << " \"" << c.text << '"';
}

class WholeNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, TakesDigitsWithinRangeOnly) {
  const NumberCase& c = GetParam();
  // No row expects 77, so finding it afterwards proves that a refused text left the output alone.
  unsigned long long n = 77;
  // With the range 1 to 1000, the rows "1" and "1000" sit on the limits, and "0" and "1001" are
  // the first values outside them.
  EXPECT_EQ(parseWholeNumber(c.text, 1, 1000, n), c.ok);
  EXPECT_EQ(n, c.ok ? c.number : 77);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WholeNumber,
    testing::Values(NumberCase{"One", "1", true, 1}, NumberCase{"Max", "1000", true, 1000},
                    NumberCase{"LeadingZeros", "007", true, 7},
                    NumberCase{"BelowMin", "0", false, 0}, NumberCase{"AboveMax", "1001", false, 0},
                    NumberCase{"Empty", "", false, 0}, NumberCase{"Negative", "-1", false, 0},
                    NumberCase{"Plus", "+5", false, 0}, NumberCase{"LeadingBlank", " 5", false, 0},
                    NumberCase{"Suffix", "5x", false, 0}, NumberCase{"Hex", "0x10", false, 0},
                    NumberCase{"Overflow", "99999999999999999999999", false, 0}),
    caseName<NumberCase>);

// With `max` at the top of the type the range check can refuse nothing. strtoull returns that same
// largest value on overflow, so only errno tells the valid maximum from a number that is too big.
TEST(WholeNumber, TakesTheWholeRangeOfItsType) {
  unsigned long long n = 0;
  const unsigned long long max = std::numeric_limits<unsigned long long>::max();
  EXPECT_TRUE(parseWholeNumber(std::to_string(max), 0, max, n));
  EXPECT_EQ(n, max);
  // This is 2^64, one more than a 64-bit unsigned long long can hold.
  EXPECT_FALSE(parseWholeNumber("18446744073709551616", 0, max, n));
}

struct SecondsCase {
  const char* name;
  const char* text;
  bool ok;
  // Compared only when `ok` is true.
  double seconds;
};

void PrintTo(const SecondsCase& c, std::ostream* out) {
  *out << c.name << " \"" << c.text << '"';
}

class Seconds : public testing::TestWithParam<SecondsCase> {};

TEST_P(Seconds, TakesFiniteNonNegativeNumbers) {
  const SecondsCase& c = GetParam();
  // Negative numbers are refused, so -7 can never be a parsed result.
  double s = -7;
  EXPECT_EQ(parseSeconds(c.text, s), c.ok);
  // Exact equality holds because strtod turns "0.3" into the same double as the literal in the
  // table.
  EXPECT_EQ(s, c.ok ? c.seconds : -7);
}

// strtod itself accepts "inf" and "nan" and skips the blank of " 1", so these rows depend on the
// parser's own checks. "1e999" overflows to infinity and is refused as not finite.
INSTANTIATE_TEST_SUITE_P(
    Texts, Seconds,
    testing::Values(SecondsCase{"Zero", "0", true, 0}, SecondsCase{"Fraction", "0.3", true, 0.3},
                    SecondsCase{"Whole", "60", true, 60}, SecondsCase{"Exponent", "1e3", true, 1e3},
                    SecondsCase{"Negative", "-1", false, 0}, SecondsCase{"Empty", "", false, 0},
                    SecondsCase{"LeadingBlank", " 1", false, 0},
                    SecondsCase{"Unit", "1s", false, 0}, SecondsCase{"Infinite", "inf", false, 0},
                    SecondsCase{"NotANumber", "nan", false, 0},
                    SecondsCase{"Overflow", "1e999", false, 0}),
    caseName<SecondsCase>);

}  // namespace

namespace {

// A short fixed usage text, so that a row can compare the whole of standard output.
void printTestUsage(std::ostream& out) {
  out << "usage: prog\n";
}

struct ProgramLineCase {
  const char* name;
  std::vector<const char*> words;
  // -1 means that the program goes on; 0 and 2 are statuses to exit with.
  int status;
  const char* out;
  const char* err;
};

void PrintTo(const ProgramLineCase& c, std::ostream* out) {
  *out << c.name;
}

class ProgramLine : public testing::TestWithParam<ProgramLineCase> {};

TEST_P(ProgramLine, HelpVersionAndUsageErrorsEndTheProgramAlike) {
  const ProgramLineCase& c = GetParam();
  std::vector<const char*> argv = {"prog"};
  argv.insert(argv.end(), c.words.begin(), c.words.end());
  // Declares only --json. The help and version rows pass because parseProgramLine adds those
  // options itself.
  CommandLine line({{"--json", false}});
  // Both captures end before the first EXPECT, since gtest reports failures on standard output and
  // the report would otherwise land in the captured text.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = line.parseProgramLine(static_cast<int>(argv.size()), argv.data(), "prog", "9.8.7",
                                     printTestUsage);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(err, c.err);
}

// In the last row parsing stops at "--jsno", so the --help after it is never acted on: the status
// is 2 and standard output stays empty.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProgramLine,
    testing::Values(ProgramLineCase{"GoesOn", {"get", "--json"}, -1, "", ""},
                    ProgramLineCase{"Help", {"get", "--help"}, 0, "usage: prog\n", ""},
                    ProgramLineCase{"ShortHelp", {"-h"}, 0, "usage: prog\n", ""},
                    ProgramLineCase{"Version", {"--version"}, 0, "prog 9.8.7\n", ""},
                    ProgramLineCase{"UsageError",
                                    {"--jsno", "--help"},
                                    2,
                                    "",
                                    "prog: unknown option \"--jsno\" (see prog --help)\n"}),
    caseName<ProgramLineCase>);

// Where a client goes: --server, else QEL_SERVER, else the default; the
// token file likewise. A malformed address is a usage error naming its source.
struct ServerChoiceCase {
  const char* name;
  std::vector<const char*> words;
  const char* serverVariable;     // null: not set
  const char* tokenFileVariable;  // null: not set
  int status;
  // The address and token file are compared only when the status is negative; the error rows leave
  // them empty.
  const char* address;
  const char* tokenFile;
  const char* err;
};

void PrintTo(const ServerChoiceCase& c, std::ostream* out) {
  *out << c.name;
}

class ServerChoiceLine : public testing::TestWithParam<ServerChoiceCase> {
 protected:
  // The environment belongs to the whole process, so a variable left set here would reach the
  // tests that run later.
  void TearDown() override {
    unsetenv(kServerEnvironment);
    unsetenv(kTokenFileEnvironment);
  }
};

TEST_P(ServerChoiceLine, OptionWinsOverTheEnvironmentOverTheDefault) {
  const ServerChoiceCase& c = GetParam();
  // Sets or removes both variables for each row, so that values inherited from the shell running
  // the tests have no effect.
  for (const auto& variable : {std::make_pair(kServerEnvironment, c.serverVariable),
                               std::make_pair(kTokenFileEnvironment, c.tokenFileVariable)}) {
    // A null pointer removes the variable while "" sets it to an empty text; the first two rows
    // need this difference.
    if (variable.second != nullptr)
      setenv(variable.first, variable.second, 1);
    else
      unsetenv(variable.first);
  }
  std::vector<const char*> argv = {"prog"};
  argv.insert(argv.end(), c.words.begin(), c.words.end());
  CommandLine line({{"--server", true}, {"--token-file", true}});
  std::string error;
  ASSERT_TRUE(line.parse(static_cast<int>(argv.size()), argv.data(), error)) << error;
  ServerChoice choice;
  testing::internal::CaptureStderr();
  const int status = readServerChoice(line, "prog", "unix:/default.sock", choice);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  EXPECT_EQ(status, c.status);
  // After a usage error the content of `choice` is not part of what is tested.
  if (status < 0) {
    EXPECT_EQ(choice.address, c.address);
    EXPECT_EQ(choice.tokenFile, c.tokenFile);
  }
}

// A malformed address ends the search instead of moving on to the next source: "qel.sock" on the
// command line gives status 2 although QEL_SERVER holds a good address, and a malformed QEL_SERVER
// does not fall back to the default.
INSTANTIATE_TEST_SUITE_P(
    Lines, ServerChoiceLine,
    testing::Values(
        ServerChoiceCase{"Default", {}, nullptr, nullptr, -1, "unix:/default.sock", "", ""},
        ServerChoiceCase{
            "EmptyVariablesCountAsUnset", {}, "", "", -1, "unix:/default.sock", "", ""},
        ServerChoiceCase{"FromTheEnvironment", {}, "tcp::4999", "/t", -1, "tcp::4999", "/t", ""},
        ServerChoiceCase{"OptionsWin",
                         {"--server", "unix:/s.sock", "--token-file", "/mine"},
                         "tcp::4999",
                         "/t",
                         -1,
                         "unix:/s.sock",
                         "/mine",
                         ""},
        ServerChoiceCase{"MalformedOption",
                         {"--server", "qel.sock"},
                         "tcp::4999",
                         nullptr,
                         2,
                         "",
                         "",
                         "prog: --server: address \"qel.sock\" is neither unix:PATH nor "
                         "tcp:HOST:PORT (see prog --help)\n"},
        ServerChoiceCase{"MalformedVariable",
                         {},
                         "tcp:localhost",
                         nullptr,
                         2,
                         "",
                         "",
                         "prog: QEL_SERVER: address \"tcp:localhost\" lacks the port "
                         "(tcp:HOST:PORT) (see prog --help)\n"}),
    caseName<ServerChoiceCase>);

// The listen addresses of the HTTP listeners (qelview, dpserver's metrics).
TEST(ListenAddress, TakesHostAndPortWithBracketsForColons) {
  struct Case {
    const char* text;
    const char* defaultHost;
    bool ok;
    const char* host;
    int port;
  };
  // The text is split at its last colon. "::1:9464" gives the host "::1", refused because it holds
  // colons without brackets; "[]:9464" gives an empty host with no default to replace it; 65536 is
  // one above the highest port.
  const Case cases[] = {
      {"127.0.0.1:8088", "", true, "127.0.0.1", 8088},
      {"[::1]:9464", "", true, "::1", 9464},
      {"localhost:0", "", true, "localhost", 0},
      {":9464", "127.0.0.1", true, "127.0.0.1", 9464},
      {":9464", "", false, "", 0},
      {"[]:9464", "", false, "", 0},
      {"::1:9464", "", false, "", 0},
      {"host:65536", "", false, "", 0},
      {"host:-1", "", false, "", 0},
      {"host", "", false, "", 0},
      {"host:", "", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host = "untouched";
    int port = -7;
    EXPECT_EQ(parseListenAddress(c.text, c.defaultHost, host, port), c.ok) << c.text;
    // Host and port must both stay untouched on failure, also when the host alone was good, as in
    // "host:65536".
    EXPECT_EQ(host, c.ok ? c.host : "untouched") << c.text;
    EXPECT_EQ(port, c.ok ? c.port : -7) << c.text;
  }
}

TEST(ListenAddress, LoopbackIsTheLoopbackNetsAndLocalhostOnly) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::2", "example.org", ""})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

}  // namespace
