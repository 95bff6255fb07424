#include "RuvLock.h"

#include <mutex>

namespace {
std::recursive_mutex& processLock() {
  static std::recursive_mutex lock;
  return lock;
}
}  // namespace

void ruv_lock() {
  processLock().lock();
}
void ruv_unlock() {
  processLock().unlock();
}
