#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "BatchTable.h"
#include "DpMsg.h"
#include "Manager.h"
#include "NamedItemTable.h"
#include "RuvLock.h"

class DpObject;
class ElementItem;

// Process-wide exit request: 0 at start; any other value ends run() after the
// pass under way. Raised by SIGINT and SIGTERM, a lost event connection,
// requestExit() and writes that failed for good; never reset.
extern std::atomic<int> exitFlag;

// Base class of a manager process built on ApiLib: the main loop, hotlink
// routing to the records of the subscription table, the write batch, and four
// hooks for derived managers. Construct it, then call run() once.
class ApiManager : public Manager {
 public:
  static constexpr int kDispatchPeriodMs = 100;    // longest wait of one dispatch
  static constexpr int kMaxNormalisedName = 1023;  // longest name the table operations take
  static constexpr int kBatchFlushCount = 5000;    // queued writes that force a flush

  // Identity (API_MAN, Resources::getManNum(), 0), the two empty tables, the
  // dispatch period and the SIGINT/SIGTERM handler.
  ApiManager();
  // Destroys the tables, releasing an open batch and its queued writes.
  // Subscription records still filed are not released: end them with
  // dpDisconnect first (a running manager never gets here: run() ends the
  // process).
  ~ApiManager() override;

  // The main loop; ends the process with Manager::exit(0).
  [[noreturn]] void run();
  // Routes hotlinks (message type 23) under the process lock; passes every
  // other message to the platform.
  void doReceive(DpMsg& msg) override;
  // Delivers every item of the message to every record filed under its
  // name, in filing order, then calls onHotLinkDone() once. An object with
  // several records of one element text under the name receives the item
  // once, through the first of them. Records that leave the table while the
  // item is delivered (an onValue ends a subscription or destroys an
  // object) are passed over; records filed meanwhile get the next change.
  // REQUIRES: the caller holds the process lock (doReceive takes it).
  void handleHotLink(DpMsgHotLink& msg) REQUIRES(ruvProcessLock);
  // Sets exitFlag to 1.
  void requestExit();
  // Logs why the event connection was lost, in one stamped entry
  // "Event connection lost: REASON" (Manager::getConnectionLostReason);
  // run() calls it once, in the pass that finds the connection lost.
  void reportConnectionLost();
  // Logs "Event connection refused: REASON" in one stamped entry; the
  // platform then reports the refusal on standard error and ends the process.
  void onConnectionRefused(const std::string& reason) override;

  // Hooks; empty here. onStart: once, in the first running pass; onCycle:
  // every running pass; onExit: once, after the loop; onHotLinkDone: after
  // every hotlink message.
  virtual void onStart();
  virtual void onCycle();
  virtual void onExit();
  virtual void onHotLinkDone();

  // --- Subscription table (names are normalised: ":online..value" becomes
  // ":_online.._value"; a name over kMaxNormalisedName characters is refused:
  // nothing filed, nothing found). REQUIRES of each: the caller holds the
  // process lock, as the datapoint objects' operations do ---
  void registerItem(ElementItem* item, const char* name) REQUIRES(ruvProcessLock);
  // The first record filed under the name, or null.
  ElementItem* findItem(const char* name) REQUIRES(ruvProcessLock);
  // The first record of `owner` filed under the name, or null.
  ElementItem* findItemOf(const DpObject* owner, const char* name) REQUIRES(ruvProcessLock);
  // Takes the record out of the table, and out of a delivery under way.
  void unregisterItem(ElementItem* item, const char* name) REQUIRES(ruvProcessLock);

  // --- Write batch (guarded by the process lock; startMultiple,
  // isBatchOpen and printBatch take no lock and are for the manager's own
  // thread, which they share with every write) ---
  // Opens a batch (an open one stays). Returns 1.
  int startMultiple() NO_THREAD_SAFETY_ANALYSIS;
  int isBatchOpen() const NO_THREAD_SAFETY_ANALYSIS { return batchList_ != nullptr ? 1 : 0; }
  // Queues a write under its full name. At kBatchFlushCount entries it
  // flushes, with or without an open batch, and leaves the batch open
  // exactly when it was open before. Returns 1.
  // REQUIRES: the caller holds the process lock.
  int queueSet(const DpIdentifier& id, const Variable& value, const char* name)
      REQUIRES(ruvProcessLock);
  // Sends the oldest waiting value of every name in one list write and
  // closes the batch. Returns the platform's result, or 0 when nothing was sent.
  int dpSetMultiple();
  // Sends the list as one complex value change. Returns the send's result.
  int sendValueGroup(const DpIdValueList& list);
  // Prints every queued write: its number, " Item: " and its name.
  void printBatch() NO_THREAD_SAFETY_ANALYSIS;

