/*
 * Lets a client read, watch and write the leaves of a dpserver through a RemoteSession opened as a
 * CLIENT_MAN. Names and patterns are resolved against the session's identification. get() and
 * watch() both go through request(), which sends one request per identifier and then receives
 * until all are answered. Hotlinks that arrive in between are kept in changes_, and waitChanges()
 * hands those out before it receives anything new.
 */
#include "DpRemoteClient.h"

#include <cstdint>
#include <unordered_map>

namespace {

bool hasWildcard(const std::string& text) {
  return text.find_first_of("*?") != std::string::npos;
}

}  // namespace

std::unique_ptr<DpRemoteClient> DpRemoteClient::connect(const std::string& address,
                                                        const std::string& program,
                                                        const std::string& token,
                                                        std::string& error) {
  // Not passed on: a refused caller sees the same null as after other failures, and only the text
  // in error tells them apart.
  bool refused = false;
  std::unique_ptr<RemoteSession> session = RemoteSession::open(
      address, ManagerIdentifier(CLIENT_MAN, 0, 0), program, token, error, refused);
  if (session == nullptr)
    return nullptr;
  return std::unique_ptr<DpRemoteClient>(new DpRemoteClient(std::move(session)));
}

DpRemoteClient::DpRemoteClient(std::unique_ptr<RemoteSession> session)
    : session_(std::move(session)) {
  session_->keepHotLinkFramesWhole();
  // request() relies on this: it asks stoppedBySignal() after each receive and gives up before its
  // deadline.
  session_->stopWaitsOnSignal();
}

DpRemoteClient::~DpRemoteClient() = default;

VariableType DpRemoteClient::kindOf(const DpIdentifier& id) const {
  return leafKindOf(identification(), id);
}

std::string DpRemoteClient::nameOf(const DpIdentifier& id) const {
  std::string name;
  if (identification().getName(id, name) != 1)
    return std::string();
  return name;
}

// Sets id and kind only on success; on failure both stay as they were and error names the element.
bool DpRemoteClient::resolveLeaf(const std::string& name, DpIdentifier& id, VariableType& kind,
                                 std::string& error) const {
  DpIdentifier found;
  if (identification().getId(name.c_str(), found) != 1) {
    error = "unknown element " + name;
    return false;
  }
  const DpTypeNode* node = identification().elementNode(found.elementOnly());
  if (node == nullptr) {
    error = "unknown element " + name;
    return false;
  }
  if (isStructureElement(node->type)) {
    error = name + " is a structure, not a leaf";
    return false;
  }
  kind = valueTypeOfElement(node->type);
  if (kind == NO_VAR) {
    error = name + " holds no value of a known kind";
    return false;
  }
  // Reduced to the element, like the lookup of its node above, so that the id matches those that
  // expandLeaves() delivers.
  id = found.elementOnly();
  return true;
}

bool DpRemoteClient::expandLeaves(const std::string& nameOrPattern,
                                  std::vector<DpIdentifier>& leaves, std::string& error) const {
  // The leading :: is needed: without it the name finds this member first, which takes no
  // identification, and the call does not compile.
  return ::expandLeaves(identification(), nameOrPattern, leaves, error);
}

bool DpRemoteClient::status(long long timeoutUs, std::string& json, std::string& error) {
  if (session_->requestStatus(timeoutUs, json))
    return true;
  error = session_->isOpen() ? "dpserver did not answer the status request"
                             : "connection to dpserver lost: " + session_->lostReason() +
                                   " (a dpserver older than this dpctl has no status)";
  return false;
}

// Appends to leaves without clearing it and without removing duplicates, so a leaf reached from
// two roots is listed twice. A plain name must exist, while an identifier that has no node or name
// during the walk is skipped without an error.
bool expandLeaves(const DpIdentification& ident, const std::string& nameOrPattern,
                  std::vector<DpIdentifier>& leaves, std::string& error) {
  std::vector<DpIdentifier> roots;
  if (hasWildcard(nameOrPattern)) {
    if (ident.getIdSet(nameOrPattern.c_str(), roots) != 1) {
      error = "cannot read the pattern " + nameOrPattern;
      return false;
    }
  } else {
    DpIdentifier id;
    if (ident.getId(nameOrPattern.c_str(), id) != 1) {
      error = "unknown element " + nameOrPattern;
      return false;
    }
    roots.push_back(id.elementOnly());
  }
  // Depth first, so the leaves come in definition order.
  std::vector<DpIdentifier> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    DpIdentifier id = stack.back().elementOnly();
    stack.pop_back();
    const DpTypeNode* node = ident.elementNode(id);
    if (node == nullptr)
      continue;
    if (!isStructureElement(node->type)) {
      leaves.push_back(id);
      continue;
    }
    std::string name;
    if (ident.getName(id, name) != 1)
      continue;
    std::vector<DpIdentifier> children;
    if (ident.getIdSet((name + ".*").c_str(), children) != 1)
      continue;
    // Pushed in reverse because the stack is taken from its back. With roots A and B the stack
    // starts as B, A; when A expands to A.x and A.y it becomes B, A.y, A.x, so A.x comes out
    // first, then A.y, then B.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return true;
}

int DpRemoteClient::write(const DpIdValueList& values) {
  return session_->write(values);
}

int DpRemoteClient::set(const DpIdentifier& id, const Variable& value) {
  // Encoded from the caller's value: a list of the one item would copy it
  // first, which for a dump is hundreds of values.
  return session_->writeValue(id, value);
}

bool DpRemoteClient::flush(long long timeoutUs) {
  return session_->flush(timeoutUs);
}

