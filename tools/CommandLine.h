#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

// The command lines of dpserver and dpctl: long options in any position,
// as "--name VALUE" or "--name=VALUE", between the other words. "--" ends
// the options, so that a value which begins with '-' can follow it. A word
// of a '-' and a digit or a '.' is a value, not an option, so that negative
// numbers need no "--"; a lone "-" is a value too.
class CommandLine {
 public:
  struct Option {
    const char* name;  // with its dashes, such as "--server" or "-h"
    bool takesValue;
  };

  explicit CommandLine(std::vector<Option> options) : options_(std::move(options)) {}

  // Reads argv[1] to argv[argc - 1]. Returns true, or false with `error`
  // naming the option that is unknown, lacks its value or takes none.
  bool parse(int argc, const char* const* argv, std::string& error);

  // Reads the line of a program that takes, besides these options, --help
  // (or -h) and --version, and does what every program does with them:
  // prints the usage or "PROGRAM VERSION" to standard output, or a usage
  // error to standard error (reportUsageError). Returns -1 when the program
  // goes on with the line, else the status to end with: 0 after the usage
  // or the version, 2 after a usage error.
  int parseProgramLine(int argc, const char* const* argv, const char* program, const char* version,
                       void (*printUsage)(std::ostream&));

  // Whether the option was given at least once.
  bool has(const std::string& name) const;
  // The value of the option's last occurrence, or `fallback` when it was
  // not given.
  std::string value(const std::string& name, const std::string& fallback = "") const;
  // The words that are not options or option values, in order.
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  const Option* find(const std::string& name) const;

  std::vector<Option> options_;
  std::vector<std::pair<std::string, std::string>> given_;  // name, value; in order
  std::vector<std::string> arguments_;
};

// Writes "PROGRAM: MESSAGE (see PROGRAM --help)" to standard error and
// returns 2, the status of a usage error.
int reportUsageError(const char* program, const std::string& message);

// Reads a decimal whole number from `min` to `max`: digits only, no sign,
// blanks or suffix. False when the text is no such number or out of range.
bool parseWholeNumber(const std::string& text, unsigned long long min, unsigned long long max,
                      unsigned long long& number);

// Reads the "HOST:PORT" of an HTTP listener (qelview's page, dpserver's
// metrics), the host in brackets when it holds colons ("[::1]:8088"), the
// port from 0 (any free port) to 65535. An empty host is `defaultHost`, or
// refused when that is empty too. False, with nothing set, for any other
// text.
bool parseListenAddress(const std::string& text, const std::string& defaultHost, std::string& host,
                        int& port);

// Whether the host is a loopback address (127.0.0.0/8, ::1) or "localhost":
// a listener anywhere else serves every host that reaches it.
bool isLoopbackHost(const std::string& host);

// The environment variables that stand in for --server and --token-file of
// the client programs (dpctl, qelcheck).
constexpr char kServerEnvironment[] = "QEL_SERVER";
constexpr char kTokenFileEnvironment[] = "QEL_TOKEN_FILE";

// Where a client program finds its server and its auth token file.
struct ServerChoice {
  std::string address;    // checked: a well-formed unix:PATH or tcp:HOST:PORT
  std::string tokenFile;  // empty: none
};

// Reads --server and --token-file, each falling back to its environment
// variable (an empty one counts as not set) and the address then to
// `defaultAddress`: an option on the command line wins. A malformed address
// is a usage error, reported with where it came from. Returns -1 to go on,
// or 2 after reporting the error (reportUsageError).
int readServerChoice(const CommandLine& line, const char* program,
                     const std::string& defaultAddress, ServerChoice& choice);

// Checks that `address`, the value of `source` (an option or a variable), is
// a well-formed server address. Returns -1, or 2 after reporting the error.
int checkServerAddress(const char* program, const std::string& source, const std::string& address);

// Reads a finite number of seconds of at least 0, fractions allowed ("0.3").
bool parseSeconds(const std::string& text, double& seconds);
