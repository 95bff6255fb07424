#include "DpMsg.h"

namespace {

// The walk every list of the messages offers: first() moves the cursor to the
// front, next() one step on; both give null past the end.
template <typename T>
T* firstOf(const std::vector<std::unique_ptr<T>>& list, size_t& cursor) {
  cursor = 0;
  return list.empty() ? nullptr : list[0].get();
}

template <typename T>
T* nextOf(const std::vector<std::unique_ptr<T>>& list, size_t& cursor) {
  if (cursor < list.size())
    ++cursor;
  return cursor < list.size() ? list[cursor].get() : nullptr;
}

}  // namespace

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
  return firstOf(items_, cursor_);
}

DpVCItem* DpIdValueList::getNextItem() const {
  return nextOf(items_, cursor_);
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
  return firstOf(groups_, cursor_);
}

DpIdValueList* DpMsgHotLink::getNextGroup() const {
  return nextOf(groups_, cursor_);
}

void AnswerGroup::appendItem(AnswerItem* item) {
  if (item != nullptr)
    items_.emplace_back(item);
}

AnswerItem* AnswerGroup::getFirstItem() const {
  return firstOf(items_, cursor_);
}

AnswerItem* AnswerGroup::getNextItem() const {
  return nextOf(items_, cursor_);
}

void DpMsgAnswer::appendGroup(AnswerGroup* group) {
  if (group != nullptr)
    groups_.emplace_back(group);
}

AnswerGroup* DpMsgAnswer::getFirstGroup() const {
  return firstOf(groups_, cursor_);
}

AnswerGroup* DpMsgAnswer::getNextGroup() const {
  return nextOf(groups_, cursor_);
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
