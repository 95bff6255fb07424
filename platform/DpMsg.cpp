#include "DpMsg.h"

DpVCItem::DpVCItem(const DpVCItem& other)
    : id_(other.id_), value_(other.value_ != nullptr ? other.value_->clone() : nullptr) {}

DpVCItem& DpVCItem::operator=(const DpVCItem& other) {
  if (this != &other) {
    id_ = other.id_;
    value_.reset(other.value_ != nullptr ? other.value_->clone() : nullptr);
  }
  return *this;
}

DpIdValueList::DpIdValueList(const DpIdValueList& other) {
  items_.reserve(other.items_.size());
  for (const auto& item : other.items_)
    items_.emplace_back(new DpVCItem(*item));
}

DpIdValueList& DpIdValueList::operator=(const DpIdValueList& other) {
  if (this != &other) {
    std::vector<std::unique_ptr<DpVCItem>> copy;
    copy.reserve(other.items_.size());
    for (const auto& item : other.items_)
      copy.emplace_back(new DpVCItem(*item));
    items_.swap(copy);
    cursor_ = 0;
  }
  return *this;
}

int DpIdValueList::appendItem(const DpIdentifier& id, const Variable& value) {
  items_.emplace_back(new DpVCItem(id, value));
  return 1;
}

int DpIdValueList::appendItem(DpVCItem* item) {
  if (item == nullptr)
    return 0;
  items_.emplace_back(item);
  return 1;
}

DpVCItem* DpIdValueList::getFirstItem() const {
  cursor_ = 0;
  return items_.empty() ? nullptr : items_[0].get();
}

DpVCItem* DpIdValueList::getNextItem() const {
  if (cursor_ < items_.size())
    ++cursor_;
  return cursor_ < items_.size() ? items_[cursor_].get() : nullptr;
}

DpVCItem* DpIdValueList::cutFirstItem() {
  if (items_.empty())
    return nullptr;
  DpVCItem* first = items_.front().release();
  items_.erase(items_.begin());
  cursor_ = 0;
  return first;
}

void DpMsgHotLink::appendGroup(DpIdValueList* group) {
  if (group != nullptr)
    groups_.emplace_back(group);
}

DpIdValueList* DpMsgHotLink::getFirstGroup() const {
  cursor_ = 0;
  return groups_.empty() ? nullptr : groups_[0].get();
}

DpIdValueList* DpMsgHotLink::getNextGroup() const {
  if (cursor_ < groups_.size())
    ++cursor_;
  return cursor_ < groups_.size() ? groups_[cursor_].get() : nullptr;
}

void AnswerGroup::appendItem(AnswerItem* item) {
  if (item != nullptr)
    items_.emplace_back(item);
}

AnswerItem* AnswerGroup::getFirstItem() const {
  cursor_ = 0;
  return items_.empty() ? nullptr : items_[0].get();
}

AnswerItem* AnswerGroup::getNextItem() const {
  if (cursor_ < items_.size())
    ++cursor_;
  return cursor_ < items_.size() ? items_[cursor_].get() : nullptr;
}

void DpMsgAnswer::appendGroup(AnswerGroup* group) {
  if (group != nullptr)
    groups_.emplace_back(group);
}

AnswerGroup* DpMsgAnswer::getFirstGroup() const {
  cursor_ = 0;
  return groups_.empty() ? nullptr : groups_[0].get();
}

AnswerGroup* DpMsgAnswer::getNextGroup() const {
  if (cursor_ < groups_.size())
    ++cursor_;
  return cursor_ < groups_.size() ? groups_[cursor_].get() : nullptr;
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
