// The event loop: listening, accepting, the poll passes, the timeouts and
// the closes, and the figures of the server. What a peer's frames do is in
// ServerProtocol.cpp, the bounds of what it holds in ServerBudgets.cpp.
#include "DpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "PeerText.h"
#include "Resources.h"
#include "ServerConnection.h"
#include "net/FrameSocket.h"
#include "net/RemoteSession.h"
#include "net/TcpLiveness.h"
#include "net/WireCodec.h"

namespace {

// Connections waiting to be accepted; far more than the managers of a system.
constexpr int kListenBacklog = 128;
// Out of descriptors, accept() is tried again after this long at the
// latest, even when no connection has closed (another process may have
// given some back).
constexpr long long kAcceptBackoffMs = 500;

// The IP address of a TCP peer, for the log lines of failed Hellos.
std::string addressText(const sockaddr_storage& from) {
  // The text stays empty for another address family or when inet_ntop fails, and the last line
  // turns that into words.
  char text[INET6_ADDRSTRLEN] = "";
  if (from.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, text, sizeof(text));
  } else if (from.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, text, sizeof(text));
  }
  return text[0] != 0 ? text : "an unknown address";
}

// Who is at the other end, for the status: "IP:PORT" of a TCP peer,
// "uid U pid P" of a Unix one.
std::string peerAddressText(int fd, const sockaddr_storage& from) {
  if (from.ss_family == AF_INET || from.ss_family == AF_INET6) {
    const bool v4 = from.ss_family == AF_INET;
    const unsigned port = ntohs(v4 ? reinterpret_cast<const sockaddr_in&>(from).sin_port
                                   : reinterpret_cast<const sockaddr_in6&>(from).sin6_port);
    const std::string host = addressText(from);
    return (v4 ? host : "[" + host + "]") + ":" + std::to_string(port);
  }
  ucred cred{};
  socklen_t length = sizeof(cred);
  // A Unix peer's address usually says nothing about it, so the kernel is asked for the
  // credentials of the process at the other end.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0)
    return "uid " + std::to_string(cred.uid) + " pid " + std::to_string(cred.pid);
  return "unknown";
}

// Compares the spelling and resolves nothing. The answer only chooses the wording of the warning
// in listen().
bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// Reads errno at the moment of the call, so use it before any other call that could change errno.
std::string errnoText() {
  return std::strerror(errno);
}

// The default socket lives in a directory of its own that only its user may enter.
bool preparePrivateDirectory(const std::string& dir, std::string& error) {
  // An existing directory is no error here; whether it may be used is decided by the checks that
  // follow.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + errnoText();
    return false;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put in place of the directory fails the
  // directory test below instead of leading elsewhere.
  if (lstat(dir.c_str(), &st) != 0) {
    error = "cannot inspect " + dir + ": " + errnoText();
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    error = dir + " is not a directory of this user; refusing to listen there";
    return false;
  }
  // 077 selects the rights of group and others. Mode 0750 leaves 050 and is refused; 0700 leaves
  // 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%03o", static_cast<unsigned>(st.st_mode & 0777));
    error = dir + " is open to other users (mode " + mode + "); refusing to listen there";
    return false;
  }
  return true;
}

}  // namespace

using server_internal::durationText;

