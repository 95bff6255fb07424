/*
 * Checks that text from a peer is escaped so it stays on one log line, and that the result is cut
 * at a fixed length, with "..." added beyond it.
 */
#include "PeerText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PeerText, ControlsAndNonAsciiAreEscapedPrintablesKept) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"PVSS00qel", "PVSS00qel"},
      {"a b~!\"'", "a b~!\"'"},
      {"line\nforged", "line\\nforged"},
      {"tab\tcr\r", "tab\\tcr\\r"},
      {"back\\slash", "back\\\\slash"},
      {"\\n", "\\\\n"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x7f\x80\x9b\xff", "\\x7f\\x80\\x9b\\xff"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(escapePeerText(c.text), c.logged) << c.logged;
}

TEST(PeerText, LongTextsAreCutAtTheBoundNeverInsideAnEscape) {
  const std::string fits(kMaxLoggedPeerText, 'a');
  EXPECT_EQ(escapePeerText(fits), fits);
  EXPECT_EQ(escapePeerText(fits + "b"), fits + "...");
  EXPECT_EQ(escapePeerText(std::string(16 * 1024 * 1024, 'n')), std::string(200, 'n') + "...");
  // 198 bytes, then an escape of four that does not fit whole.
  std::string cut = escapePeerText(std::string(198, 'a') + "\x01" + "z");
  EXPECT_EQ(cut, std::string(198, 'a') + "...");
  // Each newline becomes two characters, so 101 need 202: 100 escapes fill the 200 allowed, and
  // the dots bring the size to 203.
  std::string escapes = escapePeerText(std::string(101, '\n'));
  EXPECT_EQ(escapes.size(), kMaxLoggedPeerText + 3);
  EXPECT_EQ(escapes.substr(0, 4), "\\n\\n");
}

}  // namespace
