#pragma once

#include <atomic>

#include "ThreadAnnotations.h"

// The process-wide re-entrant lock. The thread that holds it may take it
// again and must release it as often as it took it. Every write of ApiLib
// takes it, so its cost is part of every write.
//
// A manager process has one thread, which takes and releases the lock
// without ever meeting another. So the lock is biased: the first thread to
// take it owns the bias and from then on takes and releases it with plain
// stores and loads, no atomic read-modify-write step (apilib_overhead_bench
// shows what that saves on every setter). The first time another thread
// asks for it, that thread revokes the bias for good: it takes the lock
// word, raises `biasState` to revoked, makes every thread of the process
// pass a full memory barrier (membarrier(2)) and waits until the owner is
// outside. The owner that comes out, or that comes in and finds the bias
// revoked, lets go of it and wakes the revoker; from then on everybody, the
// owner as well, goes through the lock word. The barrier pairs with the
// owner's store-then-load of `biasHeld` and `biasState`: either the revoker
// sees the owner inside, or the owner sees the bias revoked. Where the
// kernel offers no such barrier the bias is never granted.
//
// Across fork(): fork() takes the lock before it copies the process and
// releases it after, in the parent and in the child. So no other thread
// holds it, nor has half changed what it guards, in the copy; a thread that
// waited to revoke the bias holds the lock word but has not begun, and is
// not in the child. The child has the forking thread alone, without the
// bias, and goes through the lock word from the start: it finds the lock
// free, or held as often as the forking thread held it, which releases it
// as often. A thread that forks while another thread holds the lock waits
// for it, so a thread that holds the lock must not wait for a thread that
// forks.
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

enum WordState : int {
  kFree = 0,
  kHeld = 1,
  // Held, and a thread may wait for it: the release wakes one.
  kHeldWaitedFor = 2,
};
// The lock of everybody once the bias is revoked, and of the threads
// before it.
inline std::atomic<int> word{kFree};

#ifdef RUV_LOCK_TEST_SEAMS
// Where the lock's own tests step its threads through an interleaving.
// Compiled into those tests only: every file of a program is built with
// RUV_LOCK_TEST_SEAMS or none is. A null seam leaves the lock as it is.
struct Seams {
  // Called by the owner between marking itself inside and reading whether
  // the bias is revoked.
  void (*ownerMarkedInside)() = nullptr;
  // Replace the kernel's futex wait (returns at once unless `atomic` holds
  // `value`) and wake of one waiter.
  void (*futexWait)(std::atomic<int>& atomic, int value) = nullptr;
  void (*futexWake)(std::atomic<int>& atomic) = nullptr;
  // Replaces the membarrier(2) call.
  long (*membarrier)(int command) = nullptr;
  // Called by fork() once it holds the lock, before it copies the process.
  void (*lockTakenForFork)() = nullptr;
};
inline Seams seams;
// Puts the lock back as a process starts, the bias not yet granted.
// REQUIRES: no thread holds it or waits for it, and no thread that took it
// is alive but the caller.
void resetForTest();
#endif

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
#ifdef RUV_LOCK_TEST_SEAMS
  if (seams.ownerMarkedInside != nullptr)
    seams.ownerMarkedInside();
#endif
  if (__builtin_expect(biasState.load(std::memory_order_relaxed) != kRevoked, 1))
    return true;
  leaveBias();
  return false;
}
// Wakes a thread that waits for the lock word.
void wakeWaiter();
}  // namespace ruv_internal

// The process lock as clang's thread-safety analysis sees it: what the lock
// guards is GUARDED_BY(ruvProcessLock), and a function that needs it held is
// REQUIRES(ruvProcessLock). The analysis knows no re-entrant lock, so a
// function that takes it twice itself is a finding; nested levels in called
// functions are not.
struct CAPABILITY("mutex") RuvProcessLock {};
inline RuvProcessLock ruvProcessLock;

// The lock's own code is where the analysis stops. The bias owner's way is
// the one laid out straight (__builtin_expect): every write of a manager
// takes it (apilib_overhead_bench, "typed setters, names ready").
inline void ruv_lock() ACQUIRE(ruvProcessLock) NO_THREAD_SAFETY_ANALYSIS {
  using namespace ruv_internal;
  if (depth++ != 0)
    return;
  if (__builtin_expect(biasedHere, 1) && __builtin_expect(takeByBias(), 1))
    return;
  lockSlow();
}

inline void ruv_unlock() RELEASE(ruvProcessLock) NO_THREAD_SAFETY_ANALYSIS {
  using namespace ruv_internal;
  if (--depth != 0)
    return;
  if (__builtin_expect(biasedHere, 1)) {
    biasHeld.store(0, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (__builtin_expect(biasState.load(std::memory_order_relaxed) == kRevoked, 0))
      leaveBias();
    return;
  }
  if (word.exchange(kFree, std::memory_order_release) == kHeldWaitedFor)
    wakeWaiter();
}

// Scoped holder of the process-wide lock.
class SCOPED_CAPABILITY RuvLockGuard {
 public:
  RuvLockGuard() ACQUIRE(ruvProcessLock) { ruv_lock(); }
  ~RuvLockGuard() RELEASE() { ruv_unlock(); }
  RuvLockGuard(const RuvLockGuard&) = delete;
  RuvLockGuard& operator=(const RuvLockGuard&) = delete;
};
