#include "FrameSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One read() call's size; the budget of readAvailable() spans several.
constexpr size_t kReadChunk = 64 * 1024;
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

FrameSocket::ReadResult FrameSocket::readAvailable(std::string& error, size_t maxBytes) {
  size_t total = 0;
  while (total < maxBytes) {
    // The room stays between reads, so a read that finds nothing (most of
    // them) costs no clearing of a fresh chunk.
    if (in_.size() - inEnd_ < kReadChunk)
      in_.resize(inEnd_ + kReadChunk);
    ssize_t n = recv(fd_, in_.data() + inEnd_, kReadChunk, 0);
    if (n > 0) {
      inEnd_ += static_cast<size_t>(n);
      total += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < kReadChunk)
        return ReadResult::Ok;
      continue;
    }
    if (n == 0)
      return ReadResult::Closed;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return ReadResult::Ok;
    if (errno == ECONNRESET)
      return ReadResult::Closed;
    error = std::strerror(errno);
    return ReadResult::Failed;
  }
  return ReadResult::Ok;
}

FrameSocket::FrameResult FrameSocket::nextFrame(Frame& frame, std::string& error) {
  if (bufferedInput() < kFrameHeaderSize) {
    compact(in_, inPos_, inEnd_);
    return FrameResult::NeedMore;
  }
  FrameHeader header;
  if (!decodeFrameHeader(in_.data() + inPos_, header, error))
    return FrameResult::Malformed;
  if (bufferedInput() - kFrameHeaderSize < header.payloadLength)
    return FrameResult::NeedMore;
  const uint8_t* payload = in_.data() + inPos_ + kFrameHeaderSize;
  frame.type = header.type;
  frame.payload.assign(payload, payload + header.payloadLength);
  inPos_ += kFrameHeaderSize + header.payloadLength;
  compact(in_, inPos_, inEnd_);
  return FrameResult::Frame;
}

bool FrameSocket::flush(std::string& error) {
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
