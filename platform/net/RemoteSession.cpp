#include "RemoteSession.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "Resources.h"
#include "ServerAddress.h"
#include "StatusCodec.h"
#include "WireCodec.h"

long long monotonicMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

enum class WaitResult { Ready, Signalled, Failed };

// Waits for the socket. With `signalMask`, the signal mask during the wait
// (see StopSignalGuard).
WaitResult waitSocket(int fd, bool wantWrite, long long timeoutUs, short& revents,
                      const sigset_t* signalMask) {
  pollfd p{};
  p.fd = fd;
  p.events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
  if (timeoutUs < 0)
    timeoutUs = 0;
  timespec ts{static_cast<time_t>(timeoutUs / 1000000),
              static_cast<long>(timeoutUs % 1000000) * 1000};
  int rc = ppoll(&p, 1, &ts, signalMask);
  revents = rc > 0 ? p.revents : 0;
  if (rc < 0)
    return errno == EINTR ? WaitResult::Signalled : WaitResult::Failed;
  return WaitResult::Ready;
}

// Holds SIGINT and SIGTERM back while a wait that they end is under way, and
// gives the mask that lets them in during the socket waits alone: one that
// comes between two waits is then held until the next wait begins and ends
// it, instead of slipping by while the loop does its work and leaving the
// wait to run its whole time.
class StopSignalGuard {
 public:
  StopSignalGuard() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous_);
  }
  ~StopSignalGuard() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignalGuard(const StopSignalGuard&) = delete;
  StopSignalGuard& operator=(const StopSignalGuard&) = delete;
  // The mask before the guard: a signal blocked by the caller stays blocked.
  const sigset_t* waitMask() const { return &previous_; }

 private:
  sigset_t previous_;
};

bool namesLeaf(const DpIdentification& ident, const DpIdentifier& id, VariableType* kind) {
  VariableType leafKind = leafKindOf(ident, id);
  if (leafKind == NO_VAR)
    return false;
  if (id.getConfig() != DP_CONFIG_NONE || id.getAttribute() != DP_ATTR_NONE) {
    VariableType attributeKind = NO_VAR;
    if (ident.getAttributeType(id, attributeKind) != 1 || attributeKind == NO_VAR)
      return false;
    leafKind = attributeKind;
  }
  if (kind != nullptr)
    *kind = leafKind;
  return true;
}

}  // namespace

VariableType leafKindOf(const DpIdentification& identification, const DpIdentifier& id) {
  // Structures have no kind of value either.
  const DpTypeNode* node = identification.elementNode(id.elementOnly());
  return node != nullptr ? valueTypeOfElement(node->type) : NO_VAR;
}

std::unique_ptr<RemoteSession> RemoteSession::open(const std::string& address,
                                                   const ManagerIdentifier& who,
                                                   const std::string& program,
                                                   const std::string& token, std::string& error,
                                                   bool& refused, bool* interrupted) {
  refused = false;
  if (interrupted != nullptr)
    *interrupted = false;
  ServerAddress where;
  if (!ServerAddress::parse(address, where, error))
    return nullptr;
  // A socket of someone else's would take this process's writes and feed
  // it values of its own; trying again later would not change whose it is.
  if (!checkDefaultSocketOwner(where, error)) {
    refused = true;
    return nullptr;
  }
  int connectErrno = 0;
  int fd = connectToServer(where, error, &connectErrno);
  if (fd < 0) {
    if (interrupted != nullptr)
      *interrupted = connectErrno == EINTR;
    return nullptr;
  }
  std::unique_ptr<RemoteSession> session(
      new RemoteSession(std::unique_ptr<FrameSocket>(new FrameSocket(fd))));
  HelloFrame hello{who, program, token};
  if (!encodeHello(session->socket_->output(), hello)) {
    error = "the Hello for dpserver at " + address + " does not fit in one frame";
    return nullptr;
  }
  session->awaiting_ = Awaiting::Welcome;
  session->pump(
      monotonicMicros() + kHandshakeTimeoutUs, [&] { return session->gotReply_; }, true);
  session->awaiting_ = Awaiting::Nothing;
  if (session->refused_) {
    refused = true;
    error = session->refusal_;
    return nullptr;
  }
  if (session->identification_ == nullptr) {
    if (session->stoppedBySignal_) {
      error = "stopped while waiting for dpserver at " + address + " to answer";
    } else if (!session->lostReason_.empty()) {
      error = "dpserver at " + address + " did not answer: " + session->lostReason_;
    } else {
      error = "dpserver at " + address + " did not answer within " +
              std::to_string(kHandshakeTimeoutUs / 1000000) + " s";
    }
    if (interrupted != nullptr)
      *interrupted = session->stoppedBySignal_;
    return nullptr;
  }
  return session;
}

