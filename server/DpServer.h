#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DpEngine.h"
#include "net/ServerAddress.h"
#include "net/WireFrame.h"

// Serves a datapoint engine to manager processes and clients over the
// frame protocol of platform/net/WireFrame.h: one poll loop on one thread,
// non-blocking sockets, one engine session per registered peer.
//
// A peer is disconnected, with one log line, when it sends a malformed,
// oversized or unexpected frame, when it lets more than `maxQueuedOutput`
// bytes pile up unread, or when it closes its end; the others are served
// on. A manager whose type and number already have a session is refused
// with the engine's reason.
class DpServer {
 public:
  struct Options {
    // Bounds the memory a slow peer can hold in the server: output for a
    // peer that the socket does not take and that grows past this closes
    // the connection. The default holds several frames of the largest size.
    size_t maxQueuedOutput = kDefaultMaxQueuedOutput;
    // Borrowed; one line per event, flushed.
    std::ostream* log = nullptr;  // null: standard output
  };
  static constexpr size_t kDefaultMaxQueuedOutput = 64u * 1024 * 1024;

  // `engine` is borrowed and must outlive the server.
  DpServer(DpEngine& engine, const Options& options);
  ~DpServer();
  DpServer(const DpServer&) = delete;
  DpServer& operator=(const DpServer&) = delete;

  // Binds and listens. A Unix address in the default per-user directory
  // gets that directory made with mode 0700; every Unix socket gets mode
  // 0600; a stale socket file (no server answers on it) is replaced. A TCP
  // address without a host binds to loopback; port 0 takes a free port.
  // False with `error` set.
  bool listen(const std::string& address, std::string& error);
  // The address listened on, with the port actually bound.
  std::string boundAddress() const;

  // Serves until stop(); then closes every connection in the order they
  // were made and removes the socket file. REQUIRES: listen() succeeded.
  void run();
  // Asks run() to end. Safe from a signal handler and from other threads.
  void stop();

 private:
  struct Connection;
  void acceptAll();
  void serviceInput(Connection& c);
  void handleFrame(Connection& c, const std::vector<uint8_t>& payload, FrameType type);
  void registerPeer(Connection& c, const std::vector<uint8_t>& payload);
  void queueMessage(Connection& c, const DpMsg& msg);
  void flushOutput(Connection& c);
  void drop(Connection& c, const std::string& reason);
  void closeConnection(Connection& c, const std::string& reason);
  std::string peerName(const Connection& c) const;
  void logLine(const std::string& line);

  DpEngine& engine_;
  Options options_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> stopping_{false};
  ServerAddress address_;
  std::string socketPath_;                                // Unix socket file to remove at the end
  std::vector<std::unique_ptr<Connection>> connections_;  // in order of connection
  unsigned int nextConnectionId_ = 1;
  int nextClientNumber_ = 1;
};
