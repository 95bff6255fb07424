// dpctl: the other party on the command line. Lists, reads, writes and
// watches the datapoint elements that a dpserver serves.
#include <chrono>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "ElementLine.h"
#include "QelVersion.h"
#include "Resources.h"
#include "StatusText.h"
#include "StopSignals.h"
#include "ValueText.h"
#include "net/AuthToken.h"
#include "net/DpRemoteClient.h"

namespace {

// How long one answer of the server may take before dpctl gives up.
constexpr long long kAnswerTimeoutUs = 5 * 1000 * 1000;
// fail() returns it, so that a caller can report and leave in one statement.
constexpr int kStatusFailed = 1;

// Filled by main() and passed on as const. The -1 defaults mean that the option was absent, so
// commandWatch() tests the numbers themselves and needs no separate flags.
struct Options {
  std::string server;  // checked by readServerChoice
  std::string token;   // of --token-file; empty: none
  LineFormat format;
  long long count = -1;        // watch: changes to see, -1 for no limit
  double timeoutSeconds = -1;  // watch: seconds to watch, -1 for no limit
  bool changesOnly = false;    // watch: no current values first
};

// Takes the stream because it has two uses: parseProgramLine() gets it as a callback, and the help
// command calls it with std::cout. The default address comes from the same function that main()
// uses for readServerChoice(), so the text matches the address used.
void printUsage(std::ostream& out) {
  out << "usage: dpctl [OPTION...] COMMAND ARGUMENT...\n"
         "\n"
         "Commands:\n"
         "  list PATTERN...           names and kinds of the matching leaves\n"
         "  get NAME|PATTERN...       current values; a name that stands for nothing\n"
         "                            is reported, the others are still printed\n"
         "  set NAME VALUE            writes one leaf\n"
         "  watch PATTERN...          the current values, then one line per change,\n"
         "                            each with its time, until --count changes were\n"
         "                            seen, --timeout passed, or Ctrl-C (or SIGTERM)\n"
         "  status                    the server, every connection with its figures\n"
         "                            and heartbeat age (STALE past twice its 15 s\n"
         "                            period), the managers of the project's\n"
         "                            heartbeat list that are not connected (MISSING)\n"
         "                            and each instance's time since its last dump;\n"
         "                            with --json the same as one JSON object\n"
         "  help                      this text\n"
         "\n"
         "Names are datapoint elements such as PVSS00qel_1.heart_beat, with or\n"
         "without the system prefix; a pattern may hold * (any run within one name\n"
         "level) and ? (one character); a datapoint or structure stands for all the\n"
         "leaves below it.\n"
         "\n"
         "Values by kind: numbers in decimal or 0x hex; bools true/false or 1/0;\n"
         "texts as given; times in seconds since the epoch; dyn values as a JSON\n"
         "array, and for dyn kinds other than dyn_text also as a comma-separated\n"
         "list such as 1,0x1005,0xA5F0,0.\n"
         "\n"
         "Output: one line per element, the canonical name, a blank and the value\n"
         "(bit32 as 0x and eight hex digits, floats as 100, 2.5 or 1e+16, control\n"
         "characters of a text escaped as \\n, \\t or \\xHH); a watch puts the time\n"
         "dpctl received the value in front, in ISO 8601 with milliseconds and the\n"
         "offset from UTC (2026-12-26T06:15:03.125+01:00). With --json one JSON\n"
         "object per line: {\"name\": ..., \"kind\": ..., \"value\": ...}, a watch's\n"
         "with \"time\" first. With --raw the value alone.\n"
         "\n"
         "Options stand anywhere on the line, before or after the command and its\n"
         "arguments (dpctl get NAME --json), as --option VALUE or --option=VALUE.\n"
         "A value that begins with '-', other than a negative number, follows \"--\":\n"
         "dpctl set NAME -- -text.\n"
         "\n"
         "  --server ADDRESS   unix:PATH or tcp:HOST:PORT; default: $QEL_SERVER, else\n"
         "                     "
      << defaultServerAddress()
      << "\n"
         "  --token-file FILE  the auth token the server asks for, read from FILE\n"
         "                     (mode 0600 or stricter, owned by this user);\n"
         "                     default: $QEL_TOKEN_FILE\n"
         "  --json             JSON lines\n"
         "  -t, --raw          get, watch: the value alone, one line per element\n"
         "  --changes-only     watch: no current values first, only the changes\n"
         "  --utc              watch: times in UTC (2026-12-26T05:15:03.125Z)\n"
         "  --count N          watch: ends after N changes (N at least 1); the\n"
         "                     current values are not changes\n"
         "  --timeout S        watch: ends after S seconds (fractions allowed); a time\n"
         "                     too long for the clock to count (1e10) sets no limit\n"
         "  --help             this text\n"
         "  --version          the version\n"
         "\n"
         "Exit status: 0 done; 1 failed (an unknown element, a value that does not\n"
         "fit, no server, a server that does not answer, a lost connection, and a\n"
         "watch with --count that ends after --timeout, Ctrl-C or SIGTERM before N\n"
         "changes were seen); 2 usage (an unknown option or command, a bad value, a\n"
         "malformed address). A watch without --count ends with 0 after --timeout,\n"
         "Ctrl-C or SIGTERM. Ctrl-C or SIGTERM while dpctl waits for the server\n"
         "ends it at once with 130 or 143.\n";
}

// Writes to standard error, which keeps messages out of the output a script reads.
// connectToLeaves() drops the returned status and counts the argument instead, since it goes on
// with the rest.
int fail(const std::string& message) {
  std::cerr << "dpctl: " << message << std::endl;
  return kStatusFailed;
}

// A wait for the server that failed: a stop signal ended it, or the server
// did not answer.
int failWait(const std::string& message) {
  // The message is printed in both cases and only the status differs: 130 after Ctrl-C, 143 after
  // SIGTERM, otherwise 1.
  std::cerr << "dpctl: " << message << std::endl;
  return caughtStopSignal() != 0 ? stopStatus() : kStatusFailed;
}

// Returns the status from reportUsageError() for the caller to pass on. The commands check their
// arguments with it before they connect, so such a mistake is reported without a server.
int usageError(const std::string& message) {
  return reportUsageError("dpctl", message);
}

// One line of output: the leaf's canonical name and its value, or its kind
// when there is no value; a watch gives the time the value came.
void printElement(const Options& options, const DpRemoteClient& client, const DpIdentifier& id,
                  const Variable* value,
                  const std::chrono::system_clock::time_point* time = nullptr) {
  // Does not flush: main() does so once at the end, and a watch after each batch.
  std::cout << elementLine(options.format, client.nameOf(id), client.kindOf(id), value, time)
            << '\n';
}

// Every command connects through here and so presents the same program name and token. The caller
// owns the client, which ends with the command.
std::unique_ptr<DpRemoteClient> connect(const Options& options, std::string& error) {
  return DpRemoteClient::connect(options.server, "dpctl", options.token, error);
}

// Connects and lists the leaves of every argument, in argument order. An
// argument that stands for nothing is reported on standard error, one line
// each, and counted in `missing`; the others still give their leaves. Null
// with `error` set when there is no server.
std::unique_ptr<DpRemoteClient> connectToLeaves(const Options& options,
                                                const std::vector<std::string>& args,
                                                std::vector<DpIdentifier>& leaves, int& missing,
                                                std::string& error) {
  // Reset here, whereas `leaves` is added to, so callers start with an empty list.
  missing = 0;
  std::unique_ptr<DpRemoteClient> client = connect(options, error);
  if (client == nullptr)
    return nullptr;
  for (const std::string& arg : args) {
    // Tells a pattern without a match from one with leaves, as expandLeaves() can succeed and add
    // nothing. With 3 leaves before and 3 after, the argument counts as missing; with 5 after, it
    // gave two.
    size_t before = leaves.size();
    std::string problem;
    if (!client->expandLeaves(arg, leaves, problem)) {
      fail(problem);
      ++missing;
    } else if (leaves.size() == before) {
      fail("no element matches " + arg);
      ++missing;
    }
  }
  // Returned even when arguments are missing. The caller decides by `missing`: list and get print
  // what was found and end with 1, watch gives up.
  return client;
}

// Reads no values: the null passed to printElement() puts the kind in the value's place. Of two
// patterns with one match, the matching leaves are printed and the status is 1.
int commandList(const Options& options, const std::vector<std::string>& args) {
  if (args.empty())
    return usageError("list needs at least one PATTERN");
  std::string error;
  std::vector<DpIdentifier> leaves;
  int missing = 0;
  std::unique_ptr<DpRemoteClient> client = connectToLeaves(options, args, leaves, missing, error);
  if (client == nullptr)
    return failWait(error);
  for (const DpIdentifier& id : leaves)
    printElement(options, *client, id, nullptr);
  return missing > 0 ? kStatusFailed : 0;
}

// Resolves all arguments first and then reads the leaves in one request, so nothing is printed if
// that request fails.
int commandGet(const Options& options, const std::vector<std::string>& args) {
  if (args.empty())
    return usageError("get needs at least one NAME or PATTERN");
  std::string error;
  std::vector<DpIdentifier> leaves;
  int missing = 0;
  std::unique_ptr<DpRemoteClient> client = connectToLeaves(options, args, leaves, missing, error);
  if (client == nullptr)
    return failWait(error);
  std::vector<std::unique_ptr<Variable>> values;
  // Without leaves the request is skipped. Each argument was then counted as missing, so the
  // command still ends with 1.
  if (!leaves.empty() && !client->get(leaves, values, kAnswerTimeoutUs, error))
    return failWait(error);
  // values[i] belongs to leaves[i], so the output follows the order of the arguments.
  for (size_t i = 0; i < leaves.size(); ++i)
    printElement(options, *client, leaves[i], values[i].get());
  return missing > 0 ? kStatusFailed : 0;
}

// The order matters: the name is resolved first, because the kind found there decides how
// variableFromText() reads the text. A text that does not convert ends the command before anything
// is written.
int commandSet(const Options& options, const std::vector<std::string>& args) {
  if (args.size() != 2)
    return usageError("set needs NAME and VALUE");
  std::string error;
  std::unique_ptr<DpRemoteClient> client = connect(options, error);
  if (client == nullptr)
    return failWait(error);
  DpIdentifier id;
  VariableType kind = NO_VAR;
  if (!client->resolveLeaf(args[0], id, kind, error))
    return fail(error);
  std::string problem;
  std::unique_ptr<Variable> value = variableFromText(args[1], kind, problem);
  if (value == nullptr)
    return fail(client->nameOf(id) + " (" + kindName(kind) + "): " + problem);
  // One leaf is written, so 1 means success. Otherwise isOpen() tells the causes apart: a
  // connection still open means that the value was refused.
  if (client->set(id, *value) != 1) {
    return fail(client->isOpen() ? "the value does not fit " + client->nameOf(id)
                                 : "connection to dpserver lost: " + client->lostReason());
  }
  // The server handles one connection's frames in order: once this read is
  // answered, the write has been applied.
  std::vector<std::unique_ptr<Variable>> values;
  // The value read is dropped, not compared with the one written; what counts is that the answer
  // came. If this wait fails, the write may or may not have taken effect.
  if (!client->get({id}, values, kAnswerTimeoutUs, error))
    return failWait(error);
  return 0;
}

// Resolves the patterns, starts the watch, prints the current values and then waits in slices
// until the count, the deadline, a stop signal or a lost connection ends the loop. Current values
// do not add to `seen`, so --count 3 waits for three changes after them.
int commandWatch(const Options& options, const std::vector<std::string>& patterns) {
  if (patterns.empty())
    return usageError("watch needs at least one PATTERN");
  std::string error;
  std::vector<DpIdentifier> leaves;
  int missing = 0;
  std::unique_ptr<DpRemoteClient> client =
      connectToLeaves(options, patterns, leaves, missing, error);
  if (client == nullptr)
    return failWait(error);
  // A watch of what was found would run on with the mistake unnoticed.
  if (missing > 0)
    return kStatusFailed;
  std::vector<std::unique_ptr<Variable>> current;
  // The call that starts the watch also hands over the current values, current[i] for leaves[i],
  // so there is no separate read.
  if (!client->watch(leaves, kAnswerTimeoutUs, error, &current))
    return failWait(error);
  if (!options.changesOnly) {
    // Taken once, so that all the current values carry the same time.
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    for (size_t i = 0; i < leaves.size(); ++i) {
      // A leaf without a current value is skipped; passed on, the null would print the kind where
      // a value is expected.
      if (current[i] != nullptr)
        printElement(options, *client, leaves[i], current[i].get(), &now);
    }
    std::cout.flush();
  }

  using Clock = std::chrono::steady_clock;
  // Zero is a limit too: the first pass of the loop then finds no time left and ends before it
  // waits.
  const bool timed = options.timeoutSeconds >= 0;
  // A timeout longer than the clock can count up to is no timeout.
  const double maxSeconds =
      std::chrono::duration<double>(Clock::time_point::max() - Clock::now()).count() / 2;
  // Stays at the maximum without a timeout or with one too long. On a 64-bit nanosecond clock
  // maxSeconds is about 4.6e9, so 1e10 skips the conversion below, which it would overflow.
  // `timed` is still true then, but the time left is far longer than a slice.
  Clock::time_point deadline = Clock::time_point::max();
  if (timed && options.timeoutSeconds < maxSeconds) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.timeoutSeconds));
  }
  const long long count = options.count;
  long long seen = 0;
  // The status of a watch that ends before its count. Without --count nothing was promised, so it
  // is 0. With --count 5 and 2 seen at the deadline it reports "watch timed out after 2 of 5
  // changes" and gives 1.
  auto endedEarly = [&](const char* how) {
    if (count < 0)
      return 0;
    return fail(std::string("watch ") + how + " after " + std::to_string(seen) + " of " +
                std::to_string(count) + " changes");
  };
  // Each wait is bounded, so that a lost server and a stop signal are
  // noticed while nothing changes.
  constexpr long long kWaitSliceUs = 200 * 1000;
  std::vector<DpRemoteClient::Change> changes;
  // The count is tested ahead of the signal and the deadline, so a watch that has just met it is
  // not reported as ended early.
  while (count < 0 || seen < count) {
    // A stop signal ends a watch in order: the lines seen so far are out,
    // and the status says whether --count was met.
    if (caughtStopSignal() != 0)
      return endedEarly("was stopped");
    // The smaller of the slice and the time left: with 450 ms to go and no change, the waits are
    // about 200, 200 and 50 ms.
    long long waitUs = kWaitSliceUs;
    if (timed) {
      // Worked out anew from the fixed deadline, so time spent on printing counts too. The steady
      // clock keeps it right when the system time is set.
      long long left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0)
        return endedEarly("timed out");
      if (left < waitUs)
        waitUs = left;
    }
    // Emptied on each pass, so that a change already printed cannot come up again.
    changes.clear();
    bool open = client->waitChanges(waitUs, changes);
    // The system clock, because this time is shown as a date. Changes that arrive in one batch
    // share it.
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    for (DpRemoteClient::Change& change : changes) {
      // A batch can hold more than is still wanted: with --count 5, 4 seen and 3 in the batch, one
      // is printed and two are dropped.
      if (count >= 0 && seen >= count)
        break;
      printElement(options, *client, change.id.elementOnly(), change.value.get(), &now);
      ++seen;
    }
    // Comes before the look at `open`, so that changes received in the wait in which the
    // connection ended are still put out.
    std::cout.flush();
    if (!open)
      return fail("connection to dpserver lost: " + client->lostReason());
  }
  // Reached when --count was met; without --count the loop is left by one of the returns inside
  // it.
  return 0;
}

