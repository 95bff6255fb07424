#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "WireFrame.h"

// One end of a frame stream over a non-blocking stream socket: an input
// buffer cut into frames and an output queue flushed as the socket takes it.
// Owns the descriptor and closes it.
class FrameSocket {
 public:
  struct Frame {
    FrameType type = FrameType::Hello;
    std::vector<uint8_t> payload;
  };
  enum class ReadResult {
    Ok,      // read what was there (possibly nothing)
    Closed,  // the peer closed the connection
    Failed,  // a socket error; see the error text
  };
  enum class FrameResult {
    Frame,      // `frame` holds the next frame
    NeedMore,   // no whole frame buffered yet
    Malformed,  // the buffered header is bad; see the error text
  };

  // Takes over `fd` and makes it non-blocking.
  explicit FrameSocket(int fd);
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  int fd() const { return fd_; }

  // Reads what the socket holds, at most `maxBytes` in this call (so one
  // busy peer cannot starve the others). The input buffer grows as the
  // bytes come, whatever length a frame header announces: its room is at
  // most about twice the bytes buffered (and at least 1 KiB), so a peer
  // that sends little holds little.
  ReadResult readAvailable(std::string& error, size_t maxBytes = kDefaultReadBudget);
  // Cuts the next frame off the input buffer. A header with a payload
  // longer than the payload limit is refused before its payload arrives.
  FrameResult nextFrame(Frame& frame, std::string& error);
  // The payload limit of nextFrame(): kMaxFramePayload, or lower (such as
  // kMaxHelloPayload for a peer that has not registered yet).
  void setMaxPayload(uint32_t maxPayload) { maxPayload_ = maxPayload; }
  // Bytes in the input buffer not yet cut into frames.
  size_t bufferedInput() const { return inEnd_ - inPos_; }
  // Bytes the input buffer holds allocated, whether read into or not.
  size_t inputCapacity() const { return in_.capacity(); }
  // Gives back the input buffer and what it held: for a connection that
  // is being closed, whose input no one will read.
  void discardInput();

  // Appends encoded frames to the output queue; nothing is written yet.
  std::vector<uint8_t>& output() { return out_; }
  size_t pendingOutput() const { return out_.size() - outPos_; }
  // Bytes the output queue holds allocated, sent or not.
  size_t outputCapacity() const { return out_.capacity(); }
  // Gives back the output queue and what it held, unsent: for a connection
  // that is being closed without being sent more.
  void discardOutput();
  // About how many bytes the socket would take now beyond what it holds
  // unsent (its send buffer's free room); 0 when that cannot be told.
  size_t sendRoom() const;
  // Writes as much of the output queue as the socket takes now. Returns
  // false on a socket error (the peer is gone).
  bool flush(std::string& error);

  // Half-closes the sending side, so the peer sees the end of the stream
  // after what has been flushed.
  void shutdownWrite();

  // The errno of the socket error behind the last Closed or Failed read or
  // failed flush: ECONNRESET for a reset, ETIMEDOUT when the kernel gave up
  // on a silent peer; 0 for an orderly close and before any failure.
  int lastError() const { return lastError_; }

  static constexpr size_t kDefaultReadBudget = 1024 * 1024;

 private:
  // Makes room behind inEnd_ for the next read.
  void makeInputRoom();
  // Gives back a large input buffer that holds nothing more.
  void releaseInput();

  int fd_;
  int lastError_ = 0;
  std::vector<uint8_t> in_;  // bytes [inPos_, inEnd_) are buffered; the rest is room
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
  uint32_t maxPayload_ = kMaxFramePayload;
  std::vector<uint8_t> out_;
  size_t outPos_ = 0;
};
