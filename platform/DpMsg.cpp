#include "DpMsg.h"

namespace {

// Element `index` of a list whose first element lives inline and the
// others, if any, in `more`; null past the end.
template <typename T>
T* inlineOrMore(T& first, bool hasFirst, const std::vector<std::unique_ptr<T>>* more,
                size_t index) {
  if (!hasFirst)
    return nullptr;
  if (index == 0)
    return &first;
  return more != nullptr && index - 1 < more->size() ? (*more)[index - 1].get() : nullptr;
}

// Appends `element`, taken over, to such a list: the first is moved into
// `first` by `adopt` and released, the second makes `more`.
template <typename T, typename Adopt>
void appendInlineOrMore(T& first, bool& hasFirst,
                        std::unique_ptr<std::vector<std::unique_ptr<T>>>& more, T* element,
                        Adopt adopt) {
  if (element == nullptr)
    return;
  if (!hasFirst) {
    adopt(first, *element);
    delete element;
    hasFirst = true;
    return;
  }
  if (more == nullptr)
    more.reset(new std::vector<std::unique_ptr<T>>());
  more->emplace_back(element);
}

}  // namespace

void DpVCItem::takeFrom(DpVCItem& other) noexcept {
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
  std::unique_ptr<Variable> copy(value_->clone());
  release();
  return copy;
}

// Delegates, so that a copy that fails part way destroys what it built.
DpIdValueList::DpIdValueList(const DpIdValueList& other) : DpIdValueList() {
  first_ = other.first_;
  hasFirst_ = other.hasFirst_;
  for (size_t i = other.restBegin_; i < other.restEnd_; ++i) {
    new (nextRoom()) DpVCItem(*other.blockItem(i));
    ++restEnd_;
  }
}

DpIdValueList& DpIdValueList::operator=(const DpIdValueList& other) {
  if (this != &other) {
    DpIdValueList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

DpIdValueList::DpIdValueList(DpIdValueList&& other) noexcept
    : first_(std::move(other.first_)), hasFirst_(other.hasFirst_) {
  takeBlocks(other);
  other.hasFirst_ = false;
  other.cursor_ = 0;
}

DpIdValueList& DpIdValueList::operator=(DpIdValueList&& other) noexcept {
  if (this != &other) {
    first_ = std::move(other.first_);
    hasFirst_ = other.hasFirst_;
    clearBlocks();
    takeBlocks(other);
    cursor_ = 0;
    other.hasFirst_ = false;
    other.cursor_ = 0;
  }
  return *this;
}

void DpIdValueList::takeBlocks(DpIdValueList& other) noexcept {
  blocks_ = std::move(other.blocks_);
  restBegin_ = other.restBegin_;
  restEnd_ = other.restEnd_;
  other.blocks_.clear();
  other.restBegin_ = 0;
  other.restEnd_ = 0;
}

void DpIdValueList::addBlock() {
  if (blocks_.empty())
    blocks_.reserve(kReservedBlocks);
  blocks_.emplace_back(new ItemRoom[kBlockItems]);
}

void DpIdValueList::appendToBlocks(DpVCItem&& item) {
  new (nextRoom()) DpVCItem(std::move(item));
  ++restEnd_;
}

void DpIdValueList::clearBlocks() noexcept {
  for (size_t i = restBegin_; i < restEnd_; ++i)
    blockItem(i)->~DpVCItem();
  blocks_.clear();
  restBegin_ = 0;
  restEnd_ = 0;
}

void DpIdValueList::append(DpVCItem&& item) {
  if (!hasFirst_) {
    first_ = std::move(item);
    hasFirst_ = true;
    return;
  }
  appendToBlocks(std::move(item));
}

int DpIdValueList::appendItem(DpVCItem* item) {
  if (item == nullptr)
    return 0;
  append(std::move(*item));
  delete item;
  return 1;
}

DpVCItem* DpIdValueList::cutFirstItem() {
  if (!hasFirst_)
    return nullptr;
  DpVCItem* first = new DpVCItem(std::move(first_));
  if (restBegin_ < restEnd_) {
    DpVCItem* next = blockItem(restBegin_);
    first_ = std::move(*next);
    next->~DpVCItem();
    if (++restBegin_ == restEnd_)
      clearBlocks();
  } else {
    hasFirst_ = false;
  }
  cursor_ = 0;
  return first;
}

void DpMsgHotLink::appendGroup(DpIdValueList* group) {
  if (group == nullptr)
    return;
  if (!hasFirst_) {
    first_ = std::move(*group);
    delete group;
    hasFirst_ = true;
    return;
  }
  more_.emplace_back(group);
}

DpIdValueList* DpMsgHotLink::addGroup() {
  if (!hasFirst_) {
    hasFirst_ = true;
    return &first_;
  }
  more_.emplace_back(new DpIdValueList());
  return more_.back().get();
}

DpIdValueList* DpMsgHotLink::groupAt(size_t index) const {
  return inlineOrMore(first_, hasFirst_, &more_, index);
}

DpIdValueList* DpMsgHotLink::getFirstGroup() const {
  cursor_ = 0;
  return groupAt(0);
}

DpIdValueList* DpMsgHotLink::getNextGroup() const {
  if (cursor_ < getNrOfGroups())
    ++cursor_;
  return groupAt(cursor_);
}

std::vector<std::unique_ptr<DpIdValueList>> DpMsgHotLink::takeGroups() {
  std::vector<std::unique_ptr<DpIdValueList>> groups;
  if (hasFirst_)
    groups.emplace_back(new DpIdValueList(std::move(first_)));
  for (auto& group : more_)
    groups.push_back(std::move(group));
  more_.clear();
  hasFirst_ = false;
  cursor_ = 0;
  return groups;
}

void AnswerGroup::appendItem(AnswerItem* item) {
  appendInlineOrMore(first_, hasFirst_, more_, item,
                     [](AnswerItem& to, AnswerItem& from) { to = std::move(from); });
}

AnswerItem* AnswerGroup::itemAt(size_t index) const {
  return inlineOrMore(first_, hasFirst_, more_.get(), index);
}

AnswerItem* AnswerGroup::getFirstItem() const {
  cursor_ = 0;
  return itemAt(0);
}

AnswerItem* AnswerGroup::getNextItem() const {
  if (cursor_ < getNumberOfItems())
    ++cursor_;
  return itemAt(cursor_);
}

void AnswerGroup::takeFrom(AnswerGroup& other) {
  error_ = std::move(other.error_);
  first_ = std::move(other.first_);
  hasFirst_ = other.hasFirst_;
  more_ = std::move(other.more_);
  cursor_ = 0;
  other.hasFirst_ = false;
}

void DpMsgAnswer::appendGroup(AnswerGroup* group) {
  appendInlineOrMore(first_, hasFirst_, more_, group,
                     [](AnswerGroup& to, AnswerGroup& from) { to.takeFrom(from); });
}

AnswerGroup* DpMsgAnswer::groupAt(size_t index) const {
  return inlineOrMore(first_, hasFirst_, more_.get(), index);
}

AnswerGroup* DpMsgAnswer::getFirstGroup() const {
  cursor_ = 0;
  return groupAt(0);
}

AnswerGroup* DpMsgAnswer::getNextGroup() const {
  if (cursor_ < getNrOfGroups())
    ++cursor_;
  return groupAt(cursor_);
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
