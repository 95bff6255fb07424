#include "NamedItemTable.h"

#include <cstring>

#include "TextCopy.h"

namespace {
// The RS hash's multiplier and the step by which it changes per byte.
constexpr uint32_t kHashStart = 63689u;
constexpr uint32_t kHashStep = 378551u;

bool sameName(const NamedItem* item, const char* name) {
  const char* own = item->getItemName();
  return own != nullptr && std::strcmp(own, name) == 0;
}
}  // namespace

NamedItem::~NamedItem() {
  delete[] name_;
}

void NamedItem::setItemName(const char* text) {
  // The copy is taken first: `text` may be the name about to be released.
  char* copy = copyText(text);
  delete[] name_;
  name_ = copy;
}

unsigned int NamedItemTable::hashName(const char* name, uint32_t buckets) {
  uint32_t h = 0;
  uint32_t a = kHashStart;
  for (const char* p = name; p != nullptr && *p != '\0'; ++p) {
    // The byte counts as signed whatever char is on this platform: bytes
    // above 0x7F step the hash down.
    const int32_t c = static_cast<signed char>(*p);
    h = h * a + static_cast<uint32_t>(c);
    a *= kHashStep;
  }
  return buckets == 0 ? 0u : h % buckets;
}

void NamedItemTable::insert(const char* name, NamedItem* item) {
  item->setItemName(name);
  buckets_[hashName(item->getItemName(), kBucketCount)].add(item);
  ++count_;
}

void NamedItemTable::remove(const char* name, NamedItem* item) {
  buckets_[hashName(name, kBucketCount)].remove(item);
  --count_;
}

void NamedItemTable::removeAt(int bucket, NamedItem* item) {
  if (bucket < 0 || bucket >= kBucketCount)
    return;
  buckets_[bucket].remove(item);
  --count_;
}

NamedItem* NamedItemTable::find(const char* name) {
  if (name == nullptr)
    return nullptr;
  DLList& list = buckets_[hashName(name, kBucketCount)];
  for (DLLItem* p = list.getHead(); p != nullptr; p = list.getNext()) {
    NamedItem* item = static_cast<NamedItem*>(p);
    if (sameName(item, name))
      return item;
  }
  return nullptr;
}

int NamedItemTable::countName(const char* name) {
  if (name == nullptr)
    return 0;
  DLList& list = buckets_[hashName(name, kBucketCount)];
  int n = 0;
  for (DLLItem* p = list.getHead(); p != nullptr; p = list.getNext()) {
    if (sameName(static_cast<NamedItem*>(p), name))
      ++n;
  }
  return n;
}

NamedItem* NamedItemTable::first() {
  cursorItem_ = nullptr;
  for (cursorBucket_ = 0; cursorBucket_ < kBucketCount; ++cursorBucket_) {
    cursorItem_ = static_cast<NamedItem*>(buckets_[cursorBucket_].getHead());
    if (cursorItem_ != nullptr)
      return cursorItem_;
  }
  return nullptr;
}

NamedItem* NamedItemTable::next() {
  if (cursorBucket_ >= kBucketCount)
    return nullptr;
  if (cursorItem_ != nullptr) {
    cursorItem_ = static_cast<NamedItem*>(buckets_[cursorBucket_].getNext());
  }
  while (cursorItem_ == nullptr) {
    if (++cursorBucket_ >= kBucketCount)
      return nullptr;
    cursorItem_ = static_cast<NamedItem*>(buckets_[cursorBucket_].getHead());
  }
  return cursorItem_;
}
