#pragma once

// The floor of a dump's road through dpserver: a manager of one loop that
// takes the same three crossings of the server as PVSS00qel does, with
// nothing between the frames and the work. It reads the dump's hotlink,
// writes each register into its readings element, reads those writes'
// hotlinks back and writes each register's 4-bit fields into its parameter
// elements. The writes leave as the manager's session sends them: single
// writes in SingleWrites frames, once the server has said it takes them,
// one frame and one write() per slice of RemoteSession's
// kMaxMessagesPerReceive hotlinks (each group of a hotlink frame is a
// message of its own there) and for the rest of what one read brought.
// Frames are encoded and decoded by the platform's wire code; the socket
// blocks in read() between them. It knows the bench's configuration
// instead of reading one, and no ApiLib is involved.
//
// roundtrip_bench runs it in a child process on an instance of its own,
// beside PVSS00qel, and checks that the watcher sees the same parameter
// values from both.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/RemoteSession.h"
#include "net/ServerAddress.h"
#include "net/WireCodec.h"
#include "net/WireFrame.h"

namespace raw {

// A blocking frame stream: what a read() brought, cut into frames.
class BlockingFrames {
 public:
  explicit BlockingFrames(int fd) : fd_(fd) {}

  // The next frame, reading (and blocking) only when none is buffered.
  // False when the server closed the connection or sent a bad frame.
  bool next(FrameType& type, std::vector<uint8_t>& payload) {
    while (true) {
      const size_t buffered = end_ - pos_;
      if (buffered >= kFrameHeaderSize) {
        FrameHeader header;
        std::string error;
        if (!decodeFrameHeader(in_.data() + pos_, header, error))
          return false;
        if (buffered >= kFrameHeaderSize + header.payloadLength) {
          const uint8_t* at = in_.data() + pos_ + kFrameHeaderSize;
          payload.assign(at, at + header.payloadLength);
          pos_ += kFrameHeaderSize + header.payloadLength;
          type = header.type;
          return true;
        }
      }
      if (!readMore())
        return false;
    }
  }
  // Whether a whole frame is buffered, so that next() does not block.
  bool frameBuffered() const {
    const size_t buffered = end_ - pos_;
    if (buffered < kFrameHeaderSize)
      return false;
    FrameHeader header;
    std::string error;
    return decodeFrameHeader(in_.data() + pos_, header, error) &&
           buffered >= kFrameHeaderSize + header.payloadLength;
  }
  // Writes all of `out` and empties it.
  bool send(std::vector<uint8_t>& out) {
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    out.clear();
    return true;
  }

