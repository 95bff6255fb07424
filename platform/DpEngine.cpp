/*
 * Keeps the datapoint values of one system in memory and passes messages to the sessions opened on
 * it. createDatapoint() gives a datapoint one value slot per element; openSession() registers a
 * sink, through which requestValue() sends answers and write() sends hotlinks. An accepted write
 * converts its whole list, stores it and then notifies the subscribers. One mutex guards the
 * shared state, and sinks run while it is held, so a sink must not call back into a method that
 * locks it.
 */
#include "DpEngine.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace {

using LeafKey = std::pair<uint32_t, uint32_t>;  // datapoint, element

struct SessionRecord {
  ManagerIdentifier who;
  DpEngine::MessageSink sink;
  bool lost = false;
};

}  // namespace

struct DpEngine::State {
  explicit State(std::string systemName, unsigned int systemNumber)
      : ident(std::move(systemName), systemNumber) {}

  // A leaf named by an identifier: its type node and value slot. Structures
  // and identifiers that name nothing give false.
  bool findLeaf(const DpIdentifier& id, const DpTypeNode*& node, std::unique_ptr<Variable>*& slot) {
    // getName() serves as the validity check and its text is dropped: an unknown datapoint or
    // element, or another system's identifier, stops here, before the indexing below. The config
    // part plays no role in picking the slot, so _online and _original share one value.
    std::string name;
    if (ident.getName(id, name) == 0)
      return false;
    node = ident.elementNode(id);
    if (node == nullptr || isStructureElement(node->type))
      return false;
    slot = &values[id.getDp() - 1][id.getElement()];
    return true;
  }

  bool isManager(const SessionRecord& s) const { return s.who.getManType() != CLIENT_MAN; }

  // The hotlink messages of one accepted write: one per subscribed session,
  // with the written leaves it subscribes to, each once, in write order.
  void sendHotLinks(const std::vector<LeafKey>& written) {
    for (auto& entry : sessions) {
      if (entry.second.lost)
        continue;
      std::unique_ptr<DpIdValueList> group(new DpIdValueList());
      std::set<LeafKey> listed;
      for (const LeafKey& key : written) {
        auto sub = subscriptions.find(key);
        if (sub == subscriptions.end() || sub->second.count(entry.first) == 0)
          continue;
        if (!listed.insert(key).second)
          continue;
        // The value comes from the slot, not from the written list. A leaf written with 5 and then
        // 7 in one list is therefore reported once, as 7. The slot is not null, since write() has
        // just filled it.
        group->appendItem(DpIdentifier(ident.getDefaultSystem(), key.first, key.second,
                                       DP_CONFIG_ONLINE, DP_ATTR_VALUE),
                          *values[key.first - 1][key.second]);
      }
      if (group->getNumberOfItems() == 0)
        continue;
      std::unique_ptr<DpMsgHotLink> msg(new DpMsgHotLink());
      msg->appendGroup(group.release());
      entry.second.sink(std::move(msg));
    }
  }

  mutable std::mutex mutex;
  DpIdentification ident;
  // Current values by datapoint number - 1 and element number; null for
  // structures and for leaves whose type has no kind of value.
  std::vector<std::vector<std::unique_ptr<Variable>>> values;
  std::map<SessionId, SessionRecord> sessions;
  // Starts at 1 because 0 is openSession()'s failure result and, in write(), stands for a writer
  // without a session.
  SessionId nextSession = 1;
  // Subscriptions of every leaf: session and how often it subscribed.
  std::map<LeafKey, std::map<SessionId, int>> subscriptions;
  int refusals = 0;
  int writes = 0;
  int heldState = 0;
  std::unique_ptr<ErrClass> answerError;
};

DpEngine::DpEngine(std::string systemName, unsigned int systemNumber)
    : state_(new State(std::move(systemName), systemNumber)) {}

DpEngine::~DpEngine() = default;

unsigned int DpEngine::defineType(const DpTypeNode& root) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->ident.defineType(root);
}

