#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "DpEngine.h"
#include "LogPrefix.h"
#include "ServerBudgets.h"
#include "ServerFigures.h"
#include "net/FrameSocket.h"
#include "net/ServerAddress.h"
#include "net/WireFrame.h"

// Serves a datapoint engine to manager processes and clients over the
// frame protocol of platform/net/WireFrame.h: one poll loop on one thread,
// non-blocking sockets, one engine session per registered peer.
//
// A peer is disconnected, with one log line, when it sends a malformed,
// oversized or unexpected frame, when it has not sent a whole Hello within
// `helloTimeoutMs` of connecting, when a frame of it stays incomplete for
// `frameTimeoutMs`, when output for it would pile up unread past
// `maxQueuedOutput` (checked before the output is encoded), when the output
// of all peers together would pass `maxQueuedOutputTotal` or the input room
// of all peers `maxInputTotal` and it holds the most, or when it closes its
// end; the others are served on. A new connection is closed at once, with
// one line per episode, while `maxUnregistered` others wait for their Hello.
//
// A manager whose type and number already have a session is refused with
// the engine's reason, as long as the holder of the session is alive: a
// holder whose peer has closed its end is closed first (what it sent before
// is handled), and a connection whose peer has closed before its Hello is
// handled never registers. With an `authToken`, every peer whose Hello does
// not carry that token is refused; a source (an IP address, or the user of a
// Unix peer) that keeps failing gets its refusals later and later, and the
// failures of an interval are logged as one line. Texts that peers send are
// logged escaped and cut (escapePeerText).
class DpServer {
 public:
  // Milliseconds on a clock that never goes back; tests step their own.
  using Clock = std::function<long long()>;

  struct Options {
    // Bounds the memory a slow peer can hold in the server: output for a
    // peer that the socket does not take and that grows past this closes
    // the connection. The default holds several frames of the largest size.
    size_t maxQueuedOutput = kDefaultMaxQueuedOutput;
    // Bounds the output queued for all peers together, so that many slow
    // peers cannot add up to more than the machine has.
    size_t maxQueuedOutputTotal = kDefaultMaxQueuedOutputTotal;
    // Bounds the input room that all peers' buffers hold together: a peer
    // holds about as much as it has sent of a frame, and past this the peers
    // holding the most are disconnected first.
    size_t maxInputTotal = kDefaultMaxInputTotal;
    // How many connections may wait for their Hello at once; new ones
    // beyond this are closed at once.
    size_t maxUnregistered = kDefaultMaxUnregistered;
    // How long a new connection may take to send its whole Hello.
    long long helloTimeoutMs = kDefaultHelloTimeoutMs;
    // How long a frame may stay incomplete once its first byte is here.
    long long frameTimeoutMs = kDefaultFrameTimeoutMs;
    // Non-empty: every Hello must carry this token. Never logged.
    std::string authToken;
    // A Unix socket's group, or -1: with a group the socket gets it and mode
    // 0660, so that the group's members (operators, other services) may
    // connect; the directory must let them in as well. No effect on TCP.
    gid_t socketGroup = static_cast<gid_t>(-1);
    // Called at the end of every pass of the loop, before its closes, and
    // within a pass before any output leaves: a store of
    // the values (StateKeeper) commits here what the pass wrote, so that
    // nothing is shown or acknowledged that it has not stored. Called with
    // the engine's lock held at times: it must not call the engine.
    // Empty: nothing.
    std::function<void()> storeWrites;
    // Called between two passes, once a pass's output is sent and its
    // closes are done, with `idle` when the wait before it ended with
    // nothing to do: a store of the values does its upkeep here, away from
    // any output. Returns in how many ms it wants to be called again even
    // if nothing happens; -1: at the next pass. Empty: nothing.
    std::function<long long(bool idle)> betweenPasses;
    // Borrowed; one line per event, flushed.
    std::ostream* log = nullptr;  // null: standard output
    Clock clock;                  // null: the monotonic clock
    Clock wallClock;              // milliseconds since the epoch; null: the system clock
    // How each log line begins (LogPrefix.h), and the least level logged:
    // at Info, the default, the coming and going of command-line clients
    // (connected, and disconnected as they close) is not shown.
    LogForm logForm = LogForm::Plain;
    LogLevel logLevel = LogLevel::Info;
    // What the status (dpctl status, the metrics) says of the server.
    std::string version;
    std::string project;
    // Adds the state file's figures to a snapshot; called on the server's
    // thread, between two passes. Empty: none.
    std::function<void(ServerSnapshot&)> describeState;
  };
  static constexpr size_t kDefaultMaxQueuedOutput = 64u * 1024 * 1024;
  static constexpr size_t kDefaultMaxQueuedOutputTotal = 256u * 1024 * 1024;
  static constexpr size_t kDefaultMaxInputTotal = 128u * 1024 * 1024;
  static constexpr size_t kDefaultMaxUnregistered = 256;
  static constexpr long long kDefaultHelloTimeoutMs = 5 * 1000;
  static constexpr long long kDefaultFrameTimeoutMs = 30 * 1000;
  // Failed Hellos (no or a wrong auth token): the first of a quiet time is
  // logged at once, the others of the next interval as one line at its end.
  static constexpr long long kHelloFailureLogIntervalMs = 10 * 1000;
  // A source's first failures are answered at once; each one after them
  // waits kFirstHelloFailureDelayMs, doubling up to kMaxHelloFailureDelayMs,
  // and a source's refusals leave at least that far apart. A source that
  // has not failed for kHelloFailureMemoryMs starts afresh.
  static constexpr unsigned int kFreeHelloFailures = 3;
  static constexpr long long kFirstHelloFailureDelayMs = 100;
  static constexpr long long kMaxHelloFailureDelayMs = 1000;
  static constexpr long long kHelloFailureMemoryMs = 60 * 1000;

