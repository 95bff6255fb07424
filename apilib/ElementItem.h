#pragma once

#include "NamedItemTable.h"
#include "Variable.h"

class DpObject;
class ElementAnswer;

// The record of one read or one subscription of an element: its owner, the
// element text, the value last delivered and, for a subscription, the full
// name under which it is filed in the manager's subscription table.
class ElementItem : public NamedItem {
 public:
  // `element` is copied; `owner` is not owned. The record joins the owner's
  // list of records, so that the owner's destructor can end it.
  ElementItem(const char* element, DpObject* owner);
  // Unregisters a subscription record (under its connected name), leaves
  // its owner's list and releases its texts; a pending answer that still
  // points here is detached.
  ~ElementItem();
  ElementItem(const ElementItem&) = delete;
  ElementItem& operator=(const ElementItem&) = delete;

  DpObject* getOwner() const { return owner_; }
  // Borrowed: the value belongs to the message that delivered it and is
  // valid only during the onValue call that delivers it.
  void setValue(Variable* value) { value_ = value; }
  Variable* getValue() const { return value_; }
  // The full name of a subscription record, or null for a read record.
  const char* getConnectedName() const {
    return connectedIsItemName_ ? getItemName() : connectedName_;
  }
  // Keeps a private copy; set once, by dpConnect. A record filed under
  // exactly this name already (the usual case) shares its item name's copy
  // instead: a manager holds one record per subscription, and a second copy
  // of every full name was a good part of what each one cost.
  void setConnectedName(const char* name);

  // The answer object that still waits for this record's answer, or null.
  ElementAnswer* getPendingAnswer() const { return pendingAnswer_; }
  void setPendingAnswer(ElementAnswer* answer) { pendingAnswer_ = answer; }

  // --- Readers, for use inside onValue ---
  // 1 when the element text equals `text` byte for byte, else 0.
  int isElement(const char* text) const;
  // The element text; it belongs to the item.
  const char* getElementName() const { return elementName_; }
  // The value as an unsigned 32-bit integer: the 32 bits of a 32-bit pattern
  // or integer, the converted value of another numeric kind; 0 for a value
  // of no numeric kind or no value at all.
  unsigned int getUInt() const;

  // Each reader below stores a new array (new[]) in *out and returns the
  // number of elements. The array exists in every case, also for an empty
  // value, and the caller releases it with delete[]. An empty value, a value
  // of another kind than the reader's, or no value gives 0 and one zeroed
  // element of room (getTextList: one NUL byte). A null `out` gives 0 and
  // allocates nothing. The arrays are copies: they stay valid after onValue
  // returns and after the item is destroyed.
  // The texts packed one after the other, each with its NUL; no further
  // terminator after the last one.
  int getTextList(char** out) const;
  int getIntArray(int** out) const;
  int getUIntArray(unsigned int** out) const;
  int getBit32Array(unsigned int** out) const;
  // Whole seconds; the milliseconds are dropped, and seconds beyond the int
  // range are held at its limits.
  int getTimeArray(int** out) const;
  // One byte per bit, 0 or 1.
  int getBoolArray(unsigned char** out) const;
  // The single-precision float nearest to each double; a double that rounds
  // beyond the float range gives an infinity of the same sign.
  int getFloatArray(float** out) const;
  int getDoubleArray(double** out) const;
  int getCharArray(char** out) const;

 private:
  friend class DpObject;  // keeps the list of its records through the links below

  // First, so that it takes the room NamedItem leaves at its end (see the
  // size pinned in ElementItem.cpp).
  bool connectedIsItemName_ = false;
  DpObject* owner_;
  // The owner's records, in no particular order: ~DpObject walks them.
  ElementItem* ownerPrev_ = nullptr;
  ElementItem* ownerNext_ = nullptr;
  const char* elementName_;  // shared with the records of the same element text
  Variable* value_ = nullptr;
  char* connectedName_ = nullptr;  // own copy; null when shared or not set
  ElementAnswer* pendingAnswer_ = nullptr;
};
