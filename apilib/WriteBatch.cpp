#include <iostream>

#include "ApiManager.h"
#include "LogStamp.h"
#include "PendingWrite.h"
#include "RuvLock.h"

namespace {

// Walks the batch table once and destroys every entry that `leaves` picks;
// the others stay. The walk moves past an entry before it leaves its list.
template <typename Leaves>
void removeEntries(NamedItemTable& table, Leaves leaves) {
  NamedItem* item = table.first();
  while (item != nullptr) {
    PendingWrite* entry = static_cast<PendingWrite*>(item);
    const int bucket = table.currentBucket();
    item = table.next();
    if (leaves(*entry)) {
      table.removeAt(bucket, entry);
      delete entry;
    }
  }
}

}  // namespace

ApiManager::~ApiManager() {
  // A running process ends inside run() and never gets here; a manager that
  // is destroyed with writes still queued releases them unsent.
  removeEntries(batchTable_, [](PendingWrite&) { return true; });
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
  const unsigned int bucket = NamedItemTable::hashName(name, NamedItemTable::kBucketCount);
  int order = batchTable_.countNameInBucket(bucket, name);
  batchTable_.insertInBucket(bucket, name, new PendingWrite(id, value, order));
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
  // One value per name and flush: the oldest waiting one. Every entry sent
  // leaves the table below, so the list takes its value over instead of a
  // copy of it.
  for (NamedItem* item = batchTable_.first(); item != nullptr; item = batchTable_.next()) {
    PendingWrite* entry = static_cast<PendingWrite*>(item);
    if (entry->getOrder() == 0) {
      batchList_->appendItem(entry->takeValueItem());
    }
  }
  if (batchList_->getNumberOfItems() == 0) {
    return 0;
  }

  int result = Manager::dpSet(*batchList_, Manager::eventId);
  if (result != 1) {
    printTimeStamp();
    std::cout << "dpSetMultiple: "
              << "returned PVSS_FALSE, Exiting..." << std::endl;
    exitFlag = 1;
  }
  delete batchList_;
  batchList_ = nullptr;

  // The sent entries leave even when the flush was refused: a refused flush
  // stops the process, and resending them would only be refused again.
  removeEntries(batchTable_, [](PendingWrite& entry) {
    if (entry.getOrder() == 0)
      return true;
    entry.setOrder(entry.getOrder() - 1);
    return false;
  });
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
  for (NamedItem* item = batchTable_.first(); item != nullptr; item = batchTable_.next()) {
    std::cout << number << " Item: " << item->getItemName() << std::endl;
    ++number;
  }
}
