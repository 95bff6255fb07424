#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DpEngine.h"
#include "Mutex.h"

// What dpserver can tell about itself: the counters of each connection,
// the heartbeats and dumps it has seen, and the snapshot of all of it that
// `dpctl status` (as JSON, statusJson) and the metrics endpoint show.

// The counters of one connection. DpServer counts them on its own thread
// with plain increments, in the connection itself: they cost the frame
// road an add each.
struct ConnectionCounters {
  long long connectedAtMs = 0;      // on the server's clock
  long long connectedAtWallMs = 0;  // milliseconds since the epoch
  std::string peer;                 // "IP:PORT", or "uid U pid P" of a Unix peer
  unsigned long long framesIn = 0;
  unsigned long long bytesIn = 0;  // of the whole frames read
  unsigned long long framesOut = 0;
  unsigned long long bytesOut = 0;  // taken by the socket
  unsigned long long writes = 0;    // writes handled: a list or a single value each
  unsigned long long refusedWrites = 0;
  unsigned long long hotLinksSent = 0;  // hotlink messages (groups) queued
  size_t peakQueuedOutput = 0;          // the most its output queue has held
};

// The heartbeat that a manager is due to write every this often; older
// than twice this, it counts as stale.
constexpr long long kHeartbeatPeriodMs = 15 * 1000;
constexpr long long kStaleHeartbeatMs = 2 * kHeartbeatPeriodMs;

// One connection as the snapshot shows it.
struct ConnectionFigures {
  unsigned int id = 0;
  std::string kind;  // "manager", "client" or "unregistered"
  int type = 0;
  int number = 0;
  std::string program;  // escaped, as the log shows it
  ConnectionCounters counters;
  long long connectedForMs = 0;
  size_t queuedOutput = 0;
  long long heartbeatAgeMs = -1;  // -1: not in the heartbeat list, or none seen
  bool heartbeatListed = false;   // its number is in the heartbeat list
  bool stale = false;
  std::string previousLeft;  // why the last peer with its type and number left
};

struct ServerSnapshot {
  std::string version;
  std::string project;
  std::vector<std::string> listeners;
  bool tokenRequired = false;
  long long uptimeMs = 0;
  long long wallNowMs = 0;
  std::vector<ConnectionFigures> connections;
  // The managers of the heartbeat list that are not connected.
  struct Missing {
    int number = 0;
    std::string datapoint;
    long long heartbeatAgeMs = -1;
    std::string lastLeft;  // why the last one with that number left; empty: none came
  };
  std::vector<Missing> missing;
  struct Instance {
    std::string datapoint;
    long long lastDumpAgeMs = -1;  // -1: no dump since the server started
  };
  std::vector<Instance> instances;
  // The state file; empty without one.
  std::string stateFile;
  long long stateFileBytes = -1;
  long long lastCommitAgeMs = -1;  // -1: none yet
  long long storedValues = 0;
  bool stateStored = true;  // false from a failed commit to the next good one
  // From DpServer::Accounting.
  unsigned long long failedHellos = 0;
  unsigned long long droppedForInput = 0;
  unsigned long long droppedForOutput = 0;
  unsigned long long closedAtAccept = 0;
  size_t queuedOutputTotal = 0;
  size_t inputRoom = 0;
};

// The snapshot as one JSON object, the payload of a Status frame and what
// `dpctl status --json` prints: ages in seconds (null where there is none),
// times in milliseconds since the epoch.
std::string statusJson(const ServerSnapshot& snapshot);

// The project's heartbeat list and instances, and when the server last saw
// each written. The heartbeat list: every datapoint named PVSS00qel_N (N a
// manager number, 0 to 255, in decimal without leading zeros) that has a
// leaf heart_beat, as the manager with -num N writes it. The instances:
// every datapoint with a leaf .Action.UpdateRegisters.Data or
// .Action.UpdateSubscribedRegisters.Data; a write into either is a dump.
// Watched through a session of its own on the engine, so that writes of
// other elements cost nothing.
class ActivityWatch {
 public:
  using Clock = std::function<long long()>;
  // `engine` is borrowed and must outlive the watch; `clock` in milliseconds.
  ActivityWatch(DpEngine& engine, Clock clock);
  ~ActivityWatch();
  ActivityWatch(const ActivityWatch&) = delete;
  ActivityWatch& operator=(const ActivityWatch&) = delete;

  struct Heartbeat {
    int number = 0;
    std::string datapoint;
    long long lastMs = -1;  // -1: none seen
  };
  struct Dumps {
    std::string datapoint;
    long long lastMs = -1;
  };
  std::vector<Heartbeat> heartbeats() const;
  std::vector<Dumps> dumps() const;

  static constexpr int kMaxManagerNumber = 255;
  // The manager number of a heartbeat datapoint's name, or -1.
  static int heartbeatNumber(const std::string& datapoint);

 private:
  void seen(const DpIdentifier& id);

  DpEngine& engine_;
  Clock clock_;
  DpEngine::SessionId session_ = 0;
  mutable Mutex mutex_;
  // By datapoint number: the entry in heartbeats_ or dumps_.
  // By element: the entry in heartbeats_ or dumps_. Made before the
  // subscriptions and never changed after.
  std::map<DpIdentifier, size_t> heartbeatOf_;
  std::map<DpIdentifier, size_t> dumpsOf_;
  std::vector<Heartbeat> heartbeats_ GUARDED_BY(mutex_);
  std::vector<Dumps> dumps_ GUARDED_BY(mutex_);
};
