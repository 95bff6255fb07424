#include "net/TcpLiveness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "DpServer.h"
#include "ProjectFile.h"
#include "net/ServerAddress.h"

namespace {

const char* kProject = R"({ "types": { "Unit": { "Reg": "bit32" } },
  "datapoints": { "u1": { "type": "Unit" } } })";

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

void expectLiveness(int fd, const TcpLiveness& expected) {
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), expected.idleSeconds);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), expected.intervalSeconds);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), expected.probeCount);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), expected.userTimeoutMs);
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  return ntohs(a.sin_port);
}

int peerPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || a.sin_family != AF_INET)
    return -1;
  return ntohs(a.sin_port);
}

// The descriptor of this process whose TCP peer is the local `port`: the
// server's end of a connection made from that port.
int acceptedEndOf(int port) {
  int found = -1;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != dirfd(dir) && peerPort(fd) == port)
      found = fd;
  }
  closedir(dir);
  return found;
}

}  // namespace

// The server must give up on a silent peer before the peer gives up on the
// server: a manager started again after a partition then finds its number
// free. Both bounds keep to the 10 s in which a silent end is noticed.
TEST(TcpLivenessTest, ServerGivesUpBeforeItsPeersAndBothWithinTenSeconds) {
  for (const TcpLiveness* l : {&kClientTcpLiveness, &kServerTcpLiveness}) {
    EXPECT_LE(l->userTimeoutMs, 10 * 1000);
    // The probes reach the user timeout, which ends the connection at the
    // first probe time past it.
    EXPECT_GE((l->idleSeconds + l->probeCount * l->intervalSeconds) * 1000, l->userTimeoutMs);
    EXPECT_LT(l->idleSeconds * 1000, l->userTimeoutMs);
  }
  EXPECT_LT(kServerTcpLiveness.userTimeoutMs, kClientTcpLiveness.userTimeoutMs);
}

TEST(TcpLivenessTest, BothEndsOfAManagerConnectionCarryTheirSettings) {
  std::string error;
  std::unique_ptr<DpEngine> engine = loadProjectText(kProject, "test.json", error);
  ASSERT_NE(engine, nullptr) << error;
  std::ostringstream log;
  DpServer::Options options;
  options.log = &log;
  DpServer server(*engine, options);
  ASSERT_TRUE(server.listen("tcp::0", error)) << error;
  std::thread thread([&] { server.run(); });

  ServerAddress where;
  ASSERT_TRUE(ServerAddress::parse(server.boundAddress(), where, error)) << error;
  int fd = connectToServer(where, error);
  ASSERT_GE(fd, 0) << error;
  expectLiveness(fd, kClientTcpLiveness);
  // connectToServer hands out a blocking socket whatever it did meanwhile.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

  int accepted = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (accepted < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    accepted = acceptedEndOf(localPort(fd));
  }
  ASSERT_GE(accepted, 0) << "the server did not accept the connection";
  expectLiveness(accepted, kServerTcpLiveness);

  close(fd);
  server.stop();
  thread.join();
}
