#include "DpEngine.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <map>
#include <typeinfo>
#include <utility>

#include "Mutex.h"

namespace {

struct SessionRecord {
  ManagerIdentifier who;
  DpEngine::MessageSink sink;
  DpEngine::HotLinkSink hotLinkSink;  // empty: hotlinks go to `sink` as messages
  // Shared with the session, which reads it on every write without the
  // engine's lock; only loseEventConnections() sets it.
  std::shared_ptr<std::atomic<bool>> lost;
  int subscribedLeaves = 0;  // leaves with a subscription of this session
};

// One session's subscriptions of a leaf.
struct Subscriber {
  DpEngine::SessionId session;
  int count;  // how often it subscribed
};

// The subscriptions of one leaf, made when the first session subscribes.
struct Subscription {
  std::vector<Subscriber> sessions;  // by ascending session id, none with count 0
  // The write that last listed the leaf in its hotlinks: a list that writes
  // a leaf twice lists it once.
  unsigned long long listedBy = 0;
};

// One element of a datapoint, in 24 bytes: a large project has hundreds of
// thousands. What a write asks of the element type is kept instead of it.
struct Element {
  bool leaf = false;  // not a structure
  // The kind is not a dyn kind: a dyn value's kind follows its elements,
  // every other value's kind follows its class.
  bool classHasOneKind = false;
  VariableType kind = NO_VAR;       // of the value; NO_VAR for structures and type 18
  std::unique_ptr<Variable> value;  // null where kind is NO_VAR
  std::unique_ptr<Subscription> subscription;
};
static_assert(sizeof(void*) != 8 || sizeof(Element) == 24, "an element grew");

// Copies `from` into `to` where both are of class T; false leaves `to`
// untouched for the caller to replace. A dyn value of a plain element kind
// takes the elements into its own block, without an allocation when the
// new value is no longer than the longest the leaf held
// (handler_scale_bench's DecodeOneDump).
template <class T>
bool assignAs(Variable& to, const Variable& from) {
  if (typeid(from) != typeid(T) || typeid(to) != typeid(T))
    return false;
  static_cast<T&>(to) = static_cast<const T&>(from);
  return true;
}

// `kind` is the kind both are: prepare() checked `from`, and a leaf holds
// values of its own kind only. assignAs checks the class.
bool assignInPlace(Variable& to, const Variable& from, VariableType kind) {
  switch (kind) {
    case TEXT_VAR:
      return assignAs<TextVar>(to, from);
    case INTEGER_VAR:
      return assignAs<IntegerVar>(to, from);
    case UINTEGER_VAR:
      return assignAs<UIntegerVar>(to, from);
    case BIT_VAR:
      return assignAs<BitVar>(to, from);
    case BIT32_VAR:
      return assignAs<Bit32Var>(to, from);
    case FLOAT_VAR:
      return assignAs<FloatVar>(to, from);
    case CHAR_VAR:
      return assignAs<CharVar>(to, from);
    case TIME_VAR:
      return assignAs<TimeVar>(to, from);
    default:
      return elementTypeOfDyn(kind) != NO_VAR && assignAs<DynVar>(to, from);
  }
}

// An accepted item of a write, ready to be stored.
struct PendingValue {
  Element* element;
  uint32_t dp;
  uint32_t number;
  const Variable* value;                // the item's value, when it has the leaf's kind
  std::unique_ptr<Variable> converted;  // else the value converted to the leaf's kind
};

}  // namespace

struct DpEngine::State {
  explicit State(std::string systemName, unsigned int systemNumber)
      : ident(std::move(systemName), systemNumber) {}

  // The leaf an identifier names, in any of the forms
  // DpIdentification::getName names; null for structures and identifiers
  // that name nothing.
  Element* findLeaf(const DpIdentifier& id) REQUIRES(mutex) {
    Element* e = findElement(id);
    if (e == nullptr || !e->leaf)
      return nullptr;
    const uint16_t config = id.getConfig();
    const uint16_t attribute = id.getAttribute();
    if (config == DP_CONFIG_NONE)
      return attribute == DP_ATTR_NONE ? e : nullptr;
    if (config != DP_CONFIG_ONLINE && config != DP_CONFIG_ORIGINAL)
      return nullptr;
    return attribute == DP_ATTR_NONE || attribute == DP_ATTR_VALUE ? e : nullptr;
  }

