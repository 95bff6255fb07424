/*
 * Ties a manager to a datapoint engine through a DpSession and moves requests and messages between
 * them. connectToData opens the session, connectToEvent then raises the state to running, and
 * dispatch retries a missing connection before it collects messages. Requests leave their answer
 * objects in a table keyed by answer id; dispatch matches each answer to its object and gives
 * other messages to doReceive. The static operations reach the session through the current
 * manager.
 */
#include "Manager.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "DpEngine.h"
#include "DpSession.h"
#include "Resources.h"
#include "net/ServerAddress.h"

namespace {

// How long a manager without a dpserver waits before it tries again.
constexpr long long kReconnectIntervalMs = 1000;
constexpr long long kMicrosPerSecond = 1000000;
// Managers have no users of their own; every write goes out as the default user.
constexpr unsigned int kDefaultUserId = 0;

// Top of a chain linked through previous_: constructing a manager puts it on top, destroying it
// takes it out.
Manager* currentManager = nullptr;
DpEngine* localEngine = nullptr;
void (*exitHandler)(int) = nullptr;
// The function object is built on the first call, so code running during static initialization can
// already set it.
std::function<void(long, long)>& dispatchObserver() {
  static std::function<void(long, long)> observer;
  return observer;
}

// Taken from the steady clock, so setting the system time neither delays nor hurries a reconnect.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DpSession* Manager::currentSession() {
  return currentManager != nullptr ? currentManager->session_.get() : nullptr;
}

const DpIdentification* Manager::currentIdentification_ = nullptr;

Manager::Manager(const ManagerIdentifier& id) : id_(id), previous_(currentManager) {
  currentManager = this;
  // Without this, getDpIdentificationPtr() would still return the previous manager's
  // identification.
  currentIdentification_ = nullptr;  // no data connection yet
}

// Managers may be destroyed in any order. With A, B and C constructed in turn, destroying C makes
// B current again with its identification, while destroying B only makes C point back to A.
Manager::~Manager() {
  if (currentManager == this) {
    currentManager = previous_;
    currentIdentification_ = previous_ != nullptr ? previous_->identification_ : nullptr;
  } else {
    for (Manager* m = currentManager; m != nullptr; m = m->previous_) {
      if (m->previous_ == this) {
        m->previous_ = previous_;
        break;
      }
    }
  }
  // Requests that never got their answer: their answer objects are ours.
  for (WaitForAnswer* pending : pendingAnswers_)
    delete pending;
  pendingAnswers_.clear();
}

int Manager::connectToData(int, const void*, int) {
  if (session_ != nullptr)
    return 1;
  // Set before the attempt, because dispatch retries only in this state.
  state_ = STATE_CONNECTING;
  return tryConnect() ? 1 : 0;
}

bool Manager::tryConnect() {
  std::string error;
  if (localEngine != nullptr) {
    // An engine that holds managers at state 1 acts as a server not yet there.
    if (localEngine->heldManagerState() == STATE_CONNECTING)
      return false;
    session_ = openLocalSession(*localEngine, id_, error);
    if (session_ == nullptr) {
      onConnectionRefused(error);
      std::fprintf(stderr, "connection to the datapoint engine refused: %s\n", error.c_str());
      exit(1);
    }
  } else {
    // -event is checked when it is read; the default address, made of the
    // environment, may still be too long for a socket path, and trying it
    // again would never help.
    ServerAddress address;
    if (!ServerAddress::parse(Resources::getEventAddress(), address, error)) {
      std::fprintf(stderr, "cannot use the datapoint server address: %s\n", error.c_str());
      exit(1);
    }
    bool refused = false;
    bool interrupted = false;
    session_ = openRemoteSession(Resources::getEventAddress(), id_, error, refused, &interrupted);
    if (session_ == nullptr) {
      // A stop signal ended the wait: the caller's loop sees its flag next
      // and ends the process; the server is none the worse.
      if (interrupted) {
        // Counted from the end of the attempt, so a slow attempt does not use up the pause.
        nextConnectAttemptMs_ = nowMs() + kReconnectIntervalMs;
        return false;
      }
      if (refused) {
        onConnectionRefused(error);
        std::fprintf(stderr, "connection to %s refused: %s\n", Resources::getEventAddress().c_str(),
                     error.c_str());
        exit(1);
      }
      if (!reportedNoServer_) {
        std::fprintf(stderr, "no datapoint server at %s (%s), trying again every second\n",
                     Resources::getEventAddress().c_str(), error.c_str());
        reportedNoServer_ = true;
      }
      nextConnectAttemptMs_ = nowMs() + kReconnectIntervalMs;
      return false;
    }
  }
  // Points into session_, which is not replaced once it is set.
  identification_ = &session_->identification();
  // An older manager may connect from its own dispatch while a newer one is current; it must not
  // publish its identification then.
  if (currentManager == this)
    currentIdentification_ = identification_;
  state_ = STATE_ADJUST;
  return true;
}

