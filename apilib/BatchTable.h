#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "NamedItemTable.h"
#include "PendingWrite.h"

class ApiManager;

// The queued writes of a manager's batch, filed under their full names in
// the buckets of NamedItemTable's hash, and walked in its order: ascending
// bucket, and the order of queueing within a bucket. Several entries may
// carry one name; their orders count 0, 1, ... from the oldest. The table
// owns its entries and their names.
//
// What the manager's batch gets from this shape instead of a NamedItemTable
// of entries of their own (bench/apilib_overhead_bench, "setters inside a
// batch"): the entries lie side by side in one vector, built in place, each
// chained to the next of its bucket by index; the names lie in blocks that
// are kept for the next ones; the count of a name and the filing are one
// walk of its bucket; and a flush that sends every entry empties the table
// in one step, without unlinking them one by one.
//
// Outside the manager the table is a view: its walk, its counts and its
// search. Pointers to entries are borrowed until the next write is queued
// or the next flush.
class BatchTable {
 public:
  static constexpr int kBucketCount = NamedItemTable::kBucketCount;
  // The names are copied into blocks of this many bytes; a name with its
  // NUL longer than that gets one of its own.
  static constexpr size_t kNameBlockBytes = 32768;

  BatchTable() = default;
  ~BatchTable() = default;
  BatchTable(const BatchTable&) = delete;
  BatchTable& operator=(const BatchTable&) = delete;

  int count() const { return static_cast<int>(entries_.size()); }
  // How many entries carry exactly `name` (0 for null).
  int countName(const char* name) const;
  // The first entry in walk order that carries exactly `name`, or null.
  PendingWrite* find(const char* name);
  // The walk: first() starts it, next() continues while the previous call
  // gave an entry. currentBucket() is the bucket of the current entry,
  // kBucketCount once the walk has passed the last one.
  PendingWrite* first();
  PendingWrite* next();
  int currentBucket() const { return cursorBucket_; }

 private:
  friend class ApiManager;

  // Copies of names, in blocks kept from one use to the next.
  class NameArena {
   public:
    // A copy of the `length` bytes of `name` with a NUL behind them.
    // Borrowed: valid until reset().
    const char* copy(const char* name, size_t length) {
      const size_t size = length + 1;
      if (size > left_)
        return copyToNextBlock(name, length);
      char* room = cursor_;
      cursor_ += size;
      left_ -= size;
      std::memcpy(room, name, length);
      room[length] = '\0';
      return room;
    }
    // Gives up every copy; the blocks of kNameBlockBytes stay for the next.
    void reset();

   private:
    // copy() for a name that does not fit what is left of the block.
    const char* copyToNextBlock(const char* name, size_t length);

    std::vector<std::unique_ptr<char[]>> blocks_;  // of kNameBlockBytes each
    size_t block_ = 0;                             // the block being filled
    char* cursor_ = nullptr;                       // its first free byte
    size_t left_ = 0;                              // and how many are free
    std::vector<std::unique_ptr<char[]>> large_;   // names longer than a block
  };

  // Files a new entry for (`id`, `value`) under `name` of `length` bytes in
  // `bucket` (hashName(name, kBucketCount); `name` may be null), counting
  // the entries of that name in the same walk of the bucket. Returns it;
  // borrowed as above.
  // Inline: it is most of the work of every queued write.
  PendingWrite& add(unsigned int bucket, const char* name, size_t length, const DpIdentifier& id,
                    const Variable& value) {
    assert(bucket < static_cast<unsigned int>(kBucketCount));
    int order = 0;
    if (name != nullptr && used(bucket)) {
      for (int32_t i = heads_[bucket]; i >= 0; i = entries_[static_cast<size_t>(i)].nextInBucket_) {
        if (sameName(entries_[static_cast<size_t>(i)], name, length))
          ++order;
      }
    }
    PendingWrite& entry = entries_.emplace_back(id, value, order);
    entry.bucket_ = static_cast<uint16_t>(bucket);
    if (name != nullptr) {
      entry.name_ = names_[current_].copy(name, length);
      entry.nameLength_ = static_cast<uint32_t>(length);
    }
    link(static_cast<int32_t>(entries_.size() - 1));
    if (order > 0)
      ++waiting_;
    return entry;
  }
  // Hands every entry to `visit`, in walk order. REQUIRES: `visit` adds or
  // removes no entry.
  template <typename Visit>
  void forEachInWalkOrder(Visit visit);
  // Removes the entries of order 0 and lowers the order of every other one
  // by one.
  void prune();
  // Removes every entry.
  void clear();

  bool used(unsigned int bucket) const { return (used_[bucket / 64] >> (bucket % 64)) & 1u; }
  // The first bucket at or after `bucket` that holds an entry, or kBucketCount.
  int firstUsedFrom(int bucket) const;
  // Appends entry `index` to the chain of its bucket.
  void link(int32_t index) {
    PendingWrite& entry = entries_[static_cast<size_t>(index)];
    const unsigned int bucket = entry.bucket_;
    entry.nextInBucket_ = -1;
    if (used(bucket)) {
      entries_[static_cast<size_t>(tails_[bucket])].nextInBucket_ = index;
    } else {
      heads_[bucket] = index;
      used_[bucket / 64] |= uint64_t{1} << (bucket % 64);
    }
    tails_[bucket] = index;
  }
  static bool sameName(const PendingWrite& entry, const char* name, size_t length) {
    return entry.name_ != nullptr && entry.nameLength_ == length &&
           std::memcmp(entry.name_, name, length) == 0;
  }

  static constexpr int kUsedWords = (kBucketCount + 63) / 64;

  // In the order of queueing; an entry's index is its place here.
  std::vector<PendingWrite> entries_;
  // First and last entry of each bucket; valid only where used_ is set, so
  // they need no start.
  int32_t heads_[kBucketCount];
  int32_t tails_[kBucketCount];
  uint64_t used_[kUsedWords] = {};  // bit b: bucket b holds an entry
  // The names of the entries are in names_[current_]; a prune that keeps
  // entries copies their names into the other arena and turns to it.
  NameArena names_[2];
  int current_ = 0;
  int waiting_ = 0;  // entries of an order above 0
  int cursorBucket_ = kBucketCount;
  int32_t cursorEntry_ = -1;
};

template <typename Visit>
void BatchTable::forEachInWalkOrder(Visit visit) {
  for (int word = 0; word < kUsedWords; ++word) {
    for (uint64_t bits = used_[word]; bits != 0; bits &= bits - 1) {
      const int bucket = word * 64 + __builtin_ctzll(bits);
      for (int32_t i = heads_[bucket]; i >= 0; i = entries_[static_cast<size_t>(i)].nextInBucket_)
        visit(entries_[static_cast<size_t>(i)]);
    }
  }
}
