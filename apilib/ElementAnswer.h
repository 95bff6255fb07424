#pragma once

#include "WaitForAnswer.h"

class ElementItem;

// The answer object of one read or subscription request; delivers every item
// of the answer to its one record. It owns a read record (no connected name)
// and destroys it with itself; a subscription record outlives it.
class ElementAnswer : public WaitForAnswer {
 public:
  // Becomes `item`'s pending answer.
  explicit ElementAnswer(ElementItem* item);
  ~ElementAnswer() override;

  // Null once the record was destroyed before the answer came.
  ElementItem* getItem() const { return item_; }
  // Called by the record's destructor: the answer delivers nothing then.
  void detachItem() { item_ = nullptr; }

  // An error in the first group is reported through ErrHdl and nothing is
  // delivered; otherwise every item of every group goes to the record, one
  // onValue call each, in message order.
  void callBack(DpMsgAnswer& answer) override;

 private:
  ElementItem* item_;
};