DpServer::DpServer(DpEngine& engine, const Options& options)
    : engine_(engine),
      options_(options),
      budgets_({options.maxQueuedOutput, options.maxQueuedOutputTotal, options.maxInputTotal}) {
  startedAtMs_ = nowMs();
  // The watch reads time through nowMs(), so its heartbeat times and the server's deadlines share
  // one clock, also when the options supply it.
  activity_.reset(new ActivityWatch(engine_, [this] { return nowMs(); }));
  int fds[2];
  // stop() and requestSnapshot() write to this pipe to end a sleeping poll. It is non-blocking so
  // that a full pipe cannot hold up a writer and pollOnce() can read it until it is empty. A
  // failure here is reported by listen().
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

DpServer::~DpServer() {
  // After run() the list is empty and this does nothing; it matters when the server is destroyed
  // without run() having finished.
  for (auto& c : connections_) {
    if (c->session != 0)
      engine_.closeSession(c->session);
  }
  connections_.clear();
  if (listenFd_ >= 0)
    close(listenFd_);
  // The path is set only after this server's own bind succeeded, so another server's socket file
  // is not removed here.
  if (!socketPath_.empty())
    unlink(socketPath_.c_str());
  if (wakeRead_ >= 0)
    close(wakeRead_);
  if (wakeWrite_ >= 0)
    close(wakeWrite_);
}

// The clock for all deadlines and ages in this file. Without an option it is monotonic, so setting
// the system time does not expire peers.
long long DpServer::nowMs() const {
  if (options_.clock)
    return options_.clock();
  return monotonicMicros() / 1000;
}

// The calendar time, for log lines and for display; no timeout is computed from it.
long long DpServer::wallNowMs() const {
  if (options_.wallClock)
    return options_.wallClock();
  return wallClockMs();
}

void DpServer::logLine(LogLevel level, const std::string& line) {
  // A higher level number means more detail, so a line above the configured level is left out.
  if (static_cast<int>(level) > static_cast<int>(options_.logLevel))
    return;
  std::ostream& out = options_.log != nullptr ? *options_.log : std::cout;
  out << logPrefix(options_.logForm, level, wallNowMs()) << "dpserver: " << line << std::endl;
}

// Opens the one listener, Unix or TCP. On failure it returns false with `error` set and closes the
// descriptor it made. run() has nothing to accept from until this has succeeded.
bool DpServer::listen(const std::string& address, std::string& error) {
  if (wakeRead_ < 0) {
    error = "cannot make the wake-up pipe";
    return false;
  }
  if (!ServerAddress::parse(address, address_, error))
    return false;
  if (address_.kind == ServerAddress::Kind::Unix) {
    const std::string& path = address_.path;
    ServerAddress defaultAddress;
    std::string ignored;
    // Only the default path has its directory created and checked; for any other path the
    // directory is the caller's concern.
    if (ServerAddress::parse(defaultServerAddress(), defaultAddress, ignored) &&
        defaultAddress.path == path && !preparePrivateDirectory(parentDirectory(path), error)) {
      return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        error = path + " exists and is not a socket";
        return false;
      }
      std::string probeError;
      int probeErrno = 0;
      // A file left by a dead server and the socket of a live one look alike on disk, so a
      // connection attempt decides. Success means that another server answers there, and this one
      // gives way.
      int probe = connectToServer(address_, probeError, &probeErrno);
      if (probe >= 0) {
        close(probe);
        error = "another server is listening at " + address;
        return false;
      }
      // Only a refused connection shows that no server is there; a socket
      // this user may not connect to may well be in use by its owner.
      if (probeErrno != ECONNREFUSED && probeErrno != ENOENT) {
        error = "the socket " + path + " exists and may be in use (" + std::strerror(probeErrno) +
                "); not taking it over";
        return false;
      }
      unlink(path.c_str());  // stale: its server is gone
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = "socket: " + errnoText();
      return false;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // The socket is made 0600 from the start, so no other user can slip in
    // between bind and chmod.
    mode_t oldMask = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    // Saved before umask() and the clean-up, so that the message names the reason bind failed. The
    // mask belongs to the whole process and is therefore put back on both outcomes.
    int bindErrno = errno;
    umask(oldMask);
    if (rc != 0) {
      error = "cannot bind " + address + ": " + std::strerror(bindErrno);
      close(fd);
      return false;
    }
    // Set as soon as the file exists, so that the destructor removes it even if one of the steps
    // below fails.
    socketPath_ = path;
    chmod(path.c_str(), 0600);
    // A group of -1 means none was asked for. The owner group is changed first and the mode
    // widened to 0660 only afterwards, so the group the file had before does not get access in
    // between.
    if (options_.socketGroup != static_cast<gid_t>(-1) &&
        (chown(path.c_str(), static_cast<uid_t>(-1), options_.socketGroup) != 0 ||
         chmod(path.c_str(), 0660) != 0)) {
      error = "cannot give " + path + " to group " + std::to_string(options_.socketGroup) + ": " +
              errnoText();
      close(fd);
      return false;
    }
    if (::listen(fd, kListenBacklog) != 0) {
      error = "cannot listen at " + address + ": " + errnoText();
      close(fd);
      return false;
    }
    listenFd_ = fd;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(address_.port);
  int rc = getaddrinfo(address_.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + address + ": " + gai_strerror(rc);
    return false;
  }
  // Only the first address found is used; a host name with several addresses is listened to on one
  // of them.
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  found->ai_protocol);
  if (fd < 0) {
    error = "socket: " + errnoText();
    freeaddrinfo(found);
    return false;
  }
  int one = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
    error = "cannot listen at " + address + ": " + errnoText();
    close(fd);
    freeaddrinfo(found);
    return false;
  }
  freeaddrinfo(found);
  listenFd_ = fd;
  // With port 0 the kernel picks the port. Reading it back makes boundAddress() and the warning
  // below show the real number.
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    if (bound.ss_family == AF_INET) {
      address_.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    } else if (bound.ss_family == AF_INET6) {
      address_.port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
  }
  if (options_.authToken.empty()) {
    logLine(LogLevel::Warning,
            "warning: the TCP listener at " + address_.toString() +
                " asks for no auth token: it is open to every local user" +
                (isLoopbackHost(address_.host) ? "" : " and to every host that reaches it") +
                "; give it a token file to admit only the peers that know the token");
  }
  return true;
}

