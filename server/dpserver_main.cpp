// dpserver: the stand-in data and event manager. Loads a project file and
// serves its datapoints to manager processes and clients until SIGINT or
// SIGTERM.
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "DpServer.h"
#include "MetricsEndpoint.h"
#include "ProjectFile.h"
#include "QelVersion.h"
#include "Resources.h"
#include "ServerState.h"
#include "net/AuthToken.h"

namespace {

// The exit status when the command line reads well but cannot be carried out, as with an
// unreadable token file or an address that cannot be served.
constexpr int kStatusFailed = 1;
// Below this an ordinary answer to one peer would already count as too slow.
constexpr unsigned long long kMinMaxOutput = 1024;
// Below this one Hello could take all the input room there is.
constexpr unsigned long long kMinMaxInputTotal = 64 * 1024;
// The timeouts are given in seconds; a bound keeps their milliseconds far
// from overflow, and no peer needs more than a day for one frame.
constexpr double kMaxTimeoutSeconds = 24 * 60 * 60;

// A signal handler gets no argument of its own, so the server reaches it through this global. It
// points to a local of main and is set only around run().
DpServer* runningServer = nullptr;

// Only asks the server to stop; the rest of the shutdown happens in main once run() has returned.
// The handlers stay installed after that, so a late signal finds null here and does nothing.
void onSignal(int) {
  if (runningServer != nullptr)
    runningServer->stop();
}

// Passed to parseProgramLine as a callback. The defaults are put in from the constants and
// functions the server itself uses, so a changed default shows up here without an edit; the limits
// in the prose, such as the 16 bytes of a token, are plain text and have to be kept in step by
// hand.
void printUsage(std::ostream& out) {
  out << "usage: dpserver --project FILE [--listen ADDRESS [--socket-group GROUP]]\n"
         "                [--token-file FILE]\n"
         "                [--max-output BYTES] [--max-output-total BYTES]\n"
         "                [--max-input-total BYTES] [--max-unregistered N]\n"
         "                [--hello-timeout S] [--frame-timeout S]\n"
         "                [--state FILE [--state-sync normal|full] [--state-prune]\n"
         "                 [--state-reset]] [--verbose]\n"
         "                [--metrics-listen HOST:PORT [--metrics-elements PATTERNS]]\n"
         "                [--log-level LEVEL]\n"
         "\n"
         "Serves the datapoints of a project file to manager processes (such as\n"
         "PVSS00qel) and clients (such as dpctl) until SIGINT or SIGTERM.\n"
         "Options stand in any order, as --option VALUE or --option=VALUE.\n"
         "\n"
         "  --project FILE      the project: types and datapoints, as JSON\n"
         "  --listen ADDRESS    unix:PATH or tcp:HOST:PORT (a TCP address without a\n"
         "                      host binds to 127.0.0.1); default: "
      << defaultServerAddress()
      << "\n"
         "  --socket-group GROUP\n"
         "                      a Unix socket gets this group (a name or number) and\n"
         "                      mode 0660, so that its members may connect too; the\n"
         "                      socket's directory must let them in (mode 0750 and\n"
         "                      the same group). Without it the socket is 0600\n"
         "  --max-output BYTES  output queued for one peer before it is disconnected\n"
         "                      as too slow, checked before output is encoded: a\n"
         "                      message that would pass it (beyond what the socket\n"
         "                      takes at once) disconnects the peer (default "
      << DpServer::kDefaultMaxQueuedOutput
      << ")\n"
         "  --max-output-total BYTES\n"
         "                      output queued for all peers together; past it the\n"
         "                      peers holding the most are disconnected first\n"
         "                      (default "
      << DpServer::kDefaultMaxQueuedOutputTotal
      << ")\n"
         "  --max-input-total BYTES\n"
         "                      input room held for all peers' incomplete frames\n"
         "                      together (a peer holds about what it has sent);\n"
         "                      past it the peers holding the most are\n"
         "                      disconnected first (default "
      << DpServer::kDefaultMaxInputTotal
      << ")\n"
         "  --max-unregistered N\n"
         "                      connections that may wait for their Hello at once;\n"
         "                      new ones beyond it are closed at once (default "
      << DpServer::kDefaultMaxUnregistered
      << ")\n"
         "  --hello-timeout S   seconds a new connection may take to send its whole\n"
         "                      Hello (default "
      << DpServer::kDefaultHelloTimeoutMs / 1000
      << ")\n"
         "  --frame-timeout S   seconds a frame may stay incomplete (default "
      << DpServer::kDefaultFrameTimeoutMs / 1000
      << ")\n"
         "  --token-file FILE   admit only peers whose Hello carries the token in\n"
         "                      FILE (mode 0600 or stricter, owned by this user; one\n"
         "                      trailing line end is not part of the token, which\n"
         "                      needs at least 16 bytes); also spelt\n"
         "                      --auth-token-file. Managers give it with\n"
         "                      -token_file FILE, dpctl and qelcheck with\n"
         "                      --token-file FILE. A TCP listener without it is\n"
         "                      open to every local user, who can register as any\n"
         "                      manager; dpserver logs a warning then\n"
         "  --state FILE        keep the last value of every element in FILE (SQLite,\n"
         "                      made when missing) and start from its values; without\n"
         "                      it the values live in memory only\n"
         "  --state-sync normal|full\n"
         "                      normal (default): a stored value survives the end of\n"
         "                      the server, even by SIGKILL; full: also a power loss\n"
         "                      (one fsync per pass that wrote)\n"
         "  --state-prune       remove the stored values of elements that no longer\n"
         "                      exist or changed kind (else they stay in the file)\n"
         "  --state-reset       move FILE aside (FILE.aside-TIME) and start afresh\n"
         "  --verbose           list every stored value that is not restored\n"
         "  --log-level LEVEL   error, warning, info (default) or debug: the least\n"
         "                      level logged; debug adds the coming and going of\n"
         "                      command-line clients. On a terminal or into a file\n"
         "                      each line begins with its time and level; under\n"
         "                      systemd (JOURNAL_STREAM) with the journal's <N>\n"
         "                      level; into a pipe with neither\n"
         "  --metrics-listen HOST:PORT\n"
         "                      serve /metrics over HTTP for Prometheus: the server's\n"
         "                      figures, each connection's and the values of the\n"
         "                      --metrics-elements; an empty HOST is 127.0.0.1, port 0\n"
         "                      takes a free one. Another host than loopback shows\n"
         "                      the figures to every host that reaches it: dpserver\n"
         "                      logs a warning then\n"
         "  --metrics-elements PATTERNS\n"
         "                      the numeric elements /metrics shows, as dpctl\n"
         "                      patterns separated by commas (default: "
      << kDefaultMetricElements
      << ")\n"
         "  --help              this text\n"
         "  --version           the version\n"
         "\n"
         "Exit status: 0 done (stopped by SIGINT or SIGTERM), 1 failed (the project\n"
         "does not load, the token file cannot be read, the state file is refused,\n"
         "the address cannot be served), 2 usage (an unknown option, a bad value, a\n"
         "malformed address).\n";
}

// Returns the status to end with, so that a check can report and leave main in one statement.
int usageError(const std::string& message) {
  return reportUsageError("dpserver", message);
}

// The group of a name or number; false with `error` for a group this host
// does not know.
bool groupId(const std::string& name, gid_t& gid, std::string& error) {
  unsigned long long number = 0;
  // Digits are tried first and taken as they are, with no look in the group database. The largest
  // value of gid_t is left out because chown reads it as "leave the group unchanged"; with 32 bits
  // the last number accepted is 4294967294.
  if (parseWholeNumber(name, 0, std::numeric_limits<gid_t>::max() - 1, number)) {
    gid = static_cast<gid_t>(number);
    return true;
  }
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  // getgrnam_r returns 0 with a null result for a name it does not find, so both have to be
  // tested. The strings of the entry lie in buffer, which ends with this function; the number
  // alone is copied out.
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    error = "--socket-group: no group " + name + " on this host";
    return false;
  }
  gid = found->gr_gid;
  return true;
}

