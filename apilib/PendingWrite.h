#pragma once

#include <cstddef>
#include <cstdint>

#include "DpIdentifier.h"
#include "DpMsg.h"
#include "Variable.h"

class ApiManager;
class BatchTable;

// One queued write of a batch: the resolved identifier, a copy of the
// value, the full element name it is filed under (as given to queueSet) and
// its order among the entries of that name. The manager's batch table
// (BatchTable.h) builds its entries in place and names them.
class PendingWrite {
 public:
  // Keeps a copy of the value, so that the writer's variable may go at
  // once; `order` is the number of older entries with the same name (0:
  // the next flush sends this one). Not named until the table files it.
  // Inline: the batch table builds one for every queued write.
  PendingWrite(const DpIdentifier& id, const Variable& value, int order) : id_(id), order_(order) {
    value_ = value.cloneInto(local_, sizeof local_);
    inPlace_ = value_ != nullptr;
    if (!inPlace_)
      value_ = value.clone();
  }
  ~PendingWrite() { releaseValue(); }
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
  // The table moves its entries when it grows and when it is pruned;
  // `other` is left without a value.
  PendingWrite(PendingWrite&& other) noexcept;
  PendingWrite& operator=(PendingWrite&& other) noexcept;

  const DpIdentifier& getDpIdentifier() const { return id_; }
  // Borrowed: valid while the entry lives where it is.
  const Variable& getValue() const { return *value_; }
  int getOrder() const { return order_; }
  void setOrder(int order) { order_ = order; }
  // The full name the entry is filed under, or null before it is filed (and
  // for a write queued without a name). Borrowed: lives in the table, as
  // long as the entry.
  const char* getItemName() const { return name_; }

  // The bytes of a value kept inside the entry: every plain kind (a time
  // value is the largest); other kinds are kept on the heap.
  static constexpr size_t kInPlaceBytes = 24;

 private:
  friend class ApiManager;  // moves the values into the flush's list
  friend class BatchTable;

  // Appends the identifier and the value to `list`. A value on the heap
  // moves into the list, which leaves the entry without one: the entry is
  // then only to be destroyed. Inline: the flush calls it for every value.
  void moveInto(DpIdValueList& list) {
    if (inPlace_) {
      // Copying a plain kind is what moving it would cost: one cloneInto.
      list.appendItem(id_, *value_);
      return;
    }
    // The list takes the value over through an item that gives it on.
    list.appendItem(new DpVCItem(id_, value_));
    value_ = nullptr;
  }
  // Takes the value of `other`, which is left without one.
  void takeValue(PendingWrite& other) noexcept;
  // A value kept in place is dropped without its destructor: cloneInto
  // builds only kinds whose destructor has nothing to release.
  void releaseValue() noexcept {
    if (!inPlace_)
      delete value_;
    value_ = nullptr;
    inPlace_ = false;
  }

  DpIdentifier id_;
  Variable* value_ = nullptr;
  const char* name_ = nullptr;
  uint32_t nameLength_ = 0;
  int32_t nextInBucket_ = -1;  // index in the table of the next entry of its bucket
  int order_;
  uint16_t bucket_ = 0;
  bool inPlace_ = false;
  alignas(std::max_align_t) unsigned char local_[kInPlaceBytes];
};

static_assert(sizeof(IntegerVar) <= PendingWrite::kInPlaceBytes &&
                  sizeof(UIntegerVar) <= PendingWrite::kInPlaceBytes &&
                  sizeof(BitVar) <= PendingWrite::kInPlaceBytes &&
                  sizeof(Bit32Var) <= PendingWrite::kInPlaceBytes &&
                  sizeof(FloatVar) <= PendingWrite::kInPlaceBytes &&
                  sizeof(CharVar) <= PendingWrite::kInPlaceBytes &&
                  sizeof(TimeVar) <= PendingWrite::kInPlaceBytes,
              "a plain kind does not fit an entry's value room: it would go to the heap");