std::string DpServer::boundAddress() const {
  return address_.toString();
}

// Returns a copy made under the lock, so other threads can ask while the loop keeps working on its
// own stats_.
DpServer::Accounting DpServer::accounting() const {
  std::lock_guard<std::mutex> lock(publishedMutex_);
  return published_;
}

void DpServer::publishAccounting() {
  const ServerBudgets::Figures& budgetFigures = budgets_.figures();
  stats_.inputRoom = budgets_.inputRoom();
  stats_.peakInputRoom = budgetFigures.peakInputRoom;
  stats_.queuedOutput = budgets_.queuedOutput();
  stats_.peakQueuedOutput = budgetFigures.peakQueuedOutput;
  stats_.peakPeerOutput = budgetFigures.peakPeerOutput;
  stats_.droppedForInput = budgetFigures.droppedForInput;
  stats_.droppedForOutput = budgetFigures.droppedForOutput;
  // Dropped connections that are not yet closed are left out, so this counts the peers that can
  // still register.
  size_t unregistered = 0;
  for (const auto& c : connections_) {
    if (!c->closing && !c->registered)
      ++unregistered;
  }
  stats_.unregistered = unregistered;
  // The figures are gathered before the lock is taken; readers wait only for the copy.
  std::lock_guard<std::mutex> lock(publishedMutex_);
  published_ = stats_;
}

void DpServer::stop() {
  // The flag is set before the byte is written, so a loop woken by the byte finds it set. If the
  // pipe is full the write fails, but then the pipe is readable already and poll returns anyway.
  stopping_.store(true);
  if (wakeWrite_ >= 0) {
    char byte = 1;
    ssize_t ignored = write(wakeWrite_, &byte, 1);
    (void)ignored;
  }
}

std::string DpServer::peerName(const Connection& c) const {
  std::string name = "connection " + std::to_string(c.id);
  // Before a Hello there is no type, number or program to show, so the connection id has to do.
  if (!c.registered && c.program.empty())
    return name;
  std::string kind = c.who.getManType() == CLIENT_MAN ? "client " : "manager ";
  // Gives for example "manager 3/2 (prog, connection 7)". The program name comes from the peer, so
  // it is escaped before it reaches a log line.
  return kind + std::to_string(c.who.getManType()) + "/" + std::to_string(c.who.getManNum()) +
         " (" + (c.program.empty() ? "?" : escapePeerText(c.program)) + ", " + name + ")";
}