unsigned int DpEngine::createDatapoint(const std::string& name, const std::string& typeName) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  DpIdentification& ident = state_->ident;
  const unsigned int type = ident.findType(typeName);
  if (type == 0)
    return 0;
  const unsigned int dp = ident.createDatapoint(name, type);
  if (dp == 0)
    return 0;
  std::vector<std::unique_ptr<Variable>> leaves;
  // Elements are numbered from 0 without gaps, so the first missing node ends the type. A root
  // with a structure A that holds an integer B gives three slots: null, null and a default
  // integer.
  for (uint32_t element = 0;; ++element) {
    const DpTypeNode* node = ident.elementNode(DpIdentifier(ident.getDefaultSystem(), dp, element));
    if (node == nullptr)
      break;
    VariableType kind = isStructureElement(node->type) ? NO_VAR : valueTypeOfElement(node->type);
    leaves.emplace_back(kind == NO_VAR ? nullptr : newDefaultVariable(kind));
  }
  state_->values.push_back(std::move(leaves));
  return dp;
}

const DpIdentification& DpEngine::identification() const {
  return state_->ident;
}

DpEngine::SessionId DpEngine::openSession(const ManagerIdentifier& who, MessageSink sink,
                                          std::string* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Clients may share a number; a manager's type and number must be unique among the open
  // sessions, and a lost session still occupies its number until closeSession().
  if (who.getManType() != CLIENT_MAN) {
    for (const auto& entry : state_->sessions) {
      const ManagerIdentifier& other = entry.second.who;
      if (other.getManType() == who.getManType() && other.getManNum() == who.getManNum()) {
        if (error != nullptr) {
          *error = "a manager of type " + std::to_string(who.getManType()) + " and number " +
                   std::to_string(who.getManNum()) + " is already connected";
        }
        return 0;
      }
    }
  }
  const SessionId id = state_->nextSession++;
  state_->sessions[id] = SessionRecord{who, std::move(sink), false};
  return id;
}

void DpEngine::closeSession(SessionId session) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->sessions.erase(session);
  for (auto it = state_->subscriptions.begin(); it != state_->subscriptions.end();) {
    it->second.erase(session);
    it = it->second.empty() ? state_->subscriptions.erase(it) : std::next(it);
  }
}

// Sends the current value through the session's sink before it returns 1; an unknown or lost
// session, or an identifier without a leaf, gives 0 and no message. The lock covers both the read
// and the subscription, so a write from another thread shows up either in this answer or in a
// later hotlink.
int DpEngine::requestValue(SessionId session, unsigned int answerId, const DpIdentifier& id,
                           bool subscribe) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto s = state_->sessions.find(session);
  if (s == state_->sessions.end() || s->second.lost)
    return 0;
  const DpTypeNode* node = nullptr;
  std::unique_ptr<Variable>* slot = nullptr;
  if (!state_->findLeaf(id, node, slot))
    return 0;

  std::unique_ptr<AnswerGroup> group(new AnswerGroup());
  // A planted error takes the value's place once. The subscription below is entered all the same.
  if (state_->answerError != nullptr) {
    group->setError(*state_->answerError);
    state_->answerError.reset();
  } else {
    group->appendItem(new AnswerItem(
        DpIdentifier(id.getSystem(), id.getDp(), id.getElement(), DP_CONFIG_ONLINE, DP_ATTR_VALUE),
        *slot != nullptr ? (*slot)->clone() : nullptr));
  }
  if (subscribe)
    ++state_->subscriptions[LeafKey(id.getDp(), id.getElement())][session];
  std::unique_ptr<DpMsgAnswer> answer(new DpMsgAnswer(answerId));
  answer->appendGroup(group.release());
  s->second.sink(std::move(answer));
  return 1;
}

// Takes back one subscription per call: after two subscribing requests the first call leaves a
// count of 1 and hotlinks go on, and the second ends them.
int DpEngine::unsubscribe(SessionId session, const DpIdentifier& id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto sub = state_->subscriptions.find(LeafKey(id.getDp(), id.getElement()));
  // LeafKey holds no system number, so another system's identifier has to be turned away here.
  if (id.getSystem() != state_->ident.getDefaultSystem() || sub == state_->subscriptions.end()) {
    return 0;
  }
  auto count = sub->second.find(session);
  if (count == sub->second.end())
    return 0;
  if (--count->second == 0)
    sub->second.erase(count);
  if (sub->second.empty())
    state_->subscriptions.erase(sub);
  return 1;
}

