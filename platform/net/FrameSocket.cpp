#include "FrameSocket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The input room of a connection that has sent little: most frames fit,
// and thousands of idle connections cost little memory.
constexpr size_t kInitialInputRoom = 1024;
// An input buffer larger than this is given back once it holds nothing,
// so a peer that sent one large frame does not keep its room for good;
// smaller ones stay, so steady traffic allocates nothing.
constexpr size_t kRetainedInputRoom = 64 * 1024;
// The consumed front of a buffer is dropped once it is this large and at
// least half the buffer, so buffers neither grow without end nor move on
// every frame.
constexpr size_t kCompactThreshold = 64 * 1024;

// Drops the consumed front [0, pos) of the bytes [0, end) of `buf`.
void compact(std::vector<uint8_t>& buf, size_t& pos, size_t& end) {
  if (pos == end) {
    pos = end = 0;
  } else if (pos >= kCompactThreshold && pos * 2 >= end) {
    std::memmove(buf.data(), buf.data() + pos, end - pos);
    end -= pos;
    pos = 0;
  }
}

}  // namespace

FrameSocket::FrameSocket(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags >= 0)
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

FrameSocket::~FrameSocket() {
  if (fd_ >= 0)
    close(fd_);
}

void FrameSocket::makeInputRoom() {
  if (inEnd_ < in_.size())
    return;
  if (inPos_ > 0 && inPos_ * 2 >= inEnd_) {
    // Moving the unread rest to the front is cheaper than a larger buffer.
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
    return;
  }
  // The room grows with the bytes that have come, never with the length a
  // header announces: a peer that announces a large frame and sends little
  // holds little. Doubling keeps the copies of a large frame to about its
  // size; the room stops at the end of the frame that is coming.
  size_t want = std::max(kInitialInputRoom, in_.size() * 2);
  if (bufferedInput() >= kFrameHeaderSize) {
    const uint8_t* h = in_.data() + inPos_;
    uint32_t length = static_cast<uint32_t>(h[4]) << 24 | static_cast<uint32_t>(h[5]) << 16 |
                      static_cast<uint32_t>(h[6]) << 8 | static_cast<uint32_t>(h[7]);
    const size_t frameEnd = inPos_ + kFrameHeaderSize + length;
    // A length past the limit is refused by nextFrame(); it bounds nothing.
    if (length <= maxPayload_ && frameEnd > inEnd_ && frameEnd < want)
      want = frameEnd;
  }
  // Exactly `want`: resize() alone may allocate more than asked.
  std::vector<uint8_t> grown;
  grown.reserve(want);
  grown.assign(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inEnd_));
  grown.resize(want);
  in_.swap(grown);
}

void FrameSocket::discardInput() {
  inPos_ = inEnd_ = 0;
  std::vector<uint8_t>().swap(in_);
}

FrameSocket::OpenFrame FrameSocket::openFrame(FrameType type) {
  OpenFrame frame;
  frame.start_ = beginFrame(out_, type);
  WireWriter(out_).u32(0);  // the count
  frame.epoch_ = ++outputEpoch_;
  openFrameEnd_ = out_.size();
  return frame;
}

uint32_t FrameSocket::itemCount(const OpenFrame& frame) const {
  assert(isOpen(frame));
  const uint8_t* count = out_.data() + frame.start_ + kFrameHeaderSize;
  return static_cast<uint32_t>(count[0]) << 24 | static_cast<uint32_t>(count[1]) << 16 |
         static_cast<uint32_t>(count[2]) << 8 | static_cast<uint32_t>(count[3]);
}

void FrameSocket::abandonFrame(OpenFrame& frame) {
  assert(isOpen(frame));
  ::abandonFrame(out_, frame.start_);
  frame = OpenFrame();
  ++outputEpoch_;
}

void FrameSocket::discardOutput() {
  ++outputEpoch_;
  outPos_ = 0;
  std::vector<uint8_t>().swap(out_);
}

void FrameSocket::releaseInput() {
  if (inPos_ != inEnd_)
    return;
  inPos_ = inEnd_ = 0;
  if (in_.capacity() > kRetainedInputRoom)
    std::vector<uint8_t>().swap(in_);
}

FrameSocket::ReadResult FrameSocket::readAvailable(std::string& error, size_t maxBytes) {
  size_t total = 0;
  while (total < maxBytes) {
    makeInputRoom();
    size_t room = std::min(in_.size() - inEnd_, maxBytes - total);
    ssize_t n = recv(fd_, in_.data() + inEnd_, room, 0);
    if (n > 0) {
      inEnd_ += static_cast<size_t>(n);
      total += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < room)
        return ReadResult::Ok;
      continue;
    }
    if (n == 0)
      return ReadResult::Closed;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return ReadResult::Ok;
    lastError_ = errno;
    if (errno == ECONNRESET)
      return ReadResult::Closed;
    error = std::strerror(errno);
    return ReadResult::Failed;
  }
  return ReadResult::Ok;
}

FrameSocket::FrameResult FrameSocket::nextFrame(Frame& frame, std::string& error) {
  if (bufferedInput() < kFrameHeaderSize) {
    releaseInput();
    return FrameResult::NeedMore;
  }
  FrameHeader header;
  if (!decodeFrameHeader(in_.data() + inPos_, header, error))
    return FrameResult::Malformed;
  if (header.payloadLength > maxPayload_) {
    error = "frame of " + std::to_string(header.payloadLength) + " bytes exceeds the limit of " +
            std::to_string(maxPayload_) + " here";
    return FrameResult::Malformed;
  }
  if (bufferedInput() - kFrameHeaderSize < header.payloadLength)
    return FrameResult::NeedMore;
  const uint8_t* payload = in_.data() + inPos_ + kFrameHeaderSize;
  frame.type = header.type;
  frame.payload.assign(payload, payload + header.payloadLength);
  inPos_ += kFrameHeaderSize + header.payloadLength;
  releaseInput();
  return FrameResult::Frame;
}

size_t FrameSocket::sendRoom() const {
  int limit = 0;
  socklen_t length = sizeof(limit);
  int queued = 0;
  if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &limit, &length) != 0 ||
      ioctl(fd_, SIOCOUTQ, &queued) != 0 || limit <= queued)
    return 0;
  return static_cast<size_t>(limit - queued);
}

bool FrameSocket::flush(std::string& error) {
  ++outputEpoch_;
  while (outPos_ < out_.size()) {
    ssize_t n = send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL);
    if (n > 0) {
      outPos_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    lastError_ = n < 0 ? errno : 0;
    error = n < 0 ? std::strerror(errno) : "connection closed";
    return false;
  }
  size_t outEnd = out_.size();
  compact(out_, outPos_, outEnd);
  out_.resize(outEnd);
  return true;
}

void FrameSocket::shutdownWrite() {
  shutdown(fd_, SHUT_WR);
}
