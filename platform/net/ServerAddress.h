#pragma once

#include <sys/types.h>

#include <string>

// Where a dpserver listens and managers and clients connect:
//   unix:PATH        a Unix domain socket
//   tcp:HOST:PORT    a TCP socket; HOST may be empty for the loopback address
struct ServerAddress {
  enum class Kind { Unix, Tcp };
  Kind kind = Kind::Unix;
  std::string path;  // Unix: the socket's path
  std::string host;  // Tcp: host name or numeric address, never empty after parsing
  int port = 0;      // Tcp: 0 to 65535; 0 lets a listening server pick a free port

  // Reads an address text. Returns true, or false with `error` saying what
  // is wrong with the text.
  static bool parse(const std::string& text, ServerAddress& address, std::string& error);
  std::string toString() const;
};

// The loopback host a TCP address without an explicit host binds and connects to.
extern const char* const kLoopbackHost;

// Connects a blocking stream socket to the address. Returns the descriptor,
// which the caller closes, or -1 with `error` naming the address and the
// reason (such as "No such file or directory" when no server listens) and,
// when `failedErrno` is given, the errno of the failed call in it.
int connectToServer(const ServerAddress& address, std::string& error, int* failedErrno = nullptr);

// Before a client connects to the default address (defaultServerAddress()),
// whose directory another user may have made first: true when `address` is
// another one, when there is no directory or socket yet (the connect then
// fails on its own), or when the directory is a directory of this user that
// no one else may write to and the socket belongs to this user. False with
// `error` naming the path, its owner and what is wrong.
bool checkDefaultSocketOwner(const ServerAddress& address, std::string& error);

// The directory part of a path: "." for a bare name, "/" for "/name".
std::string parentDirectory(const std::string& path);

// "uid 65534 (nobody)", or "uid 65534" for a uid without a name.
std::string describeOwner(uid_t uid);
