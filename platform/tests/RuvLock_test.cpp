// The process lock, built with its test seams (RUV_LOCK_TEST_SEAMS): the
// stepped tests put its futex waits on a board where the test sees every
// sleeper and wakes, and step the threads through one interleaving each.
#include "RuvLock.h"

#include <gtest/gtest.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ruv_internal::biasHeld;
using ruv_internal::biasState;
using ruv_internal::word;

constexpr char kNoBarrier[] =
    "the kernel offers no process-wide barrier: the lock has no bias here";
// A forked child that deadlocks is killed after this long, so that the
// fault fails the test instead of hanging the suite.
constexpr unsigned kChildWatchdogSeconds = 10;

// The lock's futex waits and wakes, done on a board while it lives: a wait
// sleeps there, where the test sees it, until a wake of its word. The
// threads of a test report their steps under the same mutex, so that the
// test can wait for any mix of steps and sleepers.
class SteppedFutex {
 public:
  SteppedFutex() {
    current_ = this;
    ruv_internal::seams.futexWait = [](std::atomic<int>& atomic, int value) {
      current_->wait(atomic, value);
    };
    ruv_internal::seams.futexWake = [](std::atomic<int>& atomic) { current_->wake(atomic); };
  }
  ~SteppedFutex() {
    ruv_internal::seams.futexWait = nullptr;
    ruv_internal::seams.futexWake = nullptr;
    current_ = nullptr;
  }
  SteppedFutex(const SteppedFutex&) = delete;
  SteppedFutex& operator=(const SteppedFutex&) = delete;

  // Runs `step` under the board's mutex and tells every waiter.
  template <typename Step>
  void report(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    step();
    changed_.notify_all();
  }
  // Waits until `done` holds; it runs under the board's mutex.
  template <typename Done>
  void await(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, done);
  }
  // REQUIRES: called under the board's mutex (inside report or await).
  int asleepOn(const std::atomic<int>& atomic) const {
    return static_cast<int>(
        std::count_if(sleepers_.begin(), sleepers_.end(),
                      [&](const Sleeper* s) { return s->atomic == &atomic && !s->woken; }));
  }
  int asleep(const std::atomic<int>& atomic) {
    std::lock_guard<std::mutex> lock(mutex_);
    return asleepOn(atomic);
  }
  // Wakes every sleeper and lets every later wait return at once, so that a
  // test that found a lost wake ends instead of hanging.
  void releaseAll() {
    report([this] { released_ = true; });
  }

 private:
  struct Sleeper {
    const std::atomic<int>* atomic;
    bool woken;
  };

  void wait(std::atomic<int>& atomic, int value) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_ || atomic.load() != value)
      return;
    Sleeper sleeper{&atomic, false};
    sleepers_.push_back(&sleeper);
    changed_.notify_all();
    changed_.wait(lock, [&] { return sleeper.woken || released_; });
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &sleeper));
    changed_.notify_all();
  }
  void wake(std::atomic<int>& atomic) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Sleeper* s : sleepers_) {
      if (s->atomic == &atomic && !s->woken) {
        s->woken = true;
        break;
      }
    }
    changed_.notify_all();
  }

  static inline SteppedFutex* current_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sleeper*> sleepers_;
  bool released_ = false;
};

// Waits for a step of another thread that the lock's own words show, where
// no board is in use (across fork the real futex must be).
template <typename Done>
void awaitState(Done done) {
  while (!done())
    std::this_thread::yield();
}

// The calling thread takes and releases the lock first: it owns the bias,
// where the kernel lets it be granted.
bool takeTheBias() {
  ruv_lock();
  ruv_unlock();
  return biasState.load() == ruv_internal::kGranted;
}

// Another thread takes the bias and the calling thread revokes it: from
// then on both go through the lock word.
void endTheBias() {
  std::thread([] { takeTheBias(); }).join();
  RuvLockGuard revoke;
}

class RuvLockTest : public testing::Test {
 protected:
  // Every test starts as a process does, so that its first thread to take
  // the lock owns the bias, also when the tests share one process.
  void SetUp() override { ruv_internal::resetForTest(); }
};