  // What the server holds and what it turned away, for tests and
  // diagnostics: as of the end of the last poll pass. The peaks are the
  // most seen at any point, also within a pass.
  struct Accounting {
    size_t inputRoom = 0;  // bytes of input room the connections hold
    size_t peakInputRoom = 0;
    size_t queuedOutput = 0;                   // bytes of output queued for all peers
    size_t peakQueuedOutput = 0;               // as counted each time output is queued
    size_t peakPeerOutput = 0;                 // the most one peer's queue has held
    size_t unregistered = 0;                   // connections waiting for their Hello
    unsigned long long droppedForInput = 0;    // past maxInputTotal
    unsigned long long droppedForOutput = 0;   // past maxQueuedOutput or the total
    unsigned long long closedAtAccept = 0;     // past maxUnregistered
    unsigned long long failedHellos = 0;       // no or a wrong auth token
    unsigned long long heldRefusals = 0;       // of them, answered later
    unsigned long long closedBeforeHello = 0;  // the peer had closed: never registered
    unsigned long long deadHoldersClosed = 0;  // a new Hello found its number's holder gone
  };

  // `engine` is borrowed and must outlive the server.
  DpServer(DpEngine& engine, const Options& options);
  ~DpServer();
  DpServer(const DpServer&) = delete;
  DpServer& operator=(const DpServer&) = delete;

  // Binds and listens. A Unix address in the default per-user directory
  // gets that directory made with mode 0700; every Unix socket gets mode
  // 0600 (0660 and its group with Options::socketGroup); a stale socket
  // file (connecting to it is refused) is replaced, one that this user may
  // not connect to is left alone. A TCP address without a host binds to
  // loopback; port 0 takes a free port; without an auth token a warning
  // that the listener is open to every local user is logged. False with
  // `error` set.
  bool listen(const std::string& address, std::string& error);
  // The address listened on, with the port actually bound.
  std::string boundAddress() const;

  // Serves until stop(); then closes every connection in the order they
  // were made and removes the socket file. REQUIRES: listen() succeeded.
  void run();
  // Asks run() to end. Safe from a signal handler and from other threads.
  void stop();
  // Safe from other threads.
  Accounting accounting() const;
  // The server's figures as of now, for dpctl status and the metrics.
  // REQUIRES: called on the server's thread (between passes, or from a
  // frame's handling).
  ServerSnapshot snapshot();
  // The same from another thread: the server makes it after its current
  // pass. False when run() does not make one within `timeoutMs` (it is not
  // running, or it is stopping).
  bool requestSnapshot(ServerSnapshot& out, long long timeoutMs);

 private:
  // One peer's connection (ServerConnection.h).
  struct Connection;

  // --- The event loop (DpServer.cpp) ---
  // One poll pass: reads and handles what the peers sent, sends what was
  // queued for them, commits the pass's writes, accepts new connections.
  void pollOnce(std::vector<pollfd>& fds);
  int pollTimeoutMs() const;
  void acceptAll();
  void pauseAccepting(const std::string& why);
  // Reads what `c` sent and hands each whole frame to handleFrame.
  void serviceInput(Connection& c, FrameSocket::Frame& frame);
  void expireSilentPeers();
  void closeDropped();
  // Marks `c` to be closed at the end of the pass, for `reason`; nothing
  // more is read from it or sent to it.
  void drop(Connection& c, const std::string& reason);
  void closeConnection(Connection& c, const std::string& reason);
  std::string peerName(const Connection& c) const;
  void logLine(const std::string& line) { logLine(LogLevel::Info, line); }
  void logLine(LogLevel level, const std::string& line);
  long long nowMs() const;
  long long wallNowMs() const;
  void publishAccounting();
  // Makes the snapshot another thread asked for, if any.
  void publishSnapshot();
  void storeWrites() {
    if (options_.storeWrites)
      options_.storeWrites();
  }