  // --- Write counters, for a manager's diagnostics; counted from the
  // start of the process and never reset ---
  // Direct write attempts made again because the platform refused the one
  // before (dpSet and the own-element setters).
  // Both take the process lock for the read.
  unsigned long long getWriteRetries() const {
    RuvLockGuard lock;
    return writeRetries_;
  }
  // Writes given up: a direct write refused on every attempt, and a batch
  // or attribute list the platform refused (one each).
  unsigned long long getRefusedWrites() const {
    RuvLockGuard lock;
    return refusedWrites_;
  }

  // --- Inspection ---
  int getDispatchPeriod() const { return dispatchPeriod_; }
  // REQUIRES of both: the caller holds the process lock while it reads them.
  NamedItemTable& getSubscriptionTable() REQUIRES(ruvProcessLock) { return subscriptionTable_; }
  // The queued writes; a view (see BatchTable.h).
  BatchTable& getBatchTable() REQUIRES(ruvProcessLock) { return batchTable_; }
  // The element names that the writes of this manager's datapoint objects
  // (dpSet, the setters, the queue* forms) resolved through the platform:
  // one per write, except a setter's write of an element text it kept the
  // identifier of, which adds none (see DpObject.h). A count, for tests
  // that pin the kept identifiers.
  // Takes the process lock for the read.
  unsigned long long getNameLookupCount() const {
    RuvLockGuard lock;
    return nameLookups_;
  }

 private:
  // The records a hotlink item's identifier reaches, as handleHotLink
  // delivers to them: `first`, and when `count` is over 1 the `count`
  // records from routeTargets_[offset] on (first among them).
  struct Route {
    ElementItem* first = nullptr;
    uint32_t offset = 0;
    uint32_t count = 0;
  };
  // The route of a hotlink item's identifier, worked out from its name and
  // kept while the subscription table and the identification stay as they
  // were, so that a hotlink costs no name text and no name lookup. Every
  // change of the table drops what is kept: the pointers would dangle.
  Route routeOf(const DpIdentifier& id) REQUIRES(ruvProcessLock);
  // The records that one hotlink item is being delivered to; a record that
  // leaves the table meanwhile is set to null here by unregisterItem.
  // Deliveries nest when an onValue dispatches.
  struct Delivery {
    ElementItem** targets;
    uint32_t count;
    Delivery* outer;
  };
  void deliverToAll(const Route& route, Variable* value) REQUIRES(ruvProcessLock);

  friend class DpObject;
  // Manager::getId for the writes of the manager's datapoint objects,
  // counted in getNameLookupCount().
  friend int resolveWriteName(ApiManager& manager, const char* name, DpIdentifier& id)
      REQUIRES(ruvProcessLock) {
    ++manager.nameLookups_;
    return Manager::getId(name, id);
  }
  // queueSet for a name whose length and bucket in the batch table the
  // caller has kept: `bucket` is NamedItemTable::hashName(name, kBucketCount).
  int queueSetInBucket(const DpIdentifier& id, const Variable& value, const char* name,
                       size_t nameLength, unsigned int bucket) REQUIRES(ruvProcessLock);
  int dispatchPeriod_;
  DpIdValueList* batchList_ GUARDED_BY(ruvProcessLock);
  BatchTable batchTable_ GUARDED_BY(ruvProcessLock);
  NamedItemTable subscriptionTable_ GUARDED_BY(ruvProcessLock);
  std::unordered_map<DpIdentifier, Route, DpIdentifierHash> routes_ GUARDED_BY(ruvProcessLock);
  // The records of the routes of more than one.
  std::vector<ElementItem*> routeTargets_ GUARDED_BY(ruvProcessLock);
  // The innermost delivery to several records.
  Delivery* deliveries_ GUARDED_BY(ruvProcessLock) = nullptr;
  unsigned long long routesTableChanges_ GUARDED_BY(ruvProcessLock) = 0;
  // The identification the routes were worked out under (an
  // IdentificationStamp, apilib/internal/).
  const DpIdentification* routesIdentification_ GUARDED_BY(ruvProcessLock) = nullptr;
  unsigned long long routesManagerChanges_ GUARDED_BY(ruvProcessLock) = 0;
  unsigned long long nameLookups_ GUARDED_BY(ruvProcessLock) = 0;
  // Counted where the refusals are seen: DpObject's writes and the flush.
  unsigned long long writeRetries_ GUARDED_BY(ruvProcessLock) = 0;
  unsigned long long refusedWrites_ GUARDED_BY(ruvProcessLock) = 0;
};
