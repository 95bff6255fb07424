#include "NamedItemTable.h"

#include <cstring>

#include "SharedText.h"
#include "TextCopy.h"
#include "UsedBuckets.h"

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
  releaseName();
}

void NamedItem::releaseName() {
  if (nameInItem_) {
    nameInItem_ = false;
  } else if (sharedName_) {
    releaseSharedText(name_);
  } else {
    delete[] name_;
  }
  name_ = nullptr;
}

void NamedItem::setItemName(const char* text) {
  // The copy is taken first: `text` may be the name about to be released.
  const char* copy = sharedName_ ? shareText(text) : copyText(text);
  releaseName();
  name_ = copy;
}

namespace {

// The RS hash four bytes at a time. Step by step it is h = h * a_i + c_i
// with a_i = kHashStart * kHashStep^i; four steps from position i fold into
//   h * a_i a_i+1 a_i+2 a_i+3 + c_i a_i+1 a_i+2 a_i+3 + c_i+1 a_i+2 a_i+3
//     + c_i+2 a_i+3 + c_i+3,
// whose products come from tables, so that one multiplication per four
// bytes waits for the one before instead of one per byte. Names longer than
// the tables (none of a full element name's length) go on byte by byte.
constexpr size_t kTabledBytes = 1024;

struct RsTables {
  uint32_t a[kTabledBytes + 1];  // a_i
  uint32_t p4[kTabledBytes / 4];
  uint32_t p3[kTabledBytes / 4];
  uint32_t p2[kTabledBytes / 4];
  uint32_t p1[kTabledBytes / 4];

  RsTables() {
    uint32_t step = kHashStart;
    for (size_t i = 0; i <= kTabledBytes; ++i) {
      a[i] = step;
      step *= kHashStep;
    }
    for (size_t b = 0; b < kTabledBytes / 4; ++b) {
      const size_t i = 4 * b;
      p1[b] = a[i + 3];
      p2[b] = a[i + 2] * a[i + 3];
      p3[b] = a[i + 1] * p2[b];
      p4[b] = a[i] * p3[b];
    }
  }
};

const RsTables& rsTables() {
  static const RsTables tables;
  return tables;
}

// The byte counts as signed whatever char is on this platform: bytes above
// 0x7F step the hash down.
inline uint32_t signedByte(char c) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

}  // namespace

unsigned int NamedItemTable::hashName(const char* name, uint32_t buckets) {
  uint32_t h = 0;
  if (name != nullptr) {
    const RsTables& t = rsTables();
    const size_t length = std::strlen(name);
    size_t i = 0;
    for (; i + 4 <= length && i + 4 <= kTabledBytes; i += 4) {
      const size_t b = i / 4;
      h = h * t.p4[b] + signedByte(name[i]) * t.p3[b] + signedByte(name[i + 1]) * t.p2[b] +
          signedByte(name[i + 2]) * t.p1[b] + signedByte(name[i + 3]);
    }
    uint32_t a = t.a[i < kTabledBytes ? i : kTabledBytes];
    for (size_t k = kTabledBytes; k < i; ++k)
      a *= kHashStep;
    for (; i < length; ++i) {
      h = h * a + signedByte(name[i]);
      a *= kHashStep;
    }
  }
  return buckets == 0 ? 0u : h % buckets;
}

void NamedItemTable::insert(const char* name, NamedItem* item) {
  item->setItemName(name);
  insertInBucket(hashName(item->getItemName(), kBucketCount), nullptr, item);
}

void NamedItemTable::insertInBucket(unsigned int bucket, const char* name, NamedItem* item) {
  if (name != nullptr)
    item->setItemName(name);
  buckets_[bucket % kBucketCount].add(item);
  markUsed(bucket % kBucketCount);
  ++count_;
  ++changes_;
}

void NamedItemTable::remove(const char* name, NamedItem* item) {
  const unsigned int bucket = hashName(name, kBucketCount);
  buckets_[bucket].remove(item);
  unmarkIfEmpty(bucket);
  --count_;
  ++changes_;
}

void NamedItemTable::removeAt(int bucket, NamedItem* item) {
  if (bucket < 0 || bucket >= kBucketCount)
    return;
  buckets_[bucket].remove(item);
  unmarkIfEmpty(static_cast<unsigned int>(bucket));
  --count_;
  ++changes_;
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
  return countNameInBucket(hashName(name, kBucketCount), name);
}

int NamedItemTable::countNameInBucket(unsigned int bucket, const char* name) {
  if (name == nullptr)
    return 0;
  DLList& list = buckets_[bucket % kBucketCount];
  int n = 0;
  for (DLLItem* p = list.getHead(); p != nullptr; p = list.getNext()) {
    if (sameName(static_cast<NamedItem*>(p), name))
      ++n;
  }
  return n;
}

void NamedItemTable::unmarkIfEmpty(unsigned int bucket) {
  if (buckets_[bucket].isEmpty())
    used_[bucket / 64] &= ~(uint64_t{1} << (bucket % 64));
}

int NamedItemTable::firstUsedFrom(int bucket) const {
  return apilib_internal::firstUsedBucketFrom(used_, kUsedWords, bucket, kBucketCount);
}

NamedItem* NamedItemTable::first() {
  cursorItem_ = nullptr;
  for (cursorBucket_ = firstUsedFrom(0); cursorBucket_ < kBucketCount;
       cursorBucket_ = firstUsedFrom(cursorBucket_ + 1)) {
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
    cursorBucket_ = firstUsedFrom(cursorBucket_ + 1);
    if (cursorBucket_ >= kBucketCount)
      return nullptr;
    cursorItem_ = static_cast<NamedItem*>(buckets_[cursorBucket_].getHead());
  }
  return cursorItem_;
}
