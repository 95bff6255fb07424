// A manager's single writes reach a server of either build: SingleWrites
// frames go only to a server that has said it takes them, a Write frame
// per write to one that has not (an older server closes the connection on
// a frame type it does not know).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProjectFile.h"
#include "net/FrameSocket.h"
#include "net/RemoteSession.h"
#include "net/WireCodec.h"

namespace {

constexpr int kWaitMs = 5000;
constexpr long long kTimeoutUs = 5 * 1000 * 1000;
const char* kProject = R"({
  "types": { "Unit": { "Reg": "uint" } },
  "datapoints": { "u1": { "type": "Unit" } } })";

// A server of one connection on loopback TCP that welcomes the manager,
// sends kServerTakesSingleWrites after the Welcome when told to, and then
// takes frames as an older server does: a Write frame's values are kept,
// and any other frame ends the connection. What it took is in `taken`:
// each Write frame's values, or the name of the frame it stopped at.
class StandInServer {
 public:
  StandInServer(const DpIdentification& identification, bool saysItTakesSingleWrites)
      : identification_(identification), notice_(saysItTakesSingleWrites) {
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
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInServer() {
    if (thread_.joinable())
      thread_.join();
    close(listenFd_);
  }
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  // What it took, once the manager has ended its stream or been closed.
  const std::vector<std::string>& taken() {
    thread_.join();
    return taken_;
  }

 private:
  // The next frame within kWaitMs; false when the stream ends first.
  static bool next(FrameSocket& socket, FrameSocket::Frame& frame) {
    std::string error;
    for (int waited = 0; waited < kWaitMs; waited += 10) {
      if (socket.nextFrame(frame, error) == FrameSocket::FrameResult::Frame)
        return true;
      pollfd p{socket.fd(), POLLIN, 0};
      poll(&p, 1, 10);
      if (socket.readAvailable(error) != FrameSocket::ReadResult::Ok)
        return socket.nextFrame(frame, error) == FrameSocket::FrameResult::Frame;
    }
    return false;
  }

  void serve() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    FrameSocket socket(fd);
    FrameSocket::Frame frame;
    std::string error;
    ASSERT_TRUE(next(socket, frame));
    ASSERT_EQ(frame.type, FrameType::Hello);
    encodeWelcome(socket.output(), 1, identification_);
    if (notice_)
      encodeMessage(socket.output(), DpMsg(kServerTakesSingleWrites));
    ASSERT_TRUE(socket.flush(error)) << error;
    while (next(socket, frame)) {
      DpIdValueList values;
      if (frame.type != FrameType::Write || !decodeWrite(frame.payload, values)) {
        taken_.push_back(frameTypeName(frame.type));
        return;  // the socket closes
      }
      std::string text;
      for (DpVCItem* item = values.getFirstItem(); item != nullptr; item = values.getNextItem())
        text += (text.empty() ? "" : " ") + item->getValuePtr()->formatValue();
      taken_.push_back(text);
    }
  }

  const DpIdentification& identification_;
  const bool notice_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> taken_;
};

TEST(SingleWritesNoticeTest, SingleWritesGoOnlyToAServerThatSaysItTakesThem) {
  std::string error;
  std::unique_ptr<DpEngine> engine = loadProjectText(kProject, "test.json", error);
  ASSERT_NE(engine, nullptr) << error;
  const struct {
    bool notice;
    std::vector<std::string> taken;
  } cases[] = {
      // An older server: every write arrives in a Write frame it takes.
      {false, {"1", "2", "3"}},
      // The stand-in stops at the SingleWrites frame, as an older server
      // would: the client sent the three writes as one.
      {true, {"SingleWrites"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice ? "the server sends the notice" : "no notice");
    StandInServer server(engine->identification(), c.notice);
    bool refused = false;
    std::unique_ptr<RemoteSession> session = RemoteSession::open(
        server.address(), ManagerIdentifier(API_MAN, 1, 0), "test", error, refused);
    ASSERT_NE(session, nullptr) << error;
    DpIdentifier reg;
    ASSERT_EQ(session->identification().getId("u1.Reg", reg), 1);
    for (unsigned int v : {1u, 2u, 3u})
      ASSERT_EQ(session->writeValue(reg, UIntegerVar(v)), 1);
    // The stand-in closes at a SingleWrites frame, maybe within the flush.
    session->flush(kTimeoutUs);
    std::vector<std::unique_ptr<DpMsg>> msgs;
    session->receive(0, msgs);
    EXPECT_TRUE(msgs.empty()) << "the notice is no message for the manager";
    const bool finished = session->finish(kTimeoutUs);
    EXPECT_EQ(server.taken(), c.taken);
    if (!c.notice) {
      EXPECT_TRUE(finished) << "the older server kept the connection to the end";
    }
  }
}

}  // namespace