// "1 type", "2 types".
std::string countOf(size_t count, const std::string& noun) {
  // Adds a bare "s" for every count but 1, so 0 gives "0 types"; a noun with another plural would
  // come out wrong.
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The --state options; -1 to go on, else the status of a usage error.
int readStateOptions(const CommandLine& line, ServerStateOptions& state) {
  state.file = line.value("--state");
  // An empty file name stands for "no state file" from here on, so an option given with an empty
  // value has to be refused now or it would pass for one not given.
  if (line.has("--state") && state.file.empty())
    return usageError("--state needs a FILE");
  // These options would have no effect without a file, so they are refused instead of being passed
  // over. --verbose is not among them and is accepted alone.
  for (const char* option : {"--state-sync", "--state-prune", "--state-reset"}) {
    if (line.has(option) && state.file.empty())
      return usageError(std::string(option) + " is an option of --state FILE");
  }
  // Without the option, state.sync keeps the value ServerStateOptions starts with.
  if (line.has("--state-sync")) {
    const std::string sync = line.value("--state-sync");
    if (sync != "normal" && sync != "full")
      return usageError("--state-sync is normal or full");
    state.sync = sync == "full" ? SqliteValueStore::Sync::Full : SqliteValueStore::Sync::Normal;
  }
  state.prune = line.has("--state-prune");
  state.reset = line.has("--state-reset");
  state.verbose = line.has("--verbose");
  return -1;
}

}  // namespace

