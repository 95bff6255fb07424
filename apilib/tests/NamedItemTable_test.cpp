#include "NamedItemTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBuckets = NamedItemTable::kBucketCount;

// Items outlive the table: the table's lists unlink them when it goes.
class NamedItemTableTest : public ::testing::Test {
 protected:
  NamedItem* make() {
    items_.push_back(std::make_unique<NamedItem>());
    return items_.back().get();
  }
  NamedItem* insert(const std::string& name) {
    NamedItem* item = make();
    table_.insert(name.c_str(), item);
    return item;
  }
  // A short name, other than `avoid`, that lands in `bucket`.
  static std::string nameInBucket(unsigned int bucket, const std::string& avoid = "") {
    for (int i = 0;; ++i) {
      const std::string name = "n" + std::to_string(i);
      if (name != avoid && NamedItemTable::hashName(name.c_str(), kBuckets) == bucket)
        return name;
    }
  }

  std::vector<std::unique_ptr<NamedItem>> items_;
  NamedItemTable table_;
};

TEST(NamedItemHash, MatchesWorkedValues) {
  struct Case {
    const char* name;
    uint32_t hash;
    unsigned int bucket;
  };
  const Case cases[] = {
      {"", 0u, 0},
      {"a", 97u, 97},
      {"ab", 2162651057u, 1057},
      {"abc", 2969643692u, 1692},
      {"\xE9", 4294967273u, 1273},  // the byte counts as -23
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamedItemTable::hashName(c.name, kBuckets), c.bucket) << '"' << c.name << '"';
    // A modulus above every value shows the raw hash.
    EXPECT_EQ(NamedItemTable::hashName(c.name, UINT32_MAX), c.hash) << '"' << c.name << '"';
  }
}

// The hash one byte at a time, as the RS hash is defined.
uint32_t rsHashByteByByte(const std::string& name) {
  uint32_t h = 0;
  uint32_t a = 63689u;
  for (char c : name) {
    h = h * a + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    a *= 378551u;
  }
  return h;
}

// The table hashes several bytes per step; every length, short and beyond
// the longest name the tables cover, must give the hash of the definition.
TEST(NamedItemHash, EveryLengthHashesAsByteByByte) {
  std::string name;
  uint32_t seed = 12345;
  for (int length = 0; length <= 1100; ++length) {
    ASSERT_EQ(NamedItemTable::hashName(name.c_str(), UINT32_MAX) % UINT32_MAX,
              rsHashByteByByte(name) % UINT32_MAX)
        << "length " << length;
    seed = seed * 1103515245u + 12345u;
    char c = static_cast<char>((seed >> 16) & 0xFF);
    name += c == '\0' ? '\x80' : c;  // bytes above 0x7F count as negative
  }
}

TEST_F(NamedItemTableTest, NewTableIsEmpty) {
  EXPECT_EQ(table_.count(), 0);
  EXPECT_EQ(table_.first(), nullptr);
  EXPECT_EQ(table_.currentBucket(), NamedItemTable::kBucketCount);
  EXPECT_EQ(table_.find("abc"), nullptr);
  EXPECT_EQ(table_.countName("abc"), 0);
}

TEST_F(NamedItemTableTest, DuplicateNamesAreKeptAndFoundInListOrder) {
  NamedItem* older = insert("abc");
  NamedItem* newer = insert("abc");
  EXPECT_EQ(table_.count(), 2);
  EXPECT_EQ(table_.countName("abc"), 2);
  EXPECT_EQ(table_.find("abc"), older);

  table_.remove("abc", older);
  EXPECT_EQ(table_.count(), 1);
  EXPECT_EQ(table_.countName("abc"), 1);
  EXPECT_EQ(table_.find("abc"), newer);
}

TEST_F(NamedItemTableTest, EveryItemOfANameIsVisitedInListOrderUntilTheVisitStops) {
  const std::string collider = nameInBucket(1692, "abc");
  NamedItem* first = insert("abc");
  insert(collider);  // same bucket, another name
  NamedItem* second = insert("abc");
  NamedItem* third = insert("abc");

  std::vector<NamedItem*> visited;
  table_.forEachNamed("abc", [&](NamedItem* item) {
    visited.push_back(item);
    return true;
  });
  EXPECT_EQ(visited, (std::vector<NamedItem*>{first, second, third}));

  visited.clear();
  table_.forEachNamed("abc", [&](NamedItem* item) {
    visited.push_back(item);
    return item != second;
  });
  EXPECT_EQ(visited, (std::vector<NamedItem*>{first, second}));
  table_.forEachNamed("Abc", [&](NamedItem*) {
    ADD_FAILURE() << "no item is filed as Abc";
    return true;
  });
}

TEST_F(NamedItemTableTest, NamesAreComparedWholeAndCaseSensitive) {
  const std::string collider = nameInBucket(1692, "abc");
  NamedItem* abc = insert("abc");
  NamedItem* other = insert(collider);
  insert("ab");

  EXPECT_EQ(table_.find("abc"), abc);
  EXPECT_EQ(table_.find(collider.c_str()), other);
  EXPECT_EQ(table_.countName("abc"), 1);
  EXPECT_EQ(table_.countName(collider.c_str()), 1);
  EXPECT_EQ(table_.find("Abc"), nullptr);
  EXPECT_EQ(table_.find("abcd"), nullptr);
  EXPECT_EQ(table_.countName("ABC"), 0);
}

