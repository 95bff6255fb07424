#pragma once

#include <cstdint>
#include <cstring>

#include "DLList.h"

// A list element that carries the name under which it was last filed in a
// NamedItemTable. No virtual operations: derived classes are destroyed
// through their own type.
class NamedItem : public DLLItem {
 public:
  NamedItem() = default;
  ~NamedItem();
  NamedItem(const NamedItem&) = delete;
  NamedItem& operator=(const NamedItem&) = delete;

  // The name of the last insertion, or null before the first. Borrowed.
  const char* getItemName() const { return name_; }
  // Replaces the name with a private copy of `text`; `text` may be the
  // item's own current name.
  void setItemName(const char* text);

 protected:
  // For kinds of item of which a great many carry the same names: the copy
  // of the name is one shared with every other item of that name (see
  // SharedText.h) instead of one of its own. Called by the derived
  // constructor, before the first name is set.
  void shareNames() { sharedName_ = true; }
  // Names an item not named yet with `text`, which lives in storage that
  // the item itself owns: it is neither copied nor released as a name. A
  // later setItemName gives the item a copy of its own again.
  void setNameInItem(const char* text) {
    name_ = text;
    nameInItem_ = true;
  }

 private:
  // Releases the name unless it lives in the item.
  void releaseName();

  const char* name_ = nullptr;
  bool sharedName_ = false;
  bool nameInItem_ = false;
};

// A fixed hash of 2000 intrusive lists of NamedItems with an item count and
// one walk cursor. Names are exact, case-sensitive byte strings; several
// items may carry the same name. The table holds pointers only: whoever
// inserts an item owns it. No operation reports an error, takes a lock or
// allocates, except the name copy an item keeps.
class NamedItemTable {
 public:
  static constexpr int kBucketCount = 2000;  // fixed: the table never grows

  NamedItemTable() = default;
  // Destroys the lists; releases no item.
  ~NamedItemTable() = default;
  NamedItemTable(const NamedItemTable&) = delete;
  NamedItemTable& operator=(const NamedItemTable&) = delete;

  // The RS string hash with a signed byte step, modulo `buckets`.
  static unsigned int hashName(const char* name, uint32_t buckets);

  // Files `item` (in no list) under `name`; the item keeps a copy of it.
  void insert(const char* name, NamedItem* item);
  // Unlinks `item`, which must be filed under exactly `name`.
  void remove(const char* name, NamedItem* item);
  // Unlinks `item`, which must be in `bucket`; for removal during a walk.
  void removeAt(int bucket, NamedItem* item);
  // The first item filed under exactly `name`, or null.
  NamedItem* find(const char* name);
  // How many items are filed under exactly `name`.
  int countName(const char* name);
  // Hands every item filed under exactly `name` to `visit`, in list order
  // (the order of insertion). REQUIRES: `visit` leaves the table as it is;
  // it may stop the walk by returning false.
  template <typename Visit>
  void forEachNamed(const char* name, Visit visit);
  // countName and insert for a caller that has hashed the name already and
  // does both: `bucket` is hashName(name, kBucketCount).
  int countNameInBucket(unsigned int bucket, const char* name);
  void insertInBucket(unsigned int bucket, const char* name, NamedItem* item);
  int count() const { return count_; }
  // Grows with every insert and removal: what find() gave for a name holds
  // while this stays the same.
  unsigned long long changeCount() const { return changes_; }

  // Walk in ascending bucket order, list order within a bucket. first()
  // starts it; next() continues while the previous call gave an item. To
  // remove the current item p: b = currentBucket(), next(), removeAt(b, p).
  // find() and countName() may move a walk in progress.
  NamedItem* first();
  NamedItem* next();
  int currentBucket() const { return cursorBucket_; }

 private:
  // The first bucket at or after `bucket` that holds an item, or
  // kBucketCount; a walk skips the empty buckets by this instead of
  // asking each of them.
  int firstUsedFrom(int bucket) const;
  void markUsed(unsigned int bucket) { used_[bucket / 64] |= uint64_t{1} << (bucket % 64); }
  // Clears the mark of a bucket that a removal left empty.
  void unmarkIfEmpty(unsigned int bucket);

  static constexpr int kUsedWords = (kBucketCount + 63) / 64;

  DLList buckets_[kBucketCount];
  uint64_t used_[kUsedWords] = {};  // bit b: bucket b holds an item
  NamedItem* cursorItem_ = nullptr;
  int cursorBucket_ = kBucketCount;
  int count_ = 0;
  unsigned long long changes_ = 0;
};

template <typename Visit>
void NamedItemTable::forEachNamed(const char* name, Visit visit) {
  if (name == nullptr)
    return;
  DLList& list = buckets_[hashName(name, kBucketCount)];
  for (DLLItem* p = list.getHead(); p != nullptr; p = list.getNext()) {
    NamedItem* item = static_cast<NamedItem*>(p);
    const char* own = item->getItemName();
    if (own != nullptr && std::strcmp(own, name) == 0 && !visit(item))
      return;
  }
}
