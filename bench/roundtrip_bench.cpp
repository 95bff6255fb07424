// Round trip of one register dump through dpserver and PVSS00qel: a client
// writes a dump of 75 registers (8 parameters each) into one instance, the
// manager unpacks it and decodes every register, and a second client
// watches all 600 parameter elements. Prints, measured in the same run:
// - the median and 99th percentile of the time from the dump write to the
//   last parameter change the watcher sees;
// - the same for the bare transport: the writer sends the 600 parameter
//   values itself, as one list, to the watching client (interleaved round
//   by round with the dumps), and the ratio of the two medians;
// - the same for the dump's three crossings of the server done by a
//   minimal manager (RawThreeCrossings.h: raw frames, blocking waits, no
//   ApiLib) on an instance of its own, interleaved too, and the ratio of
//   the dump's median to it; the warm-up rounds check that the watcher
//   gets the same 600 values from both;
// - the parameter updates per second with dumps written back to back, and
//   the server's CPU seconds per million parameter updates in that phase.
// With --state, beside the same figures of a second server that keeps its
// values in a state file (StateKeeper, SQLite) with its own manager and
// clients, measured in the same run: round for round interleaved with the
// first, and its back-to-back dumps after the first's. Then the ratios of
// the two, and the share of that server's CPU spent in its commits.
//
// usage: roundtrip_bench [--qel PATH] [--rounds N] [--burst N] [--state]
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DpServer.h"
#include "ProjectFile.h"
#include "RawThreeCrossings.h"
#include "SqliteValueStore.h"
#include "StateKeeper.h"
#include "net/DpRemoteClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRegisters = 75;         // the most leaves a configuration holds
constexpr int kFieldsPerRegister = 8;  // 4-bit fields covering the register
constexpr int kParameters = kRegisters * kFieldsPerRegister;
constexpr int kDefaultRounds = 2000;
constexpr int kDefaultBurst = 1000;  // dumps written back to back
constexpr int kWarmupRounds = 50;
constexpr long long kWaitUs = 10 * 1000 * 1000;
// The manager's start-up decoding writes thousands of parameters; measuring
// starts once the watcher has seen nothing for this long.
constexpr int kQuietMs = 300;

const char* kConfigName = "BenchConfig";
const char* kInstance = "BENCHCONFIG/BenchConfigV2_01";
// The minimal manager's instance: PVSS00qel runs V2_01 only.
const char* kFloorInstance = "BENCHCONFIG/BenchConfigV2_02";
constexpr unsigned int kFirstAddress = 0x1000;

std::string registerName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "R%03X", i);
  return buf;
}

// Four value types in turn, so every setter is on the road.
int fieldType(int j) {
  static const int types[] = {12, 12, 6, 1, 12, 8, 12, 6};
  return types[j];
}

const char* kindOfType(int type) {
  switch (type) {
    case 1:
      return "int";
    case 6:
      return "bool";
    case 8:
      return "bit32";
    default:
      return "uint";
  }
}

std::string projectText() {
  std::string regs, params, leaves, values;
  for (int i = 0; i < kRegisters; ++i) {
    std::string r = registerName(i);
    std::string sep = i == 0 ? "" : ",";
    regs += sep + "\"" + r + "\":\"bit32\"";
    leaves += sep + "\"" + r + "\":\"dyn_text\"";
    std::string group = "G" + std::to_string(i);
    params += sep + "\"" + group + "\":{";
    values += sep + "\"X.Q1." + r + "\":[";
    for (int j = 0; j < kFieldsPerRegister; ++j) {
      std::string s = j == 0 ? "" : ",";
      params += s + "\"P" + std::to_string(j) + "\":\"" + kindOfType(fieldType(j)) + "\"";
      values += s + "\"" + std::to_string(0x1000 + i) + ",0," + std::to_string(fieldType(j)) +
                ",P" + std::to_string(j) + "," + group + ",4," + std::to_string(4 * j) + "\"";
    }
    params += "}";
    values += "]";
  }
  return std::string("{\"types\":{") + "\"Cfg\":{\"X\":{\"Q1\":{" + leaves + "}}}," +
         "\"Unit\":{\"Action\":{\"UpdateRegisters\":{\"Data\":\"dyn_uint\"},"
         "\"UpdateSubscribedRegisters\":{\"Data\":\"dyn_uint\"}},"
         "\"State\":{\"WriteError\":\"bool\"},"
         "\"Register\":{\"Readings\":{\"Q1\":{" +
         regs + "}},\"Settings\":{\"Q1\":{" + regs + "}}},\"Parameter\":{\"Readings\":{" + params +
         "}}},\"Heartbeat\":{\"heart_beat\":\"int\"}},\"datapoints\":{\"" + kConfigName +
         "\":{\"type\":\"Cfg\",\"values\":{" + values + "}},\"" + kInstance +
         "\":{\"type\":\"Unit\"},\"" + kFloorInstance +
         "\":{\"type\":\"Unit\"},\"PVSS00qel_1\":{\"type\":\"Heartbeat\"}}}";
}

