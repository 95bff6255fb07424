#pragma once

#include <string>

// The platform's own command-line options of a manager process.
//   -num N          manager number (default 1), 0 to 255
//   -event ADDRESS  the datapoint server, unix:PATH or tcp:HOST:PORT
//                   (default: the per-user socket, see defaultServerAddress)
//   -token_file FILE  the auth token that the server asks for, read from FILE
//                   (see readAuthTokenFile in net/AuthToken.h)
class Resources {
 public:
  // Takes the platform's options (and their values) out of argv and lowers
  // argc accordingly; the other arguments keep their order. A missing or
  // bad value (a number out of range, an address that is neither form) ends
  // the process with "PROGRAM: bad value ..." on standard error and status
  // 2, a usage error; a token file that cannot be read with status 1.
  static void init(int& argc, char** argv);
  static int getManNum();
  static const std::string& getEventAddress();
  // The token of -token_file, sent in the Hello; empty without the option.
  static const std::string& getAuthToken();
  // Back to the defaults (for tests).
  static void reset();
};

// The default server address: unix:$XDG_RUNTIME_DIR/pvss-qel/dpserver.sock,
// or unix:/tmp/pvss-qel-UID/dpserver.sock when XDG_RUNTIME_DIR is not set.
std::string defaultServerAddress();