std::unique_ptr<DpSession> openRemoteSession(const std::string& address,
                                             const ManagerIdentifier& manager, std::string& error,
                                             bool& refused, bool* interrupted) {
  return RemoteSession::open(address, manager, program_invocation_short_name,
                             Resources::getAuthToken(), error, refused, interrupted);
}

RemoteSession::RemoteSession(std::unique_ptr<FrameSocket> socket) : socket_(std::move(socket)) {}

RemoteSession::~RemoteSession() = default;

void RemoteSession::lose(const std::string& reason) {
  if (socket_ == nullptr)
    return;
  lostReason_ = reason;
  socket_.reset();
}

std::string connectionLossReason(int socketError, bool serverStopping, const std::string& error) {
  switch (socketError) {
    case 0:
    case EPIPE:
      return serverStopping ? "dpserver is stopping" : "dpserver closed the connection";
    case ECONNRESET:
      return "the connection to dpserver was reset";
    case ETIMEDOUT:
      // The kernel's keepalive probes or TCP_USER_TIMEOUT (TcpLiveness.h).
      return "dpserver stopped answering (the keepalive gave up: " + error + ")";
    default:
      return "connection to dpserver failed: " + error;
  }
}

void RemoteSession::loseConnection(const std::string& error) {
  if (socket_ != nullptr)
    lose(connectionLossReason(socket_->lastError(), serverStopping_, error));
}

void RemoteSession::handleFrame(FrameSocket::Frame& frame) {
  switch (frame.type) {
    case FrameType::Answer:
    case FrameType::HotLink:
    case FrameType::Notice: {
      // The engine sends one group per hotlink and the server packs the
      // hotlinks of a pass into one frame, one group each: every group is
      // a hotlink of its own again, as a manager next to the engine gets it.
      if (frame.type == FrameType::HotLink && splitHotLinks_) {
        if (!decodeHotLinkGroups(frame.payload, inbox_))
          lose("malformed HotLink frame from dpserver");
        return;
      }
      std::unique_ptr<DpMsg> msg;
      if (frame.type == FrameType::HotLink) {
        msg = decodeHotLinkItems(frame.payload);
      } else {
        msg = decodeMessage(frame.type, frame.payload);
      }
      if (msg == nullptr) {
        lose(std::string("malformed ") + frameTypeName(frame.type) + " frame from dpserver");
        return;
      }
      // The close that follows is the server's stop; the notice itself is
      // nothing for the manager.
      if (frame.type == FrameType::Notice && msg->isA() == kServerStoppingNotice) {
        serverStopping_ = true;
        return;
      }
      if (frame.type == FrameType::Notice && msg->isA() == kServerTakesSingleWrites) {
        serverTakesSingleWrites_ = true;
        return;
      }
      inbox_.push_back(std::move(msg));
      return;
    }
    case FrameType::Welcome:
      if (awaiting_ == Awaiting::Welcome && identification_ == nullptr) {
        identification_ = decodeWelcome(frame.payload, sessionNumber_);
        if (identification_ == nullptr) {
          lose("malformed Welcome frame from dpserver");
          return;
        }
        gotReply_ = true;
        return;
      }
      break;
    case FrameType::Refused: {
      if (!decodeRefused(frame.payload, refusal_))
        refusal_ = "refused by dpserver";
      if (awaiting_ == Awaiting::Welcome) {
        refused_ = true;
        gotReply_ = true;
        lose("refused: " + refusal_);
        return;
      }
      // A server may refuse a registered manager too; then it closes.
      lose("dpserver refused the manager: " + refusal_);
      return;
    }
    case FrameType::Status:
      if (awaiting_ == Awaiting::Status) {
        if (!decodeStatus(frame.payload, status_)) {
          lose("malformed Status frame from dpserver");
          return;
        }
        gotReply_ = true;
        return;
      }
      break;
    case FrameType::EventConnected:
      if (awaiting_ == Awaiting::EventConnected) {
        if (!decodeEventConnected(frame.payload, eventConnected_)) {
          lose("malformed EventConnected frame from dpserver");
          return;
        }
        gotReply_ = true;
        return;
      }
      break;
    default:
      break;
  }
  lose(std::string("unexpected ") + frameTypeName(frame.type) + " frame from dpserver");
}

