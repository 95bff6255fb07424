// Feeds NUL-separated arguments to the command-line parse of dpctl and
// dpserver, with dpctl's options: what is not an option or its value comes
// back as the arguments, in their order, and every number an option takes
// reads within its range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "CommandLine.h"
#include "FuzzArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzArguments args(data, size);
  CommandLine line({{"--server", true},
                    {"--token-file", true},
                    {"--json", false},
                    {"--count", true},
                    {"--timeout", true},
                    {"--help", false},
                    {"-h", false},
                    {"--version", false}});
  std::string error;
  if (!line.parse(args.argc(), args.argv(), error)) {
    if (error.empty())
      __builtin_trap();
    return 0;
  }
  // The arguments are a subsequence of the words.
  const auto& words = args.texts();
  size_t next = 1;
  for (const std::string& argument : line.arguments()) {
    while (next < words.size() && words[next] != argument)
      ++next;
    if (next == words.size())
      __builtin_trap();
    ++next;
  }
  unsigned long long count = 0;
  if (parseWholeNumber(line.value("--count"), 1, std::numeric_limits<long long>::max(), count) &&
      (count < 1 ||
       count > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))) {
    __builtin_trap();
  }
  double seconds = -1;
  if (parseSeconds(line.value("--timeout"), seconds) && !(std::isfinite(seconds) && seconds >= 0))
    __builtin_trap();
  return 0;
}
