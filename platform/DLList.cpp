/*
 * The destructor clears the leftover elements' links, reading each successor first.
 */
#include "DLList.h"

DLList::~DLList() {
  DLLItem* p = head_;
  while (p != nullptr) {
    DLLItem* next = p->next_;
    p->prev_ = p->next_ = nullptr;
    p = next;
  }
}