std::string defaultQelPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0)
    return "PVSS00qel";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../handler/PVSS00qel";
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "roundtrip_bench: %s\n", message.c_str());
  std::exit(1);
}

// Counts the parameter changes the watcher sees and stamps every completed
// dump.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  long long seen = 0;
  Clock::time_point lastChange;
  std::atomic<bool> stop{false};
  // While set, the changes are kept too, for the check of their values.
  bool keep = false;
  std::vector<DpRemoteClient::Change> kept;
};

void watchLoop(DpRemoteClient& client, Watch& watch) {
  std::vector<DpRemoteClient::Change> changes;
  while (!watch.stop.load()) {
    changes.clear();
    if (!client.waitChanges(50 * 1000, changes))
      break;
    if (changes.empty())
      continue;
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.seen += static_cast<long long>(changes.size());
    if (watch.keep) {
      for (DpRemoteClient::Change& c : changes)
        watch.kept.push_back(std::move(c));
    }
    watch.lastChange = now;
    watch.changed.notify_all();
  }
}

// CPU seconds a thread has used so far.
double threadCpuSeconds(std::thread& thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0)
    return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The dump of one round: [1, address, value, 0] per register.
DynVar dumpOf(int round) {
  DynVar dump(UINTEGER_VAR);
  for (int i = 0; i < kRegisters; ++i) {
    unsigned int value =
        static_cast<unsigned int>(round) * 2654435761u ^ static_cast<unsigned int>(i);
    for (unsigned int v : {1u, 0x1000u + static_cast<unsigned int>(i), value, 0u})
      dump.append(UIntegerVar(v));
  }
  return dump;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty())
    return 0;
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// One server with its manager, a writing and a watching client, and, with
// a state file, its store.
struct Rig {
  std::string name;
  bool withState = false;
  std::string dir;
  std::string address;
  std::string logPath;
  std::ostringstream serverLog;
  std::unique_ptr<DpEngine> engine;
  std::unique_ptr<SqliteValueStore> store;
  std::unique_ptr<StateKeeper> keeper;
  std::unique_ptr<DpServer> server;
  pid_t child = -1;
  pid_t floorChild = -1;  // the minimal manager
  int floorReady = -1;    // it writes a byte here once subscribed
  std::thread serverThread;
  std::unique_ptr<DpRemoteClient> writer;
  std::unique_ptr<DpRemoteClient> watcher;
  std::vector<DpIdentifier> params;
  std::vector<VariableType> paramKinds;
  DpIdentifier dumpId;
  std::vector<DpIdentifier> floorParams;
  DpIdentifier floorDumpId;
  Watch watch;
  std::thread watcherThread;
  // Wall time inside the commits: the store's work and its write calls.
  std::atomic<long long> commitNs{0};
  // Wall time in the store's upkeep between passes (its WAL checkpoints).
  std::atomic<long long> upkeepNs{0};
  std::vector<double> latenciesMs, bareMs, floorMs;
  // Per dump round: the time inside the commits, and how many there were.
  std::vector<double> dumpCommitUs;
  long long dumpRoundCommits = 0;
  double dumpSeconds = 0;
  double burstSeconds = 0, burstCpu = 0, burstCommitSeconds = 0, burstUpkeepSeconds = 0;
  long long burstCommits = 0;
  int exitStatus = 0;
  int floorStatus = 0;

