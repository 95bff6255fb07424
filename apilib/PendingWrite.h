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
  ~PendingWrite();
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;

  const DpIdentifier& getDpIdentifier() const { return valueItem_->getDpIdentifier(); }
  // Borrowed: valid while the entry lives.
  const Variable& getValue() const { return *valueItem_->getValuePtr(); }
  // Hands the identifier and value over to the caller, who releases them;
  // the entry then holds neither and only its destruction is left.
  DpVCItem* takeValueItem() {
    DpVCItem* item = valueItem_;
    valueItem_ = nullptr;
    return item;
  }
  int getOrder() const { return order_; }
  void setOrder(int order) { order_ = order; }

 private:
  DpVCItem* valueItem_;
  int order_;
};
