#pragma once

#include <string>

// The shared secret that a dpserver started with a token file asks of every
// peer in its Hello. The server and its peers read it from a file of their
// own user that no one else may read; the token itself never appears in a
// log line or an error text.

// Longer tokens are refused: the token travels in the Hello frame, and a
// file this large is not a token.
constexpr size_t kMaxAuthTokenLength = 4096;
// Shorter tokens are refused: a byte or a word is guessed in no time.
constexpr size_t kMinAuthTokenLength = 16;

// Reads the token from `path`: a regular file owned by the effective user,
// with no permission bits for group or others (mode 0600 or stricter). One
// trailing line end ("\n" or "\r\n") is not part of the token; the token
// must hold at least kMinAuthTokenLength bytes (the error says how to make
// one). False with `error` naming the file and what is wrong
// (never its content); `token` is then left as it was.
bool readAuthTokenFile(const std::string& path, std::string& token, std::string& error);

// Compares a token a peer sent with the expected one in time that depends
// only on the length of the expected token, so a peer cannot learn the
// token byte by byte from the server's answer times.
bool authTokensEqual(const std::string& expected, const std::string& given);
