/*
 * Frames and unframes the byte stream of the wire protocol. A sender either copies a finished
 * payload behind its header with appendFrame, or calls beginFrame, appends the payload to the same
 * buffer and closes with endFrame, which patches in the length. A receiver passes the header bytes
 * to decodeFrameHeader first, then reads the payload through a WireReader, whose failed state
 * sticks until the caller checks ok().
 */
#include "WireFrame.h"

#include <cstring>

const char* frameTypeName(FrameType type) {
  switch (type) {
    case FrameType::Hello:
      return "Hello";
    case FrameType::Welcome:
      return "Welcome";
    case FrameType::Refused:
      return "Refused";
    case FrameType::ConnectEvent:
      return "ConnectEvent";
    case FrameType::EventConnected:
      return "EventConnected";
    case FrameType::RequestValue:
      return "RequestValue";
    case FrameType::Unsubscribe:
      return "Unsubscribe";
    case FrameType::Write:
      return "Write";
    case FrameType::Answer:
      return "Answer";
    case FrameType::HotLink:
      return "HotLink";
    case FrameType::Notice:
      return "Notice";
    case FrameType::StatusRequest:
      return "StatusRequest";
    case FrameType::Status:
      return "Status";
    case FrameType::SingleWrites:
      return "SingleWrites";
  }
  return "unknown";
}

// Reads all kFrameHeaderSize bytes without a length check, so the caller must have them buffered.
// `header` is written only after every check has passed.
bool decodeFrameHeader(const uint8_t* bytes, FrameHeader& header, std::string& error) {
  if (bytes[0] != kWireMagic0 || bytes[1] != kWireMagic1) {
    error = "bad frame magic";
    return false;
  }
  if (bytes[2] != kWireVersion) {
    error = "unsupported protocol version " + std::to_string(bytes[2]);
    return false;
  }
  if (bytes[3] < kFirstFrameType || bytes[3] > kLastFrameType) {
    error = "unknown frame type " + std::to_string(bytes[3]);
    return false;
  }
  // Each byte is widened before its shift, since a plain uint8_t would promote to signed int.
  // Bytes 0, 1, 0, 2 give 65538.
  uint32_t length = static_cast<uint32_t>(bytes[4]) << 24 | static_cast<uint32_t>(bytes[5]) << 16 |
                    static_cast<uint32_t>(bytes[6]) << 8 | static_cast<uint32_t>(bytes[7]);
  if (length > kMaxFramePayload) {
    error = "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
            std::to_string(kMaxFramePayload);
    return false;
  }
  header.type = static_cast<FrameType>(bytes[3]);
  header.payloadLength = length;
  return true;
}

std::vector<uint8_t> frameHeader(FrameType type, uint32_t length) {
  return {kWireMagic0,
          kWireMagic1,
          kWireVersion,
          static_cast<uint8_t>(type),
          static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

void appendFrame(std::vector<uint8_t>& out, FrameType type, const std::vector<uint8_t>& payload) {
  const std::vector<uint8_t> header = frameHeader(type, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

size_t beginFrame(std::vector<uint8_t>& out, FrameType type) {
  // An offset rather than a pointer, because appending the payload may reallocate `out`.
  const size_t start = out.size();
  const uint8_t header[kFrameHeaderSize] = {
      kWireMagic0, kWireMagic1, kWireVersion, static_cast<uint8_t>(type), 0, 0, 0, 0};
  out.insert(out.end(), header, header + kFrameHeaderSize);
  return start;
}

bool endFrame(std::vector<uint8_t>& out, size_t frameStart) {
  const size_t payload = out.size() - frameStart - kFrameHeaderSize;
  if (payload > kMaxFramePayload) {
    abandonFrame(out, frameStart);
    return false;
  }
  // The length field sits 4 bytes into the header, where beginFrame left zeros.
  storeU32(out.data() + frameStart + 4, static_cast<uint32_t>(payload));
  return true;
}

void abandonFrame(std::vector<uint8_t>& out, size_t frameStart) {
  // Drops everything from frameStart on; frames queued before it stay.
  out.resize(frameStart);
}

void WireWriter::f64(double v) {
  uint64_t bits;
  // Copies the bit pattern, so NaN and negative zero survive the trip.
  std::memcpy(&bits, &v, sizeof(bits));
  u64(bits);
}

void WireWriter::text(const char* data, size_t size) {
  u32(static_cast<uint32_t>(size));
  buf_->insert(buf_->end(), data, data + size);
}

double WireReader::f64() {
  uint64_t bits = u64();
  double v;
  std::memcpy(&v, &bits, sizeof(v));
  return v;
}

std::string WireReader::text() {
  uint32_t n = u32();
  // If the length itself could not be read, n is 0 and take still fails, as the reader has already
  // failed.
  if (!take(n))
    return std::string();
  std::string v(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return v;
}

uint32_t WireReader::count(size_t minItemSize) {
  uint32_t n = u32();
  if (!ok_)
    return 0;
  // Dividing avoids the overflow that n * minItemSize could have. With 10 bytes left and items of
  // at least 4, a count of 2 passes and 3 fails.
  if (minItemSize > 0 && n > remaining() / minItemSize) {
    ok_ = false;
    return 0;
  }
  return n;
}
