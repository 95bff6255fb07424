// Feeds bytes, as a peer's stream, through the frame header check and every
// payload decoder the server and the clients use, and dpctl's reading of
// a status.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "StatusText.h"
#include "net/StatusCodec.h"
#include "net/WireCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (size - pos >= kFrameHeaderSize) {
    FrameHeader header;
    std::string error;
    if (!decodeFrameHeader(data + pos, header, error))
      return 0;
    pos += kFrameHeaderSize;
    if (size - pos < header.payloadLength)
      return 0;
    std::vector<uint8_t> payload(data + pos, data + pos + header.payloadLength);
    pos += header.payloadLength;
    HelloFrame hello;
    RequestValueFrame request;
    DpIdentifier id;
    DpIdValueList values;
    std::string text;
    bool flag;
    int number;
    switch (header.type) {
      case FrameType::Hello:
        decodeHello(payload, hello);
        break;
      case FrameType::Welcome:
        decodeWelcome(payload, number);
        break;
      case FrameType::Refused:
        decodeRefused(payload, text);
        break;
      case FrameType::EventConnected:
        decodeEventConnected(payload, flag);
        break;
      case FrameType::RequestValue:
        decodeRequestValue(payload, request);
        break;
      case FrameType::Unsubscribe:
        decodeUnsubscribe(payload, id);
        break;
      case FrameType::Write:
        // What decodes must encode again.
        if (decodeWrite(payload, values)) {
          std::vector<uint8_t> again;
          if (!encodeWrite(again, values))
            __builtin_trap();
        }
        break;
      case FrameType::Answer:
      case FrameType::HotLink:
      case FrameType::Notice:
        decodeMessage(header.type, payload);
        break;
      case FrameType::ConnectEvent:
        break;
      case FrameType::StatusRequest:
        decodeStatusRequest(payload);
        break;
      case FrameType::Status:
        // What dpctl makes of the text, too.
        if (decodeStatus(payload, text)) {
          std::string shown;
          statusText(text, shown, error);
        }
        break;
    }
  }
  return 0;
}
