#pragma once

class DLList;

// An element of an intrusive doubly linked list. It is in at most one list at
// a time; the list never owns it.
class DLLItem {
 public:
  DLLItem() = default;
  DLLItem(const DLLItem&) = delete;
  DLLItem& operator=(const DLLItem&) = delete;

 private:
  friend class DLList;
  DLLItem* prev_ = nullptr;
  DLLItem* next_ = nullptr;
};

// Intrusive doubly linked list with one iteration position of its own.
// add() appends at the tail, so iteration order is insertion order. The
// operations are inline: the tables of ApiLib walk their lists on every
// queued write, every flush and every subscription lookup.
class DLList {
 public:
  DLList() = default;
  // Unlinks the elements still in the list; releases none of them.
  ~DLList();
  DLList(const DLList&) = delete;
  DLList& operator=(const DLList&) = delete;

  // Appends the element, which must be in no list.
  void add(DLLItem* item) {
    item->next_ = nullptr;
    item->prev_ = tail_;
    if (tail_ != nullptr) {
      tail_->next_ = item;
    } else {
      head_ = item;
    }
    tail_ = item;
    if (currentRemoved_ && pendingNext_ == nullptr)
      pendingNext_ = item;
  }
  // Unlinks the element, which must be in this list. The others keep their
  // order; an iteration position on another element stays valid, and one on
  // the removed element moves back so that getNext() returns its successor.
  void remove(DLLItem* item) {
    DLLItem* next = item->next_;
    if (item->prev_ != nullptr) {
      item->prev_->next_ = next;
    } else {
      head_ = next;
    }
    if (next != nullptr) {
      next->prev_ = item->prev_;
    } else {
      tail_ = item->prev_;
    }
    if (current_ == item) {
      current_ = nullptr;
      currentRemoved_ = true;
      pendingNext_ = next;
    } else if (currentRemoved_ && pendingNext_ == item) {
      pendingNext_ = next;
    }
    item->prev_ = item->next_ = nullptr;
  }
  // The first element, or null; the iteration position moves to it.
  DLLItem* getHead() {
    currentRemoved_ = false;
    pendingNext_ = nullptr;
    current_ = head_;
    return current_;
  }
  // The element after the iteration position, or null; advances the position.
  DLLItem* getNext() {
    if (currentRemoved_) {
      currentRemoved_ = false;
      current_ = pendingNext_;
      pendingNext_ = nullptr;
    } else if (current_ != nullptr) {
      current_ = current_->next_;
    }
    return current_;
  }
  // Whether the list holds no element; leaves the iteration position alone.
  bool isEmpty() const { return head_ == nullptr; }

 private:
  DLLItem* head_ = nullptr;
  DLLItem* tail_ = nullptr;
  DLLItem* current_ = nullptr;
  // After the current element was removed, getNext() returns this one.
  DLLItem* pendingNext_ = nullptr;
  bool currentRemoved_ = false;
};
