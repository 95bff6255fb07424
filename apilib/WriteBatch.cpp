#include <cstring>
#include <iostream>
#include <new>

#include "ApiManager.h"
#include "IdentificationStamp.h"
#include "LogStamp.h"
#include "PendingWrite.h"
#include "RuvLock.h"

namespace {

// Walks the batch table once and hands every entry that `leaves` picks to
// `destroy`; the others stay. The walk moves past an entry before it leaves
// its list.
template <typename Leaves, typename Destroy>
void removeEntries(NamedItemTable& table, Leaves leaves, Destroy destroy) {
  NamedItem* item = table.first();
  while (item != nullptr) {
    PendingWrite* entry = static_cast<PendingWrite*>(item);
    const int bucket = table.currentBucket();
    item = table.next();
    if (leaves(*entry)) {
      table.removeAt(bucket, entry);
      destroy(entry);
    }
  }
}

}  // namespace

ApiManager::~ApiManager() {
  // The manager before it is the current one again.
  IdentificationStamp::noteManagerChange();
  // A running process ends inside run() and never gets here; a manager that
  // is destroyed with writes still queued releases them unsent.
  removeEntries(
      batchTable_, [](PendingWrite&) { return true; },
      [this](PendingWrite* entry) { destroyBatchEntry(entry); });
  for (void* block : spareEntries_)
    ::operator delete(block);
  delete batchList_;
  batchList_ = nullptr;
}

PendingWrite* ApiManager::newBatchEntry(const DpIdentifier& id, const Variable& value, int order,
                                        const char* name, size_t nameLength) {
  void* block = nullptr;
  if (spareEntries_.empty()) {
    block = ::operator new(PendingWrite::kBlockBytes);
  } else {
    block = spareEntries_.back();
    spareEntries_.pop_back();
  }
  PendingWrite* entry = new (block) PendingWrite(id, value, order);
  entry->inBlock_ = true;
  if (name != nullptr) {
    const size_t size = nameLength + 1;
    char* room = static_cast<char*>(block) + sizeof(PendingWrite);
    if (size <= PendingWrite::nameRoom()) {
      std::memcpy(room, name, size);
      entry->setNameInItem(room);
    } else {
      entry->setItemName(name);
    }
  }
  return entry;
}

void ApiManager::destroyBatchEntry(PendingWrite* entry) {
  if (!entry->inBlock_) {
    delete entry;
    return;
  }
  entry->~PendingWrite();
  if (spareEntries_.size() < kMaxSpareEntries) {
    spareEntries_.push_back(entry);
  } else {
    ::operator delete(static_cast<void*>(entry));
  }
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
  const int order = batchTable_.countNameInBucket(bucket, name);
  batchTable_.insertInBucket(bucket, nullptr, newBatchEntry(id, value, order, name, nameLength));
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
  // One value per name and flush: the oldest waiting one. The one walk
  // notes where every entry is; the table is pruned from those notes once
  // the list is sent, instead of by a second walk. Nothing between the two
  // looks at the table.
  flushSent_.clear();
  flushWaiting_.clear();
  for (NamedItem* item = batchTable_.first(); item != nullptr; item = batchTable_.next()) {
    PendingWrite* entry = static_cast<PendingWrite*>(item);
    if (entry->getOrder() == 0) {
      batchList_->appendItem(entry->getDpIdentifier(), entry->getValue());
      flushSent_.push_back(SentEntry{batchTable_.currentBucket(), entry});
    } else {
      flushWaiting_.push_back(entry);
    }
  }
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
  for (const SentEntry& sent : flushSent_) {
    batchTable_.removeAt(sent.bucket, sent.entry);
    destroyBatchEntry(sent.entry);
  }
  for (PendingWrite* entry : flushWaiting_)
    entry->setOrder(entry->getOrder() - 1);
  flushSent_.clear();
  flushWaiting_.clear();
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
