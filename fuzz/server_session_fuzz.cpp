// Feeds bytes, as one peer's stream, to a dpserver serving the example project
// on a Unix socket in this process: the server cuts them into frames and
// hands them to its engine session. Each input is one connection; the
// harness half-closes it after the last byte and reads (and drops) what the
// server sends until the server closes its end. A server that keeps the
// connection past kCloseTimeoutMs, or crashes, is a finding.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "DpServer.h"
#include "ProjectFile.h"

namespace {

// Generous for a sanitizer build; the server closes at once on the end of the stream.
constexpr int kCloseTimeoutMs = 5000;

std::string socketPath;

void removeSocket() {
  unlink(socketPath.c_str());
  rmdir(socketPath.substr(0, socketPath.rfind('/')).c_str());
}

// The server runs for the whole fuzzing process; it is never destroyed.
void startServer() {
  char dir[] = "/tmp/qel-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr)
    std::abort();
  socketPath = std::string(dir) + "/dpserver.sock";
  std::atexit(removeSocket);
  std::string error;
  // The seeds are recorded against this project, so their identifiers name
  // its elements.
  DpEngine* engine = loadProjectFile(QEL_EXAMPLE_PROJECT, error).release();
  if (engine == nullptr) {
    std::fprintf(stderr, "server_session_fuzz: %s\n", error.c_str());
    std::abort();
  }
  DpServer::Options options;
  options.log = new std::ostream(nullptr);  // no buffer: the log lines go nowhere
  auto* server = new DpServer(*engine, options);
  if (!server->listen("unix:" + socketPath, error)) {
    std::fprintf(stderr, "server_session_fuzz: %s\n", error.c_str());
    std::abort();
  }
  std::thread([server] { server->run(); }).detach();
}

int connectToServer() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (startServer(), true);
  (void)started;
  int fd = connectToServer();
  size_t sent = 0;
  bool halfClosed = false;
  char sink[65536];
  while (true) {
    if (sent == size && !halfClosed) {
      shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, kCloseTimeoutMs) == 0)
      __builtin_trap();  // the server neither reads nor closes
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (errno == EPIPE || errno == ECONNRESET) {
        sent = size;  // the server dropped the connection; read to its end
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = recv(fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        break;
    }
  }
  close(fd);
  return 0;
}