void DpServer::pauseAccepting(const std::string& why) {
  acceptPaused_ = true;
  acceptResumeAtMs_ = nowMs() + kAcceptBackoffMs;
  // One line per shortage. The flag is cleared in acceptAll() once the backlog has been emptied,
  // not when the pause ends, so repeated failed attempts stay quiet.
  if (acceptShortageLogged_)
    return;
  acceptShortageLogged_ = true;
  logLine("cannot accept connections: " + why +
          "; serving the connected peers, accepting again once a connection closes");
}

// Takes everything in the backlog until accept4 reports that nothing is left. `waiting` is counted
// once and then kept up to date by hand, since each connection accepted here starts without a
// Hello.
void DpServer::acceptAll() {
  size_t waiting = 0;  // connections waiting for their Hello
  for (const auto& c : connections_) {
    if (!c->closing && !c->registered)
      ++waiting;
  }
  while (true) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(from);
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &fromLength,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // A signal came in or the peer left before it was accepted; neither says anything about the
      // next connection in the backlog.
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays in the backlog, so the listener stays
        // readable: polling it now would spin.
        pauseAccepting(errnoText());
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (acceptShortageLogged_) {
          acceptShortageLogged_ = false;
          logLine("accepting connections again");
        }
      } else {
        logLine("accept failed: " + errnoText());
      }
      return;
    }
    if (waiting >= options_.maxUnregistered) {
      // Each would hold its Hello's room until its timeout: a flood of
      // them is turned away at the door, with one line, not one each.
      close(fd);
      ++stats_.closedAtAccept;
      if (!unregisteredFullLogged_) {
        unregisteredFullLogged_ = true;
        logLine(std::to_string(waiting) +
                " connections are waiting for their Hello, the most allowed "
                "(--max-unregistered): closing new connections at once until fewer wait");
      }
      continue;
    }
    // The episode ends once the waiting ones are down to half the bound,
    // so a bound held full does not log a line for every connection.
    if (waiting * 2 <= options_.maxUnregistered)
      unregisteredFullLogged_ = false;
    ++waiting;
    std::string source;
    if (address_.kind == ServerAddress::Kind::Tcp) {
      source = addressText(from);
      int one = 1;
      // Sends small frames at once instead of letting the kernel gather them. The option belongs
      // to TCP, hence the test for the address kind.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // Best effort: without it a vanished manager keeps its number taken.
      std::string ignored;
      applyTcpLiveness(fd, kServerTcpLiveness, ignored);
    }
    std::unique_ptr<Connection> c(new Connection());
    c->id = nextConnectionId_++;
    c->socket.reset(new FrameSocket(fd));
    // A peer that has not registered yet may send no payload larger than a Hello needs, which
    // bounds what it can make the server buffer.
    c->socket->setMaxPayload(kMaxHelloPayload);
    // The Hello timeout in expireSilentPeers() counts from here.
    c->acceptedAtMs = nowMs();
    c->counters.connectedAtMs = c->acceptedAtMs;
    c->counters.connectedAtWallMs = wallNowMs();
    c->counters.peer = peerAddressText(fd, from);
    c->source = std::move(source);
    connections_.push_back(std::move(c));
  }
}

// Marks the connection and frees its buffers, but leaves it in the list. Callers may be in the
// middle of a loop over connections_, so the real close waits for closeDropped(). The first reason
// given is kept.
void DpServer::drop(Connection& c, const std::string& reason) {
  if (c.closing)
    return;
  c.closing = true;
  c.closeReason = reason;
  // Nothing more is read from it or sent to it: what it holds is given
  // back now, not at the end of the pass, so the totals count what is held.
  if (c.socket != nullptr) {
    c.socket->discardInput();
    c.socket->discardOutput();
  }
  // The buffers have just been emptied, so the shared input total has to be brought up to date as
  // well.
  countInput(c);
}

