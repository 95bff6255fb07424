#include "TcpLiveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

// 4 s of silence, then a probe every 2 s: the third unanswered probe falls
// at the 10 s of the user timeout, which ends the connection.
const TcpLiveness kClientTcpLiveness = {4, 2, 3, 10 * 1000};
// 2 s, then every 1 s, ended at 6 s: a partition of a few seconds (a switch
// restarting, a route changing) is survived by both ends; a longer one
// frees the manager's number well before the manager gives up at 10 s.
const TcpLiveness kServerTcpLiveness = {2, 1, 4, 6 * 1000};

namespace {

bool setOption(int fd, int level, int name, int value, const char* what, std::string& error) {
  if (setsockopt(fd, level, name, &value, sizeof(value)) == 0)
    return true;
  error = std::string("cannot set ") + what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool applyTcpLiveness(int fd, const TcpLiveness& liveness, std::string& error) {
  return setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE", error) &&
         setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, liveness.idleSeconds, "TCP_KEEPIDLE", error) &&
         setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, liveness.intervalSeconds, "TCP_KEEPINTVL",
                   error) &&
         setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, liveness.probeCount, "TCP_KEEPCNT", error) &&
         setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, liveness.userTimeoutMs, "TCP_USER_TIMEOUT",
                   error);
}
