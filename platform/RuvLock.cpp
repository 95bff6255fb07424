#include "RuvLock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ruv_internal {

namespace {
// The word as the kernel's futex calls take it.
int* futexWord() {
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "the lock word must be a plain int");
  return reinterpret_cast<int*>(&word);
}
}  // namespace

void lockContended() {
  // Marks the lock as waited for before sleeping, so that the holder's
  // release wakes a sleeper; a thread that gets the lock this way keeps the
  // mark, which costs at most one needless wake.
  while (word.exchange(2, std::memory_order_acquire) != 0)
    syscall(SYS_futex, futexWord(), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
}

void wakeWaiter() {
  syscall(SYS_futex, futexWord(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace ruv_internal
