#include "ApiManager.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "ClassCast.h"
#include "ConfigParts.h"
#include "DpObject.h"
#include "ElementItem.h"
#include "IdentificationStamp.h"
#include "LogStamp.h"
#include "Resources.h"
#include "RuvLock.h"

// The signal handler stores into it, which is only sound without a lock.
static_assert(std::atomic<int>::is_always_lock_free, "exitFlag must be lock-free");
std::atomic<int> exitFlag{0};

std::atomic<unsigned long long> IdentificationStamp::managersMadeOrGone{0};

namespace {

constexpr int kDataConnectFlags = 3;  // the platform's flags for a full data connection
constexpr long kMicrosPerMilli = 1000;
constexpr long kMicrosPerSecond = 1000000;

// The online value's config part as hotlink names may spell it; the table
// holds kOnlineValue instead.
constexpr char kOnlineShort[] = ":online..value";

using NameBuffer = char[ApiManager::kMaxNormalisedName + 1];

extern "C" void onTerminationSignal(int) {
  exitFlag.store(1);
}

// Copies `name` to `out`, turning the first ":online..value" and whatever
// follows it into ":_online.._value". False, with nothing usable in `out`,
// when the name or its normalised form does not fit.
bool normalise(const char* name, NameBuffer& out) {
  if (name == nullptr)
    return false;
  const int length = std::snprintf(out, sizeof out, "%s", name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof out)
    return false;
  if (char* found = std::strstr(out, kOnlineShort)) {
    const size_t at = static_cast<size_t>(found - out);
    if (at + sizeof kOnlineValue > sizeof out)
      return false;
    std::memcpy(found, kOnlineValue, sizeof kOnlineValue);
  }
  return true;
}

}  // namespace

ApiManager::ApiManager()
    : Manager(ManagerIdentifier(API_MAN, Resources::getManNum(), 0)),
      dispatchPeriod_(kDispatchPeriodMs),
      batchList_(nullptr) {
  std::signal(SIGINT, onTerminationSignal);
  std::signal(SIGTERM, onTerminationSignal);
  // This manager is the current one now: what was kept under another holds no more.
  IdentificationStamp::noteManagerChange();
}

void ApiManager::run() {
  connectToData(kDataConnectFlags, nullptr, 0);
  bool started = false;
  bool lostReported = false;
  while (exitFlag.load() == 0) {
    // Afresh in every pass: dispatch takes both by reference.
    long seconds = 0;
    long microseconds = static_cast<long>(dispatchPeriod_) * kMicrosPerMilli;
    if (microseconds >= kMicrosPerSecond) {
      seconds = microseconds / kMicrosPerSecond;
      microseconds %= kMicrosPerSecond;
    }
    dispatch(seconds, microseconds);

    switch (getManagerState()) {
      case STATE_ADJUST:
        connectToEvent(0);
        break;
      case STATE_RUNNING:
        // A lost event connection is an orderly stop after this pass.
        if (isEvConnOpen() == 0 && !lostReported) {
          lostReported = true;
          exitFlag.store(1);
          reportConnectionLost();
        }
        if (!started) {
          started = true;
          onStart();
        }
        onCycle();
        break;
      default:
        break;
    }
  }
  onExit();
  Manager::exit(0);
}

void ApiManager::doReceive(DpMsg& msg) {
  RuvLockGuard lock;
  DpMsgHotLink* hotLink = msg.isA() == DP_MSG_HOTLINK ? classCast<DpMsgHotLink>(&msg) : nullptr;
  if (hotLink != nullptr) {
    handleHotLink(*hotLink);
  } else {
    Manager::doReceive(msg);
  }
}

void ApiManager::handleHotLink(DpMsgHotLink& msg) {
  for (DpIdValueList* group = msg.getFirstGroup(); group != nullptr; group = msg.getNextGroup()) {
    for (DpVCItem* item = group->getFirstItem(); item != nullptr; item = group->getNextItem()) {
      const Route route = routeOf(item->getDpIdentifier());
      if (route.count > 1) {
        deliverToAll(route, item->getValuePtr());
        continue;
      }
      // One record: nothing of it is touched after its onValue, which may
      // end it.
      ElementItem* record = route.first;
      if (record == nullptr || record->getOwner() == nullptr)
        continue;
      record->setValue(item->getValuePtr());
      record->getOwner()->onValue(record);
    }
  }
  onHotLinkDone();
}

namespace {

// Room for the records of one item on the stack; more take the heap.
constexpr uint32_t kInlineTargets = 8;

// Whether `record` receives what an earlier one of `targets` receives
// already: the same owner, by the same element text.
bool sameDelivery(const ElementItem* record, ElementItem* const* targets, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const ElementItem* earlier = targets[i];
    if (earlier->getOwner() == record->getOwner() &&
        (earlier->getElementName() == record->getElementName() ||
         std::strcmp(earlier->getElementName(), record->getElementName()) == 0))
      return true;
  }
  return false;
}

}  // namespace

