/*
 * Checks which owners and modes of the default socket and its directory checkDefaultSocketOwner
 * accepts. The fixture points XDG_RUNTIME_DIR at a fresh temporary directory before it asks for
 * the default address, so the path under test lies inside that directory. Each test then builds a
 * directory, link or socket there and looks at the verdict and the error text; the last one also
 * goes through DpRemoteClient::connect. TearDown restores the variable and deletes the tree.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Resources.h"
#include "net/DpRemoteClient.h"
#include "net/ServerAddress.h"

namespace {

// The default address under a runtime directory of the test's own.
class DefaultSocketOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/default-socket-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    runtime_ = dir;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    hadRuntime_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned. hadRuntime_ keeps an
    // unset variable apart from an empty one, so TearDown can restore either.
    savedRuntime_ = hadRuntime_ ? old : "";
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    dir_ = runtime_ + "/pvss-qel";
    std::string error;
    ASSERT_TRUE(ServerAddress::parse(defaultServerAddress(), address_, error)) << error;
    // The tests below remove, chmod and chown these paths, so they go on only if the address lies
    // in the temporary directory.
    ASSERT_EQ(address_.path, dir_ + "/dpserver.sock");
  }
  void TearDown() override {
    if (hadRuntime_) {
      setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::string cmd = "rm -rf '" + runtime_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // A socket file at the default path, as a server leaves it.
  void makeSocket() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, address_.path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    close(fd);
  }

  std::string runtime_, dir_, savedRuntime_;
  bool hadRuntime_ = false;
  ServerAddress address_;
};

TEST_F(DefaultSocketOwnerTest, OwnPrivateDirectoryAndSocketPass) {
  std::string error;
  EXPECT_TRUE(checkDefaultSocketOwner(address_, error)) << "no directory yet: " << error;
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  EXPECT_TRUE(checkDefaultSocketOwner(address_, error)) << error;
  makeSocket();
  EXPECT_TRUE(checkDefaultSocketOwner(address_, error)) << error;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // readable by others, but theirs to change it is not
  EXPECT_TRUE(checkDefaultSocketOwner(address_, error)) << error;
}

TEST_F(DefaultSocketOwnerTest, DirectoryOthersMayWriteToIsRefused) {
  // Write permission for everyone, for the group alone, for others alone, and for everyone with
  // the sticky bit, which does not excuse it.
  for (mode_t mode : {0777, 0720, 0702, 01777}) {
    // Clears the directory of the previous round; in the first round there is none and the failure
    // is ignored.
    rmdir(dir_.c_str());
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask (022 would turn 0777 into 0755), whereas chmod sets it
    // exactly.
    ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
    std::string error;
    EXPECT_FALSE(checkDefaultSocketOwner(address_, error)) << std::oct << mode;
    EXPECT_NE(error.find(dir_ + " (owner uid " + std::to_string(geteuid())), std::string::npos)
        << error;
    EXPECT_NE(error.find("others may write to it"), std::string::npos) << error;
  }
  // Another address is the caller's own choice and is not checked.
  ServerAddress other;
  std::string error;
  ASSERT_TRUE(ServerAddress::parse("unix:" + dir_ + "/other.sock", other, error));
  EXPECT_TRUE(checkDefaultSocketOwner(other, error)) << error;
}

TEST_F(DefaultSocketOwnerTest, LinkInPlaceOfTheDirectoryIsRefused) {
  // The link leads to a directory this user owns with mode 0700, so a check that followed it would
  // pass; the link itself has to be examined.
  ASSERT_EQ(symlink(runtime_.c_str(), dir_.c_str()), 0);
  std::string error;
  EXPECT_FALSE(checkDefaultSocketOwner(address_, error));
  EXPECT_NE(error.find(dir_ + " (owner uid "), std::string::npos) << error;
  EXPECT_NE(error.find("is not a directory"), std::string::npos) << error;
}

TEST_F(DefaultSocketOwnerTest, DirectoryOrSocketOfAnotherUserIsRefusedBeforeConnecting) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give files to another user";
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  makeSocket();
  ASSERT_EQ(lchown(address_.path.c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_FALSE(checkDefaultSocketOwner(address_, error));
  EXPECT_NE(error.find("the default socket " + address_.path + " is owned by uid 65534"),
            std::string::npos)
      << error;

  // The socket goes back to root so that only the directory's owner can cause the next refusal.
  ASSERT_EQ(lchown(address_.path.c_str(), 0, 0), 0);
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(checkDefaultSocketOwner(address_, error));
  EXPECT_NE(error.find("the default socket directory " + dir_ + " is owned by uid 65534"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("not by this user (uid 0"), std::string::npos) << error;
  // The client refuses there, with the same line, and sends nothing.
  std::unique_ptr<DpRemoteClient> client =
      DpRemoteClient::connect(defaultServerAddress(), "test", error);
  EXPECT_EQ(client, nullptr);
  EXPECT_NE(error.find("is owned by uid 65534"), std::string::npos) << error;
}

}  // namespace
