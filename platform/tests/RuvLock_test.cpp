#include "RuvLock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

// Every test runs in a process of its own, so the first thread to take the
// lock in a test is the one that owns its bias.
namespace {

TEST(RuvLockTest, IsReentrantAndExcludesOtherThreads) {
  ruv_lock();
  ruv_lock();
  bool taken = false;
  std::thread other([&taken] {
    RuvLockGuard guard;
    taken = true;
  });
  ruv_unlock();
  EXPECT_FALSE(taken);  // still held once
  ruv_unlock();
  other.join();
  EXPECT_TRUE(taken);
}

// Threads that queue for the lock sleep and are woken in turn: every
// increment made under it counts, and nobody is left asleep.
TEST(RuvLockTest, ContendedThreadsEachGetItAndNoIncrementIsLost) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; ++i) {
        RuvLockGuard outer;
        RuvLockGuard nested;
        const long seen = counter;
        if (i % 512 == 0)
          std::this_thread::yield();  // lets the others pile up behind the holder
        counter = seen + 1;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// The owner keeps taking the lock by its bias, and spends most of its time
// inside, while another thread comes and revokes it: the revoker waits for
// the owner to come out, from then on both queue for it, and no increment
// made under it is lost.
TEST(RuvLockTest, RevokedWhileTheOwnerHoldsItOverAndOver) {
  constexpr int kOwnerRounds = 3000;
  constexpr int kOtherRounds = 100000;
  long counter = 0;
  std::atomic<bool> ownerInside{false};
  std::thread other;
  for (int i = 0; i < kOwnerRounds; ++i) {
    RuvLockGuard guard;
    const long seen = counter;
    if (i == 10) {
      other = std::thread([&] {
        while (!ownerInside.load())
          std::this_thread::yield();
        for (int j = 0; j < kOtherRounds; ++j) {
          RuvLockGuard held;
          const long got = counter;
          counter = got + 1;
        }
      });
    }
    ownerInside.store(true);
    for (int k = 0; k < 20; ++k)
      std::this_thread::yield();  // the other thread comes while the owner is inside
    counter = seen + 1;
  }
  other.join();
  EXPECT_EQ(counter, long{kOwnerRounds} + kOtherRounds);
}

// A child forked while the owner holds the lock by its bias releases it
// there and takes it again by the lock word, from its own threads too.
TEST(RuvLockTest, ForkedChildTakesItByTheLockWord) {
  ruv_lock();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ruv_unlock();
    bool taken = false;
    ruv_lock();
    std::thread other([&taken] {
      RuvLockGuard guard;
      taken = true;
    });
    usleep(20000);  // time for the other thread to take it, were it free
    const bool waited = !taken;
    ruv_unlock();
    other.join();
    RuvLockGuard again;
    _exit(waited && taken ? 0 : 1);
  }
  ruv_unlock();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
