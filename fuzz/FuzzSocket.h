#pragma once

// Socket plumbing of the harnesses that play one end of a session: a Unix
// socket path in a directory of its own, and the exchange of one input.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// "/tmp/qel-fuzz-XXXXXX/dpserver.sock" in a new directory, removed with
// its socket when the process exits.
inline const std::string& fuzzSocketPath() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string* path = [] {
    char dir[] = "/tmp/qel-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr)
      std::abort();
    std::atexit([] {
      const std::string& p = fuzzSocketPath();
      unlink(p.c_str());
      rmdir(p.substr(0, p.rfind('/')).c_str());
    });
    return new std::string(std::string(dir) + "/dpserver.sock");
  }();
  return *path;
}

// Sends the input on the connected socket `fd` and half-closes it, while
// reading (and dropping) what the peer sends, until the peer closes its
// end; sending and reading go together, so neither side blocks the other.
// A peer that goes away early ends the sending. False when nothing moved
// for `idleTimeoutMs` (-1: no limit).
inline bool exchangeInput(int fd, const uint8_t* data, size_t size, int idleTimeoutMs) {
  size_t sent = 0;
  bool halfClosed = false;
  char sink[65536];
  while (true) {
    if (sent == size && !halfClosed) {
      shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    int ready = poll(&p, 1, idleTimeoutMs);
    if (ready == 0)
      return false;
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return true;
    }
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        sent = size;  // the peer is gone; read what it left to the end
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return true;
    }
  }
}
