/*
 * Splits command lines into options and arguments and reads the numbers, listen addresses and
 * server choice that programs take from them. `parse` fills two lists, which `has`, `value` and
 * `arguments` then read, so it has to run before them; parseProgramLine wraps it with help,
 * version and error output. Functions that return a status use -1 for "go on", and their usage
 * errors all pass through reportUsageError. The text parsers set their outputs only once every
 * check has passed.
 */
#include "CommandLine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "net/ServerAddress.h"

namespace {

// The status of a usage error, alike for every program (0 success, 1 failure).
constexpr int kStatusUsage = 2;

// A lone "-" is too short to be an option. "--" does count as one here, and `parse` picks it out
// before the lookup. The cast is needed because isdigit is undefined for negative char values.
bool isOptionWord(const std::string& word) {
  if (word.size() < 2 || word[0] != '-')
    return false;
  return !(std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}

}  // namespace

bool CommandLine::parse(int argc, const char* const* argv, std::string& error) {
  given_.clear();
  arguments_.clear();
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (optionsEnded || !isOptionWord(word)) {
      arguments_.push_back(word);
      continue;
    }
    // Reached only while options are still being read, so a second "--" is kept as an argument.
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = word;
    std::string value;
    bool inlineValue = false;
    size_t equals = word.find('=');
    // Splits at the first '=', so "--server=a=b" has the value "a=b". Words with a single dash are
    // not split: "-h=1" is looked up whole and is unknown.
    if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      inlineValue = true;
    }
    const Option* option = find(name);
    if (option == nullptr) {
      error = "unknown option \"" + name + "\"";
      return false;
    }
    if (option->takesValue && !inlineValue) {
      // The next word is the value whatever it looks like: "--timeout -1"
      // is a bad timeout, not a missing one.
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      // Moving `i` on keeps the value from being read again as a word of its own.
      value = argv[++i];
    } else if (!option->takesValue && inlineValue) {
      error = name + " takes no value";
      return false;
    }
    given_.emplace_back(name, value);
  }
  return true;
}

int CommandLine::parseProgramLine(int argc, const char* const* argv, const char* program,
                                  const char* version, void (*printUsage)(std::ostream&)) {
  // These must be added before `parse`, which refuses names that are not in `options_`.
  options_.push_back({"--help", false});
  options_.push_back({"-h", false});
  options_.push_back({"--version", false});
  std::string error;
  // Errors come before help: a line with an unknown option ends with status 2 even if it also has
  // --help.
  if (!parse(argc, argv, error))
    return reportUsageError(program, error);
  if (has("--help") || has("-h")) {
    printUsage(std::cout);
    return 0;
  }
  if (has("--version")) {
    std::cout << program << ' ' << version << std::endl;
    return 0;
  }
  return -1;
}

bool CommandLine::has(const std::string& name) const {
  for (const auto& entry : given_) {
    if (entry.first == name)
      return true;
  }
  return false;
}

std::string CommandLine::value(const std::string& name, const std::string& fallback) const {
  // Searches from the back so that the last occurrence wins: "--count 1 --count 2" gives "2".
  for (auto it = given_.rbegin(); it != given_.rend(); ++it) {
    if (it->first == name)
      return it->second;
  }
  return fallback;
}

const CommandLine::Option* CommandLine::find(const std::string& name) const {
  for (const Option& option : options_) {
    if (name == option.name)
      return &option;
  }
  return nullptr;
}

int reportUsageError(const char* program, const std::string& message) {
  std::cerr << program << ": " << message << " (see " << program << " --help)" << std::endl;
  return kStatusUsage;
}

bool parseWholeNumber(const std::string& text, unsigned long long min, unsigned long long max,
                      unsigned long long& number) {
  // strtoull alone would take blanks, a sign and wrap "-1" round to the
  // largest value.
  if (text.empty())
    return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // refuse a good number.
  errno = 0;
  unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || n < min || n > max)
    return false;
  number = n;
  return true;
}

bool parseListenAddress(const std::string& text, const std::string& defaultHost, std::string& host,
                        int& port) {
  constexpr unsigned long long kMaxPort = 65535;
  // The last colon separates the port, so "[::1]:8088" splits into "[::1]" and "8088".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return false;
  std::string name = text.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  else if (name.find(':') != std::string::npos)
    return false;
  // Runs after the brackets are removed, so "[]:80" takes the default host just like ":80".
  if (name.empty())
    name = defaultHost;
  unsigned long long number = 0;
  if (name.empty() || !parseWholeNumber(text.substr(colon + 1), 0, kMaxPort, number))
    return false;
  host = name;
  port = static_cast<int>(number);
  return true;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost")
    return true;
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1)
    return address[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), address) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Comparing bytes rather than text also accepts other spellings of the same address, such as
    // "0:0:0:0:0:0:0:1".
    return std::equal(address, address + 16, kLoopback6);
  }
  return false;
}

bool parseSeconds(const std::string& text, double& seconds) {
  // strtod skips leading blanks and returns 0 for an empty text with nothing left over, so both
  // would pass the check below.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  char* end = nullptr;
  double s = std::strtod(text.c_str(), &end);
  // Anything left after the number, like the 's' of "1s", is refused, as are infinity, NaN and
  // negative values.
  if (*end != '\0' || !std::isfinite(s) || s < 0)
    return false;
  seconds = s;
  return true;
}

int checkServerAddress(const char* program, const std::string& source, const std::string& address) {
  ServerAddress parsed;
  std::string error;
  if (ServerAddress::parse(address, parsed, error))
    return -1;
  return reportUsageError(program, source + ": " + error);
}

int readServerChoice(const CommandLine& line, const char* program,
                     const std::string& defaultAddress, ServerChoice& choice) {
  auto fromEnvironment = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
  };
  // `source` follows the address through each fallback, so that an error names the place the bad
  // address came from.
  std::string source = "--server";
  choice.address = line.value("--server");
  if (!line.has("--server")) {
    choice.address = fromEnvironment(kServerEnvironment);
    source = kServerEnvironment;
    if (choice.address.empty()) {
      choice.address = defaultAddress;
      source = "the default address";
    }
  }
  // Asks whether the option was given, not whether it is empty: "--token-file=" means no token
  // file even when the variable is set.
  choice.tokenFile = line.has("--token-file") ? line.value("--token-file")
                                              : fromEnvironment(kTokenFileEnvironment);
  return checkServerAddress(program, source, choice.address);
}
