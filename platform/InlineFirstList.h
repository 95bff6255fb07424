#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// A list whose first item lives inside the list and whose other items
// follow in blocks of 2^BlockShift items, appended at the back and cut at
// the front. Nearly every list of the messages (a hotlink, a single write,
// an answer) holds one item, which then costs no allocation of its own.
//
// What it holds to:
// - An item stays where it is built while items are appended behind it, so
//   a pointer to it holds until it is cut or the list is cleared, moved or
//   destroyed. (Cutting the first item moves the second into the first's
//   room.)
// - A block is raw room where an item is built as it is appended: room past
//   the last item costs no construction.
// - A block is given back as soon as every item in it is cut, and all of
//   them when the list is cut to empty, so a list used as a queue holds
//   only the blocks of the items it holds.
// - Items of the blocks are found by a shift and a mask. (Blocks that double
//   in length take fewer allocations but make every step of the walk a bit
//   scan, which costs more than they save: bench/roundtrip_bench.)
// Pinned by platform/tests/InlineFirstList_test.cpp.
//
// T is to be nothrow move-constructible where the list is cut or moved.
template <typename T, size_t BlockShift = 5>
class InlineFirstList {
 public:
  static constexpr size_t kBlockItems = size_t{1} << BlockShift;
  // The block table is made with room for this many blocks, so that most
  // long lists grow it in one allocation.
  static constexpr size_t kReservedBlocks = 16;

  InlineFirstList() = default;
  ~InlineFirstList() { clear(); }
  InlineFirstList(const InlineFirstList&) = delete;
  InlineFirstList& operator=(const InlineFirstList&) = delete;
  // Takes the items over; `other` is left empty.
  InlineFirstList(InlineFirstList&& other) noexcept { takeFrom(other); }
  InlineFirstList& operator=(InlineFirstList&& other) noexcept {
    if (this != &other) {
      clear();
      takeFrom(other);
    }
    return *this;
  }

  size_t size() const { return hasFirst_ ? 1 + (restEnd_ - restBegin_) : 0; }
  bool empty() const { return !hasFirst_; }
  // Blocks held now (the first item's room is not one); for the tests.
  size_t blockCount() const { return blocks_.size(); }

  // Builds an item at the back from `args` and returns it (borrowed: see
  // above for how long it stays).
  template <typename... Args>
  T& emplaceBack(Args&&... args) {
    if (!hasFirst_) {
      T* item = new (first_.bytes) T(std::forward<Args>(args)...);
      hasFirst_ = true;
      return *item;
    }
    // Built where it stays: moving an item that keeps its value in place
    // would copy the value again.
    T* item = new (nextRoom()) T(std::forward<Args>(args)...);
    ++restEnd_;
    return *item;
  }

  // Item `index`, or null past the end. Borrowed. The messages hand their
  // items out of a const list, so a const list does too.
  T* at(size_t index) const {
    if (!hasFirst_)
      return nullptr;
    if (index == 0)
      return firstItem();
    const size_t at = restBegin_ + index - 1;
    return at < restEnd_ ? blockItem(at) : nullptr;
  }

  // Destroys the first item; the next one, if any, moves into its room.
  // REQUIRES: !empty().
  void popFront() noexcept {
    assert(hasFirst_);
    T* first = firstItem();
    first->~T();
    if (restBegin_ == restEnd_) {
      hasFirst_ = false;
      return;
    }
    T* next = blockItem(restBegin_);
    new (first_.bytes) T(std::move(*next));
    next->~T();
    ++restBegin_;
    if (restBegin_ == restEnd_) {
      blocks_.clear();
      blocks_.shrink_to_fit();
      restBegin_ = restEnd_ = 0;
    } else if (restBegin_ == kBlockItems) {
      blocks_.erase(blocks_.begin());
      restBegin_ -= kBlockItems;
      restEnd_ -= kBlockItems;
    }
  }

  // Destroys every item and gives back every block.
  void clear() noexcept {
    if (!hasFirst_)
      return;
    firstItem()->~T();
    hasFirst_ = false;
    if (blocks_.empty())
      return;  // the list of one item, nearly every list
    for (size_t i = restBegin_; i < restEnd_; ++i)
      blockItem(i)->~T();
    blocks_.clear();
    blocks_.shrink_to_fit();
    restBegin_ = restEnd_ = 0;
  }

 private:
  struct alignas(T) Room {
    unsigned char bytes[sizeof(T)];
  };

  T* firstItem() const { return std::launder(reinterpret_cast<T*>(first_.bytes)); }
  // The room of item `index` of the blocks, counted from the first block's
  // start.
  Room* roomAt(size_t index) const {
    return &blocks_[index >> BlockShift][index & (kBlockItems - 1)];
  }
  // REQUIRES: restBegin_ <= index < restEnd_, where items are built.
  T* blockItem(size_t index) const {
    assert(index >= restBegin_ && index < restEnd_);
    return std::launder(reinterpret_cast<T*>(roomAt(index)->bytes));
  }
  // The room past the last item, in a new block when the last is full.
  void* nextRoom() {
    if (restEnd_ == (blocks_.size() << BlockShift)) {
      if (blocks_.empty())
        blocks_.reserve(kReservedBlocks);
      blocks_.emplace_back(new Room[kBlockItems]);
    }
    return roomAt(restEnd_)->bytes;
  }
  void takeFrom(InlineFirstList& other) noexcept {
    if (!other.hasFirst_)
      return;
    new (first_.bytes) T(std::move(*other.firstItem()));
    other.firstItem()->~T();
    hasFirst_ = true;
    other.hasFirst_ = false;
    blocks_ = std::move(other.blocks_);
    restBegin_ = other.restBegin_;
    restEnd_ = other.restEnd_;
    other.blocks_.clear();
    other.restBegin_ = other.restEnd_ = 0;
  }

  mutable Room first_;
  bool hasFirst_ = false;
  // Items [restBegin_, restEnd_) of the blocks are built; the ones before
  // were cut (never more than a block's worth: a block cut whole is given
  // back).
  size_t restBegin_ = 0;
  size_t restEnd_ = 0;
  std::vector<std::unique_ptr<Room[]>> blocks_;
};
