#pragma once

#include <atomic>

namespace ruv_internal {
// How often this thread holds the lock: the lock word is taken at the first
// level only, so that the nested levels of a write inside a delivery (a
// hotlink, a callback, a write) cost a counter and nothing more.
inline thread_local int depth = 0;
// 0 free, 1 held, 2 held with threads waiting for it. Taking and releasing
// a free lock is one atomic step each, inline: every write of ApiLib takes
// it, and a call into a general mutex cost as much as a third of a write.
inline std::atomic<int> word{0};
// Waits until the lock is free and takes it, marked as waited for.
void lockContended();
// Wakes a thread that waits for the lock.
void wakeWaiter();
}  // namespace ruv_internal

// The process-wide re-entrant lock. The thread that holds it may take it
// again and must release it as often as it took it.
inline void ruv_lock() {
  if (ruv_internal::depth++ == 0) {
    int free = 0;
    if (!ruv_internal::word.compare_exchange_strong(free, 1, std::memory_order_acquire))
      ruv_internal::lockContended();
  }
}
inline void ruv_unlock() {
  if (--ruv_internal::depth == 0) {
    if (ruv_internal::word.exchange(0, std::memory_order_release) == 2)
      ruv_internal::wakeWaiter();
  }
}

// Scoped holder of the process-wide lock.
class RuvLockGuard {
 public:
  RuvLockGuard() { ruv_lock(); }
  ~RuvLockGuard() { ruv_unlock(); }
  RuvLockGuard(const RuvLockGuard&) = delete;
  RuvLockGuard& operator=(const RuvLockGuard&) = delete;
};