  // --- The protocol (ServerProtocol.cpp) ---
  // What one whole frame of `c` does; a frame that is malformed or not
  // expected drops `c`.
  void handleFrame(Connection& c, const std::vector<uint8_t>& payload, FrameType type);
  void registerPeer(Connection& c, const std::vector<uint8_t>& payload);
  // A new Hello claims the number of `holder`: false while the holder is
  // alive. One whose peer has closed is read to its end and closed now.
  bool retireDeadHolder(Connection& holder);
  void failHello(Connection& c, const std::string& why);
  void sendHeldRefusals();
  void logHelloFailures(bool final);
  std::string sourceOf(Connection& c);
  // Counts a write of `count` values that the engine answered with
  // `written`, and logs it when refused.
  void countWrite(Connection& c, int written, size_t count);
  void refuse(Connection& c, const std::string& logged, const std::string& told);
  void queueMessage(Connection& c, const DpMsg& msg);
  // A hotlink of the engine, added as one group to the peer's open hotlink
  // frame (see Connection), so that the hotlinks that follow each other for
  // one peer leave as one frame. False when it does not fit in a frame.
  void queueHotLink(Connection& c, const DpEngine::HotLinkItem* items, size_t count);
  bool appendHotLinkGroup(Connection& c, const DpEngine::HotLinkItem* items, size_t count);

  // --- The budgets (ServerBudgets.cpp): carrying out what budgets_ decides ---
  // Counts the input room that `c` holds now into budgets_.
  void countInput(Connection& c);
  // Past maxInputTotal, drops the peers that budgets_ chooses.
  void boundTotalInput();
  // Makes room for `bytes` more output for `c` within its own bound and the
  // total, before they are encoded: false, with `c` dropped, when they do
  // not fit (other peers holding more may be dropped first).
  bool admitOutput(Connection& c, size_t bytes);
  // Holds the output just queued for `c` (its queue held `before`) to the
  // bounds: the total of all peers, the eager flush, the peer's own bound.
  void boundQueued(Connection& c, size_t before);
  // Sends what the socket takes of `c`'s output now, after the pass's
  // writes are committed; a failed send drops `c`.
  void flushOutput(Connection& c);
  // Counts all queued output into budgets_; past the total bound, counting
  // `extra` more for `adding`, drops the peers that budgets_ chooses.
  void boundTotalOutput(Connection* adding = nullptr, size_t extra = 0);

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
  // Out of descriptors: the listener is left out of the poll until a
  // connection closes or acceptResumeAtMs_ passes.
  bool acceptPaused_ = false;
  long long acceptResumeAtMs_ = 0;
  bool lastPollIdle_ = false;          // the last poll ended by its timeout
  long long betweenPassesDueMs_ = -1;  // when Options::betweenPasses asked to be called
  bool acceptShortageLogged_ = false;  // once per shortage, not once per try
  // The bounds from options_, the totals, the peaks and the drops counted.
  ServerBudgets budgets_;
  // The frame being handled, kept from pass to pass: its payload's room is
  // allocated once, not for every peer's every pass. The second is for the
  // last frames of a dead holder, read while a Hello is handled.
  FrameSocket::Frame frame_;
  FrameSocket::Frame holderFrame_;
  // New connections are being closed at once: logged once per episode.
  bool unregisteredFullLogged_ = false;
  // Failed Hellos by source (see kFreeHelloFailures).
  struct HelloSource {
    unsigned int failures = 0;
    long long lastFailureMs = 0;
    long long lastRefusalMs = 0;  // when its latest refusal is (or was) sent
  };
  std::unordered_map<std::string, HelloSource> helloSources_;
  // The failed Hellos not logged yet: since when (-1: a quiet time, the
  // next one is logged at once), how many, why and from where.
  long long helloFailuresSinceMs_ = -1;
  unsigned long long helloFailuresNoToken_ = 0;
  unsigned long long helloFailuresWrongToken_ = 0;
  std::map<std::string, unsigned long long> helloFailureSources_;
  Accounting stats_;  // the server thread's
  mutable std::mutex publishedMutex_;
  Accounting published_;
  long long startedAtMs_ = 0;
  // The heartbeats and dumps of the project, as the server sees them written.
  std::unique_ptr<ActivityWatch> activity_;
  // Why the last peer with a manager type and number left.
  std::map<std::pair<int, int>, std::string> lastLeft_;
  // A snapshot asked for by another thread (requestSnapshot): the loop
  // checks the flag once a pass and then makes it.
  std::atomic<bool> snapshotWanted_{false};
  std::mutex snapshotMutex_;
  std::condition_variable snapshotReady_;
  unsigned long long snapshotSerial_ = 0;  // guarded by snapshotMutex_
  ServerSnapshot requested_;               // guarded by snapshotMutex_
};
