#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "DpIdentifier.h"
#include "ErrHdl.h"
#include "ManagerIdentifier.h"
#include "Variable.h"

// Message types. Only the hotlink's number is fixed by the API managers.
using MsgType = int;
enum : MsgType {
  DP_MSG_ANSWER = 4,
  DP_MSG_NOTICE = 9,  // a message only the platform itself handles
  DP_MSG_HOTLINK = 23,
  DP_MSG_COMPLEX_VC = 30,
};

class DpMsg {
 public:
  explicit DpMsg(MsgType type = DP_MSG_NOTICE) : type_(type) {}
  virtual ~DpMsg() = default;
  DpMsg(const DpMsg&) = delete;
  DpMsg& operator=(const DpMsg&) = delete;
  virtual MsgType isA() const { return type_; }

 private:
  MsgType type_;
};

// An identifier with a value; the item owns its copy of the value. A value
// of a plain kind (number, bit, pattern, char, time) lives inside the item,
// so that filling a list or a hotlink costs no allocation per value; a
// pointer to the value therefore holds only while the item stays where it
// is (a list never moves its items as it grows).
class DpVCItem {
 public:
  DpVCItem(const DpIdentifier& id, const Variable& value) : id_(id) { hold(value); }
  // Takes over `value`.
  DpVCItem(const DpIdentifier& id, Variable* value) : id_(id), value_(value) {}
  DpVCItem(const DpVCItem& other);
  DpVCItem& operator=(const DpVCItem& other);
  DpVCItem(DpVCItem&& other) noexcept : id_(other.id_) { takeFrom(other); }
  DpVCItem& operator=(DpVCItem&& other) noexcept;
  ~DpVCItem() {
    if (!inPlace_)
      delete value_;
  }
  // Hands the value over to the caller; the item is left without one.
  std::unique_ptr<Variable> takeValue();
  const DpIdentifier& getDpIdentifier() const { return id_; }
  // Borrowed: valid while the item lives where it is.
  Variable* getValuePtr() const { return value_; }

 private:
  friend class DpIdValueList;
  // Room for the largest plain kind (a time value).
  static constexpr size_t kInPlaceBytes = 24;

  DpVCItem() = default;
  // A copy of `value`, in place where it fits. Inline, so that a caller
  // that appends a value it has just built copies it without a virtual
  // call.
  void hold(const Variable& value) {
    value_ = value.cloneInto(local_, sizeof local_);
    inPlace_ = value_ != nullptr;
    if (!inPlace_)
      value_ = value.clone();
  }
  // A value in place is dropped without its destructor: cloneInto builds
  // only kinds whose destructor has nothing to release.
  void release() noexcept {
    if (!inPlace_)
      delete value_;
    value_ = nullptr;
    inPlace_ = false;
  }
  // Takes the value of `other`, which is left without one.
  void takeFrom(DpVCItem& other) noexcept;

  DpIdentifier id_;
  Variable* value_ = nullptr;
  bool inPlace_ = false;
  alignas(std::max_align_t) unsigned char local_[kInPlaceBytes];
};

// A list of identifiers with values, with an iteration position of its own.
class DpIdValueList {
 public:
  DpIdValueList() = default;
  DpIdValueList(const DpIdValueList& other);  // copies every item
  DpIdValueList& operator=(const DpIdValueList& other);
  // Takes the items over; `other` is left empty.
  DpIdValueList(DpIdValueList&& other) noexcept;
  DpIdValueList& operator=(DpIdValueList&& other) noexcept;
  virtual ~DpIdValueList() { clearBlocks(); }

  // Appends the identifier with a copy of the value. Returns 1.
  int appendItem(const DpIdentifier& id, const Variable& value) {
    if (!hasFirst_) {
      first_.id_ = id;
      first_.hold(value);
      hasFirst_ = true;
      return 1;
    }
    // Built where it stays: moving a value kept in place would copy it
    // again.
    new (nextRoom()) DpVCItem(id, value);
    ++restEnd_;
    return 1;
  }
  // Appends and takes over the item: its identifier and value move into
  // the list, and the item itself is released. Returns 1.
  int appendItem(DpVCItem* item);
  unsigned int getNumberOfItems() const {
    return (hasFirst_ ? 1u : 0u) + static_cast<unsigned int>(restEnd_ - restBegin_);
  }
  // Borrowed pointers; the first item or null, then the next one or null.
  DpVCItem* getFirstItem() const {
    cursor_ = 0;
    return itemAt(0);
  }
  DpVCItem* getNextItem() const {
    if (cursor_ < getNumberOfItems())
      ++cursor_;
    return itemAt(cursor_);
  }
  // Removes the first item and hands it to the caller, or null when empty.
  DpVCItem* cutFirstItem();