// Reads what has arrived and handles each complete frame. `frame` is passed in so that its storage
// can serve one connection after another.
void DpServer::serviceInput(Connection& c, FrameSocket::Frame& frame) {
  std::string error;
  FrameSocket::ReadResult read = c.socket->readAvailable(error);
  countInput(c);
  bool handled = false;
  // handleFrame() may drop this connection, so the state is tested again before each further
  // frame.
  while (!c.closing) {
    std::string frameError;
    FrameSocket::FrameResult r = c.socket->nextFrame(frame, frameError);
    if (r == FrameSocket::FrameResult::NeedMore)
      break;
    if (r == FrameSocket::FrameResult::Malformed) {
      drop(c, "malformed frame: " + frameError);
      break;
    }
    ++c.counters.framesIn;
    c.counters.bytesIn += kFrameHeaderSize + frame.payload.size();
    handleFrame(c, frame.payload, frame.type);
    handled = true;
  }
  if (!c.closing) {
    // What is left is the start of the next frame: its clock starts now.
    if (c.socket->bufferedInput() == 0) {
      // -1 stands for no unfinished frame, and the two timeout functions then skip the check.
      c.partialSinceMs = -1;
    } else if (handled || c.partialSinceMs < 0) {
      // The clock restarts only after a complete frame was handled. A peer that sends one frame
      // byte by byte keeps its first start time and runs into the timeout.
      c.partialSinceMs = nowMs();
    }
    // Judged after the frames: what a peer sent just before it closed is still carried out.
    if (read == FrameSocket::ReadResult::Closed) {
      drop(c, c.socket->bufferedInput() > 0 ? "closed by the peer in the middle of a frame"
                                            : "closed by the peer");
    } else if (read == FrameSocket::ReadResult::Failed) {
      drop(c, "receive failed: " + error);
    }
  }
  // Counted once after reading and again here, because handling frames has emptied part of the
  // buffer; the check of the total then works with the current amount.
  countInput(c);
  boundTotalInput();
}

// The final close: ends the engine session, records why a manager left, logs, and frees the
// socket. A null socket marks the connection as closed, which makes a second call harmless.
void DpServer::closeConnection(Connection& c, const std::string& reason) {
  if (c.socket == nullptr)
    return;  // closed already (a dead holder, closed as a Hello claimed its number)
  if (c.session != 0) {
    engine_.closeSession(c.session);
    c.session = 0;
  }
  // Kept by type and number beyond the life of the connection; snapshot() shows it for missing
  // managers and for ones that have come back.
  if (c.registered && c.who.getManType() != CLIENT_MAN)
    lastLeft_[{c.who.getManType(), c.who.getManNum()}] = reason;
  if (!c.refused) {
    if (c.registered) {
      // A client that closes by itself is everyday business and is logged for debugging only; a
      // manager that leaves, or a client lost for another reason, is logged at the normal level.
      const bool ordinary = c.who.getManType() == CLIENT_MAN && reason == "closed by the peer";
      logLine(ordinary ? LogLevel::Debug : LogLevel::Info,
              "disconnected " + peerName(c) + ": " + reason);
    } else {
      logLine("closed " + peerName(c) + " before it registered: " + reason);
    }
  }
  c.socket.reset();
  countInput(c);
}

