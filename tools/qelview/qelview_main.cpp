// qelview: a live view of PVSS00qel's registers in the browser. Connects to
// dpserver as dpctl and qelcheck do, follows every register, parameter and
// state element of the configured instances, and serves one page that shows
// each register's bits beside the fields the manager decodes from them.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "CommandLine.h"
#include "Configuration.h"
#include "Options.h"
#include "QelVersion.h"
#include "Resources.h"
#include "ServerLink.h"
#include "ViewHub.h"
#include "WebServer.h"
#include "net/AuthToken.h"

namespace {

// Every failure after the command line is accepted leaves with this status through fail(); usage
// errors go through reportUsageError instead.
constexpr int kStatusFailed = 1;
// Used as the fallback of --listen, in the help text and as the example in the usage error, so it
// has to stay an address that parseListenAddress accepts.
constexpr char kDefaultListen[] = "127.0.0.1:8088";

// Set by SIGINT and SIGTERM. The handler only raises it: stopping the
// server and waking the pages are safe from another thread, not from a
// signal handler, so a watcher thread of main does them.
std::atomic<bool> stopRequested{false};
// An atomic built on a lock could deadlock here: the signal may interrupt the very thread that
// holds the lock.
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");

// A single store is all that happens in signal context; main's watcher polls the flag and acts on
// it within about 50 ms.
void onStopSignal(int) {
  stopRequested = true;
}

// Handed to parseProgramLine as a callback. The default addresses are streamed in rather than
// typed out, so the help follows the code; the exit statuses are plain text and must be kept in
// step with main by hand.
void printUsage(std::ostream& out) {
  out << "usage: qelview [--server ADDRESS] [--token-file FILE] [--listen HOST:PORT]\n"
         "               [-qel_config NAME] [-first_ID ID] [-last_ID ID]\n"
         "\n"
         "Serves a live view of PVSS00qel's registers as one web page: every\n"
         "register's reading and its 32 bits beside the fields the manager decodes\n"
         "from them, the parameter elements' values in the server, and a trace of\n"
         "each field's decoding. It only reads; it follows dpserver and connects\n"
         "again when the connection is lost.\n"
         "\n"
         "  --server ADDRESS   the dpserver, unix:PATH or tcp:HOST:PORT; default:\n"
         "                     $QEL_SERVER, else "
      << defaultServerAddress()
      << "\n"
         "  --token-file FILE  the auth token the server asks for, read from FILE\n"
         "                     (mode 0600 or stricter, owned by this user);\n"
         "                     default: $QEL_TOKEN_FILE\n"
         "  --listen HOST:PORT where the page is served (default "
      << kDefaultListen
      << ");\n"
         "                     port 0 takes a free port. Another host than loopback\n"
         "                     shows the plant's values to every host that reaches\n"
         "                     it: qelview logs a warning then\n"
         "  -qel_config NAME   the configuration datapoint (default kvQELDefaultConfig)\n"
         "  -first_ID ID       the first instance id, such as V2_01\n"
         "  -last_ID ID        the last instance id\n"
         "  --help             this text\n"
         "  --version          the version\n"
         "\n"
         "Exit status: 0 after SIGINT or SIGTERM; 1 when the address cannot be\n"
         "served or the token file cannot be read; 2 on a usage error.\n";
}

// Returns the status so that main can report and leave in one statement.
int fail(const std::string& message) {
  std::cerr << "qelview: " << message << std::endl;
  return kStatusFailed;
}

int usageError(const std::string& message) {
  return reportUsageError("qelview", message);
}

// Milliseconds since the Unix epoch. The hub takes its clock as a function, which lets the tests
// pass one they move by hand.
long long wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Everything that can be refused is checked before the first thread starts, so the early returns
// have nothing to stop or join.
int main(int argc, char** argv) {
  CommandLine line({{"--server", true},
                    {"--token-file", true},
                    {"--listen", true},
                    {"-qel_config", true},
                    {"-first_ID", true},
                    {"-last_ID", true}});
  // A negative status means go on; zero or more is the exit status to leave with. readServerChoice
  // below follows the same convention.
  int status = line.parseProgramLine(argc, argv, "qelview", QEL_VERSION, printUsage);
  if (status >= 0)
    return status;
  if (!line.arguments().empty())
    return usageError("unexpected argument \"" + line.arguments().front() + "\"");
  for (const char* name : {"-qel_config", "-first_ID", "-last_ID"}) {
    if (line.value(name).size() > static_cast<size_t>(HandlerOptions::kMaxSettingLength)) {
      return usageError(std::string(name) + " takes at most " +
                        std::to_string(HandlerOptions::kMaxSettingLength) + " characters");
    }
  }
  std::string host;
  int port = 0;
  const std::string listen = line.value("--listen", kDefaultListen);
  if (!parseListenAddress(listen, "", host, port))
    return usageError("--listen needs HOST:PORT, such as " + std::string(kDefaultListen));
  ServerChoice choice;
  status = readServerChoice(line, "qelview", defaultServerAddress(), choice);
  if (status >= 0)
    return status;
  std::string token;
  std::string error;
  // Without a token file the token stays empty and is passed on to the link like that.
  if (!choice.tokenFile.empty() && !readAuthTokenFile(choice.tokenFile, token, error))
    return fail(error);
  ManagerSettings settings;
  settings.configName = line.value("-qel_config");
  settings.firstIdText = line.value("-first_ID");
  settings.lastIdText = line.value("-last_ID");
  const std::string server = choice.address;

  // A page that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // The server borrows the hub, so the hub is declared first and destroyed last.
  ViewHub hub(wallClockMs);
  WebServer web(hub);
  if (!web.bind(host, port, error))
    return fail(error);
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::cout << "qelview: serving http://" << shownHost << ":" << web.port() << "/ for " << server
            << std::endl;
  if (!isLoopbackHost(host)) {
    std::cout << "qelview: warning: listening on " << shownHost << ":" << web.port()
              << ", not on loopback: every host that reaches it sees the plant's values"
              << std::endl;
  }

  // Until here both signals keep the disposition the process was started with; from here on they
  // only raise the flag.
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  ServerLink link(hub, server, token, settings, std::cout);
  link.start();
  // Captures the server by reference, so it has to be joined before main returns. Its stop() is
  // what makes run() below come back after a signal.
  std::thread watcher([&web] {
    while (!stopRequested)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    web.stop();
  });
  web.run();
  // run() ends on a signal, or when the listener fails.
  stopRequested = true;
  // The flag set above matters when run() ended without a signal: the watcher would otherwise loop
  // forever and this join would hang.
  watcher.join();
  link.stop();
  std::cout << "qelview: stopped" << std::endl;
  return 0;
}
