#include "RuvLock.h"

namespace ruv_internal {
std::mutex& processMutex() {
  static std::mutex lock;
  return lock;
}
}  // namespace ruv_internal