// Where the kernel offers the process-wide barrier, the first thread to take
// the lock owns the bias and holds it without touching the lock word; where
// it does not, the bias is never granted. (The stepped tests skip where
// there is no bias: this one says whether that is the kernel's doing.)
TEST_F(RuvLockTest, FirstThreadTakesItByTheBiasWhereTheKernelOffersTheBarrier) {
  const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  const bool offered = commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0;
  ruv_lock();
  ruv_lock();
  EXPECT_EQ(biasState.load(), offered ? ruv_internal::kGranted : ruv_internal::kRevoked);
  EXPECT_EQ(biasHeld.load(), offered ? 1 : 0);
  EXPECT_EQ(word.load(), offered ? ruv_internal::kFree : ruv_internal::kHeld);
  ruv_unlock();
  ruv_unlock();
  EXPECT_EQ(biasHeld.load(), 0);
  EXPECT_EQ(word.load(), ruv_internal::kFree);
}

// How the first thread holds the lock when another asks for it.
enum class Held { kByBias, kByWord };
std::string heldName(const testing::TestParamInfo<Held>& info) {
  return info.param == Held::kByBias ? "ByBias" : "ByWord";
}

class RuvLockHeldTest : public RuvLockTest, public testing::WithParamInterface<Held> {
 protected:
  // The calling thread takes the lock in the way of the test's parameter
  // and holds it once; false where that way does not exist here.
  bool holdAsTheParameterSays() {
    if (GetParam() == Held::kByBias) {
      if (!takeTheBias())
        return false;
    } else {
      endTheBias();
    }
    ruv_lock();
    EXPECT_EQ((GetParam() == Held::kByBias ? biasHeld : word).load(), 1);
    return true;
  }
};

// The holder may take the lock again; another thread that asks sleeps
// (revoking the bias, or on the lock word) through the inner release, and
// the last release wakes it and lets it in.
TEST_P(RuvLockHeldTest, HolderExcludesAnotherThreadUntilItsLastRelease) {
  SteppedFutex board;
  if (!holdAsTheParameterSays())
    GTEST_SKIP() << kNoBarrier;
  ruv_lock();
  bool otherInside = false;
  std::thread other([&] {
    ruv_lock();
    board.report([&] { otherInside = true; });
    ruv_unlock();
  });
  auto otherAsleep = [&] { return board.asleepOn(biasHeld) + board.asleepOn(word); };
  board.await([&] { return otherAsleep() == 1 || otherInside; });
  EXPECT_FALSE(otherInside) << "the other thread came in while the lock was held";
  ruv_unlock();
  board.report([&] { EXPECT_EQ(otherAsleep(), 1) << "the inner release let the other thread go"; });
  ruv_unlock();
  const int stillAsleep = board.asleep(biasHeld) + board.asleep(word);
  EXPECT_EQ(stillAsleep, 0) << "the last release did not wake the thread that waited";
  if (stillAsleep != 0)
    board.releaseAll();
  other.join();
  EXPECT_TRUE(otherInside);
}

INSTANTIATE_TEST_SUITE_P(Holds, RuvLockHeldTest, testing::Values(Held::kByBias, Held::kByWord),
                         heldName);

// The owner that asks for the lock again after another thread revoked the
// bias and holds the lock does not come in by the bias: it sleeps on the
// lock word until the other thread releases it.
TEST_F(RuvLockTest, OwnerFindingTheBiasRevokedWaitsForTheLockWord) {
  SteppedFutex board;
  bool biasKnown = false;
  bool granted = false;
  bool ask = false;
  bool ownerInside = false;
  std::thread owner([&] {
    const bool bias = takeTheBias();
    board.report([&] {
      biasKnown = true;
      granted = bias;
    });
    board.await([&] { return ask; });
    ruv_lock();
    board.report([&] { ownerInside = true; });
    ruv_unlock();
  });
  board.await([&] { return biasKnown; });
  if (granted)
    ruv_lock();  // revokes the bias; the owner is outside, so at once
  board.report([&] { ask = true; });
  if (granted) {
    board.await([&] { return board.asleepOn(word) == 1 || ownerInside; });
    EXPECT_FALSE(ownerInside) << "the owner came in by a revoked bias";
    ruv_unlock();
  }
  owner.join();
  if (!granted)
    GTEST_SKIP() << kNoBarrier;
  EXPECT_TRUE(ownerInside);
}

