#include "DpObject.h"

#include <cstdio>

#include "ConfigParts.h"
#include "ElementAnswer.h"
#include "ElementItem.h"
#include "Manager.h"
#include "ResolvedNames.h"
#include "RuvLock.h"
#include "TextCopy.h"

namespace {

// A joined name with this many ':' has a system prefix and a config part.
constexpr int kColonsOfFullName = 2;

using FullName = char[DpObject::kMaxFullName + 1];

bool fits(int length) {
  return length >= 0 && length <= DpObject::kMaxFullName;
}

// dpName, element and the online suffix, joined with nothing between them.
// False when the result would not fit.
bool ownElementName(const char* dpName, const char* element, FullName& out) {
  if (element == nullptr)
    return false;
  return fits(std::snprintf(out, sizeof out, "%s%s%s", dpName, element, kOnlineValue));
}

// dp and element joined, with the online suffix unless the joined text names
// a config part already. False when the result would not fit.
bool joinedElementName(const char* dp, const char* element, FullName& out) {
  if (dp == nullptr || element == nullptr)
    return false;
  const int length = std::snprintf(out, sizeof out, "%s%s", dp, element);
  if (!fits(length))
    return false;
  int colons = 0;
  for (const char* p = out; *p != '\0'; ++p) {
    if (*p == ':')
      ++colons;
  }
  if (colons >= kColonsOfFullName)
    return true;
  return fits(length + std::snprintf(out + length, sizeof out - static_cast<size_t>(length), "%s",
                                     kOnlineValue));
}

// The caller holds the process lock for all below.

// Replaces `name` by the canonical name of `id`, the one the hotlink routing
// looks the identifier up under: with the system prefix, the element path
// as the platform spells it and the config part. False when the identifier
// has no name or its name would not fit.
bool canonicalName(const DpIdentifier& id, FullName& name) {
  char* canonical = nullptr;
  if (Manager::getName(id, canonical) == 0 || canonical == nullptr) {
    delete[] canonical;
    return false;
  }
  const bool whole = fits(std::snprintf(name, sizeof name, "%s", canonical));
  delete[] canonical;
  return whole;
}

unsigned int readOnce(DpObject* owner, const char* element, const char* fullName) {
  DpIdentifier id;
  if (Manager::getId(fullName, id) == 0)
    return 0;
  // The answer owns the read record and takes it along when the platform
  // destroys it, also at once when the request is refused.
  ElementItem* record = new ElementItem(element, owner);
  ElementAnswer* answer = new ElementAnswer(record);
  return static_cast<unsigned int>(Manager::dpGet(id, answer, 1));
}

// Subscribes to `id` with a record filed under `filedName`.
// REQUIRES (of this and unsubscribe): the caller holds the process lock.
unsigned int subscribe(DpObject* owner, const char* element, const DpIdentifier& id,
                       const char* filedName) REQUIRES(ruvProcessLock) {
  ApiManager* manager = owner->getManager();
  if (manager == nullptr)
    return 0;
  ElementItem* record = new ElementItem(element, owner);
  manager->registerItem(record, filedName);
  ElementAnswer* answer = new ElementAnswer(record);
  // With a connected name the answer leaves the record alive when it goes.
  record->setConnectedName(filedName);
  return static_cast<unsigned int>(Manager::dpConnect(id, answer, 1));
}

// Ends the owner's record filed under `filedName`; `id` is null when the
// name no longer resolves.
unsigned int unsubscribe(DpObject* owner, const char* filedName, const DpIdentifier* id)
    REQUIRES(ruvProcessLock) {
  ApiManager* manager = owner->getManager();
  ElementItem* record = manager != nullptr ? manager->findItemOf(owner, filedName) : nullptr;
  // The platform counts a manager's subscriptions of an element, not whose
  // they are: ending one for an object that holds none would end another
  // object's.
  if (record == nullptr && manager != nullptr && manager->findItem(filedName) != nullptr)
    return 0;
  unsigned int result = 0;
  if (id != nullptr)
    result = static_cast<unsigned int>(Manager::dpDisconnect(*id, Manager::eventId));
  // Also when the name no longer resolves: the record must not stay filed.
  delete record;
  return result;
}

}  // namespace

