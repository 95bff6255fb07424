#pragma once

#include <string>

// `dpctl status` as text: the server's status object (StatusCodec.h, the
// fields of statusJson in ServerFigures.h) laid out for a terminal. The
// server, one table row per connection (a manager whose heartbeat is older
// than twice its period marked STALE), one row per manager of the
// heartbeat list that is not connected (MISSING), and one per instance with
// the time since its last dump. False with `error` for a text that is not
// such an object.
bool statusText(const std::string& json, std::string& text, std::string& error);