// The owner marks itself inside, and before it reads the bias state another
// thread revokes the bias and sleeps until the owner is outside. The owner
// sees the revocation, lets go of the bias and wakes the revoker, which
// comes in first; the owner follows by the lock word.
struct RevokedMidTake {
  SteppedFutex board;
  bool armed = false;
  bool revokerInside = false;
  bool ownerInside = false;
  int order = 0;
  int revokerTurn = 0;
  int ownerTurn = 0;
  std::thread revoker;

  static inline RevokedMidTake* current = nullptr;

  // The seam, on the owner's thread, with the owner marked inside.
  static void revokeNow() {
    RevokedMidTake& t = *current;
    if (!t.armed)
      return;
    t.armed = false;
    t.revoker = std::thread([&t] {
      ruv_lock();
      t.board.report([&t] {
        t.revokerInside = true;
        t.revokerTurn = ++t.order;
      });
      ruv_unlock();
    });
    t.board.await([&t] { return t.board.asleepOn(biasHeld) == 1 || t.revokerInside; });
  }
};

TEST_F(RuvLockTest, OwnerRevokedBetweenItsMarkAndItsCheckWakesTheRevoker) {
  RevokedMidTake t;
  RevokedMidTake::current = &t;
  bool biasKnown = false;
  bool granted = false;
  std::thread owner([&] {
    const bool bias = takeTheBias();
    t.board.report([&] {
      biasKnown = true;
      granted = bias;
    });
    if (!bias)
      return;
    t.armed = true;
    ruv_internal::seams.ownerMarkedInside = &RevokedMidTake::revokeNow;
    ruv_lock();
    t.board.report([&] {
      t.ownerInside = true;
      t.ownerTurn = ++t.order;
    });
    ruv_unlock();
  });
  t.board.await([&] { return biasKnown; });
  if (granted) {
    // Both in, or both asleep with nobody left to wake them.
    bool stuck = false;
    t.board.await([&] {
      stuck = t.board.asleepOn(biasHeld) == 1 && t.board.asleepOn(word) == 1;
      return (t.ownerInside && t.revokerInside) || stuck;
    });
    EXPECT_FALSE(stuck) << "the owner let go of the bias without waking the revoker";
    if (stuck)
      t.board.releaseAll();
  }
  owner.join();
  ruv_internal::seams.ownerMarkedInside = nullptr;
  RevokedMidTake::current = nullptr;
  if (!granted)
    GTEST_SKIP() << kNoBarrier;
  t.revoker.join();
  EXPECT_EQ(t.revokerTurn, 1) << "the owner came in by a bias it had seen revoked";
  EXPECT_EQ(t.ownerTurn, 2);
}

// A forked child's lock, the forking thread alone: `held` times held (by
// that thread) at the fork. It releases them, takes the lock, makes a
// thread of its own wait for it and lets it in. The child's exit status.
int childUsesTheLock(int held) {
  alarm(kChildWatchdogSeconds);
  for (int i = 0; i < held; ++i)
    ruv_unlock();
  ruv_lock();
  if (word.load() != ruv_internal::kHeld)
    return 2;  // taken by a bias the child should not have
  std::atomic<bool> taken{false};
  std::thread other([&taken] {
    RuvLockGuard guard;
    taken = true;
  });
  awaitState([] { return word.load() == ruv_internal::kHeldWaitedFor; });
  const bool waited = !taken;
  ruv_unlock();
  other.join();
  RuvLockGuard again;
  return waited && taken ? 0 : 1;
}

