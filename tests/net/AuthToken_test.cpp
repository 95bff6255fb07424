/*
 * Checks which token files readAuthTokenFile accepts, what it says of those it refuses, and how
 * authTokensEqual compares. The file tests write real files with chosen modes into a temporary
 * directory, because mode, owner and file type are part of what is judged. Refusals are checked
 * twice over: the message has to help, and neither it nor the output token may give anything away.
 */
#include "net/AuthToken.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Gives each test a directory of its own, removed with its content afterwards.
class AuthTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char dir[] = "/tmp/auth-token-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string file(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    // Sets the exact bits: the mode given to open is filtered by the umask, and with a umask of
    // 022 a mode of 0602 would become 0600 and no longer test anything.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string dir_;
};

TEST_F(AuthTokenTest, TokenIsTheFileWithoutOneLineEnd) {
  struct Case {
    const char* content;
    mode_t mode;
    const char* token;
  };
  // One line end goes and nothing else. The case with two newlines has 17 bytes and keeps 16, its
  // last a newline; spaces at either end stay. Mode 0700 passes because only the bits of group and
  // others count.
  const Case cases[] = {
      {"0123456789abcdef", 0600, "0123456789abcdef"},
      {"0123456789abcdef\n", 0600, "0123456789abcdef"},
      {"0123456789abcdef\r\n", 0400, "0123456789abcdef"},
      {"0123456789abcde\n\n", 0600, "0123456789abcde\n"},
      {" a b 0123456789 \n", 0600, " a b 0123456789 "},
      {"x123456789abcdefgh", 0700, "x123456789abcdefgh"},
  };
  for (const Case& c : cases) {
    std::string path = file("t", c.content, c.mode);
    std::string token = "before", error;
    EXPECT_TRUE(readAuthTokenFile(path, token, error)) << c.content << ": " << error;
    EXPECT_EQ(token, c.token);
  }
}

TEST_F(AuthTokenTest, RefusedFilesNameTheProblemAndNeverTheContent) {
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    const char* error;
  };
  // The modes are refused for a single bit of group or others. "secret-15-bytes" is 15 bytes long:
  // its line end makes the file 16, but the length is judged without it.
  const Case cases[] = {
      {"group may read", "secret-g", 0640, "mode 640"},
      {"others may read", "secret-o", 0604, "mode 604"},
      {"others may write", "secret-w", 0602, "chmod 600"},
      {"empty", "", 0600, "is empty"},
      {"only a line end", "\n", 0600, "is empty"},
      {"only a line end of two bytes", "\r\n", 0600, "is empty"},
      {"one byte", "s", 0600, "too short a token"},
      {"15 bytes and a line end", "secret-15-bytes\n", 0600, "too short a token"},
      {"too long", std::string(kMaxAuthTokenLength + 1, 's'), 0600, "more than 4096 bytes"},
  };
  for (const Case& c : cases) {
    std::string path = file("t", c.content, c.mode);
    std::string token = "unchanged", error;
    EXPECT_FALSE(readAuthTokenFile(path, token, error)) << c.what;
    EXPECT_NE(error.find(path), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    // The first 8 bytes stand for the content. Shorter contents are left out: an empty string is
    // found in any text, and a lone "s" in nearly any message.
    if (c.content.size() > 1) {
      EXPECT_EQ(error.find(c.content.substr(0, 8)), std::string::npos) << c.what << ": " << error;
    }
    // A refused file must leave the caller's token as it was.
    EXPECT_EQ(token, "unchanged") << c.what;
  }
  std::string token, error;
  EXPECT_FALSE(readAuthTokenFile(dir_ + "/none", token, error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(readAuthTokenFile(dir_, token, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // A link is not followed: its target's owner and mode are not what was checked.
  std::string target = file("target", "secret-l-0123456789", 0600);
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(readAuthTokenFile(dir_ + "/link", token, error));
}

// A token that a peer could guess is refused with one line that says how
// to make a good one, and never how long the short one was.
TEST_F(AuthTokenTest, ShortTokenIsRefusedWithHowToMakeOne) {
  // One byte, no byte after the line end is taken off, and one byte below the minimum.
  for (const std::string& content :
       {std::string("x"), std::string("\n"), std::string(kMinAuthTokenLength - 1, 'k')}) {
    std::string path = file("t", content, 0600);
    std::string token = "unchanged", error;
    EXPECT_FALSE(readAuthTokenFile(path, token, error)) << content.size();
    EXPECT_EQ(token, "unchanged");
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_NE(error.find("at least 16 bytes"), std::string::npos) << error;
    EXPECT_NE(error.find("(umask 077; head -c 32 /dev/urandom | base64 > " + path + ")"),
              std::string::npos)
        << error;
    // Looks for the length as a number with a space, such as "15 ".
    EXPECT_EQ(error.find(std::to_string(content.size()) + " "), std::string::npos) << error;
  }
  // The other side of the limit: exactly the minimum is accepted, and the line end does not count.
  std::string path = file("t", std::string(kMinAuthTokenLength, 'k') + "\n", 0600);
  std::string token, error;
  EXPECT_TRUE(readAuthTokenFile(path, token, error)) << error;
  EXPECT_EQ(token, std::string(kMinAuthTokenLength, 'k'));
}

TEST_F(AuthTokenTest, FileOfAnotherUserIsRefused) {
  // Giving a file away takes root. Root can also read any file, so the refusal below has to come
  // from a check of the owner and not from a failed open.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give a file to another user";
  std::string path = file("t", "secret-u-0123456789", 0600);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  std::string token, error;
  EXPECT_FALSE(readAuthTokenFile(path, token, error));
  EXPECT_NE(error.find("owned by uid 65534"), std::string::npos) << error;
}

TEST(AuthTokensEqual, OnlyTheSameBytesMatch) {
  EXPECT_TRUE(authTokensEqual("abc", "abc"));
  // Covers an empty string, a prefix, a longer string and a difference in the first or last byte.
  for (const char* other : {"", "ab", "abd", "abcd", "Abc", "xbc"})
    EXPECT_FALSE(authTokensEqual("abc", other)) << other;
  // Lengths are given because a zero byte would end the literal early; a comparison that stopped
  // there would call both pairs equal.
  EXPECT_FALSE(authTokensEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(authTokensEqual("abc", std::string("abc\0", 4)));
}

}  // namespace