  // Loads the project and listens; with a state file, opens it.
  void listen(const std::string& rigName, bool state) {
    name = rigName;
    withState = state;
    char tmp[] = "/tmp/roundtrip-bench-XXXXXX";
    if (mkdtemp(tmp) == nullptr)
      die("cannot make a temporary directory");
    dir = tmp;
    address = "unix:" + dir + "/s.sock";
    logPath = dir + "/PVSS00qel.log";
    std::string error;
    engine = loadProjectText(projectText(), "bench project", error);
    if (engine == nullptr)
      die(error);
    DpServer::Options options;
    options.log = &serverLog;
    if (withState) {
      store = SqliteValueStore::open(dir + "/state.db", SqliteValueStore::Options(), error);
      if (store == nullptr)
        die(error);
      keeper.reset(new StateKeeper(*engine, *store, &serverLog));
      keeper->attach();
      options.storeWrites = [this] {
        const Clock::time_point t0 = Clock::now();
        keeper->commit();
        commitNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      };
      options.betweenPasses = [this](bool idle) {
        const Clock::time_point t0 = Clock::now();
        const long long wait = keeper->betweenPasses(idle);
        upkeepNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        return wait;
      };
    }
    server.reset(new DpServer(*engine, options));
    if (!server->listen(address, error))
      die(error);
  }

  // The manager starts before any thread of this process exists; its
  // connection waits in the listen queue until the server runs.
  void startManager(const std::string& qel) {
    child = fork();
    if (child < 0)
      die("fork failed");
    if (child == 0) {
      FILE* log = std::freopen(logPath.c_str(), "w", stdout);
      (void)log;
      execl(qel.c_str(), "PVSS00qel", "-num", "1", "-event", address.c_str(), "-qel_config",
            kConfigName, "-first_ID", "V2_01", "-last_ID", "V2_01", static_cast<char*>(nullptr));
      _exit(127);
    }
    int ready[2];
    if (pipe(ready) != 0)
      die("pipe failed");
    floorChild = fork();
    if (floorChild < 0)
      die("fork failed");
    if (floorChild == 0) {
      close(ready[0]);
      _exit(raw::runManager(address, kFloorInstance, kRegisters, kFieldsPerRegister, kFirstAddress,
                            registerName, ready[1]));
    }
    close(ready[1]);
    floorReady = ready[0];
  }

