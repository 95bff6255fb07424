// Why a manager's connection ended, as RemoteSession::lostReason() says it:
// a scripted server ends a registered session in each of the ways a
// server can, and a real dpserver stops.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DpServer.h"
#include "ProjectFile.h"
#include "net/FrameSocket.h"
#include "net/RemoteSession.h"
#include "net/WireCodec.h"

namespace {

constexpr int kWaitMs = 5000;
const char* kProject = R"({
  "types": { "Unit": { "Reg": "uint" } },
  "datapoints": { "u1": { "type": "Unit" } } })";

// The third argument stands in for the system's error text, and "E" turns up only in the timeout
// and unreachable rows. The stopping flag changes the answer only when the socket error is 0: with
// ECONNRESET both rows give the reset text, so a reset outranks an earlier stopping notice.
TEST(ConnectionLossReasonTest, TheSocketErrorNamesTheCause) {
  const struct {
    int socketError;
    bool stopping;
    const char* reason;
  } cases[] = {
      {0, false, "dpserver closed the connection"},
      {EPIPE, false, "dpserver closed the connection"},
      {0, true, "dpserver is stopping"},
      {ECONNRESET, false, "the connection to dpserver was reset"},
      {ECONNRESET, true, "the connection to dpserver was reset"},
      {ETIMEDOUT, false, "dpserver stopped answering (the keepalive gave up: E)"},
      {EHOSTUNREACH, false, "connection to dpserver failed: E"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connectionLossReason(c.socketError, c.stopping, "E"), c.reason) << c.socketError;
}

// How the scripted server ends the session once the manager is registered.
enum class Ending { kClose, kReset, kStopping, kRefused };

// A server of one connection on loopback TCP: it welcomes the manager,
// connects it to the event manager and ends the session as told.
class ScriptedServer {
 public:
  // Port 0 is left in the address, so the kernel picks a free port and getsockname reads it back
  // for address(). The socket is already listening when the constructor returns, so a manager may
  // connect before serve() has reached accept4; the backlog holds the connection until then.
  ScriptedServer(const DpIdentification& identification, Ending ending)
      : identification_(identification), ending_(ending) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listenFd_, 1) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() reads listenFd_, ending_ and identification_ from the new
    // thread without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close, since serve() still uses listenFd_. accept4 has no time
  // limit, so a manager must have connected before the server is destroyed.
  ~ScriptedServer() {
    thread_.join();
    close(listenFd_);
  }
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

 private:
  // The next frame of `type`, read within kWaitMs; false otherwise.
  static bool await(FrameSocket& socket, FrameType type) {
    FrameSocket::Frame frame;
    std::string error;
    for (int waited = 0; waited < kWaitMs; waited += 10) {
      if (socket.readAvailable(error) != FrameSocket::ReadResult::Ok)
        return false;
      if (socket.nextFrame(frame, error) == FrameSocket::FrameResult::Frame)
        return frame.type == type;
      pollfd p{socket.fd(), POLLIN, 0};
      poll(&p, 1, 10);
    }
    return false;
  }

  void serve() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The FrameSocket owns fd, and its destruction at the end of serve() is what closes the
    // connection; that is why kClose has nothing to do in the switch below.
    FrameSocket socket(fd);
    std::string error;
    ASSERT_TRUE(await(socket, FrameType::Hello));
    encodeWelcome(socket.output(), 1, identification_);
    socket.flush(error);
    ASSERT_TRUE(await(socket, FrameType::ConnectEvent));
    encodeEventConnected(socket.output(), true);
    socket.flush(error);
    // The manager is registered and running before the session ends.
    usleep(100 * 1000);
    switch (ending_) {
      case Ending::kClose:
        break;
      case Ending::kReset: {
        // Lingering switched on with a time of zero makes the coming close send a reset instead of
        // an orderly end, so the manager's socket reports ECONNRESET. It has to be set before
        // `socket` is destroyed.
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
      }
      case Ending::kStopping:
        // This only queues the notice; the flush after the switch sends it. The manager then reads
        // the notice first and the plain close second, the {0, true} case of the table above.
        encodeMessage(socket.output(), DpMsg(kServerStoppingNotice));
        break;
      case Ending::kRefused:
        encodeRefused(socket.output(), "too many managers");
        break;
    }
    socket.flush(error);
  }

  // Held by reference, so the engine that owns the identification must outlive this server.
  const DpIdentification& identification_;
  Ending ending_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Receives until the session is lost; the messages handed out meanwhile
// go to `messages`.
void receiveUntilLost(RemoteSession& session, size_t& messages) {
  messages = 0;
  for (int waited = 0; waited < kWaitMs && session.isOpen(); waited += 50) {
    std::vector<std::unique_ptr<DpMsg>> out;
    session.receive(50 * 1000, out);
    messages += out.size();
  }
}

TEST(ConnectionLossTest, EveryEndOfARegisteredSessionSaysWhy) {
  std::string error;
  std::unique_ptr<DpEngine> engine = loadProjectText(kProject, "test.json", error);
  ASSERT_NE(engine, nullptr) << error;
  const struct {
    Ending ending;
    const char* reason;
  } cases[] = {
      {Ending::kClose, "dpserver closed the connection"},
      {Ending::kReset, "the connection to dpserver was reset"},
      {Ending::kStopping, "dpserver is stopping"},
      {Ending::kRefused, "dpserver refused the manager: too many managers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Declared before the session, so the session is destroyed first and the server's destructor
    // then joins a thread whose peer has gone.
    ScriptedServer server(engine->identification(), c.ending);
    bool refused = false;
    std::unique_ptr<RemoteSession> session = RemoteSession::open(
        server.address(), ManagerIdentifier(API_MAN, 1, 0), "test", error, refused);
    ASSERT_NE(session, nullptr) << error;
    ASSERT_TRUE(session->connectEvent());
    // The server pauses 100 ms after confirming the event connection, which leaves this check time
    // to see a live session that has no reason yet.
    EXPECT_EQ(session->lostReason(), "");
    size_t messages = 0;
    receiveUntilLost(*session, messages);
    EXPECT_FALSE(session->isOpen());
    EXPECT_EQ(session->lostReason(), c.reason);
    EXPECT_EQ(messages, 0u) << "the notice is no message for the manager";
  }
}

TEST(ConnectionLossTest, StoppingServerSaysSoBeforeItCloses) {
  std::string error;
  std::unique_ptr<DpEngine> engine = loadProjectText(kProject, "test.json", error);
  ASSERT_NE(engine, nullptr) << error;
  std::ostringstream log;
  DpServer::Options options;
  options.log = &log;
  DpServer server(*engine, options);
  // Port 0 again means a free port of the kernel's choice, so the client has to use boundAddress()
  // rather than this text.
  ASSERT_TRUE(server.listen("tcp:127.0.0.1:0", error)) << error;
  std::thread running([&] { server.run(); });
  bool refused = false;
  std::unique_ptr<RemoteSession> session = RemoteSession::open(
      server.boundAddress(), ManagerIdentifier(API_MAN, 1, 0), "test", error, refused);
  ASSERT_NE(session, nullptr) << error;
  ASSERT_TRUE(session->connectEvent());
  // run() has returned before the session reads again, so the reason must come from what the
  // server sent before it went, not from a server still running.
  server.stop();
  running.join();
  size_t messages = 0;
  receiveUntilLost(*session, messages);
  EXPECT_EQ(session->lostReason(), "dpserver is stopping");
  EXPECT_EQ(messages, 0u);
}

}  // namespace