 private:
  void append(DpVCItem&& item);
  DpVCItem* itemAt(size_t index) const {
    if (!hasFirst_)
      return nullptr;
    if (index == 0)
      return &first_;
    const size_t at = restBegin_ + index - 1;
    return at < restEnd_ ? blockItem(at) : nullptr;
  }

  // Most lists (a hotlink, a single write) hold one item: it lives in the
  // list itself. The others follow in blocks of a power of two in size,
  // where items stay where they are as more are appended and the walk finds
  // an item by a shift and a mask. A block is raw room where an item is
  // built as it is appended, so that room past the last item costs no work.
  // (Blocks that double in length take fewer allocations but make every
  // step of the walk a bit scan, which costs more than they save.)
  static constexpr size_t kBlockShift = 5;
  static constexpr size_t kBlockItems = size_t{1} << kBlockShift;
  // The block table is made with room for this many blocks (512 items),
  // so that most long lists grow it in one allocation.
  static constexpr size_t kReservedBlocks = 16;
  struct alignas(DpVCItem) ItemRoom {
    unsigned char bytes[sizeof(DpVCItem)];
  };
  // The room of item `index` of the blocks, counted from the first block's
  // start.
  ItemRoom* roomAt(size_t index) const {
    return &blocks_[index >> kBlockShift][index & (kBlockItems - 1)];
  }
  // REQUIRES: restBegin_ <= index < restEnd_, where items are built.
  DpVCItem* blockItem(size_t index) const {
    return std::launder(reinterpret_cast<DpVCItem*>(roomAt(index)));
  }
  // The room past the last item, in a new block when the last is full.
  void* nextRoom() {
    if (restEnd_ == (blocks_.size() << kBlockShift))
      addBlock();
    return roomAt(restEnd_);
  }
  void addBlock();
  void appendToBlocks(DpVCItem&& item);
  // Destroys the items of the blocks and releases them.
  void clearBlocks() noexcept;
  // Takes over the blocks of `other`, which is left with none.
  void takeBlocks(DpIdValueList& other) noexcept;

  mutable DpVCItem first_;
  bool hasFirst_ = false;
  std::vector<std::unique_ptr<ItemRoom[]>> blocks_;
  size_t restBegin_ = 0;  // the items before it were cut off and destroyed
  size_t restEnd_ = 0;
  mutable size_t cursor_ = 0;
};

// Value changes of subscribed elements. Every group is a DpIdValueList; a
// value pointer is valid only while the message is being handled.
class DpMsgHotLink : public DpMsg {
 public:
  DpMsgHotLink() : DpMsg(DP_MSG_HOTLINK) {}
  // Takes over the group.
  void appendGroup(DpIdValueList* group);
  // Appends an empty group and hands it out to be filled. Borrowed: it
  // belongs to the message.
  DpIdValueList* addGroup();
  DpIdValueList* getFirstGroup() const;
  DpIdValueList* getNextGroup() const;
  unsigned int getNrOfGroups() const {
    return (hasFirst_ ? 1u : 0u) + static_cast<unsigned int>(more_.size());
  }
  // Hands every group over to the caller; the message is left empty.
  std::vector<std::unique_ptr<DpIdValueList>> takeGroups();

 private:
  DpIdValueList* groupAt(size_t index) const;

  // The engine's hotlinks carry one group each: it lives in the message.
  mutable DpIdValueList first_;
  bool hasFirst_ = false;
  std::vector<std::unique_ptr<DpIdValueList>> more_;  // the groups after the first
  mutable size_t cursor_ = 0;
};

