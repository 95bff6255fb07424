// Feeds text to the server address parse: an address that reads reads
// back the same from its own text form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/ServerAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ServerAddress address;
  std::string error;
  if (!ServerAddress::parse(text, address, error)) {
    if (error.empty())
      __builtin_trap();
    return 0;
  }
  ServerAddress again;
  if (!ServerAddress::parse(address.toString(), again, error) || again.kind != address.kind ||
      again.path != address.path || again.host != address.host || again.port != address.port) {
    __builtin_trap();
  }
  return 0;
}