// The exit status of a child that runs `body`, or -1 when it did not exit.
template <typename Body>
int inChild(Body body) {
  const pid_t child = fork();
  if (child == 0)
    _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// The forking thread holds the lock while another waits for it: to revoke
// the bias (holding the lock word), or for the lock word. The child holds
// the lock as the forking thread did, without the waiter, and the waiter
// gets it in the parent.
TEST_P(RuvLockHeldTest, ForkWhileTheForkerHoldsItAndAnotherThreadWaits) {
  if (!holdAsTheParameterSays())
    GTEST_SKIP() << kNoBarrier;
  std::atomic<bool> otherInside{false};
  std::thread other([&otherInside] {
    RuvLockGuard guard;
    otherInside = true;
  });
  if (GetParam() == Held::kByBias)
    awaitState([] { return biasState.load() == ruv_internal::kRevoked; });
  else
    awaitState([] { return word.load() == ruv_internal::kHeldWaitedFor; });
  EXPECT_EQ(inChild([] { return childUsesTheLock(1); }), 0);
  EXPECT_FALSE(otherInside);
  ruv_unlock();
  other.join();
  EXPECT_TRUE(otherInside);
}

// The owner forks without holding the lock. Once fork has taken it, by the
// bias, another thread revokes the bias and waits for the owner, holding
// the lock word: the child finds the lock free, and the revoker gets it in
// the parent.
TEST_F(RuvLockTest, RevokerThatWaitsForTheForkIsNotInTheChild) {
  if (!takeTheBias())
    GTEST_SKIP() << kNoBarrier;
  static std::thread revoker;
  static std::atomic<bool> revokerInside{false};
  ruv_internal::seams.lockTakenForFork = [] {
    ruv_internal::seams.lockTakenForFork = nullptr;
    revoker = std::thread([] {
      RuvLockGuard guard;
      revokerInside = true;
    });
    awaitState([] { return biasState.load() == ruv_internal::kRevoked; });
  };
  const int status = inChild([] { return childUsesTheLock(0); });
  ASSERT_TRUE(revoker.joinable());
  revoker.join();
  EXPECT_TRUE(revokerInside);
  EXPECT_EQ(status, 0);
}

// Another thread holds the lock, in the middle of a change of what it
// guards, when this one forks: fork waits until it is released, and the
// child sees the whole change and finds the lock free.
TEST_P(RuvLockHeldTest, ForkWaitsUntilNoOtherThreadHoldsIt) {
  if (GetParam() == Held::kByWord)
    endTheBias();
  int first = 0;
  int second = 0;
  std::atomic<bool> holding{false};
  std::atomic<bool> forkReturned{false};
  std::atomic<bool> granted{true};
  std::thread holder([&] {
    if (GetParam() == Held::kByBias)
      granted = takeTheBias();
    RuvLockGuard guard;
    first = 1;
    holding = true;
    // The forking thread waits: revoking the bias, or on the lock word.
    awaitState([&] {
      return forkReturned ||
             (GetParam() == Held::kByBias ? biasState.load() == ruv_internal::kRevoked
                                          : word.load() == ruv_internal::kHeldWaitedFor);
    });
    second = 1;
  });
  awaitState([&] { return holding.load(); });
  if (!granted) {
    forkReturned = true;
    holder.join();
    GTEST_SKIP() << kNoBarrier;
  }
  const int status = inChild([&] { return first == 1 && second == 1 ? childUsesTheLock(0) : 3; });
  forkReturned = true;
  holder.join();
  EXPECT_EQ(status, 0) << (status == 3 ? "the child saw a change half made" : "");
}

// A child of the owner goes through the lock word from the start: it never
// revokes a bias, so it needs no barrier, whose registration the kernel may
// not keep for it. Here the child's barrier fails, as it would then.
TEST_F(RuvLockTest, ForkedChildOfTheOwnerNeedsNoBarrier) {
  if (!takeTheBias())
    GTEST_SKIP() << kNoBarrier;
  static pid_t parent = 0;
  parent = getpid();
  ruv_internal::seams.membarrier = [](int command) -> long {
    if (getpid() != parent) {
      errno = EPERM;
      return -1;
    }
    return syscall(__NR_membarrier, command, 0, 0);
  };
  const int status = inChild([] { return childUsesTheLock(0); });
  ruv_internal::seams.membarrier = nullptr;
  EXPECT_EQ(status, 0);
}

// Threads that queue for the lock sleep and are woken in turn: every
// increment made under it counts, and nobody is left asleep.
TEST_F(RuvLockTest, ContendedThreadsEachGetItAndNoIncrementIsLost) {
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
// inside, while another thread comes and revokes it with the kernel's
// barrier: from then on both queue for it, and no increment made under it
// is lost. (The stepped tests above pin each interleaving; this one runs
// the real barrier and futex.)
TEST_F(RuvLockTest, RevokedWhileTheOwnerHoldsItOverAndOver) {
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

}  // namespace
