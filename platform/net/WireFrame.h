#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The dpserver wire protocol: a stream of frames, each an 8-byte header and
// a payload.
//
//   offset 0  2 bytes  magic 'Q' 'D'
//   offset 2  1 byte   protocol version (kWireVersion)
//   offset 3  1 byte   frame type (FrameType)
//   offset 4  4 bytes  payload length, big-endian, at most kMaxFramePayload
//
// Numbers in payloads are big-endian; texts are a 4-byte length and the
// bytes. A peer that sends a frame with another magic, another version, an
// unknown type, a payload longer than kMaxFramePayload or a payload that
// does not decode is disconnected.
constexpr uint8_t kWireMagic0 = 'Q';
constexpr uint8_t kWireMagic1 = 'D';
constexpr uint8_t kWireVersion = 1;
constexpr size_t kFrameHeaderSize = 8;
// Bounds the memory one frame can claim before it is refused; the largest
// legitimate frame is an identification of a big project, far below this.
constexpr uint32_t kMaxFramePayload = 16u * 1024 * 1024;
// Bounds what a peer that has not registered yet can make the server hold:
// a Hello is three numbers, a program name and a token.
constexpr uint32_t kMaxHelloPayload = 64u * 1024;

enum class FrameType : uint8_t {
  Hello = 1,           // client: manager identifier; first frame of a connection
  Welcome = 2,         // server: the identification (types and datapoints)
  Refused = 3,         // server: why the manager is refused; the server then closes
  ConnectEvent = 4,    // client: register with the event manager
  EventConnected = 5,  // server: the answer to ConnectEvent, 1 or 0
  RequestValue = 6,    // client: answer id, identifier, subscribe flag
  Unsubscribe = 7,     // client: identifier
  Write = 8,           // client: identifier-value list, written all or nothing
  Answer = 9,          // server: a DpMsgAnswer
  HotLink = 10,        // server: a DpMsgHotLink
  Notice = 11,         // server: any other message, by its type only
  StatusRequest = 12,  // client: asks for the server's status; no payload
  Status = 13,         // server: the answer to StatusRequest (StatusCodec.h)
  SingleWrites = 14,   // client: single writes, each written on its own, in order
};
constexpr uint8_t kFirstFrameType = 1;
constexpr uint8_t kLastFrameType = 14;

const char* frameTypeName(FrameType type);

struct FrameHeader {
  FrameType type = FrameType::Hello;
  uint32_t payloadLength = 0;
};

// Reads a header from kFrameHeaderSize bytes. Returns true, or false with
// `error` saying what is wrong (magic, version, type, length).
bool decodeFrameHeader(const uint8_t* bytes, FrameHeader& header, std::string& error);

// Appends a whole frame (header and payload) to `out`. REQUIRES: payload
// size at most kMaxFramePayload.
void appendFrame(std::vector<uint8_t>& out, FrameType type, const std::vector<uint8_t>& payload);
// The header of a frame of `type` that announces `length` bytes of payload
// (also for tests that announce more than they send).
std::vector<uint8_t> frameHeader(FrameType type, uint32_t length);

// A frame written in place at the end of `out`, so that a payload is
// encoded straight into the output queue instead of into a buffer of its
// own and copied: beginFrame appends the header, the payload is appended
// after it, and endFrame fills in the length. endFrame returns false, and
// takes the whole frame off `out` again, when the payload is over
// kMaxFramePayload; abandonFrame takes it off in any case.
size_t beginFrame(std::vector<uint8_t>& out, FrameType type);
bool endFrame(std::vector<uint8_t>& out, size_t frameStart);
void abandonFrame(std::vector<uint8_t>& out, size_t frameStart);
// Overwrites the four bytes at `at` with `v`, big-endian: a length or count
// filled in once what it counts has been written.
inline void storeU32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

// Builds a payload, in a buffer of its own or appended to a caller's (an
// output queue). Writing never fails; the size is checked when the frame
// is made (see WireCodec).
class WireWriter {
 public:
  WireWriter() : buf_(&own_) {}
  // Appends to `target` after what it holds already.
  explicit WireWriter(std::vector<uint8_t>& target) : buf_(&target), start_(target.size()) {}
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;

  void u8(uint8_t v) { buf_->push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void f64(double v);
  void text(const std::string& v) { text(v.data(), v.size()); }
  void text(const char* data, size_t size);
  // Bytes as they are.
  void raw(const uint8_t* data, size_t size) { buf_->insert(buf_->end(), data, data + size); }
  // The buffer written to: the writer's own, or the caller's whole target.
  std::vector<uint8_t>& bytes() { return *buf_; }
  // Bytes written by this writer.
  size_t size() const { return buf_->size() - start_; }

 private:
  // All bytes of a number in one step: values are written per update, and
  // a byte at a time was a good part of the server's time.
  template <typename T>
  void bigEndian(T v);

  std::vector<uint8_t> own_;
  std::vector<uint8_t>* buf_;
  size_t start_ = 0;
};

// Reads a payload with bounds checks. A read past the end, or a length that
// does not fit the bytes left, sets the reader failed; every later read
// then gives 0 or empty. Check ok() once at the end.
class WireReader {
 public:
  WireReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  double f64();
  std::string text();
  // A count of items, each at least `minItemSize` bytes: fails when the
  // bytes left cannot hold that many, so a forged count claims no memory.
  uint32_t count(size_t minItemSize);
  // Passes over `n` bytes (read before, by another reader of the same bytes).
  void skip(size_t n) {
    if (take(n))
      pos_ += n;
  }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == size_; }
  size_t remaining() const { return size_ - pos_; }

 private:
  bool take(size_t n);
  template <typename T>
  T bigEndian();
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The numbers are read and written inline: a value is a few of them, and a
// call per number was a good part of the cost of a write or a hotlink.
template <typename T>
inline void WireWriter::bigEndian(T v) {
  const size_t at = buf_->size();
  buf_->resize(at + sizeof(T));
  uint8_t* out = buf_->data() + at;
  for (size_t i = 0; i < sizeof(T); ++i)
    out[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

inline void WireWriter::u16(uint16_t v) {
  bigEndian(v);
}

inline void WireWriter::u32(uint32_t v) {
  bigEndian(v);
}

inline void WireWriter::u64(uint64_t v) {
  bigEndian(v);
}

inline bool WireReader::take(size_t n) {
  if (!ok_ || size_ - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

inline uint8_t WireReader::u8() {
  if (!take(1))
    return 0;
  return data_[pos_++];
}

template <typename T>
inline T WireReader::bigEndian() {
  if (!take(sizeof(T)))
    return 0;
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    v = static_cast<T>(v << 8 | data_[pos_++]);
  return v;
}

inline uint16_t WireReader::u16() {
  return bigEndian<uint16_t>();
}

inline uint32_t WireReader::u32() {
  return bigEndian<uint32_t>();
}

inline uint64_t WireReader::u64() {
  return bigEndian<uint64_t>();
}
