#include "RuvLock.h"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace ruv_internal {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word must be a plain int");

// The int of an atomic as the kernel's futex calls take it.
int* futexWord(std::atomic<int>& atomic) {
  return reinterpret_cast<int*>(&atomic);
}

void futexWait(std::atomic<int>& atomic, int value) {
#ifdef RUV_LOCK_TEST_SEAMS
  if (seams.futexWait != nullptr)
    return seams.futexWait(atomic, value);
#endif
  syscall(SYS_futex, futexWord(atomic), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWake(std::atomic<int>& atomic) {
#ifdef RUV_LOCK_TEST_SEAMS
  if (seams.futexWake != nullptr)
    return seams.futexWake(atomic);
#endif
  syscall(SYS_futex, futexWord(atomic), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

long membarrier(int command) {
#ifdef RUV_LOCK_TEST_SEAMS
  if (seams.membarrier != nullptr)
    return seams.membarrier(command);
#endif
  return syscall(__NR_membarrier, command, 0, 0);
}

[[noreturn]] void die(const char* why, size_t length) {
  (void)!write(STDERR_FILENO, why, length);
  std::abort();
}

// Whether the bias can be granted: the kernel offers the process-wide
// barrier that a revocation needs, and this process is registered for it.
// Asked once.
bool barrierAvailable() {
  static const bool available = [] {
    const long commands = membarrier(MEMBARRIER_CMD_QUERY);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
      return false;
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return available;
}

// Waits until the lock word is free and takes it, marked as waited for.
// A thread that gets the lock this way keeps the mark, which costs at most
// one needless wake.
void lockWord() {
  int free = kFree;
  if (word.compare_exchange_strong(free, kHeld, std::memory_order_acquire))
    return;
  while (word.exchange(kHeldWaitedFor, std::memory_order_acquire) != kFree)
    futexWait(word, kHeldWaitedFor);
}

// Called with the lock word held, by the first thread other than the
// owner: no one takes the lock by the bias any more once this returns.
void revokeBias() {
  biasState.store(kRevoked, std::memory_order_seq_cst);
  // The process registered for the first kind at the grant. Without a
  // barrier on the owner's side nothing would keep it out: better to stop.
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 && membarrier(MEMBARRIER_CMD_GLOBAL) != 0) {
    static const char kWhy[] = "ruv_lock: membarrier failed, cannot revoke the lock's bias\n";
    die(kWhy, sizeof kWhy - 1);
  }
  while (biasHeld.load(std::memory_order_acquire) != 0)
    futexWait(biasHeld, 1);
}

// fork() takes the lock first, so that no other thread holds it when the
// process is copied (see the header).
void takeBeforeFork() ACQUIRE(ruvProcessLock) {
  ruv_lock();
#ifdef RUV_LOCK_TEST_SEAMS
  if (seams.lockTakenForFork != nullptr)
    seams.lockTakenForFork();
#endif
}

void releaseInParent() RELEASE(ruvProcessLock) {
  ruv_unlock();
}

// The child has the forking thread alone, which holds the lock by the
// prepare step and maybe before it. The bias is dropped, since nothing says
// that the kernel keeps the barrier's registration for the child, and with
// it the owner's mark; so is the hold of a revoker that waited for the
// owner, and the mark of waiters, which are not in the child.
void releaseInChild() {
  biasState.store(kRevoked, std::memory_order_relaxed);
  biasedHere = false;
  biasHeld.store(0, std::memory_order_relaxed);
  --depth;
  word.store(depth != 0 ? kHeld : kFree, std::memory_order_relaxed);
}

// Registered before main, once per process, so that every fork() is
// covered, also one before the lock's first use.
[[maybe_unused]] const bool kForkHandlersRegistered = [] {
  if (pthread_atfork(takeBeforeFork, releaseInParent, releaseInChild) != 0) {
    static const char kWhy[] = "ruv_lock: cannot register the lock's fork handlers\n";
    die(kWhy, sizeof kWhy - 1);
  }
  return true;
}();

}  // namespace

void lockSlow() {
  int state = biasState.load(std::memory_order_acquire);
  if (state == kUngranted) {
    const int granted = barrierAvailable() ? kGranted : kRevoked;
    if (biasState.compare_exchange_strong(state, granted, std::memory_order_acq_rel) &&
        granted == kGranted) {
      biasedHere = true;
      if (takeByBias())
        return;
    }
  }
  lockWord();
  if (biasState.load(std::memory_order_acquire) == kGranted)
    revokeBias();
}

void leaveBias() {
  biasedHere = false;
  biasHeld.store(0, std::memory_order_release);
  futexWake(biasHeld);
}

void wakeWaiter() {
  futexWake(word);
}

#ifdef RUV_LOCK_TEST_SEAMS
void resetForTest() {
  depth = 0;
  biasedHere = false;
  biasState.store(kUngranted);
  biasHeld.store(0);
  word.store(kFree);
}
#endif

}  // namespace ruv_internal
