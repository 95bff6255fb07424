/*
 * Queued writes lie in one vector in queueing order and are chained per hash bucket by index, so
 * the vector can grow without breaking a chain. The bits in used_ decide whether a bucket's head
 * and tail mean anything, so lookups and the walk consult them before reading heads_. After a
 * flush, either clear() empties everything or prune() compacts what still waits and rebuilds the
 * chains.
 */
#include "BatchTable.h"

#include <cassert>
#include <cstring>

#include "UsedBuckets.h"

// An oversized name leaves block_, cursor_ and left_ alone, so shorter names go on filling the
// current block. A name of 32767 bytes plus its NUL still fits an ordinary block exactly.
const char* BatchTable::NameArena::copyToNextBlock(const char* name, size_t length) {
  const size_t size = length + 1;
  char* room = nullptr;
  if (size > kNameBlockBytes) {
    large_.emplace_back(new char[size]);
    room = large_.back().get();
  } else {
    // The first block, or the one after the block being filled.
    if (cursor_ != nullptr)
      ++block_;
    // After a reset() the following blocks usually exist already; one is allocated only past the
    // last.
    if (block_ == blocks_.size())
      blocks_.emplace_back(new char[kNameBlockBytes]);
    room = blocks_[block_].get();
    cursor_ = room + size;
    left_ = kNameBlockBytes - size;
  }
  std::memcpy(room, name, length);
  room[length] = '\0';
  return room;
}

void BatchTable::NameArena::reset() {
  block_ = 0;
  cursor_ = blocks_.empty() ? nullptr : blocks_[0].get();
  left_ = blocks_.empty() ? 0 : kNameBlockBytes;
  large_.clear();
}

int BatchTable::countName(const char* name) const {
  if (name == nullptr)
    return 0;
  const unsigned int bucket = NamedItemTable::hashName(name, kBucketCount);
  if (!used(bucket))
    return 0;
  const size_t length = std::strlen(name);
  int n = 0;
  for (int32_t i = heads_[bucket]; i >= 0; i = entries_[static_cast<size_t>(i)].nextInBucket_) {
    if (sameName(entries_[static_cast<size_t>(i)], name, length))
      ++n;
  }
  return n;
}

PendingWrite* BatchTable::find(const char* name) {
  if (name == nullptr)
    return nullptr;
  const unsigned int bucket = NamedItemTable::hashName(name, kBucketCount);
  if (!used(bucket))
    return nullptr;
  const size_t length = std::strlen(name);
  for (int32_t i = heads_[bucket]; i >= 0; i = entries_[static_cast<size_t>(i)].nextInBucket_) {
    if (sameName(entries_[static_cast<size_t>(i)], name, length))
      return &entries_[static_cast<size_t>(i)];
  }
  return nullptr;
}

int BatchTable::firstUsedFrom(int bucket) const {
  return apilib_internal::firstUsedBucketFrom(used_, kUsedWords, bucket, kBucketCount);
}

PendingWrite* BatchTable::first() {
  cursorBucket_ = firstUsedFrom(0);
  cursorEntry_ = cursorBucket_ < kBucketCount ? heads_[cursorBucket_] : -1;
  return cursorEntry_ >= 0 ? &entries_[static_cast<size_t>(cursorEntry_)] : nullptr;
}

PendingWrite* BatchTable::next() {
  if (cursorEntry_ >= 0)
    cursorEntry_ = entries_[static_cast<size_t>(cursorEntry_)].nextInBucket_;
  if (cursorEntry_ < 0) {
    cursorBucket_ = firstUsedFrom(cursorBucket_ + 1);
    cursorEntry_ = cursorBucket_ < kBucketCount ? heads_[cursorBucket_] : -1;
  }
  return cursorEntry_ >= 0 ? &entries_[static_cast<size_t>(cursorEntry_)] : nullptr;
}

void BatchTable::clear() {
  entries_.clear();
  // heads_ and tails_ may stay stale, since link() rewrites both when a bucket's bit is clear.
  std::memset(used_, 0, sizeof used_);
  names_[0].reset();
  names_[1].reset();
  waiting_ = 0;
  cursorEntry_ = -1;
}

// Three writes of one name have orders 0, 1, 2 and waiting_ 2; afterwards two remain with orders
// 0, 1 and waiting_ is 1.
void BatchTable::prune() {
  if (waiting_ == 0) {
    // Every entry was of order 0: the flush sent them all.
    clear();
    return;
  }
  // The entries that stay move to the front in the order they were queued,
  // which keeps the order of each bucket; their names move to the other
  // arena, so that the names of the entries that leave do not pile up.
  NameArena& kept = names_[1 - current_];
  std::memset(used_, 0, sizeof used_);
  waiting_ = 0;
  size_t stay = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    PendingWrite& entry = entries_[i];
    if (entry.order_ == 0)
      continue;
    --entry.order_;
    if (entry.order_ > 0)
      ++waiting_;
    if (entry.name_ != nullptr)
      entry.name_ = kept.copy(entry.name_, entry.nameLength_);
    // stay never exceeds i, so a move overwrites only entries already handled.
    if (stay != i)
      entries_[stay] = std::move(entry);
    link(static_cast<int32_t>(stay));
    ++stay;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(stay), entries_.end());
  // Only now may the old arena go: the loop copied the surviving names out of it.
  names_[current_].reset();
  current_ = 1 - current_;
  cursorEntry_ = -1;
}