DpObject::DpObject(const char* dpName, ApiManager* manager) : manager_(manager), dpName_(nullptr) {
  char* canonical = nullptr;
  {
    RuvLockGuard lock;
    DpIdentifier id;
    if (dpName != nullptr && Manager::getId(dpName, id) != 0)
      Manager::getName(id, canonical);
  }
  dpName_ = copyText(canonical);
  delete[] canonical;
}

DpObject::~DpObject() {
  {
    RuvLockGuard lock;
    // Each record leaves the list as it goes.
    while (records_ != nullptr) {
      ElementItem* record = records_;
      DpIdentifier id;
      const char* connected = record->getConnectedName();
      if (connected != nullptr && Manager::getId(connected, id) != 0)
        Manager::dpDisconnect(id, Manager::eventId);
      delete record;
    }
  }
  delete resolved_;
  delete[] dpName_;
}

void DpObject::adoptRecord(ElementItem* record) {
  record->ownerPrev_ = nullptr;
  record->ownerNext_ = records_;
  if (records_ != nullptr)
    records_->ownerPrev_ = record;
  records_ = record;
}

void DpObject::releaseRecord(ElementItem* record) {
  if (record->ownerPrev_ != nullptr) {
    record->ownerPrev_->ownerNext_ = record->ownerNext_;
  } else if (records_ == record) {
    records_ = record->ownerNext_;
  }
  if (record->ownerNext_ != nullptr)
    record->ownerNext_->ownerPrev_ = record->ownerPrev_;
  record->ownerPrev_ = record->ownerNext_ = nullptr;
}

void DpObject::onValue(ElementItem*) {}

unsigned int DpObject::dpGet(const char* element) {
  RuvLockGuard lock;
  FullName name;
  return ownElementName(dpName_, element, name) ? readOnce(this, element, name) : 0;
}

unsigned int DpObject::dpGet(const char* dp, const char* element) {
  RuvLockGuard lock;
  FullName name;
  return joinedElementName(dp, element, name) ? readOnce(this, element, name) : 0;
}

unsigned int DpObject::dpConnect(const char* element) {
  RuvLockGuard lock;
  FullName name;
  DpIdentifier id;
  // The element text may spell the element otherwise than its canonical
  // name (a trailing '.'); filed as given, the record would never meet a
  // hotlink.
  if (!ownElementName(dpName_, element, name) || Manager::getId(name, id) == 0 ||
      !canonicalName(id, name))
    return 0;
  return subscribe(this, element, id, name);
}

unsigned int DpObject::dpConnect(const char* dp, const char* element) {
  RuvLockGuard lock;
  FullName name;
  DpIdentifier id;
  // The caller's text may lack the system prefix or spell the element
  // otherwise; filed as given, the record would never meet a hotlink.
  if (!joinedElementName(dp, element, name) || Manager::getId(name, id) == 0 ||
      !canonicalName(id, name))
    return 0;
  return subscribe(this, element, id, name);
}

unsigned int DpObject::dpDisconnect(const char* element) {
  RuvLockGuard lock;
  FullName name;
  if (!ownElementName(dpName_, element, name))
    return 0;
  DpIdentifier id;
  // As the two-name form: a name that no longer resolves goes as given.
  if (Manager::getId(name, id) == 0)
    return unsubscribe(this, name, nullptr);
  return canonicalName(id, name) ? unsubscribe(this, name, &id) : 0;
}

unsigned int DpObject::dpDisconnect(const char* dp, const char* element) {
  RuvLockGuard lock;
  FullName name;
  if (!joinedElementName(dp, element, name))
    return 0;
  DpIdentifier id;
  // A name that no longer resolves has no canonical form: a record filed
  // under the text as given still goes.
  if (Manager::getId(name, id) == 0)
    return unsubscribe(this, name, nullptr);
  return canonicalName(id, name) ? unsubscribe(this, name, &id) : 0;
}
