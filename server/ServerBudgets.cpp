// The budgets: the input room and the output queued, per peer and for all
// peers together; a peer past a bound is dropped, those holding the most
// first.
#include <algorithm>
#include <string>
#include <vector>

#include "DpServer.h"
#include "ServerConnection.h"

using server_internal::kEagerFlushBytes;

void DpServer::countInput(Connection& c) {
  const size_t held = c.socket != nullptr ? c.socket->inputCapacity() : 0;
  inputRoom_ = inputRoom_ - c.countedInput + held;
  c.countedInput = held;
  stats_.peakInputRoom = std::max(stats_.peakInputRoom, inputRoom_);
}

void DpServer::boundTotalInput() {
  if (inputRoom_ <= options_.maxInputTotal)
    return;
  std::vector<Connection*> holders;
  for (auto& c : connections_) {
    if (!c->closing && c->countedInput > 0)
      holders.push_back(c.get());
  }
  std::stable_sort(holders.begin(), holders.end(), [](const Connection* a, const Connection* b) {
    return a->countedInput > b->countedInput;
  });
  for (Connection* c : holders) {
    if (inputRoom_ <= options_.maxInputTotal)
      break;
    const size_t held = c->countedInput;
    ++stats_.droppedForInput;
    drop(*c, "the input room held for all peers passed " + std::to_string(options_.maxInputTotal) +
                 " bytes and this peer held " + std::to_string(held) + " bytes of it, the most");
  }
}

bool DpServer::admitOutput(Connection& c, size_t bytes) {
  if (c.socket->pendingOutput() + bytes > options_.maxQueuedOutput) {
    // What the socket takes now makes room.
    if (c.socket->pendingOutput() > 0)
      flushOutput(c);
    if (c.closing)
      return false;
    // What the socket takes at once does not wait in the queue: only the
    // rest counts against the bound, as when it had been encoded and sent.
    const size_t room = c.socket->pendingOutput() == 0 ? c.socket->sendRoom() : 0;
    if (c.socket->pendingOutput() + bytes > options_.maxQueuedOutput + room) {
      ++stats_.droppedForOutput;
      drop(c, "more than " + std::to_string(options_.maxQueuedOutput) +
                  " bytes of output queued unread (slow peer)");
      return false;
    }
  }
  // A write fans out to every watcher within one pass; the total is held
  // to its bound then, before each share is encoded.
  if (countedOutput_ + outputSinceCount_ + bytes > options_.maxQueuedOutputTotal) {
    boundTotalOutput(&c, bytes);
    if (c.closing)
      return false;
  }
  return true;
}

void DpServer::boundQueued(Connection& c, size_t before) {
  const size_t pending = c.socket->pendingOutput();
  outputSinceCount_ += pending - before;
  stats_.peakPeerOutput = std::max(stats_.peakPeerOutput, pending);
  c.counters.peakQueuedOutput = std::max(c.counters.peakQueuedOutput, pending);
  stats_.peakQueuedOutput = std::max(stats_.peakQueuedOutput, countedOutput_ + outputSinceCount_);
  if (countedOutput_ + outputSinceCount_ > options_.maxQueuedOutputTotal) {
    boundTotalOutput();
    if (c.closing)
      return;
  }
  // A long burst for one peer goes out as it is made, so the peer starts
  // on it while the rest is still being produced; a peer bound below the
  // burst size is held to its own bound.
  if (c.socket->pendingOutput() < std::min(kEagerFlushBytes, options_.maxQueuedOutput))
    return;
  flushOutput(c);
  if (!c.closing && c.socket->pendingOutput() > options_.maxQueuedOutput) {
    ++stats_.droppedForOutput;
    drop(c, "more than " + std::to_string(options_.maxQueuedOutput) +
                " bytes of output queued unread (slow peer)");
  }
}

void DpServer::flushOutput(Connection& c) {
  storeWrites();
  std::string error;
  const size_t before = c.socket->pendingOutput();
  const bool sent = c.socket->flush(error);
  c.counters.bytesOut += before - std::min(before, c.socket->pendingOutput());
  if (!sent) {
    drop(c, "send failed: " + error);
    return;
  }
  if (c.refused && c.refusalDueMs < 0 && c.socket->pendingOutput() == 0)
    drop(c, "refused");
}

void DpServer::boundTotalOutput(Connection* adding, size_t extra) {
  // Runs every poll pass: the peers are only listed once the bound is passed.
  size_t total = 0;
  for (auto& c : connections_) {
    if (!c->closing)
      total += c->socket->pendingOutput();
  }
  if (adding == nullptr)
    extra = 0;
  if (total + extra > options_.maxQueuedOutputTotal) {
    // `adding` counts with the share it is about to be given.
    const auto held = [adding, extra](const Connection* c) {
      return c->socket->pendingOutput() + (c == adding ? extra : 0);
    };
    std::vector<Connection*> holders;
    for (auto& c : connections_) {
      if (!c->closing && held(c.get()) > 0)
        holders.push_back(c.get());
    }
    std::stable_sort(
        holders.begin(), holders.end(),
        [&held](const Connection* a, const Connection* b) { return held(a) > held(b); });
    for (Connection* c : holders) {
      if (total + extra <= options_.maxQueuedOutputTotal)
        break;
      const size_t h = held(c);
      total -= c->socket->pendingOutput();
      const bool isAdding = c == adding;
      if (isAdding)
        extra = 0;
      ++stats_.droppedForOutput;
      drop(*c, "the output queued for all peers " +
                   std::string(isAdding ? "would pass " : "passed ") +
                   std::to_string(options_.maxQueuedOutputTotal) + " bytes and this peer " +
                   (isAdding ? "would hold " : "held ") + std::to_string(h) +
                   " bytes of it, the most (slow peer)");
    }
  }
  countedOutput_ = total;
  outputSinceCount_ = 0;
}
