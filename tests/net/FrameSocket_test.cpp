#include "net/FrameSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "net/WireCodec.h"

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

namespace {

// The frames the peer of `p` has been sent, read whole.
std::vector<FrameSocket::Frame> framesSent(Pair& p) {
  FrameSocket in(dup(p.peer));
  std::string error;
  EXPECT_EQ(in.readAvailable(error), FrameSocket::ReadResult::Ok) << error;
  std::vector<FrameSocket::Frame> frames;
  FrameSocket::Frame frame;
  while (in.nextFrame(frame, error) == FrameSocket::FrameResult::Frame)
    frames.push_back(frame);
  EXPECT_EQ(in.bufferedInput(), 0u);
  return frames;
}

bool addByte(FrameSocket& s, const FrameSocket::OpenFrame& frame, uint8_t byte) {
  return s.addItem(frame, [byte](WireWriter& w) {
    w.u8(byte);
    return true;
  }) == FrameSocket::AddResult::Added;
}

// Whatever else changes the output queue closes the open frame: an item
// added later starts a frame of its own, and every frame leaves whole.
TEST(FrameSocketOpenFrame, AnyOtherAppendOrAFlushClosesIt) {
  struct Case {
    const char* name;
    std::function<void(FrameSocket&)> change;
  };
  const Case cases[] = {
      {"another frame appended", [](FrameSocket& s) { encodeConnectEvent(s.output()); }},
      {"a flush",
       [](FrameSocket& s) {
         std::string error;
         EXPECT_TRUE(s.flush(error)) << error;
       }},
      {"another frame opened",
       [](FrameSocket& s) { EXPECT_TRUE(addByte(s, s.openFrame(FrameType::HotLink), 7)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    FrameSocket& s = *p.socket;
    FrameSocket::OpenFrame frame = s.openFrame(FrameType::HotLink);
    ASSERT_TRUE(addByte(s, frame, 1));
    ASSERT_TRUE(s.isOpen(frame));
    ASSERT_TRUE(addByte(s, frame, 2));
    EXPECT_EQ(s.itemCount(frame), 2u);
    c.change(s);
    EXPECT_FALSE(s.isOpen(frame));
    FrameSocket::OpenFrame next = s.openFrame(FrameType::HotLink);
    ASSERT_TRUE(addByte(s, next, 3));
    std::string error;
    ASSERT_TRUE(s.flush(error)) << error;

    std::vector<std::vector<uint8_t>> hotLinks;
    for (const FrameSocket::Frame& f : framesSent(p)) {
      if (f.type == FrameType::HotLink)
        hotLinks.push_back(f.payload);
    }
    // The first frame keeps its two items; the other opened frame, if
    // any, holds its own.
    ASSERT_GE(hotLinks.size(), 2u);
    EXPECT_EQ(hotLinks.front(), (std::vector<uint8_t>{0, 0, 0, 2, 1, 2}));
    EXPECT_EQ(hotLinks.back(), (std::vector<uint8_t>{0, 0, 0, 1, 3}));
  }
}

// An item that does not fit, or has no wire form, leaves the frame as it
// was; a frame given up leaves nothing behind.
TEST(FrameSocketOpenFrame, RefusedItemLeavesTheFrameAsItWas) {
  Pair p;
  FrameSocket& s = *p.socket;
  FrameSocket::OpenFrame frame = s.openFrame(FrameType::Write);
  ASSERT_TRUE(addByte(s, frame, 9));
  const size_t size = s.frameSize(frame);
  EXPECT_EQ(s.addItem(frame,
                      [](WireWriter& w) {
                        w.u8(1);
                        return false;
                      }),
            FrameSocket::AddResult::NoWireForm);
  EXPECT_EQ(s.addItem(frame,
                      [](WireWriter& w) {
                        w.raw(std::vector<uint8_t>(kMaxFramePayload).data(), kMaxFramePayload);
                        return true;
                      }),
            FrameSocket::AddResult::TooLarge);
  ASSERT_TRUE(s.isOpen(frame));
  EXPECT_EQ(s.frameSize(frame), size);
  EXPECT_EQ(s.itemCount(frame), 1u);

  FrameSocket::OpenFrame empty = s.openFrame(FrameType::HotLink);
  s.abandonFrame(empty);
  EXPECT_FALSE(s.isOpen(empty));
  std::string error;
  ASSERT_TRUE(s.flush(error)) << error;
  const std::vector<FrameSocket::Frame> frames = framesSent(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, FrameType::Write);
  EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{0, 0, 0, 1, 9}));
}

}  // namespace