// Asks for the status once. The server sends JSON in either case, and only the text form goes
// through statusText().
int commandStatus(const Options& options, const std::vector<std::string>& args) {
  if (!args.empty())
    return usageError("status takes no argument");
  std::string error;
  std::unique_ptr<DpRemoteClient> client = connect(options, error);
  if (client == nullptr)
    return failWait(error);
  std::string json;
  if (!client->status(kAnswerTimeoutUs, json, error))
    return failWait(error);
  if (options.format.form == LineFormat::Form::Json) {
    // The server's text is passed on as it came, without being parsed, so fields that statusText()
    // does not use are kept.
    std::cout << json << '\n';
    return 0;
  }
  std::string text;
  if (!statusText(json, text, error))
    return fail(error);
  std::cout << text;
  return 0;
}

}  // namespace

// Works from the cheap checks to the costly ones: options, token file, which options suit the
// command, and only then the command itself, which connects.
int main(int argc, char** argv) {
  CommandLine line({{"--server", true},
                    {"--token-file", true},
                    {"--json", false},
                    {"--raw", false},
                    {"-t", false},
                    {"--utc", false},
                    {"--changes-only", false},
                    {"--count", true},
                    {"--timeout", true}});
  // A negative status means that the program goes on; any other is its exit status.
  int status = line.parseProgramLine(argc, argv, "dpctl", QEL_VERSION, printUsage);
  if (status >= 0)
    return status;
  // Comes before any command connects, so that a signal during that wait can end it with 130 or
  // 143.
  catchStopSignals();
  Options options;
  ServerChoice server;
  status = readServerChoice(line, "dpctl", defaultServerAddress(), server);
  if (status >= 0)
    return status;
  options.server = server.address;
  const bool raw = line.has("--raw") || line.has("-t");
  // Refused here, so the order of the tests in the choice of form below does not matter.
  if (raw && line.has("--json"))
    return usageError("give --json or --raw, not both");
  options.format.form = raw                  ? LineFormat::Form::Raw
                        : line.has("--json") ? LineFormat::Form::Json
                                             : LineFormat::Form::Plain;
  options.format.utc = line.has("--utc");
  options.changesOnly = line.has("--changes-only");
  // The upper limit is the largest long long, so the cast cannot give a negative count, which
  // would mean no limit.
  if (line.has("--count")) {
    unsigned long long count = 0;
    if (!parseWholeNumber(line.value("--count"), 1, std::numeric_limits<long long>::max(), count))
      return usageError("--count needs a whole number of at least 1");
    options.count = static_cast<long long>(count);
  }
  // Without the option the && stops early and timeoutSeconds keeps its -1.
  if (line.has("--timeout") && !parseSeconds(line.value("--timeout"), options.timeoutSeconds))
    return usageError("--timeout needs a number of seconds");
  std::string error;
  // Without a token file the token stays empty, which stands for none.
  if (!server.tokenFile.empty() && !readAuthTokenFile(server.tokenFile, options.token, error))
    return fail(error);

  std::vector<std::string> args = line.arguments();
  if (args.empty())
    return usageError("no COMMAND given");
  std::string command = args.front();
  // Leaves the command's own arguments: "set A 1" becomes {"A", "1"}, the two that commandSet()
  // checks for.
  args.erase(args.begin());
  // Checked before the dispatch, so that a misplaced option is reported instead of being ignored.
  // --utc is among them because only a watch prints times.
  if (command != "watch" && (line.has("--count") || line.has("--timeout") || line.has("--utc") ||
                             line.has("--changes-only"))) {
    return usageError("--count, --timeout, --utc and --changes-only are options of watch");
  }
  // list has no values to print alone, set prints nothing, and status has a layout of its own.
  if (raw && command != "get" && command != "watch")
    return usageError("--raw is an option of get and watch");
  if (command == "list") {
    status = commandList(options, args);
  } else if (command == "get") {
    status = commandGet(options, args);
  } else if (command == "set") {
    status = commandSet(options, args);
  } else if (command == "watch") {
    status = commandWatch(options, args);
  } else if (command == "status") {
    status = commandStatus(options, args);
  } else if (command == "help") {
    printUsage(std::cout);
    status = 0;
  } else {
    return usageError("unknown command \"" + command + "\"");
  }
  // Flushed ahead of the test below, so the output is out whichever status is returned.
  std::cout.flush();
  // A stop signal between two waits ends no wait; the command has done its
  // work, and the status still says that it was stopped. A watch's status
  // says so itself.
  if (command != "watch" && caughtStopSignal() != 0)
    return stopStatus();
  return status;
}
