#pragma once

#include <string>

// What a TCP connection does on a silent network. A peer whose host
// vanished without a FIN (power cut, cable, firewall, partition) sends
// nothing more, so without these settings a manager would wait for its
// server forever and the server would keep the manager's number taken.
//
// Both ends use the kernel's keepalive probes while the connection is idle
// and TCP_USER_TIMEOUT while sent data waits for its acknowledgement; with
// TCP_USER_TIMEOUT set, the kernel also ends a connection whose keepalive
// probes go unanswered once that long has passed since it last heard from
// the peer. Either way the next read fails with ETIMEDOUT ("Connection
// timed out"), which ends the connection like a close.
struct TcpLiveness {
  int idleSeconds;      // silence before the first keepalive probe
  int intervalSeconds;  // between two unanswered probes
  int probeCount;       // unanswered probes before the kernel gives up
  int userTimeoutMs;    // longest wait for the peer to acknowledge anything
};

// Managers and clients (the connecting end): a server gone silent is
// noticed within 10 s, after which the manager stops in order and its
// supervisor starts it again.
extern const TcpLiveness kClientTcpLiveness;
// dpserver (the accepting end) gives up sooner than its peers, so that a
// manager that noticed the silence and was started again finds its number
// free: the server has dropped the old session before the new one arrives.
extern const TcpLiveness kServerTcpLiveness;

// Applies the settings to a connected or connecting TCP socket. False with
// `error` naming the option the kernel refused.
bool applyTcpLiveness(int fd, const TcpLiveness& liveness, std::string& error);
