#include <cstring>
#include <iostream>

#include "ApiManager.h"
#include "IdentificationStamp.h"
#include "LogStamp.h"
#include "PendingWrite.h"
#include "RuvLock.h"

ApiManager::~ApiManager() {
  // The manager before it is the current one again.
  IdentificationStamp::noteManagerChange();
  // A running process ends inside run() and never gets here; a manager that
  // is destroyed with writes still queued releases them unsent, with the
  // table.
  delete batchList_;
  batchList_ = nullptr;
}

int ApiManager::startMultiple() {
  if (batchList_ == nullptr) {
    batchList_ = new DpIdValueList;
  }
  return 1;
}

int ApiManager::queueSet(const DpIdentifier& id, const Variable& value, const char* name) {
  // countName looks at the name's bucket only, so queueing stays cheap;
  // the name is hashed once for both.
  return queueSetInBucket(id, value, name, name != nullptr ? std::strlen(name) : 0,
                          NamedItemTable::hashName(name, NamedItemTable::kBucketCount));
}

int ApiManager::queueSetInBucket(const DpIdentifier& id, const Variable& value, const char* name,
                                 size_t nameLength, unsigned int bucket) {
  batchTable_.add(bucket, name, nameLength, id, value);
  if (batchTable_.count() >= kBatchFlushCount) {
    // The always-queued setters fill the table with no batch open, and
    // dpSetMultiple sends only from an open one; so the flush opens one
    // for itself and leaves the batch as open or closed as it found it.
    const bool wasOpen = batchList_ != nullptr;
    startMultiple();
    dpSetMultiple();
    if (wasOpen) {
      startMultiple();
    } else {
      delete batchList_;
      batchList_ = nullptr;
    }
  }
  return 1;
}

int ApiManager::dpSetMultiple() {
  RuvLockGuard lock;
  if (batchList_ == nullptr) {
    return 0;
  }
  // One value per name and flush: the oldest waiting one, moved into the
  // list. Nothing between the collection and the prune looks at the table.
  DpIdValueList& list = *batchList_;
  batchTable_.forEachInWalkOrder([&list](PendingWrite& entry) {
    if (entry.getOrder() == 0)
      entry.moveInto(list);
  });
  if (batchList_->getNumberOfItems() == 0) {
    return 0;
  }

  int result = Manager::dpSet(*batchList_, Manager::eventId);
  if (result != 1) {
    ++refusedWrites_;
    printTimeStamp();
    std::cout << "dpSetMultiple: "
              << "returned PVSS_FALSE, Exiting..." << std::endl;
    exitFlag = 1;
  }
  delete batchList_;
  batchList_ = nullptr;

  // The sent entries leave even when the flush was refused: a refused flush
  // stops the process, and resending them would only be refused again.
  batchTable_.prune();
  return result;
}

int ApiManager::sendValueGroup(const DpIdValueList& list) {
  DpMsgComplexVC message;
  TimeVar time;
  DpVCGroup* group = new DpVCGroup(Manager::getMyManagerId(), Manager::getUserId(), time);
  // The group takes over the items of the copy one by one, so each item is
  // released once, with the message; the caller's list stays as it was.
  DpIdValueList copy(list);
  for (DpVCItem* item = copy.cutFirstItem(); item != nullptr; item = copy.cutFirstItem()) {
    group->append(item);
  }
  message.insertGroup(group);
  std::cout << " groups: " << message.getNrOfGroups() << std::endl;
  std::cout << " items: " << group->getNumberOfItems() << std::endl;
  return Manager::send(message, nullptr, 1);
}

void ApiManager::printBatch() {
  int number = 0;
  for (PendingWrite* entry = batchTable_.first(); entry != nullptr; entry = batchTable_.next()) {
    std::cout << number << " Item: " << entry->getItemName() << std::endl;
    ++number;
  }
}
