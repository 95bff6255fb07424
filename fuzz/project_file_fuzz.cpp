// Feeds bytes to the project loader as a project file's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ProjectFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  loadProjectText(std::string(reinterpret_cast<const char*>(data), size), "fuzz.json", error);
  return 0;
}
