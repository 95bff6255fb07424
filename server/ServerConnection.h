#pragma once

// What the three parts of DpServer share, and nothing else includes: the
// event loop (DpServer.cpp), the protocol that each frame of a peer is
// handled by and that makes its output (ServerProtocol.cpp), and the
// budgets that bound each peer's input and output and their totals
// (ServerBudgets.cpp).

#include <cstddef>
#include <memory>
#include <string>

#include "DpServer.h"
#include "ServerBudgets.h"
#include "net/FrameSocket.h"

namespace server_internal {

// Output for one peer beyond this is sent at once (ServerBudgets).
constexpr size_t kEagerFlushBytes = ServerBudgets::kEagerFlushBytes;

// "5 s" or "250 ms", for the log lines of the timeouts.
inline std::string durationText(long long ms) {
  if (ms % 1000 == 0)
    return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace server_internal

struct DpServer::Connection {
  unsigned int id = 0;
  std::unique_ptr<FrameSocket> socket;
  bool registered = false;
  DpEngine::SessionId session = 0;
  ManagerIdentifier who;
  std::string program;
  bool closing = false;
  long long acceptedAtMs = 0;
  // When the incomplete frame at the end of the input began; -1: none.
  long long partialSinceMs = -1;
  // The refusal is logged and queued; the connection reads nothing more and
  // closes, without another log line, once the reason is sent.
  bool refused = false;
  std::string closeReason;
  // The hotlink frame that the peer's hotlinks are added to, one group
  // each, while it stays open: anything else queued for the peer, and any
  // flush, closes it (FrameSocket::OpenFrame).
  FrameSocket::OpenFrame hotLinks;
  // The input room counted into the server's total (ServerBudgets::countInput).
  size_t countedInput = 0;
  // What dpctl status and the metrics show of it.
  ConnectionCounters counters;
  // Where it came from, for the failed Hellos: the IP address of a TCP
  // peer, taken at accept; "uid N" for a Unix peer, found when needed.
  std::string source;
  // A refusal held back (its source keeps failing): when it is sent, and
  // what it says; -1: none is held.
  long long refusalDueMs = -1;
  std::string refusalText;
};