// One item of an answer group.
class AnswerItem {
 public:
  AnswerItem() = default;
  AnswerItem(const DpIdentifier& id, Variable* value) : id_(id), value_(value) {}  // takes over
  AnswerItem(AnswerItem&&) = default;
  AnswerItem& operator=(AnswerItem&&) = default;
  const DpIdentifier& getDpIdentifier() const { return id_; }
  // Borrowed; may be null when the item carries no value.
  Variable* getValuePtr() const { return value_.get(); }

 private:
  DpIdentifier id_;
  std::unique_ptr<Variable> value_;
};

// A group of answer items. Nearly every answer carries one group of one
// item, and a start-up that subscribes to every register has that many
// answers waiting at once: the first item (and, in DpMsgAnswer, the first
// group) lives inside its owner instead of in an allocation of its own.
class AnswerGroup {
 public:
  AnswerGroup() = default;
  AnswerGroup(const AnswerGroup&) = delete;
  AnswerGroup& operator=(const AnswerGroup&) = delete;
  // The group's error, or null. Borrowed.
  ErrClass* getError() const { return error_.get(); }
  void setError(const ErrClass& error) { error_.reset(new ErrClass(error)); }
  // Takes over the item.
  void appendItem(AnswerItem* item);
  AnswerItem* getFirstItem() const;
  AnswerItem* getNextItem() const;
  unsigned int getNumberOfItems() const {
    return (hasFirst_ ? 1u : 0u) +
           (more_ != nullptr ? static_cast<unsigned int>(more_->size()) : 0u);
  }

 private:
  friend class DpMsgAnswer;
  // Takes over everything `other` holds; `other` is left empty.
  void takeFrom(AnswerGroup& other);
  AnswerItem* itemAt(size_t index) const;

  std::unique_ptr<ErrClass> error_;
  mutable AnswerItem first_;
  // The items after the first, made with the second.
  std::unique_ptr<std::vector<std::unique_ptr<AnswerItem>>> more_;
  mutable unsigned int cursor_ = 0;
  bool hasFirst_ = false;
};

// The answer to a dpGet or dpConnect request, delivered to the request's
// WaitForAnswer callback.
class DpMsgAnswer : public DpMsg {
 public:
  explicit DpMsgAnswer(unsigned int answerId = 0) : DpMsg(DP_MSG_ANSWER), answerId_(answerId) {}
  // The request this message answers.
  unsigned int getAnswerId() const { return answerId_; }
  // Takes over the group.
  void appendGroup(AnswerGroup* group);
  AnswerGroup* getFirstGroup() const;
  AnswerGroup* getNextGroup() const;
  unsigned int getNrOfGroups() const {
    return (hasFirst_ ? 1u : 0u) +
           (more_ != nullptr ? static_cast<unsigned int>(more_->size()) : 0u);
  }

 private:
  AnswerGroup* groupAt(size_t index) const;

  unsigned int answerId_;
  mutable unsigned int cursor_ = 0;
  mutable AnswerGroup first_;
  // The groups after the first, made with the second.
  std::unique_ptr<std::vector<std::unique_ptr<AnswerGroup>>> more_;
  bool hasFirst_ = false;
};

// A group of value changes from one manager and user at one time.
class DpVCGroup {
 public:
  DpVCGroup(const ManagerIdentifier& origin, unsigned int userId, const TimeVar& time)
      : origin_(origin), userId_(userId), time_(time) {}
  // Takes over the item.
  void append(DpVCItem* item);
  unsigned int getNumberOfItems() const { return items_.getNumberOfItems(); }
  const DpIdValueList& getItems() const { return items_; }
  const ManagerIdentifier& getOrigin() const { return origin_; }
  unsigned int getUserId() const { return userId_; }
  const TimeVar& getTime() const { return time_; }

 private:
  ManagerIdentifier origin_;
  unsigned int userId_;
  TimeVar time_;
  DpIdValueList items_;
};

// A complex value change: groups of writes that Manager::send applies.
class DpMsgComplexVC : public DpMsg {
 public:
  DpMsgComplexVC() : DpMsg(DP_MSG_COMPLEX_VC) {}
  // Takes over the group.
  void insertGroup(DpVCGroup* group);
  unsigned int getNrOfGroups() const { return static_cast<unsigned int>(groups_.size()); }
  DpVCGroup* getGroup(unsigned int index) const;

 private:
  std::vector<std::unique_ptr<DpVCGroup>> groups_;
};
