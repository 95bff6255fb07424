#pragma once

#include <cassert>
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
  // Closes the open frame (see OpenFrame): what the caller appends comes
  // behind it.
  std::vector<uint8_t>& output() {
    ++outputEpoch_;
    return out_;
  }

  // A frame at the end of the output queue whose payload is a count and
  // that many items, which more items may join while it is open: while
  // nothing else has been appended behind it and none of its bytes can have
  // left. output(), flush(), discardOutput() and the next openFrame() close
  // it. Its count and length are filled in with every item, so a closed
  // frame is whole as it stands. A plain handle, copied freely; the frame's
  // state is in the queue and in this socket. Default-made, it names none.
  class OpenFrame {
   public:
    OpenFrame() = default;

   private:
    friend class FrameSocket;
    size_t start_ = 0;    // where its header begins in the queue
    uint64_t epoch_ = 0;  // the output epoch it is open in; 0: none
  };
  enum class AddResult {
    Added,
    NoWireForm,  // `write` returned false
    TooLarge,    // the payload would pass kMaxFramePayload
  };
  // Begins a frame of `type` with a count of 0 at the end of the output
  // queue. A frame of no item goes out as such: the caller adds its first
  // item at once, or takes it off again with abandonFrame().
  OpenFrame openFrame(FrameType type);
  // True while `frame` may take more items.
  bool isOpen(const OpenFrame& frame) const {
    // Every other append goes through output(), which ends the epoch; one
    // made through a reference kept from before openFrame() would not.
    assert(frame.epoch_ != outputEpoch_ || frame.epoch_ == 0 || out_.size() == openFrameEnd_);
    return frame.epoch_ != 0 && frame.epoch_ == outputEpoch_;
  }
  // The bytes of `frame` so far, its header included. REQUIRES: isOpen(frame).
  size_t frameSize(const OpenFrame& frame) const {
    assert(isOpen(frame));
    return out_.size() - frame.start_;
  }
  // The items of `frame` so far. REQUIRES: isOpen(frame).
  uint32_t itemCount(const OpenFrame& frame) const;
  // Appends one item to `frame`, its bytes written by `write(WireWriter&)`,
  // which returns false for a value the wire has no form for; then counts
  // it and fills in the count and the length. Unless Added, the item's
  // bytes are taken off again and the frame is as it was.
  // REQUIRES: isOpen(frame) (asserted).
  template <typename Write>
  AddResult addItem(const OpenFrame& frame, Write&& write);
  // Takes `frame` off the queue. REQUIRES: isOpen(frame) (asserted).
  void abandonFrame(OpenFrame& frame);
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
  // false on a socket error (the peer is gone). Closes the open frame: its
  // first bytes may have left, and the queue may have moved.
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
  // Counts the changes of the output queue that close an open frame; the
  // open frame is the one whose epoch is current. openFrameEnd_ is where
  // its last item ends, for the check that nothing came behind it.
  uint64_t outputEpoch_ = 0;
  size_t openFrameEnd_ = 0;
};

template <typename Write>
FrameSocket::AddResult FrameSocket::addItem(const OpenFrame& frame, Write&& write) {
  const uint32_t items = itemCount(frame);  // asserts isOpen(frame)
  const size_t itemStart = out_.size();
  WireWriter w(out_);
  AddResult result = AddResult::Added;
  if (!write(w)) {
    result = AddResult::NoWireForm;
  } else if (out_.size() - frame.start_ - kFrameHeaderSize > kMaxFramePayload) {
    result = AddResult::TooLarge;
  }
  if (result != AddResult::Added) {
    out_.resize(itemStart);
    return result;
  }
  uint8_t* header = out_.data() + frame.start_;
  storeU32(header + kFrameHeaderSize, items + 1);
  storeU32(header + 4, static_cast<uint32_t>(out_.size() - frame.start_ - kFrameHeaderSize));
  openFrameEnd_ = out_.size();
  return result;
}
