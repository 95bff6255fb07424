#pragma once

#include <atomic>
#include <iosfwd>
#include <string>
#include <thread>

#include "Configuration.h"
#include "ViewHub.h"

// The connection to dpserver: connects as a client, reads the configuration
// by the manager's rules, subscribes to every leaf the view shows and feeds
// their changes into the hub. When the connection is lost it says so to the
// hub and connects again, every kRetryMs, until stop(); each new connection
// builds a new view, since the server may serve another project now.
class ServerLink {
 public:
  // Between two connection attempts.
  static constexpr long long kRetryMs = 1000;
  // How long the server may take to answer the reads and subscriptions of
  // one connect (tens of thousands at the largest configuration).
  static constexpr long long kAnswerTimeoutUs = 30LL * 1000 * 1000;
  // The manager heartbeats shown beside the instances.
  static constexpr char kHeartbeatPattern[] = "PVSS00qel_*.heart_beat";

  // `hub` and `log` are borrowed and must outlive the link. `token` is the
  // server's auth token (empty: none); it is never logged.
  ServerLink(ViewHub& hub, std::string address, std::string token, ManagerSettings settings,
             std::ostream& log);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Starts the link's thread.
  void start();
  // Ends the thread once its current wait is over (at most about 100 ms).
  void stop();

 private:
  void run();
  // One connection, from connect to loss. False when it did not come up,
  // with `error` set.
  bool serveOnce(std::string& error);

  ViewHub& hub_;
  const std::string address_;
  const std::string token_;
  const ManagerSettings settings_;
  std::ostream& log_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
