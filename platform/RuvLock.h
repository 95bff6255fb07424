#pragma once

#include <atomic>

// The process-wide re-entrant lock. Every write of ApiLib takes it, so its
// cost is part of every write.
//
// A manager process has one thread, which takes and releases the lock
// without ever meeting another. So the lock is biased: the first thread to
// take it owns the bias and from then on takes and releases it with plain
// stores and loads, no atomic read-modify-write step. The first time
// another thread asks for it, that thread revokes the bias for good: it
// raises `biasState` to revoked, makes every thread of the process pass a
// full memory barrier (membarrier(2)) and waits until the owner is outside.
// From then on everybody, the owner as well, goes through the lock word.
// The barrier pairs with the owner's store-then-load of `biasHeld` and
// `biasState`: either the revoker sees the owner inside, or the owner sees
// the bias revoked. Where the kernel offers no such barrier the bias is
// never granted.
namespace ruv_internal {
// How often this thread holds the lock: the lock is taken at the first
// level only, so that the nested levels of a write inside a delivery (a
// hotlink, a callback, a write) cost a counter and nothing more.
inline thread_local int depth = 0;
// Whether this thread owns the bias and has not yet seen it revoked.
inline thread_local bool biasedHere = false;

enum BiasState : int { kUngranted = 0, kGranted = 1, kRevoked = 2 };
inline std::atomic<int> biasState{kUngranted};
// 1 while the bias owner holds the lock by its bias. Written by the owner
// only.
inline std::atomic<int> biasHeld{0};
// 0 free, 1 held, 2 held with threads waiting for it: the lock of everybody
// once the bias is revoked, and of the threads before it.
inline std::atomic<int> word{0};

// Takes the lock at the first level on every way but the owner's.
void lockSlow();
// Lets go of the bias after the owner saw it revoked, waking the revoker.
void leaveBias();

// The owner takes the lock by its bias: true, or false once it has seen
// the bias revoked and let go of it.
inline bool takeByBias() {
  biasHeld.store(1, std::memory_order_relaxed);
  // Only the compiler must keep the store before the load; the revoker's
  // barrier does the rest.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (biasState.load(std::memory_order_relaxed) != kRevoked)
    return true;
  leaveBias();
  return false;
}
// Wakes a thread that waits for the lock word.
void wakeWaiter();
}  // namespace ruv_internal

inline void ruv_lock() {
  using namespace ruv_internal;
  if (depth++ != 0)
    return;
  if (biasedHere && takeByBias())
    return;
  lockSlow();
}

inline void ruv_unlock() {
  using namespace ruv_internal;
  if (--depth != 0)
    return;
  if (biasedHere) {
    biasHeld.store(0, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (biasState.load(std::memory_order_relaxed) == kRevoked)
      leaveBias();
    return;
  }
  if (word.exchange(0, std::memory_order_release) == 2)
    wakeWaiter();
}

// Scoped holder of the process-wide lock.
class RuvLockGuard {
 public:
  RuvLockGuard() { ruv_lock(); }
  ~RuvLockGuard() { ruv_unlock(); }
  RuvLockGuard(const RuvLockGuard&) = delete;
  RuvLockGuard& operator=(const RuvLockGuard&) = delete;
};
