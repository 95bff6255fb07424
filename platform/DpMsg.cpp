/*
 * Moves identifier/value pairs and groups of them into and out of message containers. The append
 * functions that take a pointer become its owner: most move the contents into their own storage
 * and delete the emptied shell, while insertGroup keeps the object itself. The getFirst and
 * getNext pairs share one cursor per container, so two interleaved walks over the same container
 * disturb each other.
 */
#include "DpMsg.h"

void DpVCItem::takeFrom(DpVCItem& other) noexcept {
  // An in-place value lives inside the other item's own buffer, so its pointer cannot be handed
  // over; a heap value's can. This item must hold nothing on entry, since value_ is overwritten
  // without a release.
  if (other.inPlace_) {
    // A plain kind copies without allocating and cannot fail.
    value_ = other.value_->cloneInto(local_, sizeof local_);
    inPlace_ = true;
    other.release();
  } else {
    value_ = other.value_;
    other.value_ = nullptr;
  }
}

DpVCItem::DpVCItem(const DpVCItem& other) : id_(other.id_) {
  if (other.value_ != nullptr)
    hold(*other.value_);
}

DpVCItem& DpVCItem::operator=(const DpVCItem& other) {
  // Without this test, self-assignment would release the value before copying it.
  if (this != &other) {
    release();
    id_ = other.id_;
    if (other.value_ != nullptr)
      hold(*other.value_);
  }
  return *this;
}

DpVCItem& DpVCItem::operator=(DpVCItem&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    takeFrom(other);
  }
  return *this;
}

std::unique_ptr<Variable> DpVCItem::takeValue() {
  if (!inPlace_) {
    Variable* value = value_;
    value_ = nullptr;
    return std::unique_ptr<Variable>(value);
  }
  // The caller's unique_ptr will delete what it gets, so a value in the local buffer must first be
  // cloned to the heap.
  std::unique_ptr<Variable> copy(value_->clone());
  release();
  return copy;
}

// Delegates, so that a copy that fails part way destroys what it built.
DpIdValueList::DpIdValueList(const DpIdValueList& other) : DpIdValueList() {
  for (size_t i = 0; i < other.items_.size(); ++i)
    items_.emplaceBack(*other.items_.at(i));
}

DpIdValueList& DpIdValueList::operator=(const DpIdValueList& other) {
  if (this != &other) {
    // Copying first means a failed copy leaves this list unchanged.
    DpIdValueList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

DpIdValueList::DpIdValueList(DpIdValueList&& other) noexcept : items_(std::move(other.items_)) {
  other.cursor_ = 0;
}

DpIdValueList& DpIdValueList::operator=(DpIdValueList&& other) noexcept {
  if (this != &other) {
    items_ = std::move(other.items_);
    cursor_ = 0;
    other.cursor_ = 0;
  }
  return *this;
}

int DpIdValueList::appendItem(DpVCItem* item) {
  if (item == nullptr)
    return 0;
  items_.emplaceBack(std::move(*item));
  delete item;
  return 1;
}

DpVCItem* DpIdValueList::cutFirstItem() {
  if (items_.empty())
    return nullptr;
  DpVCItem* first = new DpVCItem(std::move(*items_.at(0)));
  items_.popFront();
  // Removal shifts the positions, so any walk restarts.
  cursor_ = 0;
  return first;
}

void DpMsgHotLink::appendGroup(DpIdValueList* group) {
  if (group == nullptr)
    return;
  groups_.emplaceBack(std::move(*group));
  delete group;
}

DpIdValueList* DpMsgHotLink::addGroup() {
  return &groups_.emplaceBack();
}

DpIdValueList* DpMsgHotLink::getFirstGroup() const {
  cursor_ = 0;
  return groups_.at(0);
}

DpIdValueList* DpMsgHotLink::getNextGroup() const {
  // The cursor stops at size(): with two groups it goes 0, 1, 2 and then stays at 2.
  if (cursor_ < groups_.size())
    ++cursor_;
  return groups_.at(cursor_);
}

std::vector<std::unique_ptr<DpIdValueList>> DpMsgHotLink::takeGroups() {
  std::vector<std::unique_ptr<DpIdValueList>> groups;
  groups.reserve(groups_.size());
  // Each group gets its own heap object, which outlives the clear below.
  for (size_t i = 0; i < groups_.size(); ++i)
    groups.emplace_back(new DpIdValueList(std::move(*groups_.at(i))));
  groups_.clear();
  cursor_ = 0;
  return groups;
}

void AnswerGroup::appendItem(AnswerItem* item) {
  if (item == nullptr)
    return;
  items_.emplaceBack(std::move(*item));
  delete item;
}

AnswerItem* AnswerGroup::getFirstItem() const {
  cursor_ = 0;
  return items_.at(0);
}

AnswerItem* AnswerGroup::getNextItem() const {
  if (cursor_ < items_.size())
    ++cursor_;
  return items_.at(cursor_);
}

void AnswerGroup::takeFrom(AnswerGroup& other) {
  // The error travels with the items, and both cursors restart because both lists changed.
  error_ = std::move(other.error_);
  items_ = std::move(other.items_);
  cursor_ = 0;
  other.cursor_ = 0;
}

void DpMsgAnswer::appendGroup(AnswerGroup* group) {
  if (group == nullptr)
    return;
  groups_.emplaceBack().takeFrom(*group);
  delete group;
}

AnswerGroup* DpMsgAnswer::getFirstGroup() const {
  cursor_ = 0;
  return groups_.at(0);
}

AnswerGroup* DpMsgAnswer::getNextGroup() const {
  if (cursor_ < groups_.size())
    ++cursor_;
  return groups_.at(cursor_);
}

void DpVCGroup::append(DpVCItem* item) {
  items_.appendItem(item);
}

void DpMsgComplexVC::insertGroup(DpVCGroup* group) {
  if (group != nullptr)
    groups_.emplace_back(group);
}

DpVCGroup* DpMsgComplexVC::getGroup(unsigned int index) const {
  return index < groups_.size() ? groups_[index].get() : nullptr;
}