// Finds the nearest deadline, so that poll wakes in time for the work that run() does after it. A
// deadline added elsewhere must be considered here too, or it is noticed only when something else
// wakes the loop.
int DpServer::pollTimeoutMs() const {
  long long next = -1;
  auto consider = [&next](long long deadline) {
    if (next < 0 || deadline < next)
      next = deadline;
  };
  if (acceptPaused_)
    consider(acceptResumeAtMs_);
  if (betweenPassesDueMs_ >= 0)
    consider(betweenPassesDueMs_);
  if (helloFailuresSinceMs_ >= 0)
    consider(helloFailuresSinceMs_ + kHelloFailureLogIntervalMs);
  for (const auto& c : connections_) {
    if (c->closing)
      continue;
    // A refused peer waits for its answer to fall due, and that replaces its Hello deadline.
    if (c->refusalDueMs >= 0) {
      consider(c->refusalDueMs);
    } else if (!c->registered) {
      consider(c->acceptedAtMs + options_.helloTimeoutMs);
    }
    if (c->partialSinceMs >= 0)
      consider(c->partialSinceMs + options_.frameTimeoutMs);
  }
  // With no deadline at all, poll may sleep until a descriptor is ready.
  if (next < 0)
    return -1;
  // With a deadline of 1000 and the time at 990 the wait is 10 and the result 11. A deadline
  // already past gives 0, and the cap of 60 s keeps the value within an int; the loop then simply
  // computes it anew.
  long long wait = next - nowMs();
  if (wait < 0)
    return 0;
  // The clock is read in whole milliseconds; one more lands past the deadline.
  return static_cast<int>(std::min<long long>(wait + 1, 60 * 1000));
}

void DpServer::expireSilentPeers() {
  long long now = nowMs();
  for (auto& c : connections_) {
    if (c->closing)
      continue;
    if (c->refusalDueMs >= 0)
      continue;  // refused, its answer held back: sent when it is due
    if (!c->registered && now - c->acceptedAtMs >= options_.helloTimeoutMs) {
      drop(*c, "no complete Hello within " + durationText(options_.helloTimeoutMs));
    } else if (c->partialSinceMs >= 0 && now - c->partialSinceMs >= options_.frameTimeoutMs) {
      drop(*c, "a frame stayed incomplete for " + durationText(options_.frameTimeoutMs));
    }
  }
  // The pause is over by time; closeDropped() ends it sooner when a connection closes.
  if (acceptPaused_ && now >= acceptResumeAtMs_)
    acceptPaused_ = false;
  sendHeldRefusals();
  logHelloFailures(false);
}

void DpServer::closeDropped() {
  // The index moves on only past connections that stay: after an erase the next one has moved to
  // the same place.
  for (size_t i = 0; i < connections_.size();) {
    Connection& c = *connections_[i];
    if (!c.closing) {
      ++i;
      continue;
    }
    closeConnection(c, c.closeReason);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    // Resumes at the next poll without waiting for the rest of the back-off.
    acceptPaused_ = false;  // a descriptor is free again
  }
}

// One pass: wait, read, flush, store, bound the output, accept. Entry 0 is the wake-up pipe, 1 the
// listener, and 2 + i belongs to connections_[i]. That match holds because drop() only marks
// connections and nothing is erased during the pass.
void DpServer::pollOnce(std::vector<pollfd>& fds) {
  size_t count = connections_.size();
  fds.assign(2 + count, pollfd{});
  fds[0].fd = wakeRead_;
  fds[0].events = POLLIN;
  fds[1].fd = acceptPaused_ ? -1 : listenFd_;  // poll passes over a negative descriptor
  fds[1].events = POLLIN;
  for (size_t i = 0; i < count; ++i) {
    Connection& c = *connections_[i];
    fds[2 + i].fd = c.socket->fd();
    // A refused peer is no longer read, and one without pending output is not asked about writing,
    // since a writable socket would end every poll at once. Hang-ups and errors are reported even
    // when not asked for.
    fds[2 + i].events = static_cast<short>((c.refused ? 0 : POLLIN) |
                                           (c.socket->pendingOutput() > 0 ? POLLOUT : 0));
  }
  const int ready = poll(fds.data(), fds.size(), pollTimeoutMs());
  lastPollIdle_ = ready == 0;
  if (ready < 0) {
    // An interrupted poll is not a failure; the loop just comes round again.
    if (errno != EINTR) {
      logLine("poll failed: " + errnoText());
      stopping_.store(true);
    }
    return;
  }
  if (fds[0].revents != 0) {
    char buf[64];
    // Emptied completely: several wake-ups may have piled up, and a byte left behind would end the
    // next poll at once.
    while (read(wakeRead_, buf, sizeof(buf)) > 0) {
    }
  }
  if (stopping_.load())
    return;
  for (size_t i = 0; i < count; ++i) {
    Connection& c = *connections_[i];
    short revents = fds[2 + i].revents;
    // Tested again for each peer, because the frames of an earlier one in this pass may have led
    // to this one being dropped.
    if (c.closing || revents == 0)
      continue;
    // A hang-up is read like input, so the peer's last frames are handled before the read reports
    // the end.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      if (c.refused) {
        drop(c, "refused");  // the peer left before reading its refusal
      } else {
        serviceInput(c, frame_);
      }
    }
  }
  // Writes of one peer queue hotlinks for others; send them all now,
  // not when the next poll happens to wake up.
  for (auto& c : connections_) {
    if (!c->closing && c->socket->pendingOutput() > 0)
      flushOutput(*c);
  }
  // Before this pass's closes, and for the writes that showed nobody anything.
  storeWrites();
  // Checked after the flush, so output that the sockets have just taken does not count against the
  // peers.
  boundTotalOutput();
  // Accepting comes last because it appends to connections_, and the new connections have no entry
  // in `fds` for this pass.
  if (fds[1].revents & POLLIN)
    acceptAll();
}