void ApiManager::deliverToAll(const Route& route, Variable* value) {
  // A copy: an onValue may change the table, which drops the routes.
  ElementItem* inlineTargets[kInlineTargets];
  std::vector<ElementItem*> heapTargets;
  ElementItem** targets = inlineTargets;
  if (route.count > kInlineTargets) {
    heapTargets.resize(route.count);
    targets = heapTargets.data();
  }
  std::copy_n(routeTargets_.begin() + route.offset, route.count, targets);

  Delivery delivery{targets, route.count, deliveries_};
  // Off the list on every way out: unregisterItem must never reach a
  // delivery whose frame is gone.
  struct Enlisted {
    Delivery*& innermost;
    Delivery& delivery;
    Enlisted(Delivery*& list, Delivery& d) : innermost(list), delivery(d) { innermost = &d; }
    ~Enlisted() { innermost = delivery.outer; }
  } enlisted(deliveries_, delivery);
  for (uint32_t i = 0; i < delivery.count; ++i) {
    // Null once the record has left the table during this delivery.
    ElementItem* record = targets[i];
    if (record == nullptr || record->getOwner() == nullptr)
      continue;
    record->setValue(value);
    record->getOwner()->onValue(record);
  }
}

ApiManager::Route ApiManager::routeOf(const DpIdentifier& id) {
  const IdentificationStamp stamp = IdentificationStamp::now();
  // An onValue may subscribe or end subscriptions, so the check is made for
  // every item, not once per message.
  if (routesTableChanges_ != subscriptionTable_.changeCount() ||
      routesIdentification_ != stamp.identification ||
      routesManagerChanges_ != stamp.managerChanges) {
    routes_.clear();
    routeTargets_.clear();
    routesTableChanges_ = subscriptionTable_.changeCount();
    routesIdentification_ = stamp.identification;
    routesManagerChanges_ = stamp.managerChanges;
  }
  auto kept = routes_.find(id);
  if (kept != routes_.end())
    return kept->second;
  char* name = nullptr;
  Manager::getName(id, name);
  if (name == nullptr)
    return Route{};  // nothing to keep: without a connection there is no identification either
  Route route;
  NameBuffer normalised;
  if (normalise(name, normalised)) {
    const size_t offset = routeTargets_.size();
    // The visit runs within this call, under the lock that it holds; the
    // analysis does not follow the lock into the lambda.
    std::vector<ElementItem*>* targets = &routeTargets_;
    subscriptionTable_.forEachNamed(normalised, [targets, offset](NamedItem* filed) {
      // Only ElementItems are ever filed in this table.
      ElementItem* record = static_cast<ElementItem*>(filed);
      if (!sameDelivery(record, targets->data() + offset, targets->size() - offset))
        targets->push_back(record);
      return true;
    });
    route.count = static_cast<uint32_t>(routeTargets_.size() - offset);
    route.offset = static_cast<uint32_t>(offset);
    route.first = route.count > 0 ? routeTargets_[offset] : nullptr;
    if (route.count <= 1)
      routeTargets_.resize(offset);  // the route holds its one record itself
  }
  delete[] name;
  routes_.emplace(id, route);
  return route;
}

void ApiManager::reportConnectionLost() {
  const std::string reason = getConnectionLostReason();
  printTimeStamp();
  std::cout << "Event connection lost: " << (reason.empty() ? "no reason known" : reason)
            << std::endl;
}

void ApiManager::onConnectionRefused(const std::string& reason) {
  printTimeStamp();
  std::cout << "Event connection refused: " << reason << std::endl;
}

void ApiManager::requestExit() {
  exitFlag.store(1);
}

void ApiManager::onStart() {}
void ApiManager::onCycle() {}
void ApiManager::onExit() {}
void ApiManager::onHotLinkDone() {}

void ApiManager::registerItem(ElementItem* item, const char* name) {
  NameBuffer normalised;
  if (item == nullptr || !normalise(name, normalised))
    return;
  subscriptionTable_.insert(normalised, item);
}

ElementItem* ApiManager::findItem(const char* name) {
  NameBuffer normalised;
  if (!normalise(name, normalised))
    return nullptr;
  // Only ElementItems are ever filed in this table.
  return static_cast<ElementItem*>(subscriptionTable_.find(normalised));
}

ElementItem* ApiManager::findItemOf(const DpObject* owner, const char* name) {
  NameBuffer normalised;
  if (owner == nullptr || !normalise(name, normalised))
    return nullptr;
  ElementItem* found = nullptr;
  subscriptionTable_.forEachNamed(normalised, [&](NamedItem* filed) {
    ElementItem* record = static_cast<ElementItem*>(filed);
    if (record->getOwner() != owner)
      return true;
    found = record;
    return false;
  });
  return found;
}

void ApiManager::unregisterItem(ElementItem* item, const char* name) {
  NameBuffer normalised;
  if (item == nullptr || !normalise(name, normalised))
    return;
  // A record is filed under its normalised name; any other name would send
  // the removal to a list that does not hold it.
  const char* filed = item->getItemName();
  if (filed == nullptr || std::strcmp(filed, normalised) != 0)
    return;
  subscriptionTable_.remove(normalised, item);
  for (Delivery* delivery = deliveries_; delivery != nullptr; delivery = delivery->outer) {
    for (uint32_t i = 0; i < delivery->count; ++i) {
      if (delivery->targets[i] == item)
        delivery->targets[i] = nullptr;
    }
  }
}
