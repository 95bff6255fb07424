#include "ElementItem.h"

#include <cstring>

#include "ApiManager.h"
#include "DpObject.h"
#include "ElementAnswer.h"
#include "RuvLock.h"
#include "SharedText.h"
#include "TextCopy.h"

// A manager holds one record per subscription, tens of thousands of them
// for a large configuration. With the flag in NamedItem's tail room the two
// owner links keep a record within the allocator's 96-byte step it took
// before it had them (handler_scale_bench reports the peak RSS).
static_assert(sizeof(void*) != 8 || sizeof(ElementItem) <= 88,
              "an ElementItem outgrows its allocation step");

ElementItem::ElementItem(const char* element, DpObject* owner)
    : owner_(owner), elementName_(shareText(element)) {
  shareNames();
  if (owner_ != nullptr)
    owner_->adoptRecord(this);
}

ElementItem::~ElementItem() {
  // An answer still on its way must not deliver to a record that is gone.
  if (pendingAnswer_ != nullptr) {
    pendingAnswer_->detachItem();
    pendingAnswer_ = nullptr;
  }
  if (getConnectedName() != nullptr) {
    ApiManager* manager = owner_ != nullptr ? owner_->getManager() : nullptr;
    if (manager != nullptr) {
      // The subscription table is the lock's; a record may go from outside
      // any ApiLib operation (an object destroyed by its owner).
      RuvLockGuard lock;
      manager->unregisterItem(this, getConnectedName());
    }
    delete[] connectedName_;
  }
  if (owner_ != nullptr)
    owner_->releaseRecord(this);
  releaseSharedText(elementName_);
}

void ElementItem::setConnectedName(const char* name) {
  const char* filed = getItemName();
  if (name != nullptr && filed != nullptr && std::strcmp(filed, name) == 0) {
    delete[] connectedName_;
    connectedName_ = nullptr;
    connectedIsItemName_ = true;
    return;
  }
  char* copy = copyText(name);
  delete[] connectedName_;
  connectedName_ = copy;
  connectedIsItemName_ = false;
}

int ElementItem::isElement(const char* text) const {
  return text != nullptr && std::strcmp(elementName_, text) == 0 ? 1 : 0;
}
