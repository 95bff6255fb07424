// Feeds bytes, as a peer's stream, through the frame header check and every
// payload decoder the server and the clients use, and dpctl's reading of
// a status. Where a frame has a fast decoder or encoder beside the general
// one (a single write, a frame of single writes, the hotlink forms, a
// hotlink group of one item), both must agree on every input: accept the
// same payloads, give the same items, and encode them to the same bytes,
// which decode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "StatusText.h"
#include "net/StatusCodec.h"
#include "net/WireCodec.h"

namespace {

void require(bool holds) {
  if (!holds)
    __builtin_trap();
}

// A value list as the general encoder writes it.
std::vector<uint8_t> listBytes(const DpIdValueList& list) {
  std::vector<uint8_t> out;
  WireWriter w(out);
  require(writeValueList(w, list));
  return out;
}

// The items of `lists` in order, as one list's bytes.
std::vector<uint8_t> itemBytes(const std::vector<const DpIdValueList*>& lists) {
  DpIdValueList all;
  for (const DpIdValueList* list : lists) {
    for (DpVCItem* item = list->getFirstItem(); item != nullptr; item = list->getNextItem())
      all.appendItem(new DpVCItem(*item));
  }
  return listBytes(all);
}

std::vector<uint8_t> payloadOf(const std::vector<uint8_t>& frame) {
  require(frame.size() >= kFrameHeaderSize);
  return std::vector<uint8_t>(frame.begin() + kFrameHeaderSize, frame.end());
}

void checkWrite(const std::vector<uint8_t>& payload) {
  DpIdValueList values;
  const bool general = decodeWrite(payload, values);
  bool fast = false;
  std::vector<uint8_t> fastFrame;
  decodeSingleWrite(payload, [&](const DpIdentifier& id, const Variable& value) {
    fast = true;
    require(encodeWriteValue(fastFrame, id, value));
  });
  if (!general) {
    require(!fast);
    return;
  }
  // What decodes must encode again, and decode again to the same bytes.
  std::vector<uint8_t> again;
  require(encodeWrite(again, values));
  DpIdValueList second;
  require(decodeWrite(payloadOf(again), second));
  std::vector<uint8_t> twice;
  require(encodeWrite(twice, second));
  require(twice == again);
  // The fast decoder takes exactly the single writes of a plain kind, and
  // its item encodes as the general one's.
  const DpVCItem* first = values.getFirstItem();
  const bool single = values.getNumberOfItems() == 1 && first->getValuePtr() != nullptr &&
                      first->getValuePtr()->isA() != TEXT_VAR &&
                      dynamic_cast<const DynVar*>(first->getValuePtr()) == nullptr;
  require(fast == single);
  if (fast)
    require(fastFrame == again);
  if (single) {
    std::vector<uint8_t> valueFrame;
    require(encodeWriteValue(valueFrame, first->getDpIdentifier(), *first->getValuePtr()));
    require(valueFrame == again);
  }
}

void checkSingleWrites(const std::vector<uint8_t>& payload) {
  DpIdValueList values;
  const bool general = decodeSingleWritesList(payload, values);
  DpIdValueList handed;
  const bool fast = decodeSingleWrites(payload, [&](const DpIdentifier& id, const Variable& value) {
    handed.appendItem(id, value);
  });
  require(fast == general);
  if (!fast) {
    require(handed.getNumberOfItems() == 0);
    return;
  }
  // The same items in the same order, and what decodes encodes again to
  // bytes that decode to the same bytes.
  require(listBytes(handed) == listBytes(values));
  std::vector<uint8_t> again;
  require(encodeSingleWrites(again, values));
  DpIdValueList second;
  require(decodeSingleWritesList(payloadOf(again), second));
  std::vector<uint8_t> twice;
  require(encodeSingleWrites(twice, second));
  require(twice == again);
}

void checkHotLink(const std::vector<uint8_t>& payload) {
  std::unique_ptr<DpMsg> message = decodeMessage(FrameType::HotLink, payload);
  std::deque<std::unique_ptr<DpMsg>> perGroup;
  const bool groupsTaken = decodeHotLinkGroups(payload, perGroup);
  std::unique_ptr<DpMsgHotLink> items = decodeHotLinkItems(payload);
  require((message != nullptr) == groupsTaken);
  require((message != nullptr) == (items != nullptr));
  if (message == nullptr) {
    require(perGroup.empty());
    return;
  }
  auto* general = static_cast<DpMsgHotLink*>(message.get());
  std::vector<const DpIdValueList*> groups;
  for (DpIdValueList* g = general->getFirstGroup(); g != nullptr; g = general->getNextGroup())
    groups.push_back(g);
  // One message per group, the same groups; a frame of none gives one
  // empty message.
  require(perGroup.size() == (groups.empty() ? 1 : groups.size()));
  for (size_t i = 0; i < groups.size(); ++i) {
    auto* own = static_cast<DpMsgHotLink*>(perGroup[i].get());
    require(own->getNrOfGroups() == 1);
    require(listBytes(*own->getFirstGroup()) == listBytes(*groups[i]));
    // A group of one item, as the server writes it, encodes as the
    // general list does.
    if (groups[i]->getNumberOfItems() == 1) {
      const DpVCItem* item = groups[i]->getFirstItem();
      std::vector<uint8_t> one;
      WireWriter w(one);
      require(writeSingleItemGroup(w, item->getDpIdentifier(), item->getValuePtr()));
      require(one == listBytes(*groups[i]));
    }
  }
  require(items->getNrOfGroups() == (groups.empty() ? 0u : 1u));
  if (!groups.empty())
    require(listBytes(*items->getFirstGroup()) == itemBytes(groups));
  // Encodes again, and decodes again to the same bytes.
  std::vector<uint8_t> again;
  require(encodeMessage(again, *general));
  std::unique_ptr<DpMsg> second = decodeMessage(FrameType::HotLink, payloadOf(again));
  require(second != nullptr);
  std::vector<uint8_t> twice;
  require(encodeMessage(twice, *second));
  require(twice == again);
}

}  // namespace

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
        checkWrite(payload);
        break;
      case FrameType::SingleWrites:
        checkSingleWrites(payload);
        break;
      case FrameType::HotLink:
        checkHotLink(payload);
        break;
      case FrameType::Answer:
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
