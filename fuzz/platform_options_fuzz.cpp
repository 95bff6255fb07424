// Feeds NUL-separated arguments to the platform's option parse: what it
// leaves is the other arguments in their order, with argv ended by a null
// pointer, and a bad value ends "the process" (here: the exit handler).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzArguments.h"
#include "Manager.h"
#include "Resources.h"

namespace {

struct Exited {};

void throwOnExit(int) {
  throw Exited();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzArguments args(data, size);
  for (const std::string& arg : args.texts()) {
    // Its value is a file to read; a fuzzer has no business on the disk.
    if (arg == "-token_file")
      return 0;
  }
  std::vector<std::string> others;
  const auto& texts = args.texts();
  for (size_t i = 1; i < texts.size(); ++i) {
    if (texts[i] == "-num" || texts[i] == "-event")
      ++i;
    else
      others.push_back(texts[i]);
  }
  Manager::setExitHandler(throwOnExit);
  Resources::reset();
  int argc = args.argc();
  char** argv = args.argv();
  try {
    Resources::init(argc, argv);
  } catch (const Exited&) {
    return 0;
  }
  if (argc != static_cast<int>(others.size()) + 1 || argv[argc] != nullptr)
    __builtin_trap();
  for (size_t i = 0; i < others.size(); ++i) {
    if (others[i] != argv[i + 1])
      __builtin_trap();
  }
  if (Resources::getManNum() < 0 || Resources::getManNum() > 255)
    __builtin_trap();
  return 0;
}