// Takes the values out of a hotlink, so the message must not be read for them afterwards; other
// messages are left alone. Items without a value are dropped, so a kept change had one when it was
// stored.
void DpRemoteClient::keepHotLink(DpMsg& msg) {
  DpMsgHotLink* hotlink = dynamic_cast<DpMsgHotLink*>(&msg);
  if (hotlink == nullptr)
    return;
  for (DpIdValueList* g = hotlink->getFirstGroup(); g != nullptr; g = hotlink->getNextGroup()) {
    for (DpVCItem* item = g->getFirstItem(); item != nullptr; item = g->getNextItem()) {
      if (item->getValuePtr() == nullptr)
        continue;
      // The message goes once its changes are kept: its values move over.
      changes_.push_back(Change{item->getDpIdentifier(), item->takeValue()});
    }
  }
}

// Succeeds only when every identifier is answered without an error, and stops at the first
// failure. Requests already sent are not taken back, and values may then be partly filled. Without
// values the answers serve only as confirmation.
bool DpRemoteClient::request(const std::vector<DpIdentifier>& ids, bool subscribe,
                             std::vector<std::unique_ptr<Variable>>* values, long long timeoutUs,
                             std::string& error) {
  // Answer id -> index into ids; answers to earlier, abandoned requests are
  // not in it and are passed over.
  std::unordered_map<unsigned int, size_t> pending;
  for (size_t i = 0; i < ids.size(); ++i) {
    unsigned int answerId = nextAnswerId_++;
    if (session_->requestValue(answerId, ids[i], subscribe) != 1) {
      error = session_->isOpen() ? "unknown element " + nameOf(ids[i])
                                 : "connection to dpserver lost: " + session_->lostReason();
      return false;
    }
    pending.emplace(answerId, i);
  }
  // Entries already in the vector survive a resize, so callers should pass an empty one: get()
  // reads a null entry as a value that never came.
  if (values != nullptr)
    values->resize(ids.size());
  // One deadline covers the whole list, not each identifier: with a timeout of 5 s and a first
  // receive that takes 2 s, the next one waits at most 3 s.
  long long deadline = monotonicMicros() + timeoutUs;
  std::vector<std::unique_ptr<DpMsg>> msgs;
  while (!pending.empty()) {
    long long left = deadline - monotonicMicros();
    if (left <= 0) {
      error = "no answer from dpserver in time";
      return false;
    }
    msgs.clear();
    session_->receive(left, msgs, SIZE_MAX);
    if (session_->stoppedBySignal()) {
      error = "stopped while waiting for dpserver to answer";
      return false;
    }
    for (std::unique_ptr<DpMsg>& msg : msgs) {
      DpMsgAnswer* answer = dynamic_cast<DpMsgAnswer*>(msg.get());
      if (answer == nullptr) {
        // Hotlinks of earlier subscriptions, or of leaves in this list that are already
        // subscribed, may arrive between the answers; they are saved for waitChanges().
        keepHotLink(*msg);
        continue;
      }
      auto it = pending.find(answer->getAnswerId());
      if (it == pending.end())
        continue;
      size_t index = it->second;
      pending.erase(it);
      AnswerGroup* group = answer->getFirstGroup();
      if (group == nullptr || group->getError() != nullptr) {
        error = "dpserver answered " + nameOf(ids[index]) + " with an error";
        if (group != nullptr && group->getError() != nullptr) {
          error += std::string(": ") + group->getError()->getErrorText();
        }
        return false;
      }
      AnswerItem* item = group->getFirstItem();
      // An answer without a value still counts as answered and leaves its entry null, which get()
      // turns into an error and watch() accepts. The value is cloned because the message keeps its
      // own and is destroyed with the batch.
      if (values != nullptr && item != nullptr && item->getValuePtr() != nullptr) {
        (*values)[index].reset(item->getValuePtr()->clone());
      }
    }
    // Checked only after the batch is worked through, so answers that came in before the
    // connection broke still count, and the request succeeds if they were the last ones missing.
    if (!pending.empty() && !session_->isOpen()) {
      error = "connection to dpserver lost: " + session_->lostReason();
      return false;
    }
  }
  return true;
}

bool DpRemoteClient::get(const std::vector<DpIdentifier>& ids,
                         std::vector<std::unique_ptr<Variable>>& values, long long timeoutUs,
                         std::string& error) {
  if (!request(ids, false, &values, timeoutUs, error))
    return false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == nullptr) {
      error = "dpserver sent no value for " + nameOf(ids[i]);
      return false;
    }
  }
  return true;
}

bool DpRemoteClient::watch(const std::vector<DpIdentifier>& ids, long long timeoutUs,
                           std::string& error, std::vector<std::unique_ptr<Variable>>* values) {
  return request(ids, true, values, timeoutUs, error);
}

// False only when there is nothing to hand over and the connection is gone, so the last changes
// before a loss are still delivered with true. A timeout on an open connection also returns true,
// with out unchanged; callers must look at out to tell whether anything came.
bool DpRemoteClient::waitChanges(long long timeoutUs, std::vector<Change>& out) {
  if (changes_.empty()) {
    std::vector<std::unique_ptr<DpMsg>> msgs;
    // A client has no writes of its own to interleave: every message
    // waiting goes in one call, so a watcher wakes once per burst.
    session_->receive(timeoutUs, msgs, SIZE_MAX);
    for (std::unique_ptr<DpMsg>& msg : msgs)
      keepHotLink(*msg);
  }
  bool any = !changes_.empty();
  for (Change& c : changes_)
    out.push_back(std::move(c));
  changes_.clear();
  return any || session_->isOpen();
}
