#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DpEngine.h"
#include "ServerFigures.h"

namespace httplib {
class Server;
}
class DpServer;

// The elements whose values the metrics show: every numeric leaf (bool,
// char, int, uint, bit32, float, time) that a pattern stands for, and a
// dyn_uint leaf named DecodeTimeHistogram under a Diagnostics structure.
// Patterns are dpctl's ('*', '?', a structure for the leaves below it),
// given as one text separated by commas.
struct MetricElements {
  struct Leaf {
    DpIdentifier id;
    std::string datapoint;  // without the system
    std::string element;    // the path below the datapoint, without the leading '.'
  };
  std::vector<Leaf> leaves;
  // The patterns that stand for no such leaf (the others are listed).
  std::vector<std::string> unmatched;
};
// The managers' and the instances' diagnostic elements.
constexpr const char* kDefaultMetricElements = "PVSS00qel_*.Diagnostics,*.State.Diagnostics";
// False with `error` for a pattern that cannot be read.
bool findMetricElements(const DpIdentification& identification, const std::string& patterns,
                        MetricElements& found, std::string& error);

// The Prometheus text exposition (version 0.0.4) of a snapshot and of the
// elements' current values, read from `engine` (its own lock, one leaf at
// a time). Names follow Prometheus' conventions: dpserver_ for the
// server's figures, qel_ for the elements; counters end in _total, units
// are seconds and bytes. A diagnostic element of a known name has a
// family of its own (Diagnostics.Dumps: qel_dumps_total; the decode times,
// kept in microseconds, in seconds); every other element is a sample of
// qel_element. Each element's sample carries the labels datapoint and
// element.
std::string metricsText(const ServerSnapshot& snapshot, const MetricElements& elements,
                        const DpEngine& engine);

// Serves GET /metrics over HTTP on a thread of its own (cpp-httplib), from
// a snapshot the server makes between two passes (DpServer::requestSnapshot)
// and the engine's values. Any other path is a 404; a request that is not
// HTTP is answered 400 and closed. A client gets a few seconds to send its
// request and to read the answer, then its connection is closed, and only
// kThreads requests are served at once: a client that sends garbage or
// never reads holds one thread for that long and nothing after.
class MetricsEndpoint {
 public:
  static constexpr int kThreads = 4;
  static constexpr int kIoTimeoutSeconds = 5;
  // A request is a line and a few headers; past this it is refused.
  static constexpr size_t kMaxRequestBytes = 8 * 1024;
  // How long a scrape waits for the server's snapshot.
  static constexpr long long kSnapshotTimeoutMs = 5000;

  // `server` and `engine` are borrowed and must outlive the endpoint.
  MetricsEndpoint(DpServer& server, const DpEngine& engine, MetricElements elements);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Binds to `host` and `port` (0: a free one). False with `error` set.
  bool bind(const std::string& host, int port, std::string& error);
  int port() const { return port_; }
  // Serves on the endpoint's thread until stop().
  void start();
  void stop();

 private:
  DpServer& server_;
  const DpEngine& engine_;
  MetricElements elements_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::atomic<bool> ended_{false};  // the listener has returned
  int port_ = 0;
};
