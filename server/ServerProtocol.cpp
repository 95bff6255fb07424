// The protocol: what each frame of a registered peer does, the Hello and
// its refusals, and the answers, hotlinks and other messages queued for a
// peer, held to its budgets (ServerBudgets.cpp) before they are encoded.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "DpServer.h"
#include "ServerConnection.h"
#include "net/AuthToken.h"
#include "net/StatusCodec.h"
#include "net/WireCodec.h"

using server_internal::durationText;
using server_internal::kEagerFlushBytes;

namespace {

// A hotlink frame takes more groups until it is this long; a frame is
// handled whole at the other end, so it is kept to about one eager flush.
constexpr size_t kMaxHotLinkFrameBytes = kEagerFlushBytes;
// The error of an answer to a request the engine cannot serve.
constexpr int kNoSuchElementError = 1;
// Sources of failed Hellos remembered at most; past it the oldest go.
constexpr size_t kMaxHelloSources = 4096;
// Sources named in one log line of failed Hellos at most.
constexpr size_t kMaxLoggedHelloSources = 5;
// Sources counted for one such line at most; the rest count as others.
constexpr size_t kMaxCountedHelloSources = 256;
// Rounds of reading a dead holder's last frames at most; its peer has
// closed, so what is left is in the socket and ends long before.
constexpr int kMaxHolderDrainRounds = 1024;

// True when the peer has closed its end (or reset the connection): what
// it sent before may still be unread.
bool peerHasClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void DpServer::queueMessage(Connection& c, const DpMsg& msg) {
  if (c.closing)
    return;
  const size_t size = encodedMessageSize(msg);
  if (size == kNoWireForm || size > kFrameHeaderSize + kMaxFramePayload) {
    drop(c, "a message for it does not fit in one frame");
    return;
  }
  if (!admitOutput(c, size))
    return;
  size_t before = c.socket->pendingOutput();
  if (!encodeMessage(c.socket->output(), msg)) {
    drop(c, "a message for it does not fit in one frame");
    return;
  }
  ++c.counters.framesOut;
  boundQueued(c, before);
}

bool DpServer::appendHotLinkGroup(Connection& c, const DpEngine::HotLinkItem* items, size_t count) {
  FrameSocket& socket = *c.socket;
  const auto group = [items, count](WireWriter& w) {
    if (count == 1)
      return writeSingleItemGroup(w, items[0].id, items[0].value);
    w.u32(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
      if (!writeValueItem(w, items[i].id, items[i].value))
        return false;
    }
    return true;
  };
  if (socket.isOpen(c.hotLinks) && socket.frameSize(c.hotLinks) < kMaxHotLinkFrameBytes) {
    const FrameSocket::AddResult added = socket.addItem(c.hotLinks, group);
    if (added != FrameSocket::AddResult::TooLarge)
      return added == FrameSocket::AddResult::Added;
    // A group too big to join the frame may still fit one of its own.
  }
  c.hotLinks = socket.openFrame(FrameType::HotLink);
  if (socket.addItem(c.hotLinks, group) != FrameSocket::AddResult::Added) {
    socket.abandonFrame(c.hotLinks);
    return false;
  }
  ++c.counters.framesOut;
  return true;
}

void DpServer::queueHotLink(Connection& c, const DpEngine::HotLinkItem* items, size_t count) {
  if (c.closing)
    return;
  // The group's size, known from the values: a peer over its bound is
  // dropped before the group is encoded for it.
  size_t group = 4;  // the item count
  for (size_t i = 0; i < count && group != kNoWireForm; ++i) {
    const size_t item = encodedValueItemSize(items[i].value);
    group = item == kNoWireForm || item > kMaxFramePayload ? kNoWireForm : group + item;
  }
  if (group == kNoWireForm || group > kMaxFramePayload - 4) {
    drop(c, "a message for it does not fit in one frame");
    return;
  }
  // At most a frame header and a group count come with it.
  if (!admitOutput(c, kFrameHeaderSize + 4 + group))
    return;
  size_t before = c.socket->pendingOutput();
  if (!appendHotLinkGroup(c, items, count)) {
    drop(c, "a message for it does not fit in one frame");
    return;
  }
  ++c.counters.hotLinksSent;
  boundQueued(c, before);
}

void DpServer::refuse(Connection& c, const std::string& logged, const std::string& told) {
  logLine("refused " + peerName(c) + ": " + logged);
  encodeRefused(c.socket->output(), told);
  c.refused = true;
}

void DpServer::registerPeer(Connection& c, const std::vector<uint8_t>& payload) {
  HelloFrame hello;
  if (!decodeHello(payload, hello)) {
    drop(c, "malformed Hello frame");
    return;
  }
  c.who = hello.who;
  c.program = hello.program;
  // A peer that has closed its end already (a manager that gave up waiting
  // while the server stalled) is not registered: its number would be held
  // by no one, and the live attempt after it refused.
  if (peerHasClosed(c.socket->fd())) {
    ++stats_.closedBeforeHello;
    drop(c, "the peer had closed its end before its Hello was handled");
    return;
  }
  if (!options_.authToken.empty() && !authTokensEqual(options_.authToken, hello.token)) {
    failHello(c, hello.token.empty() ? "no auth token" : "wrong auth token");
    return;
  }
  ManagerIdentifier who = hello.who;
  if (who.getManType() == CLIENT_MAN && who.getManNum() == 0) {
    who = ManagerIdentifier(CLIENT_MAN, nextClientNumber_++, who.getReplica());
  }
  c.who = who;
  // A number is refused as taken only while its holder is alive.
  if (who.getManType() != CLIENT_MAN) {
    for (auto& other : connections_) {
      Connection& h = *other;
      if (&h != &c && h.session != 0 && h.who.getManType() == who.getManType() &&
          h.who.getManNum() == who.getManNum()) {
        retireDeadHolder(h);
        break;
      }
    }
    // The holder's last frames may have pushed the input past its bound.
    if (c.closing)
      return;
  }
  Connection* conn = &c;
  std::string error;
  DpEngine::SessionId session = engine_.openSession(
      who, [this, conn](std::unique_ptr<DpMsg> msg) { queueMessage(*conn, *msg); }, &error);
  if (session == 0) {
    if (error.empty())
      error = "refused";
    refuse(c, error, error);
    return;
  }
  c.session = session;
  // Hotlinks are encoded as they come, into the pass's hotlink frame.
  engine_.setHotLinkSink(session, [this, conn](const DpEngine::HotLinkItem* items, size_t count) {
    queueHotLink(*conn, items, count);
  });
  c.registered = true;
  c.socket->setMaxPayload(kMaxFramePayload);
  if (!encodeWelcome(c.socket->output(), who.getManNum(), engine_.identification())) {
    drop(c, "the identification does not fit in one frame");
    return;
  }
  ++c.counters.framesOut;
  // Right behind the Welcome, so that a client can send SingleWrites
  // frames from its first write on.
  encodeMessage(c.socket->output(), DpMsg(kServerTakesSingleWrites));
  ++c.counters.framesOut;
  // A command-line client comes and goes with every command.
  logLine(who.getManType() == CLIENT_MAN ? LogLevel::Debug : LogLevel::Info,
          "connected " + peerName(c));
}

bool DpServer::retireDeadHolder(Connection& h) {
  if (!h.closing) {
    if (!peerHasClosed(h.socket->fd()))
      return false;  // alive: it keeps its number
    // What it sent before it closed is handled first; it is all in the
    // socket, so the reads come to its end.
    for (int round = 0; round < kMaxHolderDrainRounds && !h.closing; ++round)
      serviceInput(h, holderFrame_);
    drop(h, "closed by the peer");
  }
  // Closed now, not at the end of the pass: its session ends and the
  // number is free for the Hello that claims it.
  ++stats_.deadHoldersClosed;
  closeConnection(h, h.closeReason);
  return true;
}

std::string DpServer::sourceOf(Connection& c) {
  if (c.source.empty()) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (getsockopt(c.socket->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
      c.source = "uid " + std::to_string(cred.uid);
    } else {
      c.source = "an unknown peer";
    }
  }
  return c.source;
}

void DpServer::failHello(Connection& c, const std::string& why) {
  const long long now = nowMs();
  ++stats_.failedHellos;
  const std::string source = sourceOf(c);
  auto found = helloSources_.find(source);
  if (found == helloSources_.end()) {
    if (helloSources_.size() >= kMaxHelloSources) {
      for (auto i = helloSources_.begin(); i != helloSources_.end();) {
        if (now - i->second.lastFailureMs > kHelloFailureMemoryMs) {
          i = helloSources_.erase(i);
        } else {
          ++i;
        }
      }
    }
    if (helloSources_.size() >= kMaxHelloSources) {
      auto oldest = helloSources_.begin();
      for (auto i = helloSources_.begin(); i != helloSources_.end(); ++i) {
        if (i->second.lastFailureMs < oldest->second.lastFailureMs)
          oldest = i;
      }
      helloSources_.erase(oldest);
    }
    found = helloSources_.emplace(source, HelloSource()).first;
  }
  HelloSource& from = found->second;
  if (from.failures > 0 && now - from.lastFailureMs > kHelloFailureMemoryMs)
    from = HelloSource();
  ++from.failures;
  from.lastFailureMs = now;
  // Past its first failures a source's refusals wait longer and longer and
  // leave one at a time, however many connections it opens.
  long long due = now;
  if (from.failures > kFreeHelloFailures) {
    const unsigned int doublings = std::min(from.failures - kFreeHelloFailures - 1, 16u);
    const long long delay =
        std::min(kMaxHelloFailureDelayMs, kFirstHelloFailureDelayMs << doublings);
    due = std::max(now, from.lastRefusalMs) + delay;
    due = std::min(due, now + options_.helloTimeoutMs);
  }
  from.lastRefusalMs = std::max(from.lastRefusalMs, due);

  // The first failure of a quiet time gets a line at once; the others of
  // the interval after it are one line at its end.
  if (helloFailuresSinceMs_ < 0) {
    logLine("refused " + peerName(c) + ": " + why);
    helloFailuresSinceMs_ = now;
  } else {
    ++(why == "no auth token" ? helloFailuresNoToken_ : helloFailuresWrongToken_);
    if (helloFailureSources_.size() < kMaxCountedHelloSources ||
        helloFailureSources_.count(source) != 0) {
      ++helloFailureSources_[source];
    } else {
      ++helloFailureSources_[""];  // the others
    }
  }
  const std::string told = "authentication failed: " + why;
  c.refused = true;
  if (due <= now) {
    encodeRefused(c.socket->output(), told);
    return;
  }
  ++stats_.heldRefusals;
  c.refusalDueMs = due;
  c.refusalText = told;
}

void DpServer::sendHeldRefusals() {
  const long long now = nowMs();
  for (auto& c : connections_) {
    if (c->closing || c->refusalDueMs < 0 || now < c->refusalDueMs)
      continue;
    c->refusalDueMs = -1;
    encodeRefused(c->socket->output(), c->refusalText);
    c->refusalText.clear();
    flushOutput(*c);
  }
}

void DpServer::logHelloFailures(bool final) {
  if (helloFailuresSinceMs_ < 0)
    return;
  const long long now = nowMs();
  const long long elapsed = now - helloFailuresSinceMs_;
  if (!final && elapsed < kHelloFailureLogIntervalMs)
    return;
  const unsigned long long count = helloFailuresNoToken_ + helloFailuresWrongToken_;
  if (count == 0) {
    helloFailuresSinceMs_ = -1;  // quiet: the next one is logged at once
    return;
  }
  std::vector<std::pair<std::string, unsigned long long>> sources;
  unsigned long long others = 0;
  for (const auto& s : helloFailureSources_) {
    if (s.first.empty()) {
      others += s.second;
    } else {
      sources.push_back(s);
    }
  }
  std::stable_sort(
      sources.begin(), sources.end(),
      [](const std::pair<std::string, unsigned long long>& a,
         const std::pair<std::string, unsigned long long>& b) { return a.second > b.second; });
  std::string from;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i >= kMaxLoggedHelloSources) {
      others += sources[i].second;
      continue;
    }
    from +=
        (i == 0 ? "" : ", ") + sources[i].first + " (" + std::to_string(sources[i].second) + ")";
  }
  if (others > 0)
    from += (from.empty() ? "" : ", ") + std::string("others (") + std::to_string(others) + ")";
  logLine("refused " + std::to_string(count) + " more Hello" + (count == 1 ? "" : "s") +
          " for their auth token in " + durationText(std::max(elapsed, 1LL)) + " (" +
          std::to_string(helloFailuresNoToken_) + " without one, " +
          std::to_string(helloFailuresWrongToken_) + " with a wrong one), from " + from);
  helloFailuresNoToken_ = helloFailuresWrongToken_ = 0;
  helloFailureSources_.clear();
  helloFailuresSinceMs_ = final ? -1 : now;
}

