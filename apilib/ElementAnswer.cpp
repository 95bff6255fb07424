#include "ElementAnswer.h"

#include "DpMsg.h"
#include "DpObject.h"
#include "ElementItem.h"
#include "ErrHdl.h"

ElementAnswer::ElementAnswer(ElementItem* item) : item_(item) {
  // The record knows its answer, so that its end (by dpDisconnect or by its
  // owner's destructor) detaches it before the answer delivers.
  if (item_ != nullptr)
    item_->setPendingAnswer(this);
}

ElementAnswer::~ElementAnswer() {
  ElementItem* item = item_;
  item_ = nullptr;
  if (item == nullptr)
    return;
  if (item->getPendingAnswer() == this)
    item->setPendingAnswer(nullptr);
  // A read record belongs to its answer; a subscription record lives on in
  // the subscription table.
  if (item->getConnectedName() == nullptr)
    delete item;
}

void ElementAnswer::callBack(DpMsgAnswer& answer) {
  AnswerGroup* group = answer.getFirstGroup();
  if (group != nullptr && group->getError() != nullptr) {
    ErrHdl::error(*group->getError());
    return;
  }
  for (; group != nullptr; group = answer.getNextGroup()) {
    for (AnswerItem* value = group->getFirstItem(); value != nullptr;
         value = group->getNextItem()) {
      // The owner may end the subscription from inside onValue; the record's
      // destructor then detaches it from this answer.
      if (item_ == nullptr)
        return;
      DpObject* owner = item_->getOwner();
      item_->setValue(value->getValuePtr());
      if (owner != nullptr)
        owner->onValue(item_);
    }
  }
  // A subscription record needs this answer no longer: the link goes now, so
  // that the record may be destroyed whenever this answer goes.
  if (item_ != nullptr && item_->getConnectedName() != nullptr) {
    if (item_->getPendingAnswer() == this)
      item_->setPendingAnswer(nullptr);
    item_ = nullptr;
  }
}