// Runs on the calling thread until stop(). Timeouts come before closeDropped(), so a peer that
// expires is closed in the same pass, and the figures are published after the closes.
void DpServer::run() {
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    pollOnce(fds);
    if (stopping_.load())
      break;
    expireSilentPeers();
    closeDropped();
    if (options_.betweenPasses) {
      // The hook returns how many milliseconds may pass before it wants to run again, and a
      // negative value sets no deadline. It may still be called earlier, as it runs after each
      // pass.
      const long long wait = options_.betweenPasses(lastPollIdle_);
      betweenPassesDueMs_ = wait < 0 ? -1 : nowMs() + wait;
    }
    publishAccounting();
    if (snapshotWanted_.load(std::memory_order_relaxed))
      publishSnapshot();
  }
  for (auto& c : connections_) {
    if (c->socket == nullptr)
      continue;
    // So that the peer can tell this close from a drop (see WireCodec.h).
    if (c->registered && !c->refused && !c->closing)
      encodeMessage(c->socket->output(), DpMsg(kServerStoppingNotice));
    std::string ignored;
    // A single attempt on a non-blocking socket: a peer that does not read cannot delay the
    // shutdown, but may miss the notice.
    c->socket->flush(ignored);
    // One dropped in the last pass is closed for its own reason.
    closeConnection(*c, c->closing ? c->closeReason : "the server is stopping");
  }
  connections_.clear();
  logHelloFailures(true);
  publishAccounting();
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
  if (!socketPath_.empty()) {
    unlink(socketPath_.c_str());
    // Cleared so that the destructor does not unlink the path again, by which time a new server
    // may have its own socket there.
    socketPath_.clear();
  }
}

