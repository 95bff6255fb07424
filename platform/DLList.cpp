#include "DLList.h"

DLList::~DLList() {
  DLLItem* p = head_;
  while (p != nullptr) {
    DLLItem* next = p->next_;
    p->prev_ = p->next_ = nullptr;
    p = next;
  }
}

void DLList::add(DLLItem* item) {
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

void DLList::remove(DLLItem* item) {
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

DLLItem* DLList::getHead() {
  currentRemoved_ = false;
  pendingNext_ = nullptr;
  current_ = head_;
  return current_;
}

DLLItem* DLList::getNext() {
  if (currentRemoved_) {
    currentRemoved_ = false;
    current_ = pendingNext_;
    pendingNext_ = nullptr;
  } else if (current_ != nullptr) {
    current_ = current_->next_;
  }
  return current_;
}
