#pragma once

// The process-wide re-entrant lock. The thread that holds it may take it
// again and must release it as often as it took it.
void ruv_lock();
void ruv_unlock();

// Scoped holder of the process-wide lock.
class RuvLockGuard {
 public:
  RuvLockGuard() { ruv_lock(); }
  ~RuvLockGuard() { ruv_unlock(); }
  RuvLockGuard(const RuvLockGuard&) = delete;
  RuvLockGuard& operator=(const RuvLockGuard&) = delete;
};