// Reads connections_ and stats_ without a lock, so it belongs on the loop's thread; other threads
// go through requestSnapshot().
ServerSnapshot DpServer::snapshot() {
  const long long now = nowMs();
  ServerSnapshot s;
  s.version = options_.version;
  s.project = options_.project;
  if (listenFd_ >= 0)
    s.listeners.push_back(boundAddress());
  s.tokenRequired = !options_.authToken.empty();
  s.uptimeMs = now - startedAtMs_;
  s.wallNowMs = wallNowMs();
  s.failedHellos = stats_.failedHellos;
  s.droppedForInput = budgets_.figures().droppedForInput;
  s.droppedForOutput = budgets_.figures().droppedForOutput;
  s.closedAtAccept = stats_.closedAtAccept;
  s.inputRoom = budgets_.inputRoom();
  const std::vector<ActivityWatch::Heartbeat> beats = activity_->heartbeats();
  // Holds pointers into `beats`, which therefore must not change or go away before the last
  // lookup.
  std::map<int, const ActivityWatch::Heartbeat*> beatOf;
  for (const ActivityWatch::Heartbeat& b : beats)
    beatOf[b.number] = &b;
  std::map<int, bool> connected;
  for (const auto& c : connections_) {
    if (c->closing || c->socket == nullptr)
      continue;
    ConnectionFigures f;
    f.id = c->id;
    f.kind = !c->registered                      ? "unregistered"
             : c->who.getManType() == CLIENT_MAN ? "client"
                                                 : "manager";
    f.type = c->who.getManType();
    f.number = c->who.getManNum();
    f.program = escapePeerText(c->program);
    f.counters = c->counters;
    f.connectedForMs = now - c->counters.connectedAtMs;
    f.queuedOutput = c->socket->pendingOutput();
    s.queuedOutputTotal += f.queuedOutput;
    if (f.kind == "manager") {
      connected[f.number] = true;
      auto beat = beatOf.find(f.number);
      if (beat != beatOf.end()) {
        f.heartbeatListed = true;
        // -1 says that no heartbeat has been seen, so it must not be read as an age.
        f.heartbeatAgeMs = beat->second->lastMs < 0 ? -1 : now - beat->second->lastMs;
        // None seen yet counts from when it connected.
        const long long age = f.heartbeatAgeMs >= 0 ? f.heartbeatAgeMs : f.connectedForMs;
        f.stale = age > kStaleHeartbeatMs;
      }
      auto left = lastLeft_.find({f.type, f.number});
      if (left != lastLeft_.end())
        f.previousLeft = left->second;
    }
    s.connections.push_back(std::move(f));
  }
  // What is left are numbers with a heartbeat datapoint but no connected manager.
  for (const ActivityWatch::Heartbeat& b : beats) {
    if (connected.count(b.number) != 0)
      continue;
    ServerSnapshot::Missing m;
    m.number = b.number;
    m.datapoint = b.datapoint;
    m.heartbeatAgeMs = b.lastMs < 0 ? -1 : now - b.lastMs;
    // A heartbeat knows only the number while the key also holds the type, so all entries are
    // searched. If several types used the number, the highest type's reason remains.
    for (const auto& left : lastLeft_) {
      if (left.first.second == b.number)
        m.lastLeft = left.second;
    }
    s.missing.push_back(std::move(m));
  }
  for (const ActivityWatch::Dumps& d : activity_->dumps())
    s.instances.push_back({d.datapoint, d.lastMs < 0 ? -1 : now - d.lastMs});
  // Called last, so the hook sees the filled snapshot and can add to it.
  if (options_.describeState)
    options_.describeState(s);
  return s;
}

void DpServer::publishSnapshot() {
  // Cleared before the snapshot is made: a request that arrives meanwhile sets it again and is
  // served by a later pass, not lost.
  snapshotWanted_.store(false);
  // Built outside the lock, so that requesters are held up only for the move.
  ServerSnapshot made = snapshot();
  {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    requested_ = std::move(made);
    ++snapshotSerial_;
  }
  snapshotReady_.notify_all();
}

// For threads other than the loop's, which has to be running to answer. Returns false after
// `timeoutMs` and then leaves `out` untouched.
bool DpServer::requestSnapshot(ServerSnapshot& out, long long timeoutMs) {
  std::unique_lock<std::mutex> lock(snapshotMutex_);
  // The serial is read under the lock, and the wait releases that lock only once it is waiting, so
  // a snapshot published in between cannot be missed. Comparing serials also lets one snapshot
  // answer several waiting threads and sees through spurious wake-ups.
  const unsigned long long serial = snapshotSerial_;
  snapshotWanted_.store(true);
  if (wakeWrite_ >= 0) {
    char byte = 1;
    ssize_t ignored = write(wakeWrite_, &byte, 1);
    (void)ignored;
  }
  if (!snapshotReady_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return snapshotSerial_ != serial; })) {
    return false;
  }
  out = requested_;
  return true;
}
