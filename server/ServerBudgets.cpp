// The budgets: the input room and the output queued, per peer and for all
// peers together (ServerBudgets), and how the server carries out what they
// decide: a peer past a bound is dropped, those holding the most first.
#include "ServerBudgets.h"

#include <algorithm>
#include <string>
#include <vector>

#include "DpServer.h"
#include "ServerConnection.h"

std::vector<ServerBudgets::Holding> ServerBudgets::whoGoes(std::vector<Holding> holdings,
                                                           size_t total, size_t bound) {
  std::vector<Holding> going;
  if (total <= bound)
    return going;
  holdings.erase(std::remove_if(holdings.begin(), holdings.end(),
                                [](const Holding& h) { return h.held == 0; }),
                 holdings.end());
  std::stable_sort(holdings.begin(), holdings.end(),
                   [](const Holding& a, const Holding& b) { return a.held > b.held; });
  for (const Holding& h : holdings) {
    if (total <= bound)
      break;
    going.push_back(h);
    total -= std::min(total, h.held);
  }
  return going;
}

std::vector<ServerBudgets::Holding> ServerBudgets::inputToDrop(std::vector<Holding> holdings) {
  std::vector<Holding> going = whoGoes(std::move(holdings), inputRoom_, bounds_.maxInputTotal);
  figures_.droppedForInput += going.size();
  return going;
}

std::vector<ServerBudgets::Holding> ServerBudgets::outputToDrop(std::vector<Holding> holdings,
                                                                size_t total) {
  std::vector<Holding> going = whoGoes(std::move(holdings), total, bounds_.maxQueuedOutputTotal);
  figures_.droppedForOutput += going.size();
  return going;
}

void DpServer::countInput(Connection& c) {
  budgets_.countInput(c.countedInput, c.socket != nullptr ? c.socket->inputCapacity() : 0);
}

void DpServer::boundTotalInput() {
  if (!budgets_.inputPastTotal())
    return;
  std::vector<ServerBudgets::Holding> holdings;
  for (size_t i = 0; i < connections_.size(); ++i) {
    const Connection& c = *connections_[i];
    if (!c.closing)
      holdings.push_back({i, c.countedInput});
  }
  // Each drop gives back all the input room the peer holds (drop discards
  // its input), as the choice assumes.
  for (const ServerBudgets::Holding& h : budgets_.inputToDrop(std::move(holdings))) {
    drop(*connections_[h.peer],
         "the input room held for all peers passed " + std::to_string(options_.maxInputTotal) +
             " bytes and this peer held " + std::to_string(h.held) + " bytes of it, the most");
  }
}

bool DpServer::admitOutput(Connection& c, size_t bytes) {
  if (!budgets_.fitsPeer(c.socket->pendingOutput(), bytes)) {
    // What the socket takes now makes room.
    if (c.socket->pendingOutput() > 0)
      flushOutput(c);
    if (c.closing)
      return false;
    // What the socket takes at once does not wait in the queue: only the
    // rest counts against the bound, as when it had been encoded and sent.
    const size_t room = c.socket->pendingOutput() == 0 ? c.socket->sendRoom() : 0;
    if (!budgets_.fitsPeer(c.socket->pendingOutput(), bytes, room)) {
      budgets_.countOutputDrop();
      drop(c, "more than " + std::to_string(options_.maxQueuedOutput) +
                  " bytes of output queued unread (slow peer)");
      return false;
    }
  }
  // A write fans out to every watcher within one pass; the total is held
  // to its bound then, before each share is encoded.
  if (budgets_.passesOutputTotal(bytes)) {
    boundTotalOutput(&c, bytes);
    if (c.closing)
      return false;
  }
  return true;
}

void DpServer::boundQueued(Connection& c, size_t before) {
  budgets_.countQueued(before, c.socket->pendingOutput(), c.counters.peakQueuedOutput);
  if (budgets_.passesOutputTotal()) {
    boundTotalOutput();
    if (c.closing)
      return;
  }
  // A long burst for one peer goes out as it is made, so the peer starts
  // on it while the rest is still being produced.
  if (!budgets_.flushesEagerly(c.socket->pendingOutput()))
    return;
  flushOutput(c);
  if (!c.closing && !budgets_.fitsPeer(c.socket->pendingOutput(), 0)) {
    budgets_.countOutputDrop();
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
    std::vector<ServerBudgets::Holding> holdings;
    for (size_t i = 0; i < connections_.size(); ++i) {
      const Connection* c = connections_[i].get();
      if (!c->closing)
        holdings.push_back({i, c->socket->pendingOutput() + (c == adding ? extra : 0)});
    }
    for (const ServerBudgets::Holding& h :
         budgets_.outputToDrop(std::move(holdings), total + extra)) {
      Connection& c = *connections_[h.peer];
      total -= c.socket->pendingOutput();
      const bool isAdding = &c == adding;
      drop(c, "the output queued for all peers " +
                  std::string(isAdding ? "would pass " : "passed ") +
                  std::to_string(options_.maxQueuedOutputTotal) + " bytes and this peer " +
                  (isAdding ? "would hold " : "held ") + std::to_string(h.held) +
                  " bytes of it, the most (slow peer)");
    }
  }
  budgets_.countOutput(total);
}
