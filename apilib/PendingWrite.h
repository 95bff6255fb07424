#pragma once

#include "DpIdentifier.h"
#include "DpMsg.h"
#include "NamedItemTable.h"
#include "Variable.h"

// One queued write of a batch, filed in the manager's batch table under the
// full element name as given to queueSet.
class PendingWrite : public NamedItem {
 public:
  // Keeps a copy of the value; `order` is the number of older entries with
  // the same name (0: the next flush sends this one).
  PendingWrite(const DpIdentifier& id, const Variable& value, int order);
  ~PendingWrite() = default;
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;

  const DpIdentifier& getDpIdentifier() const { return valueItem_.getDpIdentifier(); }
  // Borrowed: valid while the entry lives.
  const Variable& getValue() const { return *valueItem_.getValuePtr(); }
  int getOrder() const { return order_; }
  void setOrder(int order) { order_ = order; }

 private:
  friend class ApiManager;

  // The manager makes its entries in blocks of this size that it keeps for
  // the next ones, with the name inside the block where it fits: a batch
  // queues thousands of writes per flush, and an allocation for the entry,
  // its value and its name each was most of the cost of queueing one.
  static constexpr size_t kBlockBytes = 256;

  DpVCItem valueItem_;
  int order_;
  bool inBlock_ = false;  // made by the manager in a block of its own
};