void DpServer::handleFrame(Connection& c, const std::vector<uint8_t>& payload, FrameType type) {
  if (c.refused)
    return;  // refused: nothing more is read
  if (!c.registered) {
    if (type != FrameType::Hello) {
      drop(c,
           std::string("malformed stream: first frame is ") + frameTypeName(type) + ", not Hello");
      return;
    }
    registerPeer(c, payload);
    return;
  }
  switch (type) {
    case FrameType::ConnectEvent:
      if (!payload.empty())
        break;
      encodeEventConnected(c.socket->output(), engine_.heldManagerState() == 0);
      ++c.counters.framesOut;
      return;
    case FrameType::StatusRequest: {
      if (!decodeStatusRequest(payload))
        break;
      const size_t before = c.socket->pendingOutput();
      if (!encodeStatus(c.socket->output(), statusJson(snapshot()))) {
        drop(c, "the status does not fit in one frame");
        return;
      }
      ++c.counters.framesOut;
      boundQueued(c, before);
      return;
    }
    case FrameType::RequestValue: {
      RequestValueFrame request;
      if (!decodeRequestValue(payload, request))
        break;
      if (engine_.requestValue(c.session, request.answerId, request.id, request.subscribe) != 1) {
        // The peer waits for an answer; tell it there is nothing to answer with.
        DpMsgAnswer answer(request.answerId);
        AnswerGroup* group = new AnswerGroup();
        group->setError(ErrClass(kNoSuchElementError, "no such element"));
        answer.appendGroup(group);
        queueMessage(c, answer);
      }
      return;
    }
    case FrameType::Unsubscribe: {
      DpIdentifier id;
      if (!decodeUnsubscribe(payload, id))
        break;
      engine_.unsubscribe(c.session, id);
      return;
    }
    case FrameType::Write: {
      // A single write, by far the most common frame, is written as one
      // value: the engine treats it as a list of that one item.
      int written = 0;
      size_t count = 1;
      if (!decodeSingleWrite(payload, [&](const DpIdentifier& id, const Variable& value) {
            written = engine_.write(c.session, id, value);
          })) {
        DpIdValueList values;
        if (!decodeWrite(payload, values))
          break;
        written = engine_.write(c.session, values);
        count = values.getNumberOfItems();
      }
      countWrite(c, written, count);
      return;
    }
    case FrameType::SingleWrites: {
      // Each item is a single write of its own, handled as if it had come
      // in a Write frame of its own: its hotlinks and its refusal come
      // between those of the items before and after it. A peer dropped on
      // the way (its output past the bound) has the rest of its writes
      // unread, as the frames after the one that dropped it.
      if (!decodeSingleWrites(payload, [&](const DpIdentifier& id, const Variable& value) {
            if (!c.closing)
              countWrite(c, engine_.write(c.session, id, value), 1);
          }))
        break;
      return;
    }
    default:
      drop(c, std::string("malformed stream: unexpected ") + frameTypeName(type) + " frame");
      return;
  }
  drop(c, std::string("malformed ") + frameTypeName(type) + " frame");
}

void DpServer::countWrite(Connection& c, int written, size_t count) {
  ++c.counters.writes;
  if (written == 1)
    return;
  ++c.counters.refusedWrites;
  logLine("refused a write of " + std::to_string(count) + " value(s) from " + peerName(c));
}
