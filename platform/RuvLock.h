#pragma once

#include <mutex>

namespace ruv_internal {
// How often this thread holds the lock: the mutex is taken at the first
// level only, so that the nested levels of a write inside a delivery (a
// hotlink, a callback, a write) cost a counter and no call into the mutex.
inline thread_local int depth = 0;
std::mutex& processMutex();
}  // namespace ruv_internal

// The process-wide re-entrant lock. The thread that holds it may take it
// again and must release it as often as it took it.
inline void ruv_lock() {
  if (ruv_internal::depth++ == 0)
    ruv_internal::processMutex().lock();
}
inline void ruv_unlock() {
  if (--ruv_internal::depth == 0)
    ruv_internal::processMutex().unlock();
}

// Scoped holder of the process-wide lock.
class RuvLockGuard {
 public:
  RuvLockGuard() { ruv_lock(); }
  ~RuvLockGuard() { ruv_unlock(); }
  RuvLockGuard(const RuvLockGuard&) = delete;
  RuvLockGuard& operator=(const RuvLockGuard&) = delete;
};
