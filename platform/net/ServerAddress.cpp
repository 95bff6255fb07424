#include "ServerAddress.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Resources.h"
#include "TcpLiveness.h"

const char* const kLoopbackHost = "127.0.0.1";

namespace {

// sun_path holds the path with its terminating NUL.
constexpr size_t kMaxUnixPath = sizeof(sockaddr_un::sun_path) - 1;
// A TCP connect to a host whose packets are dropped would otherwise wait
// for the kernel's SYN retries (about two minutes), with the manager's loop
// and its signals stuck in it. The bound still lets a lost SYN be sent again
// (after 1 s and 3 s).
constexpr int kTcpConnectTimeoutMs = 5000;

// Connects `fd` within kTcpConnectTimeoutMs; the socket is blocking again
// afterwards. False with errno set (ETIMEDOUT when the time ran out, EINTR
// when a caught signal ended the wait).
bool connectWithin(int fd, const sockaddr* address, socklen_t length) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return false;
  bool connected = connect(fd, address, length) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    // A caught signal (a stop signal: the only ones the programs catch)
    // ends the wait with EINTR, so that the program can stop at once.
    int rc = poll(&p, 1, kTcpConnectTimeoutMs);
    int soError = 0;
    socklen_t soLength = sizeof(soError);
    if (rc == 0) {
      errno = ETIMEDOUT;
    } else if (rc > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) == 0) {
      connected = soError == 0;
      errno = soError;
    }
  }
  int savedErrno = errno;
  fcntl(fd, F_SETFL, flags);
  errno = savedErrno;
  return connected;
}

// What to do about a failed connect to a Unix socket, for its error text.
std::string unixConnectHint(const std::string& path, int connectErrno) {
  if (connectErrno != EACCES && connectErrno != EPERM)
    return std::string();
  // The socket and the directory of a server are its user's alone; whose
  // they are says as whom to run, or that a server of one's own is needed.
  std::string dir = parentDirectory(path);
  struct stat st {};
  std::string owned = lstat(path.c_str(), &st) == 0 ? path : dir;
  if (owned == dir && lstat(dir.c_str(), &st) != 0)
    return std::string();
  return "; " + owned + " is private to its owner, " + describeOwner(st.st_uid) +
         ": run this as that user, or start a dpserver of your own and give its address";
}

}  // namespace

std::string parentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

std::string describeOwner(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &entry, buf, sizeof(buf), &found) == 0 && found != nullptr)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

bool checkDefaultSocketOwner(const ServerAddress& address, std::string& error) {
  ServerAddress standard;
  std::string ignored;
  if (address.kind != ServerAddress::Kind::Unix ||
      !ServerAddress::parse(defaultServerAddress(), standard, ignored) ||
      standard.path != address.path) {
    return true;
  }
  const std::string dir = parentDirectory(address.path);
  const std::string user = describeOwner(geteuid());
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0)
    return true;  // no directory, so no server: the connect says so
  if (!S_ISDIR(st.st_mode)) {
    error = "the default socket directory " + dir + " (owner " + describeOwner(st.st_uid) +
            ") is not a directory; not connecting there";
    return false;
  }
  if (st.st_uid != geteuid()) {
    error = "the default socket directory " + dir + " is owned by " + describeOwner(st.st_uid) +
            ", not by this user (" + user + "); not connecting there";
    return false;
  }
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%03o", static_cast<unsigned>(st.st_mode & 0777));
    error = "the default socket directory " + dir + " (owner " + user + ") has mode " + mode +
            ": others may write to it; not connecting there";
    return false;
  }
  if (lstat(address.path.c_str(), &st) != 0)
    return true;
  if (st.st_uid != geteuid()) {
    error = "the default socket " + address.path + " is owned by " + describeOwner(st.st_uid) +
            ", not by this user (" + user + "); not connecting there";
    return false;
  }
  return true;
}

std::string defaultServerAddress() {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (runtimeDir != nullptr && runtimeDir[0] != '\0') {
    return std::string("unix:") + runtimeDir + "/pvss-qel/dpserver.sock";
  }
  return "unix:/tmp/pvss-qel-" + std::to_string(getuid()) + "/dpserver.sock";
}

bool ServerAddress::parse(const std::string& text, ServerAddress& address, std::string& error) {
  ServerAddress result;
  // Every use of the parts stops at a NUL: a path or host with one in it
  // would name another socket than the text says.
  if (text.find('\0') != std::string::npos) {
    error = "address has a NUL character";
    return false;
  }
  if (text.compare(0, 5, "unix:") == 0) {
    result.kind = Kind::Unix;
    result.path = text.substr(5);
    if (result.path.empty()) {
      error = "address \"" + text + "\" has an empty socket path";
      return false;
    }
    if (result.path.size() > kMaxUnixPath) {
      error = "address \"" + text + "\": socket path longer than " + std::to_string(kMaxUnixPath) +
              " characters";
      return false;
    }
  } else if (text.compare(0, 4, "tcp:") == 0) {
    result.kind = Kind::Tcp;
    std::string rest = text.substr(4);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
      error = "address \"" + text + "\" lacks the port (tcp:HOST:PORT)";
      return false;
    }
    result.host = rest.substr(0, colon);
    // [::1]:PORT style hosts
    if (result.host.size() >= 2 && result.host.front() == '[' && result.host.back() == ']') {
      result.host = result.host.substr(1, result.host.size() - 2);
    }
    // Brackets only enclose the whole host; the text form gives them back
    // only to a host with a ':' in it.
    if (result.host.find_first_of("[]") != std::string::npos) {
      error = "address \"" + text + "\" has a bracket inside its host";
      return false;
    }
    if (result.host.empty())
      result.host = kLoopbackHost;
    std::string portText = rest.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    long port = portText.empty() ? -1 : std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
      error = "address \"" + text + "\" has no valid port (0 to 65535)";
      return false;
    }
    result.port = static_cast<int>(port);
  } else {
    error = "address \"" + text + "\" is neither unix:PATH nor tcp:HOST:PORT";
    return false;
  }
  address = result;
  return true;
}

std::string ServerAddress::toString() const {
  if (kind == Kind::Unix)
    return "unix:" + path;
  bool v6 = host.find(':') != std::string::npos;
  return "tcp:" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int connectToServer(const ServerAddress& address, std::string& error, int* failedErrno) {
  int ignoredErrno = 0;
  int& lastErrno = failedErrno != nullptr ? *failedErrno : ignoredErrno;
  if (address.kind == ServerAddress::Kind::Unix) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErrno = errno;
      error = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.path.c_str(), address.path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      lastErrno = errno;
      error = "cannot connect to dpserver at " + address.toString() + ": " +
              std::strerror(lastErrno) + unixConnectHint(address.path, lastErrno);
      close(fd);
      return -1;
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(address.port);
  int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    lastErrno = 0;
    error = "cannot resolve " + address.toString() + ": " + gai_strerror(rc);
    return -1;
  }
  lastErrno = 0;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    // Refused settings leave a connection that cannot notice a silent
    // server, but still a working one; Linux takes them all.
    std::string ignored;
    applyTcpLiveness(fd, kClientTcpLiveness, ignored);
    if (connectWithin(fd, ai->ai_addr, ai->ai_addrlen))
      break;
    lastErrno = errno;
    close(fd);
    fd = -1;
    if (lastErrno == EINTR)
      break;  // stopped: the next address would only make the stop wait
  }
  freeaddrinfo(found);
  if (fd < 0) {
    error = "cannot connect to dpserver at " + address.toString() + ": " + std::strerror(lastErrno);
    return -1;
  }
  // Frames are small and latency matters more than packet count.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}
