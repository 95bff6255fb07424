/*
 * Builds the status request and answer frames and checks their payloads on receipt, carrying the
 * JSON as plain text without parsing it.
 */
#include "StatusCodec.h"

#include "WireFrame.h"

bool encodeStatusRequest(std::vector<uint8_t>& out) {
  const size_t start = beginFrame(out, FrameType::StatusRequest);
  return endFrame(out, start);
}

bool decodeStatusRequest(const std::vector<uint8_t>& payload) {
  return payload.empty();
}

bool encodeStatus(std::vector<uint8_t>& out, const std::string& json) {
  const size_t start = beginFrame(out, FrameType::Status);
  WireWriter(out).text(json);
  return endFrame(out, start);
}

bool decodeStatus(const std::vector<uint8_t>& payload, std::string& json) {
  WireReader r(payload.data(), payload.size());
  json = r.text();
  // Bytes left over after the text also refuse the payload, and clearing keeps a refused text from
  // reaching the caller.
  if (!r.ok() || !r.atEnd()) {
    json.clear();
    return false;
  }
  return true;
}
