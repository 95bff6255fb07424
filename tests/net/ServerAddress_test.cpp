#include "net/ServerAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kind = ServerAddress::Kind;

// What an address text reads as, and that it reads the same from its own
// text form; or that it is refused with a message.
TEST(ServerAddressTest, TextsReadAsTheySayOrAreRefused) {
  const struct {
    std::string text;
    bool accepted;
    Kind kind;
    std::string pathOrHost;
    int port;
  } cases[] = {
      {"unix:/tmp/qel.sock", true, Kind::Unix, "/tmp/qel.sock", 0},
      {"tcp:db1:4897", true, Kind::Tcp, "db1", 4897},
      {"tcp::0", true, Kind::Tcp, "127.0.0.1", 0},
      {"tcp:[::1]:80", true, Kind::Tcp, "::1", 80},
      {"tcp:::1:80", true, Kind::Tcp, "::1", 80},
      {"tcp:[db1]:80", true, Kind::Tcp, "db1", 80},
      {"unix:", false, Kind::Unix, "", 0},
      {"unix:/" + std::string(200, 'p'), false, Kind::Unix, "", 0},
      {"tcp:db1", false, Kind::Unix, "", 0},
      {"tcp:db1:", false, Kind::Unix, "", 0},
      {"tcp:db1:65536", false, Kind::Unix, "", 0},
      {"tcp:db1:-1", false, Kind::Unix, "", 0},
      {"tcp:db1:80x", false, Kind::Unix, "", 0},
      {"udp:db1:80", false, Kind::Unix, "", 0},
      // A NUL ends the text for every use of it: refused wherever it is.
      {std::string("tcp:db1:80\0"
                   "99",
                   13),
       false, Kind::Unix, "", 0},
      {std::string("tcp:db1:\0", 9), false, Kind::Unix, "", 0},
      {std::string("tcp:d\0b:80", 10), false, Kind::Unix, "", 0},
      {std::string("unix:/tmp/a\0b", 13), false, Kind::Unix, "", 0},
      // Brackets enclose a whole host, once.
      {"tcp:[[::1]]:80", false, Kind::Unix, "", 0},
      {"tcp:[::1:80", false, Kind::Unix, "", 0},
      {"tcp:d]b:80", false, Kind::Unix, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    ServerAddress address;
    std::string error;
    const bool parsed = ServerAddress::parse(c.text, address, error);
    ASSERT_EQ(parsed, c.accepted) << error;
    if (!parsed) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(address.kind, c.kind);
    EXPECT_EQ(c.kind == Kind::Unix ? address.path : address.host, c.pathOrHost);
    EXPECT_EQ(address.port, c.port);
    ServerAddress again;
    ASSERT_TRUE(ServerAddress::parse(address.toString(), again, error)) << error;
    EXPECT_EQ(again.toString(), address.toString());
    EXPECT_EQ(again.host, address.host);
    EXPECT_EQ(again.path, address.path);
  }
}

}  // namespace