TEST_F(NamedItemTableTest, WalkGoesByAscendingBucketThenListOrder) {
  NamedItem* late = insert(nameInBucket(1999));
  NamedItem* early1 = insert(nameInBucket(5));
  NamedItem* early2 = insert(nameInBucket(5));

  EXPECT_EQ(table_.first(), early1);
  EXPECT_EQ(table_.currentBucket(), 5);
  EXPECT_EQ(table_.next(), early2);
  EXPECT_EQ(table_.next(), late);
  EXPECT_EQ(table_.currentBucket(), 1999);
  EXPECT_EQ(table_.next(), nullptr);
  EXPECT_EQ(table_.currentBucket(), NamedItemTable::kBucketCount);
}

TEST_F(NamedItemTableTest, RemovingEveryItemDuringWalkVisitsEachOnce) {
  // Neighbours in one bucket, duplicates, and the first and last buckets.
  const std::vector<std::string> names = {
      "",  "a", "abc", "abc", nameInBucket(1692, "abc"), nameInBucket(1999), nameInBucket(1999),
      "ab"};
  for (const std::string& n : names)
    insert(n);

  std::set<NamedItem*> seen;
  NamedItem* p = table_.first();
  while (p != nullptr) {
    EXPECT_TRUE(seen.insert(p).second) << "visited twice: " << p->getItemName();
    // Advance first, then unlink the item just passed from its own bucket.
    const int bucket = table_.currentBucket();
    NamedItem* passed = p;
    p = table_.next();
    table_.removeAt(bucket, passed);
  }
  EXPECT_EQ(seen.size(), names.size());
  EXPECT_EQ(table_.count(), 0);
  EXPECT_EQ(table_.first(), nullptr);
  for (const std::string& n : names)
    EXPECT_EQ(table_.find(n.c_str()), nullptr);
}

// The walk skips empty buckets: through inserts and removals that empty
// and refill buckets at the word edges of its bookkeeping (0, 63, 64, the
// last), it still visits exactly the items filed, by ascending bucket and
// list order, as a plain model of the buckets says.
TEST_F(NamedItemTableTest, WalkFollowsInsertsAndRemovalsThatEmptyAndRefillBuckets) {
  std::vector<std::vector<NamedItem*>> model(kBuckets);
  auto add = [&](const std::string& name) {
    NamedItem* item = insert(name);
    model[NamedItemTable::hashName(name.c_str(), kBuckets)].push_back(item);
  };
  auto expectWalk = [&] {
    std::vector<NamedItem*> want;
    for (const std::vector<NamedItem*>& bucket : model)
      want.insert(want.end(), bucket.begin(), bucket.end());
    std::vector<NamedItem*> walked;
    for (NamedItem* p = table_.first(); p != nullptr; p = table_.next())
      walked.push_back(p);
    ASSERT_EQ(walked, want);
    ASSERT_EQ(table_.count(), static_cast<int>(want.size()));
  };
  // Names of many lengths, more than the table has buckets.
  for (int i = 0; i < 6000; ++i)
    add(std::string(static_cast<size_t>(i % 90), 'q') + std::to_string(i));
  for (unsigned int edge : {0u, 63u, 64u, 127u, 1999u})
    add(nameInBucket(edge));
  expectWalk();

  // Every other item leaves during a walk; then whole edge buckets go.
  int index = 0;
  for (NamedItem* p = table_.first(); p != nullptr; ++index) {
    const int bucket = table_.currentBucket();
    NamedItem* passed = p;
    p = table_.next();
    if (index % 2 == 0) {
      table_.removeAt(bucket, passed);
      std::vector<NamedItem*>& list = model[static_cast<size_t>(bucket)];
      list.erase(std::find(list.begin(), list.end(), passed));
    }
  }
  expectWalk();
  for (unsigned int edge : {0u, 63u, 64u, 1999u}) {
    for (NamedItem* item : model[edge])
      table_.remove(item->getItemName(), item);
    model[edge].clear();
  }
  expectWalk();
  add(nameInBucket(1999));
  add(nameInBucket(64));
  expectWalk();
}

TEST_F(NamedItemTableTest, ReinsertUnderOwnNameKeepsTheName) {
  NamedItem* item = insert("abc");
  table_.remove("abc", item);
  EXPECT_EQ(table_.count(), 0);
  EXPECT_STREQ(item->getItemName(), "abc");  // removal leaves the name

  table_.insert(item->getItemName(), item);
  EXPECT_STREQ(item->getItemName(), "abc");
  EXPECT_EQ(table_.find("abc"), item);
  EXPECT_EQ(table_.count(), 1);
}

// An item whose name lives in its own storage, as a batch entry's does.
struct ItemWithOwnText : NamedItem {
  explicit ItemWithOwnText(const char* name) {
    std::snprintf(text, sizeof text, "%s", name);
    setNameInItem(text);
  }
  char text[16];
};

TEST_F(NamedItemTableTest, ItemNamedInItsOwnStorageIsFoundAndTakesACopyWhenRenamed) {
  ItemWithOwnText item("inside");
  table_.insertInBucket(NamedItemTable::hashName("inside", kBuckets), nullptr, &item);
  EXPECT_EQ(item.getItemName(), item.text);  // not copied
  EXPECT_EQ(table_.find("inside"), &item);
  table_.remove("inside", &item);

  // Renamed, the item owns a copy: its own storage may change or go.
  table_.insert("elsewhere", &item);
  std::snprintf(item.text, sizeof item.text, "%s", "overwritten");
  EXPECT_STREQ(item.getItemName(), "elsewhere");
  EXPECT_EQ(table_.find("elsewhere"), &item);
  table_.remove("elsewhere", &item);
}

}  // namespace
