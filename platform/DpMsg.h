#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "DpIdentifier.h"
#include "ErrHdl.h"
#include "InlineFirstList.h"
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
// is (a list never moves its items as it grows). Pinned by
// DpVCItem.EveryPlainKindIsKeptInPlace (platform/tests/DpMsg_test.cpp);
// bench/roundtrip_bench shows what it saves.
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
  // Room for the largest plain kind (a time value).
  static constexpr size_t kInPlaceBytes = 24;
  // Every kind whose cloneInto builds in place fits the room; a kind that
  // did not would silently go to the heap on every copy.
  static_assert(sizeof(IntegerVar) <= kInPlaceBytes && sizeof(UIntegerVar) <= kInPlaceBytes &&
                    sizeof(BitVar) <= kInPlaceBytes && sizeof(Bit32Var) <= kInPlaceBytes &&
                    sizeof(FloatVar) <= kInPlaceBytes && sizeof(CharVar) <= kInPlaceBytes &&
                    sizeof(TimeVar) <= kInPlaceBytes,
                "a plain kind does not fit the item's value room");
  static_assert(alignof(TimeVar) <= alignof(std::max_align_t) &&
                    alignof(FloatVar) <= alignof(std::max_align_t),
                "a plain kind needs more alignment than the value room has");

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
// Most lists (a hotlink, a single write) hold one item: it lives in the
// list itself (InlineFirstList).
class DpIdValueList {
 public:
  DpIdValueList() = default;
  DpIdValueList(const DpIdValueList& other);  // copies every item
  DpIdValueList& operator=(const DpIdValueList& other);
  // Takes the items over; `other` is left empty.
  DpIdValueList(DpIdValueList&& other) noexcept;
  DpIdValueList& operator=(DpIdValueList&& other) noexcept;
  virtual ~DpIdValueList() = default;

  // Appends the identifier with a copy of the value. Returns 1.
  int appendItem(const DpIdentifier& id, const Variable& value) {
    items_.emplaceBack(id, value);
    return 1;
  }
  // Appends and takes over the item: its identifier and value move into
  // the list, and the item itself is released. Returns 1.
  int appendItem(DpVCItem* item);
  unsigned int getNumberOfItems() const { return static_cast<unsigned int>(items_.size()); }
  // Borrowed pointers; the first item or null, then the next one or null.
  DpVCItem* getFirstItem() const {
    cursor_ = 0;
    return items_.at(0);
  }
  DpVCItem* getNextItem() const {
    if (cursor_ < items_.size())
      ++cursor_;
    return items_.at(cursor_);
  }
  // Removes the first item and hands it to the caller, or null when empty.
  DpVCItem* cutFirstItem();

 private:
  InlineFirstList<DpVCItem> items_;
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
  unsigned int getNrOfGroups() const { return static_cast<unsigned int>(groups_.size()); }
  // Hands every group over to the caller; the message is left empty.
  std::vector<std::unique_ptr<DpIdValueList>> takeGroups();

 private:
  // The engine's hotlinks carry one group each: it lives in the message.
  InlineFirstList<DpIdValueList> groups_;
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
// group) lives inside its owner instead of in an allocation of its own
// (InlineFirstList).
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
  unsigned int getNumberOfItems() const { return static_cast<unsigned int>(items_.size()); }

 private:
  friend class DpMsgAnswer;
  // Takes over everything `other` holds; `other` is left empty.
  void takeFrom(AnswerGroup& other);

  // An answer of several items is rare: small blocks.
  static constexpr size_t kBlockShift = 3;

  std::unique_ptr<ErrClass> error_;
  InlineFirstList<AnswerItem, kBlockShift> items_;
  mutable unsigned int cursor_ = 0;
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
  unsigned int getNrOfGroups() const { return static_cast<unsigned int>(groups_.size()); }

 private:
  // An answer of several groups is rare: small blocks.
  static constexpr size_t kBlockShift = 3;

  unsigned int answerId_;
  mutable unsigned int cursor_ = 0;
  InlineFirstList<AnswerGroup, kBlockShift> groups_;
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