  // Runs the server, connects the clients, waits until the manager has
  // settled.
  void start() {
    serverThread = std::thread([this] { server->run(); });
    std::string error;
    writer = DpRemoteClient::connect(address, "bench-writer", error);
    watcher = DpRemoteClient::connect(address, "bench-watcher", error);
    if (writer == nullptr || watcher == nullptr)
      die(error);
    if (!watcher->expandLeaves(std::string(kInstance) + ".Parameter.Readings", params, error))
      die(error);
    if (!watcher->expandLeaves(std::string(kFloorInstance) + ".Parameter.Readings", floorParams,
                               error))
      die(error);
    if (params.size() != static_cast<size_t>(kParameters) || floorParams.size() != params.size())
      die("unexpected parameter count");
    std::vector<DpIdentifier> watched = params;
    watched.insert(watched.end(), floorParams.begin(), floorParams.end());
    if (!watcher->watch(watched, kWaitUs, error))
      die(error);
    DpIdentifier beatId;
    VariableType kind;
    if (!writer->resolveLeaf(std::string(kInstance) + ".Action.UpdateRegisters.Data", dumpId, kind,
                             error) ||
        !writer->resolveLeaf("PVSS00qel_1.heart_beat", beatId, kind, error)) {
      die(error);
    }
    if (!writer->resolveLeaf(std::string(kFloorInstance) + ".Action.UpdateRegisters.Data",
                             floorDumpId, kind, error))
      die(error);
    char ready = 0;
    if (read(floorReady, &ready, 1) != 1)
      die("the minimal manager did not start");
    close(floorReady);
    watcherThread = std::thread([this] { watchLoop(*watcher, watch); });

    // Ready: heartbeat 1 is written, then the start-up decoding settles.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (true) {
      std::vector<std::unique_ptr<Variable>> values;
      if (!writer->get({beatId}, values, kWaitUs, error))
        die(error);
      if (*values[0] == IntegerVar(1))
        break;
      if (Clock::now() > deadline)
        die("PVSS00qel did not start; see " + logPath);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
      std::unique_lock<std::mutex> lock(watch.mutex);
      while (true) {
        long long before = watch.seen;
        watch.changed.wait_for(lock, std::chrono::milliseconds(kQuietMs));
        if (watch.seen == before &&
            Clock::now() - watch.lastChange > std::chrono::milliseconds(kQuietMs))
          break;
      }
    }
    // The parameters' own kinds, for the bare transport's list.
    for (const DpIdentifier& id : params)
      paramKinds.push_back(watcher->kindOf(id));
  }

  // Writes and waits until the watcher has seen `kParameters` more
  // changes; the time from the write to the last of them, in ms. With
  // `seen`, the changes go there too.
  double roundTrip(const std::function<bool()>& write, int round, const char* what,
                   std::vector<DpRemoteClient::Change>* seen = nullptr) {
    long long target;
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      target = watch.seen + kParameters;
      watch.keep = seen != nullptr;
      watch.kept.clear();
    }
    Clock::time_point t0 = Clock::now();
    if (!write() || !writer->flush(kWaitUs))
      die(name + ": " + what + " write failed");
    std::unique_lock<std::mutex> lock(watch.mutex);
    if (!watch.changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return watch.seen >= target; })) {
      die(name + ": the watcher saw " + std::to_string(watch.seen - target + kParameters) + " of " +
          std::to_string(kParameters) + " parameter changes in " + what + " round " +
          std::to_string(round));
    }
    if (seen != nullptr) {
      watch.keep = false;
      *seen = std::move(watch.kept);
    }
    return std::chrono::duration<double, std::milli>(watch.lastChange - t0).count();
  }
  double dumpRound(int n, int round, std::vector<DpRemoteClient::Change>* seen) {
    const long long commitBefore = commitNs.load();
    const long long commitsBefore = keeper != nullptr ? keeper->commits() : 0;
    const double ms =
        roundTrip([this, n] { return writer->set(dumpId, dumpOf(n)) == 1; }, round, "dump", seen);
    // The watcher has seen the last change: every commit before it is done.
    if (keeper != nullptr && round >= 0) {
      dumpCommitUs.push_back(static_cast<double>(commitNs.load() - commitBefore) / 1e3);
      dumpRoundCommits += keeper->commits() - commitsBefore;
    }
    return ms;
  }
  double floorRound(int n, int round, std::vector<DpRemoteClient::Change>* seen) {
    return roundTrip([this, n] { return writer->set(floorDumpId, dumpOf(n)) == 1; }, round,
                     "minimal manager's", seen);
  }
  // The parameters that PVSS00qel wrote from a dump against those that the
  // minimal manager wrote from the same dump: the same value for each.
  void checkSameValues(const std::vector<DpRemoteClient::Change>& pipeline,
                       const std::vector<DpRemoteClient::Change>& minimal, int round) {
    std::map<DpIdentifier, const Variable*> values;
    for (const std::vector<DpRemoteClient::Change>* changes : {&pipeline, &minimal}) {
      for (const DpRemoteClient::Change& c : *changes)
        values[c.id.elementOnly()] = c.value.get();
    }
    for (size_t k = 0; k < params.size(); ++k) {
      const Variable* a = values[params[k]];
      const Variable* b = values[floorParams[k]];
      if (a == nullptr || b == nullptr || a->isA() != b->isA() || !(*a == *b)) {
        die(name + ": round " + std::to_string(round) + ": parameter " + std::to_string(k) +
            " is " + (a != nullptr ? a->formatValue() : "missing") + " from PVSS00qel and " +
            (b != nullptr ? b->formatValue() : "missing") + " from the minimal manager");
      }
    }
  }
  double bareRound(int n, int round) {
    return roundTrip(
        [this, n] {
          DpIdValueList list;
          for (size_t k = 0; k < params.size(); ++k) {
            const unsigned int v = static_cast<unsigned int>(n) * 7u + static_cast<unsigned int>(k);
            std::unique_ptr<Variable> value(UIntegerVar(v & 0xFu).convert(paramKinds[k]));
            list.appendItem(params[k], *value);
          }
          return writer->write(list) == 1;
        },
        round, "bare");
  }

  // Back to back: every dump written at once, then the wait for all their
  // parameters.
  void burstOf(int burst, int first) {
    long long burstTarget;
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      burstTarget = watch.seen + static_cast<long long>(burst) * kParameters;
    }
    const double cpuBefore = threadCpuSeconds(serverThread);
    const long long commitBefore = commitNs.load();
    const long long upkeepBefore = upkeepNs.load();
    const long long commitsBefore = keeper != nullptr ? keeper->commits() : 0;
    const Clock::time_point burstStart = Clock::now();
    for (int i = 0; i < burst; ++i) {
      if (writer->set(dumpId, dumpOf(first + i)) != 1 || !writer->flush(kWaitUs))
        die(name + ": dump write failed");
    }
    std::unique_lock<std::mutex> lock(watch.mutex);
    if (!watch.changed.wait_for(lock, std::chrono::seconds(120),
                                [&] { return watch.seen >= burstTarget; })) {
      die(name + ": the watcher saw " +
          std::to_string(watch.seen - burstTarget + static_cast<long long>(burst) * kParameters) +
          " of " + std::to_string(static_cast<long long>(burst) * kParameters) +
          " parameter changes of the back-to-back dumps");
    }
    burstSeconds = std::chrono::duration<double>(watch.lastChange - burstStart).count();
    burstCpu = threadCpuSeconds(serverThread) - cpuBefore;
    burstCommitSeconds = static_cast<double>(commitNs.load() - commitBefore) / 1e9;
    burstUpkeepSeconds = static_cast<double>(upkeepNs.load() - upkeepBefore) / 1e9;
    burstCommits = keeper != nullptr ? keeper->commits() - commitsBefore : 0;
  }

  void stop() {
    kill(child, SIGTERM);
    waitpid(child, &exitStatus, 0);
    watch.stop.store(true);
    watcherThread.join();
    server->stop();
    serverThread.join();
    waitpid(floorChild, &floorStatus, 0);
    server.reset();
    keeper.reset();
    store.reset();
    for (const char* file : {"/PVSS00qel.log", "/state.db", "/state.db-wal", "/state.db-shm"})
      unlink((dir + file).c_str());
    rmdir(dir.c_str());
  }

  void report(int rounds, int burst) {
    std::sort(latenciesMs.begin(), latenciesMs.end());
    std::sort(bareMs.begin(), bareMs.end());
    double mean = std::accumulate(latenciesMs.begin(), latenciesMs.end(), 0.0) /
                  static_cast<double>(latenciesMs.size());
    const double burstUpdates = static_cast<double>(burst) * kParameters;
    std::printf("%s:\n", name.c_str());
    std::printf("  dump write -> last parameter change seen by the watcher:\n");
    std::printf("    median %.3f ms   p99 %.3f ms   mean %.3f ms   min %.3f ms   max %.3f ms\n",
                percentile(latenciesMs, 0.5), percentile(latenciesMs, 0.99), mean,
                latenciesMs.front(), latenciesMs.back());
    std::printf("  bare transport, the %d values as one list from client to client:\n",
                kParameters);
    std::printf("    median %.3f ms   p99 %.3f ms\n", percentile(bareMs, 0.5),
                percentile(bareMs, 0.99));
    std::printf("  dump p50 / bare transport p50: %.2fx\n",
                percentile(latenciesMs, 0.5) / percentile(bareMs, 0.5));
    std::sort(floorMs.begin(), floorMs.end());
    std::printf(
        "  the same three crossings by a minimal manager (raw frames, blocking waits, no "
        "ApiLib):\n");
    std::printf("    median %.3f ms   p99 %.3f ms\n", percentile(floorMs, 0.5),
                percentile(floorMs, 0.99));
    std::printf("  dump p50 / minimal three crossings p50: %.2fx\n",
                percentile(latenciesMs, 0.5) / percentile(floorMs, 0.5));
    std::printf("  parameter updates per second, one dump at a time: %.0f\n",
                rounds * kParameters / dumpSeconds);
    std::printf("  back to back, %d dumps in flight: %.0f parameter updates per second\n", burst,
                burstUpdates / burstSeconds);
    std::printf("  server CPU per million parameter updates (back to back): %.3f s\n",
                burstCpu / (burstUpdates / 1e6));
    if (withState) {
      std::sort(dumpCommitUs.begin(), dumpCommitUs.end());
      std::printf(
          "  commits to the state file (one dump at a time): median %.1f us, p99 %.1f us per "
          "dump, %.1f commits per dump\n",
          percentile(dumpCommitUs, 0.5), percentile(dumpCommitUs, 0.99),
          static_cast<double>(dumpRoundCommits) / static_cast<double>(rounds));
      std::printf(
          "  commits to the state file (back to back): %.3f s per million updates, "
          "%.1f%% of the server's CPU, %.1f commits per dump\n",
          burstCommitSeconds / (burstUpdates / 1e6), 100.0 * burstCommitSeconds / burstCpu,
          static_cast<double>(burstCommits) / burst);
      std::printf(
          "  the store's upkeep between passes (WAL checkpoints, back to back): %.3f s per "
          "million updates, %.1f%% of the server's CPU\n",
          burstUpkeepSeconds / (burstUpdates / 1e6), 100.0 * burstUpkeepSeconds / burstCpu);
    }
    std::printf("  PVSS00qel exit status: %d, the minimal manager's: %d\n",
                WIFEXITED(exitStatus) ? WEXITSTATUS(exitStatus) : -1,
                WIFEXITED(floorStatus) ? WEXITSTATUS(floorStatus) : -1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string qel = defaultQelPath();
  int rounds = kDefaultRounds;
  int burst = kDefaultBurst;
  bool withState = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--qel" && i + 1 < argc) {
      qel = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--burst" && i + 1 < argc) {
      burst = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--state") {
      withState = true;
    } else {
      std::printf("usage: roundtrip_bench [--qel PATH] [--rounds N] [--burst N] [--state]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  if (access(qel.c_str(), X_OK) != 0)
    die("no PVSS00qel at " + qel + " (give --qel PATH)");

  std::vector<std::unique_ptr<Rig>> rigs;
  rigs.emplace_back(new Rig());
  rigs.back()->listen("in memory", false);
  if (withState) {
    rigs.emplace_back(new Rig());
    rigs.back()->listen("with a state file", true);
  }
  for (auto& rig : rigs)
    rig->startManager(qel);
  for (auto& rig : rigs)
    rig->start();

  for (int round = -kWarmupRounds; round < rounds; ++round) {
    const int n = round + kWarmupRounds;
    for (size_t r = 0; r < rigs.size(); ++r) {
      // Alternating which goes first, so that neither always follows the other.
      Rig& rig = *rigs[(static_cast<size_t>(n) + r) % rigs.size()];
      // The warm-up rounds check the minimal manager's values.
      const bool check = round < 0;
      std::vector<DpRemoteClient::Change> pipelineSeen, minimalSeen;
      double dump = 0, bare = 0, floor = 0;
      // The three in turn, each first in every third round.
      for (int k = 0; k < 3; ++k) {
        switch ((n + k) % 3) {
          case 0:
            dump = rig.dumpRound(n, round, check ? &pipelineSeen : nullptr);
            break;
          case 1:
            bare = rig.bareRound(n, round);
            break;
          default:
            floor = rig.floorRound(n, round, check ? &minimalSeen : nullptr);
            break;
        }
      }
      if (check)
        rig.checkSameValues(pipelineSeen, minimalSeen, round);
      if (round >= 0) {
        rig.latenciesMs.push_back(dump);
        rig.bareMs.push_back(bare);
        rig.floorMs.push_back(floor);
        rig.dumpSeconds += dump / 1000.0;
      }
    }
  }
  for (auto& rig : rigs)
    rig->burstOf(burst, rounds + kWarmupRounds);
  for (auto& rig : rigs)
    rig->stop();

  std::printf("roundtrip: %d dumps of %d registers, %d parameters each (%d parameter updates)\n",
              rounds, kRegisters, kParameters, rounds * kParameters);
  for (auto& rig : rigs)
    rig->report(rounds, burst);
  if (withState) {
    Rig& plain = *rigs[0];
    Rig& kept = *rigs[1];
    const double burstUpdates = static_cast<double>(burst) * kParameters;
    std::printf("with a state file against in memory:\n");
    std::printf("  dump p50: %.2fx   p99: %.2fx\n",
                percentile(kept.latenciesMs, 0.5) / percentile(plain.latenciesMs, 0.5),
                percentile(kept.latenciesMs, 0.99) / percentile(plain.latenciesMs, 0.99));
    std::printf("  back-to-back updates per second: %.2fx   server CPU per update: %.2fx\n",
                (burstUpdates / kept.burstSeconds) / (burstUpdates / plain.burstSeconds),
                kept.burstCpu / plain.burstCpu);
  }
  return 0;
}