  // The element of an identifier's datapoint and element number, or null.
  Element* findElement(const DpIdentifier& id) REQUIRES(mutex) {
    if (id.getSystem() != ident.getDefaultSystem() || id.getDp() == 0 ||
        id.getDp() > elements.size()) {
      return nullptr;
    }
    std::vector<Element>& dp = elements[id.getDp() - 1];
    return id.getElement() < dp.size() ? &dp[id.getElement()] : nullptr;
  }

  bool isManager(const SessionRecord& s) const { return s.who.getManType() != CLIENT_MAN; }

  // Whether a write by `writer` goes ahead; counts the attempt and takes
  // up a refusal where it concerns a manager's write.
  bool admitWrite(SessionId writer) REQUIRES(mutex) {
    bool byManager = false;
    if (writer != 0) {
      auto s = sessions.find(writer);
      if (s == sessions.end() || s->second.lost->load(std::memory_order_relaxed))
        return false;
      byManager = isManager(s->second);
    }
    // The faults and the count stand for the platform's handling of
    // managers' writes; what a test writes as another party to stimulate a
    // manager goes through untouched.
    if (byManager) {
      ++writes;
      if (refusals > 0) {
        --refusals;
        return false;
      }
    }
    return true;
  }

  // Checks and converts a value for a leaf; false when it cannot be stored.
  bool prepare(const DpIdentifier& id, const Variable* value, PendingValue& out) REQUIRES(mutex) {
    Element* e = findLeaf(id);
    if (e == nullptr || e->kind == NO_VAR || value == nullptr)
      return false;
    out.element = e;
    out.dp = id.getDp();
    out.number = id.getElement();
    out.value = value;
    if (!hasKindOf(*value, *e)) {
      out.converted.reset(value->convert(e->kind));
      if (out.converted == nullptr)
        return false;
    }
    return true;
  }
  // Whether `value` is of the leaf's kind. A value of the very class of
  // the leaf's own value is, where that class has one kind: a typeid costs
  // less than the virtual isA(), and store() reads the same object next.
  static bool hasKindOf(const Variable& value, const Element& e) {
    if (e.classHasOneKind && e.value != nullptr) {
      const Variable& own = *e.value;
      if (typeid(value) == typeid(own))
        return true;
    }
    return value.isA() == e.kind;
  }
  bool prepare(const DpVCItem& item, PendingValue& out) REQUIRES(mutex) {
    return prepare(item.getDpIdentifier(), item.getValuePtr(), out);
  }

  void store(PendingValue& p) REQUIRES(mutex) {
    std::unique_ptr<Variable>& slot = p.element->value;
    if (p.converted != nullptr) {
      slot = std::move(p.converted);
    } else if (slot == nullptr || !assignInPlace(*slot, *p.value, p.element->kind)) {
      slot.reset(p.value->clone());
    }
    if (storedSink)
      storedSink(p.dp, p.number, *slot);
  }

  DpIdentifier onlineValueId(uint32_t dp, uint32_t number) const {
    return DpIdentifier(ident.getDefaultSystem(), dp, number, DP_CONFIG_ONLINE, DP_ATTR_VALUE);
  }

  // The session that gets hotlinks, or null.
  SessionRecord* receiver(SessionId session) REQUIRES(mutex) {
    auto s = sessions.find(session);
    if (s == sessions.end() || s->second.lost->load(std::memory_order_relaxed))
      return nullptr;
    return &s->second;
  }

  // A hotlink message of one group with the items.
  static void sendHotLink(SessionRecord& s, const HotLinkItem* items, size_t count) {
    std::unique_ptr<DpMsgHotLink> msg(new DpMsgHotLink());
    DpIdValueList* group = msg->addGroup();
    for (size_t i = 0; i < count; ++i)
      group->appendItem(items[i].id, *items[i].value);
    s.sink(std::move(msg));
  }

  // The hotlink of a write of one leaf: one message per subscribed session.
  void sendHotLinks(const PendingValue& written) REQUIRES(mutex) {
    const Subscription* sub = written.element->subscription.get();
    if (sub == nullptr)
      return;
    const HotLinkItem item{onlineValueId(written.dp, written.number), written.element->value.get()};
    for (const Subscriber& subscriber : sub->sessions) {
      SessionRecord* s = receiver(subscriber.session);
      if (s == nullptr)
        continue;
      if (s->hotLinkSink) {
        s->hotLinkSink(&item, 1);
        continue;
      }
      sendHotLink(*s, &item, 1);
    }
  }