// A 0 leaves the state as it was, so the caller can simply call again. Once running, it returns 1
// without asking the session.
int Manager::connectToEvent(int) {
  if (session_ == nullptr)
    return 0;
  if (state_ == STATE_RUNNING)
    return 1;
  if (!session_->connectEvent())
    return 0;
  state_ = STATE_RUNNING;
  return 1;
}

// The state stays at running after a loss, so the session has to be asked as well.
int Manager::isEvConnOpen() const {
  return state_ == STATE_RUNNING && session_ != nullptr && session_->isOpen() ? 1 : 0;
}

std::string Manager::getConnectionLostReason() const {
  return session_ != nullptr ? session_->lostReason() : std::string();
}

void Manager::onConnectionRefused(const std::string&) {}

int Manager::getManagerState() const {
  return state_;
}

void Manager::dispatch(long& sec, long& usec) {
  if (dispatchObserver())
    dispatchObserver()(sec, usec);
  // The retry time applies only to a remote server; a local engine is tried in every dispatch.
  if (state_ == STATE_CONNECTING && session_ == nullptr &&
      (localEngine != nullptr || nowMs() >= nextConnectAttemptMs_)) {
    tryConnect();
  }
  // Widened before multiplying, so a 32-bit long cannot overflow: 1 s and 500000 us give 1500000.
  // A negative sum counts as no wait.
  long long timeoutUs = static_cast<long long>(sec) * kMicrosPerSecond + usec;
  if (timeoutUs < 0)
    timeoutUs = 0;

  std::vector<std::unique_ptr<DpMsg>> messages;
  // Swapping empties injected_, so a message injected by a callback waits for the next dispatch
  // and does not grow the vector being walked.
  messages.swap(injected_);
  if (!messages.empty())
    timeoutUs = 0;
  if (session_ != nullptr) {
    session_->receive(timeoutUs, messages);
  } else if (timeoutUs > 0) {
    // Without a session nothing else waits, and a caller's dispatch loop would spin.
    std::this_thread::sleep_for(std::chrono::microseconds(timeoutUs));
  }
  // What arrives while these are handled (a write made inside a callback)
  // waits for the next dispatch, which then returns at once.
  for (auto& msg : messages)
    handle(std::move(msg));
}

// Owns the message, so it and its values are gone once the callback or doReceive returns.
void Manager::handle(std::unique_ptr<DpMsg> msg) {
  if (msg->isA() != DP_MSG_ANSWER) {
    doReceive(*msg);
    return;
  }
  DpMsgAnswer& answer = static_cast<DpMsgAnswer&>(*msg);
  WaitForAnswer* waiting = takePendingAnswer(answer.getAnswerId());
  if (waiting != nullptr) {
    // The object has already left the table, so the callback may send new requests that change it.
    waiting->callBack(answer);
    delete waiting;
    return;
  }
  // An answer nobody waits for (its request was given up) is dropped.
}

void Manager::doReceive(DpMsg&) {
  ++platformMessages_;
}

void Manager::exit(int code) {
  // dpSet returned 1 for the writes that the session still queues: they
  // leave before the process ends, on every road that ends it.
  if (DpSession* session = currentSession())
    session->finish(kExitFlushTimeoutUs);
  std::fflush(stdout);
  std::fflush(stderr);
  if (exitHandler != nullptr)
    exitHandler(code);
  std::exit(code);
}

const ManagerIdentifier& Manager::getMyManagerId() {
  static const ManagerIdentifier none;
  return currentManager != nullptr ? currentManager->id_ : none;
}

unsigned int Manager::getUserId() {
  return kDefaultUserId;
}

int Manager::getId(const char* name, DpIdentifier& id) {
  DpSession* session = currentSession();
  return session != nullptr ? session->identification().getId(name, id) : 0;
}

int Manager::getName(const DpIdentifier& id, char*& name) {
  DpSession* session = currentSession();
  std::string text;
  if (session == nullptr || session->identification().getName(id, text) == 0)
    return 0;
  // The extra byte holds the terminating zero: a name of 5 characters takes 6.
  name = new char[text.size() + 1];
  std::memcpy(name, text.c_str(), text.size() + 1);
  return 1;
}

// The outputs are reset first, so a failure leaves null and 0. A readable pattern without matches
// returns 1 with the same outputs.
int Manager::getIdSet(const char* pattern, DpIdentifier*& ids, long& count, int) {
  ids = nullptr;
  count = 0;
  DpSession* session = currentSession();
  std::vector<DpIdentifier> found;
  if (session == nullptr || session->identification().getIdSet(pattern, found) == 0)
    return 0;
  count = static_cast<long>(found.size());
  if (!found.empty()) {
    ids = new DpIdentifier[found.size()];
    for (size_t i = 0; i < found.size(); ++i)
      ids[i] = found[i];
  }
  return 1;
}