int DpEngine::write(SessionId writer, const DpIdValueList& values) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  bool byManager = false;
  if (writer != 0) {
    auto s = state_->sessions.find(writer);
    if (s == state_->sessions.end() || s->second.lost)
      return 0;
    byManager = state_->isManager(s->second);
  }
  // The faults and the count stand for the platform's handling of managers'
  // writes; what a test writes as another party to stimulate a manager goes
  // through untouched.
  if (byManager) {
    // Refused writes count too: after refuseWrites(2), three manager writes give 0, 0 and then a
    // normal attempt, and writeCount() grows by 3.
    ++state_->writes;
    if (state_->refusals > 0) {
      --state_->refusals;
      return 0;
    }
  }
  if (values.getNumberOfItems() == 0)
    return 0;

  // Convert everything first: a list is written all or nothing.
  std::vector<std::pair<std::unique_ptr<Variable>*, std::unique_ptr<Variable>>> converted;
  std::vector<LeafKey> written;
  for (DpVCItem* item = values.getFirstItem(); item != nullptr; item = values.getNextItem()) {
    const DpIdentifier& id = item->getDpIdentifier();
    const DpTypeNode* node = nullptr;
    std::unique_ptr<Variable>* slot = nullptr;
    if (!state_->findLeaf(id, node, slot))
      return 0;
    const VariableType kind = valueTypeOfElement(node->type);
    const Variable* value = item->getValuePtr();
    if (kind == NO_VAR || value == nullptr)
      return 0;
    // A value of the leaf's own kind is cloned, another is converted; one failed conversion
    // returns 0 with every slot still untouched.
    std::unique_ptr<Variable> stored(value->isA() == kind ? value->clone() : value->convert(kind));
    if (stored == nullptr)
      return 0;
    // The slot pointers hold until the storing loop because the lock keeps createDatapoint() from
    // adding rows meanwhile.
    converted.emplace_back(slot, std::move(stored));
    written.emplace_back(id.getDp(), id.getElement());
  }
  for (auto& c : converted)
    *c.first = std::move(c.second);
  // Must follow the storing loop, as the messages read their values from the slots.
  state_->sendHotLinks(written);
  return 1;
}

int DpEngine::set(const char* name, const Variable& value) {
  DpIdentifier id;
  if (state_->ident.getId(name, id) == 0)
    return 0;
  DpIdValueList list;
  list.appendItem(id, value);
  return write(0, list);
}

std::unique_ptr<Variable> DpEngine::get(const char* name) const {
  DpIdentifier id;
  if (state_->ident.getId(name, id) == 0)
    return nullptr;
  return get(id);
}

std::unique_ptr<Variable> DpEngine::get(const DpIdentifier& id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const DpTypeNode* node = nullptr;
  std::unique_ptr<Variable>* slot = nullptr;
  if (!state_->findLeaf(id, node, slot) || *slot == nullptr)
    return nullptr;
  return std::unique_ptr<Variable>((*slot)->clone());
}

void DpEngine::refuseWrites(int count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Replaces what was left of an earlier count; a negative count becomes 0, which refuses nothing.
  state_->refusals = count > 0 ? count : 0;
}

void DpEngine::failNextAnswer(const ErrClass& error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Waits for the next request that reaches a leaf, from whichever session; a second error set
  // before that replaces the first.
  state_->answerError.reset(new ErrClass(error));
}

void DpEngine::holdManagerState(int state) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->heldState = state;
}

int DpEngine::heldManagerState() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->heldState;
}

// Marks the sessions but keeps them: their writes and requests then give 0 and hotlinks skip them,
// while clients carry on.
void DpEngine::loseEventConnections() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto& entry : state_->sessions) {
    if (state_->isManager(entry.second))
      entry.second.lost = true;
  }
}

bool DpEngine::isConnectionLost(SessionId session) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto s = state_->sessions.find(session);
  // An id that was never opened or is already closed counts as lost.
  return s == state_->sessions.end() || s->second.lost;
}

int DpEngine::writeCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->writes;
}