  // The hotlinks of a list write: one message per subscribed session, with
  // the written leaves it subscribes to, each once, in write order.
  void sendHotLinks(const std::vector<PendingValue>& written) REQUIRES(mutex) {
    const unsigned long long write = ++listWrites;
    // By session id, as sessions few enough for a linear search.
    std::vector<std::pair<SessionId, std::vector<HotLinkItem>>> groups;
    for (const PendingValue& w : written) {
      Subscription* sub = w.element->subscription.get();
      if (sub == nullptr || sub->listedBy == write)
        continue;
      sub->listedBy = write;
      for (const Subscriber& s : sub->sessions) {
        auto g = std::lower_bound(groups.begin(), groups.end(), s.session,
                                  [](const std::pair<SessionId, std::vector<HotLinkItem>>& entry,
                                     SessionId session) { return entry.first < session; });
        if (g == groups.end() || g->first != s.session)
          g = groups.emplace(g, s.session, std::vector<HotLinkItem>());
        g->second.push_back(HotLinkItem{onlineValueId(w.dp, w.number), w.element->value.get()});
      }
    }
    for (auto& g : groups) {
      SessionRecord* s = receiver(g.first);
      if (s == nullptr)
        continue;
      if (s->hotLinkSink) {
        s->hotLinkSink(g.second.data(), g.second.size());
        continue;
      }
      sendHotLink(*s, g.second.data(), g.second.size());
    }
  }

  // The engine's lock: every operation holds it, and every sink is called
  // with it held.
  mutable Mutex mutex;
  // Not guarded: types and datapoints are added (under the lock) only
  // while no manager runs, and names are looked up without it.
  DpIdentification ident;
  // Every element by datapoint number - 1 and element number, with the
  // values and subscriptions of the leaves.
  std::vector<std::vector<Element>> elements GUARDED_BY(mutex);
  std::map<SessionId, SessionRecord> sessions GUARDED_BY(mutex);
  SessionId nextSession GUARDED_BY(mutex) = 1;
  // List writes so far, for Subscription::listedBy.
  unsigned long long listWrites GUARDED_BY(mutex) = 0;
  // The accepted items of the list write under way, kept between writes so
  // that a list write allocates nothing here once the engine has seen one
  // as long; empty between writes.
  std::vector<PendingValue> pending GUARDED_BY(mutex);
  // Room for this many items stays with `pending` after a write; a longer
  // list gives its room back, so that one huge write does not pin it.
  static constexpr size_t kKeptPendingItems = 4096;
  int refusals GUARDED_BY(mutex) = 0;
  int writes GUARDED_BY(mutex) = 0;
  int heldState GUARDED_BY(mutex) = 0;
  std::unique_ptr<ErrClass> answerError GUARDED_BY(mutex);
  StoredValueSink storedSink GUARDED_BY(mutex);  // empty: none
};

DpEngine::DpEngine(std::string systemName, unsigned int systemNumber)
    : state_(new State(std::move(systemName), systemNumber)) {}

DpEngine::~DpEngine() = default;

unsigned int DpEngine::defineType(const DpTypeNode& root) {
  MutexLock lock(state_->mutex);
  // Sessions read the identification without the lock (identification()),
  // which holds only while nothing is added beside them.
  assert(state_->sessions.empty() && "types are defined before any session opens");
  return state_->ident.defineType(root);
}

unsigned int DpEngine::createDatapoint(const std::string& name, const std::string& typeName) {
  MutexLock lock(state_->mutex);
  assert(state_->sessions.empty() && "datapoints are created before any session opens");
  DpIdentification& ident = state_->ident;
  const unsigned int type = ident.findType(typeName);
  if (type == 0)
    return 0;
  const unsigned int dp = ident.createDatapoint(name, type);
  if (dp == 0)
    return 0;
  std::vector<Element> elements;
  DpElementType elementType = DPEL_NONE;
  for (uint32_t number = 0;
       ident.getElementType(DpIdentifier(ident.getDefaultSystem(), dp, number), elementType) != 0;
       ++number) {
    Element e;
    e.leaf = !isStructureElement(elementType);
    e.kind = e.leaf ? valueTypeOfElement(elementType) : NO_VAR;
    if (e.kind != NO_VAR)
      e.value.reset(newDefaultVariable(e.kind));
    e.classHasOneKind = e.kind != NO_VAR && elementTypeOfDyn(e.kind) == NO_VAR;
    elements.push_back(std::move(e));
  }
  state_->elements.push_back(std::move(elements));
  return dp;
}

