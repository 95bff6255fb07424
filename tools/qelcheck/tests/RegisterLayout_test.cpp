#include "RegisterLayout.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "QelcheckFixture.h"

namespace {

Configuration configOf(const qelchecktest::Leaves& leaves) {
  std::unique_ptr<DatapointSource> source = qelchecktest::open(qelchecktest::configProject(leaves));
  return qelchecktest::load(*source, qelchecktest::settingsFor());
}

// Fields that meet go to lower rows; only the bits two fields share are
// marked, and a whole-register view marks none.
TEST(RegisterLayoutTest, OverlappingFieldsTakeLowerRowsAndMarkTheirSharedBits) {
  const Configuration config =
      configOf({{"X.Q1.R005",
                 {"0,0,12,A,G,8,0", "0,0,12,B,G,4,4", "0,0,12,C,G,8,8", "0,0,8,Raw,G,32,0",
                  "0,0,6,D,G,1,4", std::string(60, 'x')}}});
  const RegisterPicture picture = pictureOf(*config.findLeaf("X.Q1.R005"));
  ASSERT_EQ(picture.fields.size(), 5u) << "the refused record is no field";
  EXPECT_EQ(picture.fields[0].lane, 0);
  EXPECT_EQ(picture.fields[1].lane, 1);
  EXPECT_EQ(picture.fields[2].lane, 0);
  EXPECT_EQ(picture.fields[3].lane, 2);
  EXPECT_EQ(picture.fields[4].lane, 3);
  EXPECT_EQ(picture.lanes, 4);
  EXPECT_EQ(picture.overlapBits, 0xF0u);
  EXPECT_TRUE(picture.fields[1].overlaps);
  EXPECT_FALSE(picture.fields[2].overlaps);
  EXPECT_FALSE(picture.fields[3].overlaps);

  std::ostringstream text;
  writeTextLayout(picture, text);
  const std::string out = text.str();
  EXPECT_EQ(out.substr(0, out.find('\n')), "X.Q1.R005 -> .Register.Readings.Q1.R005");
  // Bit 31 is the first cell of a row, bit 0 the last; overlap marks stand
  // under bits 7..4, three characters each.
  EXPECT_NE(out.find("    [d Raw bit32/32"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(4 + 24 * 3, ' ') + std::string(12, '!') + std::string(12, ' ') +
                     "  overlap\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("e  G.D bool, 1 bit at 4 (bit 4), overlaps; record 5: 0,0,6,D,G,1,4"),
            std::string::npos)
      << out;
}

// Rows and overlap marks come from per-run and per-bit counts; they must be
// what placing each field in the first row it meets nothing in, and
// comparing every pair, give: for fields of every width and place, rows
// left with gaps and whole-register views among them.
TEST(RegisterLayoutTest, RowsAreFirstFitAndOverlapsThoseOfEveryPair) {
  std::vector<std::string> records;
  unsigned int seed = 777;
  for (int i = 0; i < kMaxLeafRecords; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int count = i % 23 == 0 ? 32 : static_cast<int>((seed >> 16) % 9) + 1;
    records.push_back("0,0,12,P,G," + std::to_string(count) + "," +
                      std::to_string((seed >> 8) % 32));
  }
  const Configuration config = configOf({{"X.Q1.R005", records}});
  const RegisterPicture picture = pictureOf(*config.findLeaf("X.Q1.R005"));
  ASSERT_EQ(picture.fields.size(), records.size());
  std::vector<unsigned int> rows;
  unsigned int overlapBits = 0;
  for (size_t i = 0; i < picture.fields.size(); ++i) {
    const unsigned int coverage = fieldCoverage(picture.fields[i].record->field);
    size_t row = 0;
    while (row < rows.size() && (rows[row] & coverage) != 0)
      ++row;
    if (row == rows.size())
      rows.push_back(0);
    rows[row] |= coverage;
    EXPECT_EQ(picture.fields[i].lane, static_cast<int>(row)) << "field " << i;
    bool overlaps = false;
    for (size_t j = 0; j < picture.fields.size(); ++j) {
      const unsigned int shared =
          j == i ? 0u : sharedBits(coverage, fieldCoverage(picture.fields[j].record->field));
      overlaps = overlaps || shared != 0;
      overlapBits |= shared;
    }
    EXPECT_EQ(picture.fields[i].overlaps, overlaps) << "field " << i;
  }
  EXPECT_EQ(picture.lanes, static_cast<int>(rows.size()));
  EXPECT_EQ(picture.overlapBits, overlapBits);
  EXPECT_GT(picture.lanes, 8) << "the table stacks fields";
}

TEST(RegisterLayoutTest, PageEscapesRecordTexts) {
  const Configuration config = configOf({{"X.Q1.R005", {"0,0,12,<b>&,G\"',8,0"}}});
  std::vector<RegisterPicture> pictures = {pictureOf(*config.findLeaf("X.Q1.R005"))};
  std::ostringstream page;
  writeHtmlLayout(pictures, "Registers of <Cfg>", page);
  const std::string out = page.str();
  EXPECT_EQ(out.find("<b>"), std::string::npos);
  EXPECT_NE(out.find("&lt;b&gt;&amp;"), std::string::npos);
  EXPECT_NE(out.find("<title>Registers of &lt;Cfg&gt;</title>"), std::string::npos);
  EXPECT_EQ(out.find("<svg "), out.rfind("<svg ")) << "one SVG for one register";
}

// Bytes that are no UTF-8 would make the page ill-formed; UTF-8 names stay.
TEST(RegisterLayoutTest, PageKeepsUtf8AndReplacesOtherBytes) {
  // A project file is JSON and so UTF-8; a server's texts are bytes.
  LeafEntry leaf;
  leaf.element = ".X.Q1.R005";
  leaf.registerPath = ".Q1.R005";
  parseLeafRecords({"0,0,12,Temp\xC2\xB0,G,8,0", "0,0,12,A\xFF\xC0\xAF\x01,G,8,8"}, leaf);
  std::vector<RegisterPicture> pictures = {pictureOf(leaf)};
  std::ostringstream page;
  writeHtmlLayout(pictures, "Registers", page);
  const std::string out = page.str();
  EXPECT_NE(out.find("Temp\xC2\xB0"), std::string::npos);
  EXPECT_NE(out.find("A????"), std::string::npos);
  EXPECT_EQ(out.find('\xFF'), std::string::npos);
  EXPECT_EQ(out.find('\x01'), std::string::npos);
}

}  // namespace
