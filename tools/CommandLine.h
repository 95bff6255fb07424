#pragma once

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

// Reads a decimal whole number from `min` to `max`: digits only, no sign,
// blanks or suffix. False when the text is no such number or out of range.
bool parseWholeNumber(const std::string& text, unsigned long long min, unsigned long long max,
                      unsigned long long& number);

// Reads a finite number of seconds of at least 0, fractions allowed ("0.3").
bool parseSeconds(const std::string& text, double& seconds);