const DpIdentification& DpEngine::identification() const {
  return state_->ident;
}

DpEngine::SessionId DpEngine::openSession(const ManagerIdentifier& who, MessageSink sink,
                                          std::string* error) {
  MutexLock lock(state_->mutex);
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
  state_->sessions[id] = SessionRecord{who, std::move(sink), HotLinkSink(),
                                       std::make_shared<std::atomic<bool>>(false), 0};
  return id;
}

void DpEngine::setHotLinkSink(SessionId session, HotLinkSink sink) {
  MutexLock lock(state_->mutex);
  auto s = state_->sessions.find(session);
  if (s != state_->sessions.end())
    s->second.hotLinkSink = std::move(sink);
}

void DpEngine::closeSession(SessionId session) {
  MutexLock lock(state_->mutex);
  auto s = state_->sessions.find(session);
  if (s == state_->sessions.end())
    return;
  const bool subscribed = s->second.subscribedLeaves > 0;
  state_->sessions.erase(s);
  if (!subscribed)
    return;
  for (std::vector<Element>& dp : state_->elements) {
    for (Element& e : dp) {
      if (e.subscription == nullptr)
        continue;
      std::vector<Subscriber>& subs = e.subscription->sessions;
      subs.erase(
          std::remove_if(subs.begin(), subs.end(),
                         [session](const Subscriber& sub) { return sub.session == session; }),
          subs.end());
      if (subs.empty())
        e.subscription.reset();
    }
  }
}

int DpEngine::requestValue(SessionId session, unsigned int answerId, const DpIdentifier& id,
                           bool subscribe) {
  MutexLock lock(state_->mutex);
  auto s = state_->sessions.find(session);
  if (s == state_->sessions.end() || s->second.lost->load(std::memory_order_relaxed))
    return 0;
  Element* leaf = state_->findLeaf(id);
  if (leaf == nullptr)
    return 0;

  std::unique_ptr<AnswerGroup> group(new AnswerGroup());
  if (state_->answerError != nullptr) {
    group->setError(*state_->answerError);
    state_->answerError.reset();
  } else {
    group->appendItem(new AnswerItem(
        DpIdentifier(id.getSystem(), id.getDp(), id.getElement(), DP_CONFIG_ONLINE, DP_ATTR_VALUE),
        leaf->value != nullptr ? leaf->value->clone() : nullptr));
  }
  if (subscribe) {
    if (leaf->subscription == nullptr)
      leaf->subscription.reset(new Subscription());
    std::vector<Subscriber>& subs = leaf->subscription->sessions;
    auto sub = std::lower_bound(
        subs.begin(), subs.end(), session,
        [](const Subscriber& entry, SessionId wanted) { return entry.session < wanted; });
    if (sub == subs.end() || sub->session != session) {
      subs.insert(sub, Subscriber{session, 1});
      ++s->second.subscribedLeaves;
    } else {
      ++sub->count;
    }
  }
  std::unique_ptr<DpMsgAnswer> answer(new DpMsgAnswer(answerId));
  answer->appendGroup(group.release());
  s->second.sink(std::move(answer));
  return 1;
}

int DpEngine::unsubscribe(SessionId session, const DpIdentifier& id) {
  MutexLock lock(state_->mutex);
  // Any form of the element's name will do, as subscribing took any.
  Element* e = state_->findElement(id);
  if (e == nullptr || e->subscription == nullptr)
    return 0;
  std::vector<Subscriber>& subs = e->subscription->sessions;
  auto sub = std::find_if(subs.begin(), subs.end(),
                          [session](const Subscriber& entry) { return entry.session == session; });
  if (sub == subs.end())
    return 0;
  if (--sub->count == 0) {
    subs.erase(sub);
    auto s = state_->sessions.find(session);
    if (s != state_->sessions.end())
      --s->second.subscribedLeaves;
  }
  if (subs.empty())
    e->subscription.reset();
  return 1;
}

