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
  syscall(SYS_futex, futexWord(atomic), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWake(std::atomic<int>& atomic) {
  syscall(SYS_futex, futexWord(atomic), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

long membarrier(int command) {
  return syscall(__NR_membarrier, command, 0, 0);
}

// A forked child has the forking thread alone, and nothing says that the
// kernel keeps the barrier's registration for it: the child goes through
// the lock word from the start. A child of the owner that holds the lock
// by its bias lets go of it at its release, as the owner would after a
// revocation.
void forgetBiasInChild() {
  biasState.store(kRevoked, std::memory_order_relaxed);
  if (!biasedHere || depth == 0)
    biasHeld.store(0, std::memory_order_relaxed);
}

// Whether the bias can be granted: the kernel offers the process-wide
// barrier that a revocation needs, and this process is registered for it.
// Asked once.
bool barrierAvailable() {
  static const bool available = [] {
    const long commands = membarrier(MEMBARRIER_CMD_QUERY);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
      return false;
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0)
      return false;
    return pthread_atfork(nullptr, nullptr, forgetBiasInChild) == 0;
  }();
  return available;
}

// Waits until the lock word is free and takes it, marked as waited for.
// A thread that gets the lock this way keeps the mark, which costs at most
// one needless wake.
void lockWord() {
  int free = 0;
  if (word.compare_exchange_strong(free, 1, std::memory_order_acquire))
    return;
  while (word.exchange(2, std::memory_order_acquire) != 0)
    futexWait(word, 2);
}

// Called with the lock word held, by the first thread other than the
// owner: no one takes the lock by the bias any more once this returns.
void revokeBias() {
  biasState.store(kRevoked, std::memory_order_seq_cst);
  // The process registered for the first kind at the grant. Without a
  // barrier on the owner's side nothing would keep it out: better to stop.
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 && membarrier(MEMBARRIER_CMD_GLOBAL) != 0) {
    static const char kWhy[] = "ruv_lock: membarrier failed, cannot revoke the lock's bias\n";
    (void)!write(STDERR_FILENO, kWhy, sizeof kWhy - 1);
    std::abort();
  }
  while (biasHeld.load(std::memory_order_acquire) != 0)
    futexWait(biasHeld, 1);
}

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

}  // namespace ruv_internal
