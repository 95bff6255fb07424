#include "SharedText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ElementItem.h"
#include "NamedItemTable.h"

// Records share one copy of the names they keep alike; a copy must outlive
// every record that still holds it, whichever record goes first.

namespace {

TEST(SharedText, OneCopyPerTextUntilTheLastHolderReleasesIt) {
  std::string text = "System1:Unit.Register.Readings.Q1.R005:_online.._value";
  const char* a = shareText(text.c_str());
  const char* b = shareText(text.c_str());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, text.c_str());
  text[0] = 'X';  // the caller's text is not the copy
  EXPECT_STREQ(a, "System1:Unit.Register.Readings.Q1.R005:_online.._value");
  const char* other = shareText(text.c_str());
  EXPECT_NE(other, a);
  releaseSharedText(a);
  EXPECT_STREQ(b, "System1:Unit.Register.Readings.Q1.R005:_online.._value");
  releaseSharedText(b);
  releaseSharedText(other);
  EXPECT_STREQ(shareText(nullptr), "");
  releaseSharedText("");  // not a shared copy: nothing happens
}

TEST(SharedText, RecordsKeepTheirTextsWhateverGoesFirst) {
  NamedItemTable table;
  const char* name = "System1:Unit.Register.Settings.Q1.R005:_online.._value";
  std::vector<std::unique_ptr<ElementItem>> records;
  for (int i = 0; i < 4; ++i) {
    records.emplace_back(new ElementItem(".Register.Settings.Q1.R005", nullptr));
    table.insert(name, records.back().get());
  }
  EXPECT_EQ(records[0]->getItemName(), records[3]->getItemName());
  EXPECT_EQ(records[0]->getElementName(), records[3]->getElementName());
  // Renaming one record takes it off the shared copy, and only it.
  table.remove(name, records[1].get());
  table.insert("System1:Other:_online.._value", records[1].get());
  EXPECT_STREQ(records[1]->getItemName(), "System1:Other:_online.._value");
  EXPECT_STREQ(records[2]->getItemName(), name);
  for (int first : {0, 2, 1}) {
    table.remove(records[static_cast<size_t>(first)]->getItemName(),
                 records[static_cast<size_t>(first)].get());
    records[static_cast<size_t>(first)].reset();
  }
  EXPECT_STREQ(records[3]->getItemName(), name);
  EXPECT_STREQ(records[3]->getElementName(), ".Register.Settings.Q1.R005");
  EXPECT_EQ(records[3]->isElement(".Register.Settings.Q1.R005"), 1);
  table.remove(name, records[3].get());
}

}  // namespace
