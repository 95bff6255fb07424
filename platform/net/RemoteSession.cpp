#include "DpSession.h"

// Placeholder until the socket transport exists.
std::unique_ptr<DpSession> openRemoteSession(const std::string& address, const ManagerIdentifier&,
                                             std::string& error, bool& refused) {
  refused = false;
  error = "no transport to " + address;
  return nullptr;
}