int DpEngine::write(SessionId writer, const DpIdValueList& values) {
  MutexLock lock(state_->mutex);
  if (!state_->admitWrite(writer) || values.getNumberOfItems() == 0)
    return 0;

  // Check and convert everything first: a list is written all or nothing.
  // Most lists hold one value; they need no list of their own.
  PendingValue first{};
  DpVCItem* item = values.getFirstItem();
  if (!state_->prepare(*item, first))
    return 0;
  item = values.getNextItem();
  if (item == nullptr) {
    state_->store(first);
    state_->sendHotLinks(first);
    return 1;
  }
  std::vector<PendingValue>& pending = state_->pending;
  // Emptied on every way out: converted values go at once, and the next
  // write starts with none.
  struct Clear {
    std::vector<PendingValue>& pending;
    ~Clear() {
      pending.clear();
      if (pending.capacity() > State::kKeptPendingItems)
        pending.shrink_to_fit();
    }
  } clear{pending};
  pending.reserve(values.getNumberOfItems());
  // Most lists write leaves nobody subscribes to: they skip the hotlink
  // walk.
  bool subscribed = first.element->subscription != nullptr;
  pending.push_back(std::move(first));
  for (; item != nullptr; item = values.getNextItem()) {
    pending.emplace_back();
    PendingValue& p = pending.back();
    if (!state_->prepare(*item, p))
      return 0;
    subscribed = subscribed || p.element->subscription != nullptr;
  }
  for (PendingValue& p : pending)
    state_->store(p);
  if (subscribed)
    state_->sendHotLinks(pending);
  return 1;
}

int DpEngine::write(SessionId writer, const DpIdentifier& id, const Variable& value) {
  MutexLock lock(state_->mutex);
  PendingValue p{};
  if (!state_->admitWrite(writer) || !state_->prepare(id, &value, p))
    return 0;
  state_->store(p);
  state_->sendHotLinks(p);
  return 1;
}

void DpEngine::setStoredValueSink(StoredValueSink sink) {
  MutexLock lock(state_->mutex);
  state_->storedSink = std::move(sink);
}

// The name is resolved under the lock, so that another party's call is
// safe whatever runs beside it, definitions included.
int DpEngine::set(const char* name, const Variable& value) {
  DpIdentifier id;
  {
    MutexLock lock(state_->mutex);
    if (state_->ident.getId(name, id) == 0)
      return 0;
  }
  return write(0, id, value);
}

std::unique_ptr<Variable> DpEngine::get(const char* name) const {
  DpIdentifier id;
  {
    MutexLock lock(state_->mutex);
    if (state_->ident.getId(name, id) == 0)
      return nullptr;
  }
  return get(id);
}

std::unique_ptr<Variable> DpEngine::get(const DpIdentifier& id) const {
  MutexLock lock(state_->mutex);
  const Element* leaf = state_->findLeaf(id);
  if (leaf == nullptr || leaf->value == nullptr)
    return nullptr;
  return std::unique_ptr<Variable>(leaf->value->clone());
}

void DpEngine::refuseWrites(int count) {
  MutexLock lock(state_->mutex);
  state_->refusals = count > 0 ? count : 0;
}

void DpEngine::failNextAnswer(const ErrClass& error) {
  MutexLock lock(state_->mutex);
  state_->answerError.reset(new ErrClass(error));
}

void DpEngine::holdManagerState(int state) {
  MutexLock lock(state_->mutex);
  state_->heldState = state;
}

int DpEngine::heldManagerState() const {
  MutexLock lock(state_->mutex);
  return state_->heldState;
}

void DpEngine::loseEventConnections() {
  MutexLock lock(state_->mutex);
  for (auto& entry : state_->sessions) {
    if (state_->isManager(entry.second))
      entry.second.lost->store(true);
  }
}

bool DpEngine::isConnectionLost(SessionId session) const {
  MutexLock lock(state_->mutex);
  auto s = state_->sessions.find(session);
  return s == state_->sessions.end() || s->second.lost->load();
}

std::shared_ptr<const std::atomic<bool>> DpEngine::connectionLostFlag(SessionId session) const {
  MutexLock lock(state_->mutex);
  auto s = state_->sessions.find(session);
  return s != state_->sessions.end() ? s->second.lost : nullptr;
}

int DpEngine::writeCount() const {
  MutexLock lock(state_->mutex);
  return state_->writes;
}