 private:
  bool readMore() {
    if (pos_ > 0) {
      std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (in_.size() - end_ < kReadRoom)
      in_.resize(end_ + kReadRoom);
    const ssize_t n = ::read(fd_, in_.data() + end_, in_.size() - end_);
    if (n <= 0)
      return false;
    end_ += static_cast<size_t>(n);
    return true;
  }

  static constexpr size_t kReadRoom = 256 * 1024;
  int fd_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A SingleWrites frame built at the end of an output buffer, which single
// writes join until it is closed.
class SingleWritesFrame {
 public:
  explicit SingleWritesFrame(std::vector<uint8_t>& out) : out_(out) {}

  void add(const DpIdentifier& id, const Variable& value) {
    if (items_ == 0) {
      start_ = beginFrame(out_, FrameType::SingleWrites);
      WireWriter(out_).u32(0);
    }
    WireWriter w(out_);
    writeValueItem(w, id, &value);
    ++items_;
  }
  // Fills in the count and the length; false for a payload over the limit.
  bool close() {
    if (items_ == 0)
      return true;
    storeU32(out_.data() + start_ + kFrameHeaderSize, items_);
    items_ = 0;
    return endFrame(out_, start_);
  }

 private:
  std::vector<uint8_t>& out_;
  size_t start_ = 0;
  uint32_t items_ = 0;  // 0: no frame open
};

// The bench's registers and their fields, by identifier.
struct Layout {
  DpIdentifier dump;
  std::vector<DpIdentifier> readings;                // by register index
  std::vector<std::vector<DpIdentifier>> params;     // by register, by field
  std::vector<std::vector<VariableType>> kinds;      // the parameters' leaf kinds
  std::map<DpIdentifier, size_t> registerOfReading;  // readings element -> index
};

inline bool resolve(const DpIdentification& ident, const std::string& name, DpIdentifier& id) {
  if (ident.getId(name.c_str(), id) != 1) {
    std::fprintf(stderr, "raw three crossings: unknown element %s\n", name.c_str());
    return false;
  }
  id = id.elementOnly();
  return true;
}

// Adds the single write of a field's bits in its parameter's kind, as the
// decoder writes it: a bool is the lowest bit.
inline void addFieldWrite(SingleWritesFrame& frame, const DpIdentifier& id, VariableType kind,
                          unsigned int bits) {
  switch (kind) {
    case INTEGER_VAR:
      frame.add(id, IntegerVar(static_cast<int>(bits)));
      break;
    case BIT_VAR:
      frame.add(id, BitVar(static_cast<int>(bits & 1u)));
      break;
    case BIT32_VAR:
      frame.add(id, Bit32Var(Bit32(bits)));
      break;
    default:
      frame.add(id, UIntegerVar(bits));
      break;
  }
}

// Runs the manager on `instance` of the server at `address` until the
// server closes the connection; `registerName(i)` names register i's
// readings leaf below ".Register.Readings.Q1.", `firstAddress` is register
// 0's address in the dump, and every register has `fields` 4-bit fields
// ".Parameter.Readings.G<i>.P<j>". Writes one byte to `readyFd` once every
// subscription is answered. Returns the exit status.
template <typename RegisterName>
int runManager(const std::string& address, const std::string& instance, int registers, int fields,
               unsigned int firstAddress, RegisterName registerName, int readyFd) {
  ServerAddress where;
  std::string error;
  if (!ServerAddress::parse(address, where, error)) {
    std::fprintf(stderr, "raw three crossings: %s\n", error.c_str());
    return 1;
  }
  const int fd = connectToServer(where, error);
  if (fd < 0) {
    std::fprintf(stderr, "raw three crossings: %s\n", error.c_str());
    return 1;
  }
  BlockingFrames frames(fd);
  std::vector<uint8_t> out;
  FrameType type;
  std::vector<uint8_t> payload;

  HelloFrame hello;
  hello.who = ManagerIdentifier(API_MAN, 2, 0);
  hello.program = "raw_three_crossings";
  encodeHello(out, hello);
  if (!frames.send(out) || !frames.next(type, payload) || type != FrameType::Welcome)
    return 1;
  int sessionNumber = 0;
  std::unique_ptr<DpIdentification> ident = decodeWelcome(payload, sessionNumber);
  if (ident == nullptr)
    return 1;

  Layout layout;
  if (!resolve(*ident, instance + ".Action.UpdateRegisters.Data", layout.dump))
    return 1;
  layout.readings.resize(static_cast<size_t>(registers));
  layout.params.resize(static_cast<size_t>(registers));
  layout.kinds.resize(static_cast<size_t>(registers));
  for (int i = 0; i < registers; ++i) {
    const size_t r = static_cast<size_t>(i);
    if (!resolve(*ident, instance + ".Register.Readings.Q1." + registerName(i), layout.readings[r]))
      return 1;
    layout.registerOfReading[layout.readings[r]] = r;
    for (int j = 0; j < fields; ++j) {
      DpIdentifier id;
      if (!resolve(
              *ident,
              instance + ".Parameter.Readings.G" + std::to_string(i) + ".P" + std::to_string(j),
              id))
        return 1;
      layout.params[r].push_back(id);
      layout.kinds[r].push_back(leafKindOf(*ident, id));
    }
  }

  encodeConnectEvent(out);
  if (!frames.send(out))
    return 1;
  // The server says right after its Welcome that it takes SingleWrites frames.
  bool takesSingleWrites = false;
  do {
    if (!frames.next(type, payload))
      return 1;
    if (type == FrameType::Notice) {
      std::unique_ptr<DpMsg> notice = decodeMessage(type, payload);
      takesSingleWrites = notice != nullptr && notice->isA() == kServerTakesSingleWrites;
    }
  } while (type != FrameType::EventConnected);
  if (!takesSingleWrites) {
    std::fprintf(stderr, "raw three crossings: the server does not take SingleWrites frames\n");
    return 1;
  }

  unsigned int answerId = 0;
  std::vector<DpIdentifier> subscribed{layout.dump};
  subscribed.insert(subscribed.end(), layout.readings.begin(), layout.readings.end());
  for (const DpIdentifier& id : subscribed)
    encodeRequestValue(out, RequestValueFrame{++answerId, id, true});
  if (!frames.send(out))
    return 1;
  for (size_t answers = 0; answers < subscribed.size();) {
    if (!frames.next(type, payload))
      return 1;
    if (type == FrameType::Answer)
      ++answers;
  }
  const char ready = 1;
  if (::write(readyFd, &ready, 1) != 1)
    return 1;

  // The writes of a slice of messages leave in one frame and one write(),
  // and so do those of the rest of what one read() brought.
  SingleWritesFrame writes(out);
  size_t sliceMessages = 0;
  const auto sendWrites = [&] {
    sliceMessages = 0;
    return writes.close() && (out.empty() || frames.send(out));
  };
  while (frames.next(type, payload)) {
    if (type == FrameType::HotLink) {
      std::unique_ptr<DpMsg> msg = decodeMessage(type, payload);
      if (msg == nullptr)
        return 1;
      const DpMsgHotLink& hotlink = static_cast<const DpMsgHotLink&>(*msg);
      for (DpIdValueList* g = hotlink.getFirstGroup(); g != nullptr; g = hotlink.getNextGroup()) {
        if (sliceMessages == RemoteSession::kMaxMessagesPerReceive && !sendWrites())
          return 1;
        ++sliceMessages;
        for (DpVCItem* item = g->getFirstItem(); item != nullptr; item = g->getNextItem()) {
          const Variable* value = item->getValuePtr();
          if (value == nullptr)
            continue;
          const DpIdentifier id = item->getDpIdentifier().elementOnly();
          if (id == layout.dump) {
            // [kind, address, value, 0] per register.
            const DynVar* dump = dynamic_cast<const DynVar*>(value);
            if (dump == nullptr)
              return 1;
            for (unsigned int k = 0; k + 3 < dump->getArrayLength(); k += 4) {
              const auto* at = dynamic_cast<const UIntegerVar*>(dump->getAt(k + 1));
              const auto* bits = dynamic_cast<const UIntegerVar*>(dump->getAt(k + 2));
              if (at == nullptr || bits == nullptr)
                return 1;
              const unsigned int r = at->getValue() - firstAddress;
              if (r < layout.readings.size())
                writes.add(layout.readings[r], Bit32Var(Bit32(bits->getValue())));
            }
            continue;
          }
          auto reg = layout.registerOfReading.find(id);
          const auto* reading = dynamic_cast<const Bit32Var*>(value);
          if (reg == layout.registerOfReading.end() || reading == nullptr)
            continue;
          const size_t r = reg->second;
          for (size_t j = 0; j < layout.params[r].size(); ++j) {
            const unsigned int bits = (reading->getValue() >> (4 * j)) & 0xFu;
            addFieldWrite(writes, layout.params[r][j], layout.kinds[r][j], bits);
          }
        }
      }
    }
    if (!frames.frameBuffered() && !sendWrites())
      return 1;
  }
  ::close(fd);
  return 0;
}

}  // namespace raw