// Checks the options, loads the project, opens the stored state, then listens and runs; a step
// that fails prints its reason and returns. The order of the locals matters: engine, state, server
// and metrics are destroyed in reverse, so what holds a reference goes before what it refers to.
int main(int argc, char** argv) {
  // The flag says whether the option takes a value.
  CommandLine line({{"--project", true},
                    {"--listen", true},
                    {"--max-output", true},
                    {"--max-output-total", true},
                    {"--max-input-total", true},
                    {"--max-unregistered", true},
                    {"--hello-timeout", true},
                    {"--frame-timeout", true},
                    {"--token-file", true},
                    {"--auth-token-file", true},
                    {"--socket-group", true},
                    {"--state", true},
                    {"--state-sync", true},
                    {"--state-prune", false},
                    {"--state-reset", false},
                    {"--verbose", false},
                    {"--metrics-listen", true},
                    {"--metrics-elements", true},
                    {"--log-level", true}});
  // A status of 0 or more means that the run ends here with it; a negative one means go on. The
  // other checks below use the same convention.
  int status = line.parseProgramLine(argc, argv, "dpserver", QEL_VERSION, printUsage);
  if (status >= 0)
    return status;
  std::string error;
  // Each input has an option of its own, so a stray word is most likely a mistyped one and is not
  // ignored.
  if (!line.arguments().empty())
    return usageError("unexpected argument \"" + line.arguments().front() + "\"");
  std::string project = line.value("--project");
  std::string address = line.value("--listen", defaultServerAddress());
  // The message names --listen only if it was given, so a bad default is not blamed on an option
  // the user never typed.
  status = checkServerAddress("dpserver", line.has("--listen") ? "--listen" : "the default address",
                              address);
  if (status >= 0)
    return status;
  DpServer::Options options;
  // Ties an option to the field it sets, its least value and the words for its message, so another
  // size limit needs one more row and no new code. value points into options, which the loop below
  // fills through it.
  struct Bound {
    const char* name;
    size_t* value;
    unsigned long long least;
    const char* what;
  };
  const Bound bounds[] = {
      {"--max-output", &options.maxQueuedOutput, kMinMaxOutput, "a number of bytes"},
      {"--max-output-total", &options.maxQueuedOutputTotal, kMinMaxOutput, "a number of bytes"},
      {"--max-input-total", &options.maxInputTotal, kMinMaxInputTotal, "a number of bytes"},
      {"--max-unregistered", &options.maxUnregistered, 1, "a number of connections"}};
  // An option not given leaves the default that Options already holds.
  for (const Bound& bound : bounds) {
    if (!line.has(bound.name))
      continue;
    unsigned long long number = 0;
    // The upper limit is the largest size_t, so the cast below cannot cut a number short. With
    // --max-output 1023 the message reads "--max-output needs a number of bytes, at least 1024".
    if (!parseWholeNumber(line.value(bound.name), bound.least, std::numeric_limits<size_t>::max(),
                          number)) {
      return usageError(std::string(bound.name) + " needs " + bound.what + ", at least " +
                        std::to_string(bound.least));
    }
    *bound.value = static_cast<size_t>(number);
  }
  for (const char* name : {"--hello-timeout", "--frame-timeout"}) {
    if (!line.has(name))
      continue;
    double seconds = 0;
    // The least value is one millisecond, the unit the timeouts are kept in; zero and negative
    // numbers fail the same test.
    if (!parseSeconds(line.value(name), seconds) || seconds < 0.001 ||
        seconds > kMaxTimeoutSeconds) {
      // The cast makes the limit print as 86400; to_string of a double would give 86400.000000.
      return usageError(std::string(name) + " needs a number of seconds from 0.001 to " +
                        std::to_string(static_cast<long long>(kMaxTimeoutSeconds)));
    }
    // Made a std::string for the comparison, since == on two char pointers would compare addresses
    // and not text.
    long long& timeoutMs =
        std::string(name) == "--hello-timeout" ? options.helloTimeoutMs : options.frameTimeoutMs;
    // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0016 seconds are 1.6, then
    // 2.1, and become 2. The lower bound of 1 makes sure that rounding cannot produce a timeout of
    // zero.
    timeoutMs = std::max(1LL, static_cast<long long>(seconds * 1000 + 0.5));
  }
  // An empty value counts as a missing one.
  if (project.empty())
    return usageError("--project FILE is required");
  // --token-file as the clients spell it; --auth-token-file, its older
  // name, still works.
  const char* tokenOption = line.has("--token-file") ? "--token-file" : "--auth-token-file";
  // tokenOption has already settled on --token-file if both were given, so without this test the
  // other file would be dropped without a word.
  if (line.has("--token-file") && line.has("--auth-token-file"))
    return usageError("give --token-file or --auth-token-file, not both");
  // With neither spelling given, tokenOption names the older one, has() is false and
  // options.authToken stays as it was. A file that cannot be used ends the start: going on would
  // serve without the token the user asked for.
  if (line.has(tokenOption) &&
      !readAuthTokenFile(line.value(tokenOption), options.authToken, error)) {
    std::cerr << "dpserver: " << error << std::endl;
    return kStatusFailed;
  }

  // Looked up before anything is opened, so an unknown group ends the run with no socket made. It
  // fails with status 1 and not as a usage error, because the answer depends on this host.
  if (line.has("--socket-group") &&
      !groupId(line.value("--socket-group"), options.socketGroup, error)) {
    std::cerr << "dpserver: " << error << std::endl;
    return kStatusFailed;
  }

  // Decided once, from what standard output is and from the environment, then shared by the
  // server, the state and main's own lines so that they look alike.
  options.logForm = logFormFor(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
  if (line.has("--log-level") && !parseLogLevel(line.value("--log-level"), options.logLevel))
    return usageError("--log-level is error, warning, info or debug");
  const LogForm logForm = options.logForm;
  // Holds its own copy of the form and reads the clock at each call, so each line carries the time
  // it was written.
  const auto stamp = [logForm](LogLevel level) { return logPrefix(logForm, level, wallClockMs()); };

  ServerStateOptions stateOptions;
  stateOptions.logForm = logForm;
  status = readStateOptions(line, stateOptions);
  if (status >= 0)
    return status;
  std::string metricsHost;
  int metricsPort = 0;
  // The patterns only choose what the metrics listener shows, so without one they would do
  // nothing.
  if (line.has("--metrics-elements") && !line.has("--metrics-listen"))
    return usageError("--metrics-elements is an option of --metrics-listen");
  if (line.has("--metrics-listen") &&
      !parseListenAddress(line.value("--metrics-listen"), "127.0.0.1", metricsHost, metricsPort)) {
    return usageError("--metrics-listen needs HOST:PORT, such as 127.0.0.1:9464 or :9464");
  }

  // The project comes before the state because state.open works on the engine loaded here.
  std::unique_ptr<DpEngine> engine = loadProjectFile(project, error);
  if (engine == nullptr) {
    std::cerr << "dpserver: " << error << std::endl;
    return kStatusFailed;
  }
  // Declared before the server because the callbacks below keep a reference to it and the server
  // may call them for as long as it exists.
  ServerState state;
  if (!state.open(stateOptions, *engine, error)) {
    std::cerr << "dpserver: " << error << std::endl;
    return kStatusFailed;
  }
  // Without an active state the two hooks stay unset and the signal's handling is left alone.
  if (state.active()) {
    options.storeWrites = [&state] { state.storeWrites(); };
    options.betweenPasses = [&state](bool idle) { return state.betweenPasses(idle); };
    // Past a file size limit a write fails and is reported; the signal
    // would end the server instead.
    signal(SIGXFSZ, SIG_IGN);
  }
  options.version = QEL_VERSION;
  options.project = project;
  // Called with a snapshot to fill in. Without a store it returns at once, and the state fields
  // keep the values they came with.
  options.describeState = [&state](ServerSnapshot& s) {
    if (state.store() == nullptr)
      return;
    const ValueStore::Info info = state.store()->info();
    s.stateFile = info.where;
    s.stateFileBytes = info.sizeBytes;
    s.storedValues = info.values;
    s.stateStored = state.storing();
    // A commit time of 0 means none yet and becomes -1, which cannot be mistaken for an age.
    // Otherwise it is now minus then: 5000 and 3000 give 2000. If the wall clock was set back,
    // 5000 and 5200 would give -200, and max makes that 0.
    s.lastCommitAgeMs =
        info.lastCommitMs == 0 ? -1 : std::max(0LL, s.wallNowMs - info.lastCommitMs);
  };
  // Built after the last change to options, so that the callbacks and limits set above are in what
  // it receives.
  DpServer server(*engine, options);
  // An address that cannot be served ends the run here, before the metrics listener is bound and
  // before the line that says the server is serving.
  if (!server.listen(address, error)) {
    std::cerr << "dpserver: " << error << std::endl;
    return kStatusFailed;
  }
  std::unique_ptr<MetricsEndpoint> metrics;
  if (line.has("--metrics-listen")) {
    MetricElements elements;
    const std::string patterns = line.value("--metrics-elements", kDefaultMetricElements);
    // Patterns can be resolved only against a loaded project, so this usage error comes later than
    // the others.
    if (!findMetricElements(engine->identification(), patterns, elements, error))
      return usageError(error);
    // Only patterns the user typed are worth a warning; one of the defaults may well match nothing
    // in a given project.
    if (line.has("--metrics-elements")) {
      for (const std::string& pattern : elements.unmatched) {
        std::cout << stamp(LogLevel::Warning) << "dpserver: --metrics-elements: " << pattern
                  << " stands for no numeric element" << std::endl;
      }
    }
    metrics.reset(new MetricsEndpoint(server, *engine, std::move(elements)));
    // Binding is apart from starting so that port() can be logged first: with port 0 the number is
    // known only once the system has chosen it.
    if (!metrics->bind(metricsHost, metricsPort, error)) {
      std::cerr << "dpserver: " << error << std::endl;
      return kStatusFailed;
    }
    const std::string shown =
        metricsHost.find(':') != std::string::npos ? "[" + metricsHost + "]" : metricsHost;
    std::cout << stamp(LogLevel::Info) << "dpserver: metrics at http://" << shown << ":"
              << metrics->port() << "/metrics" << std::endl;
    // A warning and not a refusal: the start goes on with the host that was asked for.
    if (!isLoopbackHost(metricsHost)) {
      std::cout << stamp(LogLevel::Warning) << "dpserver: warning: the metrics listener at "
                << shown << ":" << metrics->port()
                << " is open to every host that reaches it; bind it to loopback unless the "
                   "network is trusted"
                << std::endl;
    }
    metrics->start();
  }
  // Set before the handlers are installed, so the first signal they catch already finds the
  // server.
  runningServer = &server;
  struct sigaction sa {};
  // The braces above zero sa_flags, so SA_RESTART is off and a signal can interrupt a blocking
  // system call instead of having it resumed.
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A peer may close its end while output is on the way. The write then fails with EPIPE, an error
  // for one connection, where the signal's default action would end the whole process.
  signal(SIGPIPE, SIG_IGN);

  const DpIdentification& ident = engine->identification();
  // Printed after listen has succeeded, so the address is the one really bound and the line can be
  // taken as the sign that peers may connect.
  std::cout << stamp(LogLevel::Info) << "dpserver: serving " << project << " (system "
            << ident.getSystemName() << ", " << countOf(ident.types().size(), "type") << ", "
            << countOf(ident.datapoints().size(), "datapoint") << ", " << state.startText()
            << ") at " << server.boundAddress() << std::endl;
  // Blocks until the server is stopped; what follows is the shutdown.
  server.run();
  // Cleared while the server still exists, because the handlers stay in place and would otherwise
  // call into a destroyed object as main returns.
  runningServer = nullptr;
  // Stopped explicitly while the server and the engine it was built on are still there.
  if (metrics != nullptr)
    metrics->stop();
  std::cout << stamp(LogLevel::Info) << "dpserver: stopped" << std::endl;
  return 0;
}
