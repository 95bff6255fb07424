#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The status frames: a client sends StatusRequest (no payload) and the
// server answers with one Status frame, whose payload is one text, a JSON
// object of the server's figures (its fields are described where the
// server makes it, ServerFigures.h). A JSON object, not fixed fields, so
// that a newer server may add figures that an older dpctl passes over.
// Servers from before these frames take StatusRequest as an unknown frame
// type and close the connection; no server sends Status unasked, so older
// managers never see one.
bool encodeStatusRequest(std::vector<uint8_t>& out);
// True for the empty payload of a StatusRequest.
bool decodeStatusRequest(const std::vector<uint8_t>& payload);
// False, appending nothing, when the text does not fit in one frame.
bool encodeStatus(std::vector<uint8_t>& out, const std::string& json);
// False for a payload that is not one whole text.
bool decodeStatus(const std::vector<uint8_t>& payload, std::string& json);