void RemoteSession::readFrames() {
  if (socket_ == nullptr)
    return;
  std::string error;
  FrameSocket::ReadResult read = socket_->readAvailable(error);
  // Frames already buffered are handled even when the peer has gone.
  FrameSocket::Frame& frame = frame_;
  while (socket_ != nullptr) {
    FrameSocket::FrameResult r = socket_->nextFrame(frame, error);
    if (r == FrameSocket::FrameResult::NeedMore)
      break;
    if (r == FrameSocket::FrameResult::Malformed) {
      lose("malformed frame from dpserver: " + error);
      return;
    }
    handleFrame(frame);
  }
  if (socket_ == nullptr)
    return;
  if (read != FrameSocket::ReadResult::Ok)
    loseConnection(error);
}

template <typename Done>
void RemoteSession::pump(long long deadlineUs, Done until, bool stopOnSignal) {
  std::string error;
  stopOnSignal = stopOnSignal || stopWaitsOnSignal_;
  std::optional<StopSignalGuard> stopSignals;
  if (stopOnSignal)
    stopSignals.emplace();
  while (socket_ != nullptr) {
    if (socket_->pendingOutput() > 0 && !socket_->flush(error)) {
      loseConnection(error);
      return;
    }
    readFrames();
    if (socket_ == nullptr || until())
      return;
    long long left = deadlineUs - monotonicMicros();
    if (left <= 0)
      return;
    short revents = 0;
    const WaitResult waited = waitSocket(socket_->fd(), socket_->pendingOutput() > 0, left, revents,
                                         stopSignals ? stopSignals->waitMask() : nullptr);
    if (waited == WaitResult::Failed) {
      lose(std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (waited == WaitResult::Signalled && stopOnSignal) {
      stoppedBySignal_ = true;
      return;
    }
    // POLLHUP and POLLERR show up as a read of 0 or an error on the next step.
  }
}

bool RemoteSession::connectEvent() {
  if (socket_ == nullptr)
    return false;
  encodeConnectEvent(socket_->output());
  awaiting_ = Awaiting::EventConnected;
  gotReply_ = false;
  eventConnected_ = false;
  pump(
      monotonicMicros() + kHandshakeTimeoutUs, [&] { return gotReply_; }, true);
  awaiting_ = Awaiting::Nothing;
  return socket_ != nullptr && gotReply_ && eventConnected_;
}

bool RemoteSession::requestStatus(long long timeoutUs, std::string& json) {
  if (socket_ == nullptr)
    return false;
  encodeStatusRequest(socket_->output());
  awaiting_ = Awaiting::Status;
  gotReply_ = false;
  pump(monotonicMicros() + timeoutUs, [&] { return gotReply_; });
  awaiting_ = Awaiting::Nothing;
  if (socket_ == nullptr || !gotReply_)
    return false;
  json = std::move(status_);
  status_.clear();
  return true;
}

int RemoteSession::requestValue(unsigned int answerId, const DpIdentifier& id, bool subscribe) {
  if (socket_ == nullptr || !namesLeaf(*identification_, id, nullptr))
    return 0;
  RequestValueFrame request{answerId, id, subscribe};
  if (!encodeRequestValue(socket_->output(), request))
    return 0;
  if (subscribe)
    ++subscriptions_[id.elementOnly()];
  return 1;
}

int RemoteSession::unsubscribe(const DpIdentifier& id) {
  if (socket_ == nullptr)
    return 0;
  auto it = subscriptions_.find(id.elementOnly());
  if (it == subscriptions_.end())
    return 0;
  if (--it->second == 0)
    subscriptions_.erase(it);
  return encodeUnsubscribe(socket_->output(), id) ? 1 : 0;
}

VariableType RemoteSession::writableKind(const DpIdentifier& id) {
  if (knownKinds_.empty())
    knownKinds_.resize(kKnownKinds);
  KnownKind& known = knownKinds_[DpIdentifierHash()(id) % kKnownKinds];
  if (known.kind != NO_VAR && known.id == id)
    return known.kind;
  VariableType kind = NO_VAR;
  if (!namesLeaf(*identification_, id, &kind))
    return NO_VAR;
  // The identification stays as the server sent it, so what an identifier
  // names never changes; only identifiers that name a leaf are kept.
  known.id = id;
  known.kind = kind;
  return kind;
}

bool RemoteSession::acceptable(const DpIdentifier& id, const Variable* value) {
  // What the server accepts of one item: a leaf, and a value of its kind or
  // one that converts to it.
  const VariableType kind = writableKind(id);
  if (kind == NO_VAR || value == nullptr)
    return false;
  // A value of the leaf's own kind needs no trial conversion; this is the
  // common case of every manager write.
  return value->isA() == kind || std::unique_ptr<Variable>(value->convert(kind)) != nullptr;
}

int RemoteSession::write(const DpIdValueList& values) {
  if (socket_ == nullptr)
    return 0;
  for (DpVCItem* item = values.getFirstItem(); item != nullptr; item = values.getNextItem()) {
    if (!acceptable(item->getDpIdentifier(), item->getValuePtr()))
      return 0;
  }
  return encodeWrite(socket_->output(), values) ? 1 : 0;
}

int RemoteSession::writeValue(const DpIdentifier& id, const Variable& value) {
  if (socket_ == nullptr || !acceptable(id, &value))
    return 0;
  if (!serverTakesSingleWrites_)
    return encodeWriteValue(socket_->output(), id, value) ? 1 : 0;
  const auto item = [&](WireWriter& w) { return writeValueItem(w, id, &value); };
  if (socket_->isOpen(singleWrites_)) {
    const FrameSocket::AddResult added = socket_->addItem(singleWrites_, item);
    if (added != FrameSocket::AddResult::TooLarge)
      return added == FrameSocket::AddResult::Added ? 1 : 0;
    // The frame is full: the write starts the next one.
  }
  singleWrites_ = socket_->openFrame(FrameType::SingleWrites);
  if (socket_->addItem(singleWrites_, item) == FrameSocket::AddResult::Added)
    return 1;
  socket_->abandonFrame(singleWrites_);
  return 0;
}

void RemoteSession::receive(long long timeoutUs, std::vector<std::unique_ptr<DpMsg>>& out,
                            size_t maxMessages) {
  long long deadline = monotonicMicros() + (timeoutUs > 0 ? timeoutUs : 0);
  const bool wasOpen = socket_ != nullptr;
  if (inbox_.empty() && wasOpen)
    pump(deadline, [&] { return !inbox_.empty(); });
  if (inbox_.empty() && socket_ == nullptr) {
    // A connection lost before this call has nothing more to wait for, but
    // the caller asked for a wait: keep its loop from spinning. One lost in
    // this call returns at once, so the caller learns of it now.
    long long left = deadline - monotonicMicros();
    if (!wasOpen && left > 0)
      usleep(static_cast<useconds_t>(left));
    return;
  }
  // Queued output goes out even when messages were already waiting.
  if (socket_ != nullptr && socket_->pendingOutput() > 0) {
    std::string error;
    if (!socket_->flush(error))
      loseConnection(error);
  }
  for (size_t n = 0; n < maxMessages && !inbox_.empty(); ++n) {
    out.push_back(std::move(inbox_.front()));
    inbox_.pop_front();
  }
}

bool RemoteSession::finish(long long timeoutUs) {
  // A lost connection cannot be flushed: what it still queued is gone with it.
  if (socket_ == nullptr)
    return false;
  const long long deadline = monotonicMicros() + timeoutUs;
  pump(deadline, [&] { return socket_->pendingOutput() == 0; });
  const bool sent = socket_ != nullptr && socket_->pendingOutput() == 0;
  if (sent) {
    // Closing a TCP connection with unread input resets it, and the reset
    // drops what the server has not read yet. So the end of the stream
    // follows the last write, and the connection stays until the server,
    // having read up to it, closes its end; what arrives meanwhile is
    // read and left unused.
    socket_->shutdownWrite();
    pump(deadline, [] { return false; });
  }
  lose("the session was finished");
  inbox_.clear();
  return sent;
}

bool RemoteSession::flush(long long timeoutUs) {
  if (socket_ == nullptr)
    return false;
  pump(monotonicMicros() + timeoutUs, [&] { return socket_->pendingOutput() == 0; });
  return socket_ != nullptr && socket_->pendingOutput() == 0;
}