// The answer object is taken over even on refusal: it is then deleted and its callback never runs.
int Manager::dpGet(const DpIdentifier& id, WaitForAnswer* answer, int) {
  if (currentManager == nullptr) {
    delete answer;
    return 0;
  }
  return currentManager->sendRequest(id, answer, false);
}

int Manager::dpConnect(const DpIdentifier& id, WaitForAnswer* answer, int) {
  if (currentManager == nullptr) {
    delete answer;
    return 0;
  }
  return currentManager->sendRequest(id, answer, true);
}

int Manager::sendRequest(const DpIdentifier& id, WaitForAnswer* answer, bool subscribe) {
  const DpTypeNode* node =
      session_ != nullptr ? session_->identification().elementNode(id) : nullptr;
  // Refused here are unknown elements, structure elements, a closed session and identifiers
  // without a name; no answer id is used up.
  if (node == nullptr || isStructureElement(node->type) || !session_->isOpen() ||
      session_->identification().getName(id, scratchName_) == 0) {
    delete answer;
    return 0;
  }
  const unsigned int answerId = nextAnswerId_++;
  if (pendingAnswers_.empty())
    firstPendingId_ = answerId;
  pendingAnswers_.push_back(answer);
  if (session_->requestValue(answerId, id, subscribe) == 0) {
    // Taken out of the table before it is deleted, or the destructor would delete it again.
    takePendingAnswer(answerId);
    delete answer;
    return 0;
  }
  return 1;
}

// Suppose ids 5, 6 and 7 wait. Answer 6 finds index 1 and leaves null there, since 5 still holds
// the front. Answer 5 then empties two slots and the window starts at 7. An id outside the window
// or answered before gives null.
WaitForAnswer* Manager::takePendingAnswer(unsigned int answerId) {
  const unsigned int index = answerId - firstPendingId_;
  if (answerId < firstPendingId_ || index >= pendingAnswers_.size())
    return nullptr;
  WaitForAnswer* waiting = pendingAnswers_[index];
  pendingAnswers_[index] = nullptr;
  // Answers mostly come in request order, so the front empties as they do.
  while (!pendingAnswers_.empty() && pendingAnswers_.front() == nullptr) {
    pendingAnswers_.pop_front();
    ++firstPendingId_;
  }
  return waiting;
}

int Manager::dpDisconnect(const DpIdentifier& id, int) {
  DpSession* session = currentSession();
  return session != nullptr && session->isOpen() ? session->unsubscribe(id) : 0;
}

int Manager::dpSet(const DpIdentifier& id, const Variable& value, int) {
  DpSession* session = currentSession();
  return session != nullptr && session->isOpen() ? session->writeValue(id, value) : 0;
}

int Manager::dpSet(const DpIdValueList& list, int) {
  DpSession* session = currentSession();
  return session != nullptr && session->isOpen() ? session->write(list) : 0;
}

// The answer object is deleted without a callback, whatever the result. Items of all groups are
// gathered into one list, so groups of two and one items go out as a single write of three.
int Manager::send(DpMsg& msg, WaitForAnswer* answer, int) {
  // Writes bring no answer of their own.
  delete answer;
  if (msg.isA() != DP_MSG_COMPLEX_VC)
    return 0;
  const DpMsgComplexVC& vc = static_cast<const DpMsgComplexVC&>(msg);
  DpIdValueList all;
  for (unsigned int g = 0; g < vc.getNrOfGroups(); ++g) {
    const DpIdValueList& items = vc.getGroup(g)->getItems();
    for (DpVCItem* item = items.getFirstItem(); item != nullptr; item = items.getNextItem()) {
      // The groups keep their items: appendItem takes over what it is given, so it gets a copy.
      all.appendItem(new DpVCItem(*item));
    }
  }
  if (all.getNumberOfItems() == 0)
    return 0;
  return dpSet(all, eventId);
}

// The engine is borrowed. A manager that already has a session keeps it.
void Manager::useLocalEngine(DpEngine* engine) {
  localEngine = engine;
}

void Manager::setExitHandler(void (*handler)(int code)) {
  exitHandler = handler;
}

void Manager::setDispatchObserver(std::function<void(long sec, long usec)> observer) {
  dispatchObserver() = std::move(observer);
}

void Manager::injectMessage(std::unique_ptr<DpMsg> msg) {
  // Null is ignored here because handle dereferences every message it gets.
  if (msg != nullptr)
    injected_.push_back(std::move(msg));
}

Manager* Manager::current() {
  return currentManager;
}
