/*
 * Opens a client session on the engine and turns its hotlinks into a list of named changes. The
 * session's sink queues messages in a shared inbox, and takeChanges() empties it and copies out
 * names and values. Writes and subscriptions go through the same session, so a client also sees
 * its own writes to leaves it watches.
 */
#include "DpClient.h"

#include <mutex>

// Hotlinks waiting for takeChanges(). The engine fills it under its own
// lock, so names are looked up only when the changes are taken.
struct DpClient::Inbox {
  std::mutex mutex;
  std::vector<std::unique_ptr<DpMsgHotLink>> hotlinks;
};

DpClient::DpClient(DpEngine& engine) : engine_(engine), inbox_(std::make_shared<Inbox>()) {
  std::shared_ptr<Inbox> inbox = inbox_;
  session_ =
      engine_.openSession(ManagerIdentifier(CLIENT_MAN, 0, 0), [inbox](std::unique_ptr<DpMsg> msg) {
        if (msg->isA() != DP_MSG_HOTLINK)
          return;  // watch() answers
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->hotlinks.emplace_back(static_cast<DpMsgHotLink*>(msg.release()));
      });
}

DpClient::~DpClient() {
  engine_.closeSession(session_);
}

int DpClient::set(const char* name, const Variable& value) {
  DpIdentifier id;
  if (engine_.identification().getId(name, id) == 0)
    return 0;
  DpIdValueList list;
  list.appendItem(id, value);
  // A CLIENT_MAN session's write is neither counted nor refused by refuseWrites().
  return engine_.write(session_, list);
}

std::unique_ptr<Variable> DpClient::get(const char* name) const {
  return engine_.get(name);
}

int DpClient::watch(const char* name) {
  DpIdentifier id;
  if (engine_.identification().getId(name, id) == 0)
    return 0;
  // The current value arrives as an answer, which the sink drops, so only later writes become
  // changes.
  return engine_.requestValue(session_, 0, id, true);
}

std::vector<DpClient::Change> DpClient::takeChanges() {
  std::vector<std::unique_ptr<DpMsgHotLink>> hotlinks;
  {
    // Held for the swap only: the sink takes this lock inside the engine's, so a slow holder would
    // stall writes.
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    hotlinks.swap(inbox_->hotlinks);
  }
  std::vector<Change> changes;
  for (const auto& msg : hotlinks) {
    for (DpIdValueList* g = msg->getFirstGroup(); g != nullptr; g = msg->getNextGroup()) {
      for (DpVCItem* item = g->getFirstItem(); item != nullptr; item = g->getNextItem()) {
        Change change;
        engine_.identification().getName(item->getDpIdentifier().elementOnly(), change.name);
        // Cloned because the message is destroyed on return.
        if (item->getValuePtr() != nullptr)
          change.value.reset(item->getValuePtr()->clone());
        changes.push_back(std::move(change));
      }
    }
  }
  return changes;
}
