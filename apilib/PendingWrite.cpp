/*
 * Moves an entry by copying its plain fields and then letting takeValue transfer the value, which
 * has one owner.
 */
#include "PendingWrite.h"

PendingWrite::PendingWrite(PendingWrite&& other) noexcept
    : id_(other.id_),
      name_(other.name_),
      nameLength_(other.nameLength_),
      nextInBucket_(other.nextInBucket_),
      order_(other.order_),
      bucket_(other.bucket_) {
  takeValue(other);
}

PendingWrite& PendingWrite::operator=(PendingWrite&& other) noexcept {
  if (this != &other) {
    // Must precede takeValue, which overwrites value_ without deleting it and leaves inPlace_ as
    // it is for a heap value.
    releaseValue();
    id_ = other.id_;
    name_ = other.name_;
    nameLength_ = other.nameLength_;
    nextInBucket_ = other.nextInBucket_;
    order_ = other.order_;
    bucket_ = other.bucket_;
    takeValue(other);
  }
  return *this;
}

void PendingWrite::takeValue(PendingWrite& other) noexcept {
  if (other.value_ == nullptr)
    return;
  // An in-place value_ points into other's own local_, so taking the pointer would leave it
  // dangling once other is gone.
  if (other.inPlace_) {
    // A plain kind copies without allocating and cannot fail.
    value_ = other.value_->cloneInto(local_, sizeof local_);
    inPlace_ = true;
    other.releaseValue();
  } else {
    value_ = other.value_;
    other.value_ = nullptr;
  }
}
