#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The input and output budgets of the server's peers: the bounds, what all
// peers hold together, the peaks, the drops counted, and which peers go
// when a total is passed. It knows no sockets and no connections: the
// server tells it what each peer holds, asks it, and carries out what it
// decides (drops a peer, flushes its output), telling it what that gave
// back. All of it runs on the server's thread.
//
// A peer's own input count (`countInput`) and its peak of queued output
// (`countQueued`) are kept in the peer's connection and handed in by
// reference, so that counting needs no lookup.
class ServerBudgets {
 public:
  struct Bounds {
    size_t maxQueuedOutput = 0;       // output queued unread for one peer
    size_t maxQueuedOutputTotal = 0;  // output queued for all peers together
    size_t maxInputTotal = 0;         // input room of all peers together
  };
  // What dpctl status, the metrics and DpServer::Accounting show.
  struct Figures {
    size_t peakInputRoom = 0;
    size_t peakQueuedOutput = 0;  // as counted each time output is queued
    size_t peakPeerOutput = 0;    // the most one peer's queue has held
    unsigned long long droppedForInput = 0;
    unsigned long long droppedForOutput = 0;
  };
  // What one peer holds of a total. `peer` is the caller's name for it
  // (an index), handed back unchanged.
  struct Holding {
    size_t peer = 0;
    size_t held = 0;
  };

  // Output for one peer beyond this is sent at once rather than at the end
  // of the poll pass; small enough that a burst of hotlinks streams, large
  // enough that single messages still leave together.
  static constexpr size_t kEagerFlushBytes = 16 * 1024;

  explicit ServerBudgets(const Bounds& bounds) : bounds_(bounds) {}
  ServerBudgets(const ServerBudgets&) = delete;
  ServerBudgets& operator=(const ServerBudgets&) = delete;

  const Bounds& bounds() const { return bounds_; }
  const Figures& figures() const { return figures_; }

  // The peers that go for a total of `total` to be within `bound`, in the
  // order they go: those holding the most first, ties in the order of
  // `holdings` (connection order); each gives back all it holds, and the
  // peers go until what is left is within the bound. A peer holding
  // nothing never goes. Empty when `total` is within the bound.
  static std::vector<Holding> whoGoes(std::vector<Holding> holdings, size_t total, size_t bound);

  // --- Input: the room the peers' input buffers hold ---

  // A peer whose count was `counted` now holds `held` bytes of input room:
  // the total follows, and `counted` becomes `held`.
  void countInput(size_t& counted, size_t held) {
    inputRoom_ = inputRoom_ - counted + held;
    counted = held;
    figures_.peakInputRoom = std::max(figures_.peakInputRoom, inputRoom_);
  }
  size_t inputRoom() const { return inputRoom_; }
  bool inputPastTotal() const { return inputRoom_ > bounds_.maxInputTotal; }
  // The peers of `holdings` (their input counts) that go for the input room
  // to be within maxInputTotal; each is counted as dropped for its input.
  std::vector<Holding> inputToDrop(std::vector<Holding> holdings);

  // --- Output: what is queued unread for the peers ---

  // Whether `bytes` more fit within one peer's bound, its queue holding
  // `pending`, when the socket takes `room` of them at once.
  bool fitsPeer(size_t pending, size_t bytes, size_t room = 0) const {
    return pending + bytes <= bounds_.maxQueuedOutput + room;
  }
  // Whether `bytes` more output would pass the total, as last counted
  // (countOutput) and with what was queued since (countQueued).
  bool passesOutputTotal(size_t bytes = 0) const {
    return countedOutput_ + outputSinceCount_ + bytes > bounds_.maxQueuedOutputTotal;
  }
  // One peer's queue went from `before` to `pending` bytes: the total and
  // the peaks follow, `peerPeak` among them.
  void countQueued(size_t before, size_t pending, size_t& peerPeak) {
    outputSinceCount_ += pending - before;
    figures_.peakPeerOutput = std::max(figures_.peakPeerOutput, pending);
    peerPeak = std::max(peerPeak, pending);
    figures_.peakQueuedOutput =
        std::max(figures_.peakQueuedOutput, countedOutput_ + outputSinceCount_);
  }
  // Whether a peer whose queue holds `pending` is flushed at once; a peer
  // bound below the burst size is held to its own bound.
  bool flushesEagerly(size_t pending) const {
    return pending >= std::min(kEagerFlushBytes, bounds_.maxQueuedOutput);
  }
  // The peers of `holdings` (their queues, with what one of them is about to
  // be given) that go for `total` to be within maxQueuedOutputTotal; each
  // is counted as dropped for its output.
  std::vector<Holding> outputToDrop(std::vector<Holding> holdings, size_t total);
  // A peer is dropped for its own queue.
  void countOutputDrop() { ++figures_.droppedForOutput; }
  // All queued output, counted afresh: `total` bytes.
  void countOutput(size_t total) {
    countedOutput_ = total;
    outputSinceCount_ = 0;
  }
  // All queued output as last counted.
  size_t queuedOutput() const { return countedOutput_; }

 private:
  Bounds bounds_;
  Figures figures_;
  size_t inputRoom_ = 0;
  // All queued output as last counted, and what was queued since.
  size_t countedOutput_ = 0;
  size_t outputSinceCount_ = 0;
};
