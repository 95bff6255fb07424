// Round trip of one register dump through dpserver and PVSS00qel: a client
// writes a dump of 75 registers (8 parameters each) into one instance, the
// manager unpacks it and decodes every register, and a second client
// watches all 600 parameter elements. Prints, measured in the same run:
// - the median and 99th percentile of the time from the dump write to the
//   last parameter change the watcher sees;
// - the same for the bare transport: the writer sends the 600 parameter
//   values itself, as one list, to the watching client (interleaved round
//   by round with the dumps), and the ratio of the two medians;
// - the parameter updates per second with dumps written back to back, and
//   the server's CPU seconds per million parameter updates in that phase.
//
// usage: roundtrip_bench [--qel PATH] [--rounds N] [--burst N]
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
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DpServer.h"
#include "ProjectFile.h"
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

}  // namespace

int main(int argc, char** argv) {
  std::string qel = defaultQelPath();
  int rounds = kDefaultRounds;
  int burst = kDefaultBurst;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--qel" && i + 1 < argc) {
      qel = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--burst" && i + 1 < argc) {
      burst = std::max(1, std::atoi(argv[++i]));
    } else {
      std::printf("usage: roundtrip_bench [--qel PATH] [--rounds N] [--burst N]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  if (access(qel.c_str(), X_OK) != 0)
    die("no PVSS00qel at " + qel + " (give --qel PATH)");

  std::string error;
  std::unique_ptr<DpEngine> engine = loadProjectText(projectText(), "bench project", error);
  if (engine == nullptr)
    die(error);
  char dir[] = "/tmp/roundtrip-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr)
    die("cannot make a temporary directory");
  std::string address = std::string("unix:") + dir + "/s.sock";
  std::string logPath = std::string(dir) + "/PVSS00qel.log";
  std::ostringstream serverLog;
  DpServer::Options options;
  options.log = &serverLog;
  DpServer server(*engine, options);
  if (!server.listen(address, error))
    die(error);

  // The manager starts before any thread of this process exists; its
  // connection waits in the listen queue until the server runs.
  pid_t child = fork();
  if (child < 0)
    die("fork failed");
  if (child == 0) {
    FILE* log = std::freopen(logPath.c_str(), "w", stdout);
    (void)log;
    execl(qel.c_str(), "PVSS00qel", "-num", "1", "-event", address.c_str(), "-qel_config",
          kConfigName, "-first_ID", "V2_01", "-last_ID", "V2_01", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::thread serverThread([&] { server.run(); });

  std::unique_ptr<DpRemoteClient> writer = DpRemoteClient::connect(address, "bench-writer", error);
  std::unique_ptr<DpRemoteClient> watcher =
      DpRemoteClient::connect(address, "bench-watcher", error);
  if (writer == nullptr || watcher == nullptr)
    die(error);
  std::vector<DpIdentifier> params;
  if (!watcher->expandLeaves(std::string(kInstance) + ".Parameter.Readings", params, error))
    die(error);
  if (params.size() != static_cast<size_t>(kParameters))
    die("unexpected parameter count");
  if (!watcher->watch(params, kWaitUs, error))
    die(error);
  DpIdentifier dumpId, beatId;
  VariableType kind;
  if (!writer->resolveLeaf(std::string(kInstance) + ".Action.UpdateRegisters.Data", dumpId, kind,
                           error) ||
      !writer->resolveLeaf("PVSS00qel_1.heart_beat", beatId, kind, error)) {
    die(error);
  }

  Watch watch;
  std::thread watcherThread([&] { watchLoop(*watcher, watch); });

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
  std::vector<VariableType> paramKinds;
  for (const DpIdentifier& id : params)
    paramKinds.push_back(watcher->kindOf(id));

  // Writes and waits until the watcher has seen `expected` more changes;
  // the time from the write to the last of them, in ms.
  auto roundTrip = [&](const std::function<bool()>& write, int round, const char* what) {
    long long target;
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      target = watch.seen + kParameters;
    }
    Clock::time_point t0 = Clock::now();
    if (!write() || !writer->flush(kWaitUs))
      die(std::string(what) + " write failed");
    std::unique_lock<std::mutex> lock(watch.mutex);
    if (!watch.changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return watch.seen >= target; })) {
      die("the watcher saw " + std::to_string(watch.seen - target + kParameters) + " of " +
          std::to_string(kParameters) + " parameter changes in " + what + " round " +
          std::to_string(round));
    }
    return std::chrono::duration<double, std::milli>(watch.lastChange - t0).count();
  };
  auto writeDump = [&](int round) {
    return [&writer, &dumpId, round] { return writer->set(dumpId, dumpOf(round)) == 1; };
  };
  auto writeBare = [&](int round) {
    return [&, round] {
      DpIdValueList list;
      for (size_t k = 0; k < params.size(); ++k) {
        const unsigned int v = static_cast<unsigned int>(round) * 7u + static_cast<unsigned int>(k);
        std::unique_ptr<Variable> value(UIntegerVar(v & 0xFu).convert(paramKinds[k]));
        list.appendItem(params[k], *value);
      }
      return writer->write(list) == 1;
    };
  };

  std::vector<double> latenciesMs;
  std::vector<double> bareMs;
  latenciesMs.reserve(static_cast<size_t>(rounds));
  bareMs.reserve(static_cast<size_t>(rounds));
  double dumpSeconds = 0;
  for (int round = -kWarmupRounds; round < rounds; ++round) {
    const int n = round + kWarmupRounds;
    // Alternating which goes first, so that neither always follows the other.
    double dump, bare;
    if (n % 2 == 0) {
      dump = roundTrip(writeDump(n), round, "dump");
      bare = roundTrip(writeBare(n), round, "bare");
    } else {
      bare = roundTrip(writeBare(n), round, "bare");
      dump = roundTrip(writeDump(n), round, "dump");
    }
    if (round >= 0) {
      latenciesMs.push_back(dump);
      bareMs.push_back(bare);
      dumpSeconds += dump / 1000.0;
    }
  }

  // Back to back: every dump written at once, then the wait for all their
  // parameters.
  long long burstTarget;
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    burstTarget = watch.seen + static_cast<long long>(burst) * kParameters;
  }
  const double cpuBefore = threadCpuSeconds(serverThread);
  const Clock::time_point burstStart = Clock::now();
  for (int i = 0; i < burst; ++i) {
    if (writer->set(dumpId, dumpOf(rounds + kWarmupRounds + i)) != 1 || !writer->flush(kWaitUs))
      die("dump write failed");
  }
  {
    std::unique_lock<std::mutex> lock(watch.mutex);
    if (!watch.changed.wait_for(lock, std::chrono::seconds(120),
                                [&] { return watch.seen >= burstTarget; })) {
      die("the watcher saw " +
          std::to_string(watch.seen - burstTarget + static_cast<long long>(burst) * kParameters) +
          " of " + std::to_string(static_cast<long long>(burst) * kParameters) +
          " parameter changes of the back-to-back dumps");
    }
  }
  const double burstSeconds = std::chrono::duration<double>(watch.lastChange - burstStart).count();
  const double serverCpu = threadCpuSeconds(serverThread) - cpuBefore;
  const double burstUpdates = static_cast<double>(burst) * kParameters;

  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  watch.stop.store(true);
  watcherThread.join();
  server.stop();
  serverThread.join();

  std::sort(latenciesMs.begin(), latenciesMs.end());
  std::sort(bareMs.begin(), bareMs.end());
  double mean = std::accumulate(latenciesMs.begin(), latenciesMs.end(), 0.0) /
                static_cast<double>(latenciesMs.size());
  std::printf("roundtrip: %d dumps of %d registers, %d parameters each (%d parameter updates)\n",
              rounds, kRegisters, kParameters, rounds * kParameters);
  std::printf("  dump write -> last parameter change seen by the watcher:\n");
  std::printf("    median %.3f ms   p99 %.3f ms   mean %.3f ms   min %.3f ms   max %.3f ms\n",
              percentile(latenciesMs, 0.5), percentile(latenciesMs, 0.99), mean,
              latenciesMs.front(), latenciesMs.back());
  std::printf("  bare transport, the %d values as one list from client to client:\n", kParameters);
  std::printf("    median %.3f ms   p99 %.3f ms\n", percentile(bareMs, 0.5),
              percentile(bareMs, 0.99));
  std::printf("  dump p50 / bare transport p50: %.2fx\n",
              percentile(latenciesMs, 0.5) / percentile(bareMs, 0.5));
  std::printf("  parameter updates per second, one dump at a time: %.0f\n",
              rounds * kParameters / dumpSeconds);
  std::printf("  back to back, %d dumps in flight: %.0f parameter updates per second\n", burst,
              burstUpdates / burstSeconds);
  std::printf("  server CPU per million parameter updates (back to back): %.3f s\n",
              serverCpu / (burstUpdates / 1e6));
  std::printf("  PVSS00qel exit status: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  unlink(logPath.c_str());
  rmdir(dir);
  return 0;
}
