/*
 * Connects a manager to an engine in the same process through a mutex-guarded queue.
 * openLocalSession() registers a sink that appends engine messages to the queue, and receive()
 * later moves them out on the manager's thread; requests and writes go straight to the engine as
 * calls. The sink and the session share ownership of the queue, so it lives until both have let go
 * of it. The engine is only referenced and must outlive the session, whose destructor closes it
 * there.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "DpEngine.h"
#include "DpSession.h"

namespace {

// Messages of the engine waiting for the manager's next receive(). Shared
// with the engine's sink, which fills it from whatever thread writes.
struct Mailbox {
  // The sink takes this while the engine's own lock is held, so code that holds it must not call
  // into the engine: the two locks would then be taken in opposite orders and could deadlock.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::unique_ptr<DpMsg>> messages;
};

class LocalSession : public DpSession {
 public:
  LocalSession(DpEngine& engine, std::shared_ptr<Mailbox> mailbox, DpEngine::SessionId id)
      : engine_(engine),
        mailbox_(std::move(mailbox)),
        id_(id),
        lost_(engine.connectionLostFlag(id)) {}
  ~LocalSession() override { engine_.closeSession(id_); }
  LocalSession(const LocalSession&) = delete;
  LocalSession& operator=(const LocalSession&) = delete;

  const DpIdentification& identification() const override { return engine_.identification(); }
  // Asked before every write: the flag, not the engine's lock.
  bool isOpen() const override { return !lost_->load(std::memory_order_relaxed); }
  const std::string& lostReason() const override {
    static const std::string none;
    static const std::string lost = "the datapoint engine ended the connection";
    return isOpen() ? none : lost;
  }
  bool connectEvent() override {
    return isOpen() && engine_.heldManagerState() != 1 && engine_.heldManagerState() != 2;
  }
  int requestValue(unsigned int answerId, const DpIdentifier& id, bool subscribe) override {
    return engine_.requestValue(id_, answerId, id, subscribe);
  }
  int unsubscribe(const DpIdentifier& id) override { return engine_.unsubscribe(id_, id); }
  int write(const DpIdValueList& values) override { return engine_.write(id_, values); }
  int writeValue(const DpIdentifier& id, const Variable& value) override {
    return engine_.write(id_, id, value);
  }

  // The engine takes every write inside write(): nothing is left to send.
  bool finish(long long) override { return true; }

  void receive(long long timeoutUs, std::vector<std::unique_ptr<DpMsg>>& out) override {
    std::unique_lock<std::mutex> lock(mailbox_->mutex);
    // With a timeout of zero or less this is a poll that takes whatever is queued. Otherwise the
    // predicate ends the wait at once when messages are already there, and sends a spurious wakeup
    // back to waiting.
    if (timeoutUs > 0) {
      mailbox_->arrived.wait_for(lock, std::chrono::microseconds(timeoutUs),
                                 [this] { return !mailbox_->messages.empty(); });
    }
    while (!mailbox_->messages.empty()) {
      out.push_back(std::move(mailbox_->messages.front()));
      mailbox_->messages.pop_front();
    }
  }

 private:
  DpEngine& engine_;
  std::shared_ptr<Mailbox> mailbox_;
  DpEngine::SessionId id_;
  std::shared_ptr<const std::atomic<bool>> lost_;
};

}  // namespace

std::unique_ptr<DpSession> openLocalSession(DpEngine& engine, const ManagerIdentifier& manager,
                                            std::string& error) {
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  DpEngine::SessionId id = engine.openSession(
      manager,
      [mailbox](std::unique_ptr<DpMsg> msg) {
        {
          std::lock_guard<std::mutex> lock(mailbox->mutex);
          mailbox->messages.push_back(std::move(msg));
        }
        // Notified after the mutex is released, so that the woken receiver does not block on it
        // straight away.
        mailbox->arrived.notify_all();
      },
      &error);
  if (id == 0)
    return nullptr;
  return std::unique_ptr<DpSession>(new LocalSession(engine, mailbox, id));
}
