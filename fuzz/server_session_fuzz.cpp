// Feeds bytes, as one peer's stream, to a dpserver serving the example project
// on a Unix socket in this process: the server cuts them into frames and
// hands them to its engine session. Each input is one connection; the
// harness half-closes it after the last byte and reads (and drops) what the
// server sends until the server closes its end. A server that keeps the
// connection past kCloseTimeoutMs, or crashes, is a finding.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "DpServer.h"
#include "FuzzSocket.h"
#include "ProjectFile.h"

namespace {

// Generous for a sanitizer build; the server closes at once on the end of the stream.
constexpr int kCloseTimeoutMs = 5000;

// The server runs for the whole fuzzing process; it is never destroyed.
void startServer() {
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
  if (!server->listen("unix:" + fuzzSocketPath(), error)) {
    std::fprintf(stderr, "server_session_fuzz: %s\n", error.c_str());
    std::abort();
  }
  std::thread([server] { server->run(); }).detach();
}

int connectToServer() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", fuzzSocketPath().c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (startServer(), true);
  (void)started;
  int fd = connectToServer();
  if (!exchangeInput(fd, data, size, kCloseTimeoutMs))
    __builtin_trap();  // the server neither reads nor closes
  close(fd);
  return 0;
}
