#include "net/FrameSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A connected pair: the FrameSocket reads what the test writes to `peer`.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    socket.reset(new FrameSocket(fds[0]));
    peer = fds[1];
  }
  ~Pair() { close(peer); }
  void send(const std::vector<uint8_t>& bytes) const {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void readAll() const {
    std::string error;
    ASSERT_EQ(socket->readAvailable(error), FrameSocket::ReadResult::Ok) << error;
  }
  std::unique_ptr<FrameSocket> socket;
  int peer = -1;
};

// A header that announces the largest frame buys no room: the input room
// grows with the bytes that came, at most about twice them.
TEST(FrameSocketRoom, InputRoomGrowsWithTheBytesThatCameNotWithTheLengthAnnounced) {
  Pair p;
  std::vector<uint8_t> bytes = frameHeader(FrameType::Write, kMaxFramePayload);
  bytes.resize(bytes.size() + 1024, 0x55);
  p.send(bytes);
  p.readAll();
  FrameSocket::Frame frame;
  std::string error;
  EXPECT_EQ(p.socket->nextFrame(frame, error), FrameSocket::FrameResult::NeedMore);
  EXPECT_EQ(p.socket->bufferedInput(), bytes.size());
  EXPECT_LE(p.socket->inputCapacity(), 2 * bytes.size());

  // More of it, in pieces the socket takes: still about what came.
  const std::vector<uint8_t> more(30 * 1024, 0x66);
  for (int i = 0; i < 40; ++i) {
    p.send(more);
    p.readAll();
  }
  const size_t buffered = bytes.size() + 40 * more.size();
  EXPECT_EQ(p.socket->bufferedInput(), buffered);
  EXPECT_LE(p.socket->inputCapacity(), 2 * buffered);
}

// The room stops at the end of the frame that is coming, and the frame
// comes out whole however its bytes arrived.
TEST(FrameSocketRoom, RoomStopsAtTheEndOfTheFrameAndTheFrameComesWhole) {
  Pair p;
  const uint32_t length = 200 * 1024 + 3;
  std::vector<uint8_t> bytes = frameHeader(FrameType::Write, length);
  for (uint32_t i = 0; i < length; ++i)
    bytes.push_back(static_cast<uint8_t>(i * 7));
  size_t sent = 0;
  FrameSocket::Frame frame;
  std::string error;
  while (sent < bytes.size()) {
    const size_t n = std::min<size_t>(4096, bytes.size() - sent);
    p.send(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(sent),
                                bytes.begin() + static_cast<std::ptrdiff_t>(sent + n)));
    sent += n;
    p.readAll();
    EXPECT_LE(p.socket->inputCapacity(), std::max<size_t>(2 * sent, 1024)) << sent;
    if (sent < bytes.size()) {
      // While the frame is incomplete, no room past its end.
      EXPECT_LE(p.socket->inputCapacity(), bytes.size()) << sent;
      EXPECT_EQ(p.socket->nextFrame(frame, error), FrameSocket::FrameResult::NeedMore);
    }
  }
  ASSERT_EQ(p.socket->nextFrame(frame, error), FrameSocket::FrameResult::Frame) << error;
  EXPECT_EQ(frame.type, FrameType::Write);
  EXPECT_TRUE(std::equal(frame.payload.begin(), frame.payload.end(),
                         bytes.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize)));
  EXPECT_EQ(frame.payload.size(), length);
}

// A connection being closed gives its buffers back at once.
TEST(FrameSocketRoom, DiscardGivesTheBuffersBack) {
  Pair p;
  std::vector<uint8_t> bytes = frameHeader(FrameType::Write, 100000);
  bytes.resize(bytes.size() + 90000, 1);
  p.send(bytes);
  p.readAll();
  EXPECT_GT(p.socket->inputCapacity(), 0u);
  p.socket->discardInput();
  EXPECT_EQ(p.socket->inputCapacity(), 0u);
  EXPECT_EQ(p.socket->bufferedInput(), 0u);
  p.socket->output().resize(50000, 2);
  EXPECT_EQ(p.socket->pendingOutput(), 50000u);
  p.socket->discardOutput();
  EXPECT_EQ(p.socket->pendingOutput(), 0u);
  EXPECT_EQ(p.socket->outputCapacity(), 0u);
}

}  // namespace
