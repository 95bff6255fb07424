#pragma once

#include <cstddef>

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

  // The manager makes its entries in blocks of this size that it keeps for
  // the next ones, with the name inside the block behind the entry where it
  // fits: a batch queues thousands of writes per flush, and an allocation
  // for the entry, its value and its name each would cost more than the
  // rest of queueing one (bench/apilib_overhead_bench). Pinned by
  // WriteBatchTest.NamesOfTheBlocksRoomLiveInTheBlockAndOneByteMoreApart.
  static constexpr size_t kBlockBytes = 256;
  // The bytes behind the entry in its block: a name of fewer characters
  // lives there with its NUL, a longer one in a copy of its own.
  static constexpr size_t nameRoom();

 private:
  friend class ApiManager;

  DpVCItem valueItem_;
  int order_;
  bool inBlock_ = false;  // made by the manager in a block of its own
};

constexpr size_t PendingWrite::nameRoom() {
  return kBlockBytes - sizeof(PendingWrite);
}
static_assert(sizeof(PendingWrite) < PendingWrite::kBlockBytes, "an entry must fit its block");
static_assert(alignof(PendingWrite) <= alignof(std::max_align_t),
              "a block from operator new must suit an entry");
