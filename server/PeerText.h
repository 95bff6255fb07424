#pragma once

#include <string>

// Texts that peers send (program names, and anything else a peer chooses)
// reach the server's log only through this helper, so that a peer cannot
// forge log lines, move the terminal's cursor or flood the log.

// At most this many bytes of the escaped form are logged; a longer text is
// cut there (never inside an escape) and followed by "...".
constexpr size_t kMaxLoggedPeerText = 200;

// The text with backslash, newline, carriage return and tab written as
// \\, \n, \r and \t, and every other byte outside printable ASCII as \xHH
// (two lower-case hex digits), cut at kMaxLoggedPeerText bytes.
std::string escapePeerText(const std::string& text);
