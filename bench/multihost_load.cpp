// The load client of bench/multihost_bench.py: against a dpserver whose
// instances are served by running PVSS00qel managers, it writes a register
// dump into every instance at once (one list), waits until a watching
// client has seen every parameter element of every instance change, and
// does it again, round after round. Prints the latency of every round (the
// time from the write to the last parameter change the watcher sees), then
// one line of figures:
//
//   latencies_ms L1 L2 ...
//   rounds N instances I parameters P seconds S updates_per_s U p50_ms A p99_ms B
//
// usage: multihost_load --server ADDRESS [--token-file FILE] [--rounds N]
//                       [--instances PATTERN]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/AuthToken.h"
#include "net/DpRemoteClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultRounds = 200;
constexpr int kWarmupRounds = 20;
constexpr long long kWaitUs = 10 * 1000 * 1000;
// The managers' start-up decoding writes every parameter; measuring starts
// once the watcher has seen nothing for this long.
constexpr int kQuietMs = 500;
const char* kDefaultInstances = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_*";
const char* kReadings = ".Register.Readings";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "multihost_load: %s\n", message.c_str());
  std::exit(1);
}

// One dump record per register element, as the managers unpack it:
// .Q1.R005 is kind 1 at 0x1005, .I2C_0A.R1F kind 2 at 0x0A1F.
bool recordOf(const std::string& path, unsigned int& kind, unsigned int& address) {
  unsigned int high = 0, low = 0;
  char end = 0;
  if (std::sscanf(path.c_str(), ".Q%1X.R%3X%c", &high, &low, &end) == 2) {
    kind = 1;
    address = high << 12 | low;
    return true;
  }
  if (std::sscanf(path.c_str(), ".I2C_%2X.R%2X%c", &high, &low, &end) == 2) {
    kind = 2;
    address = high << 8 | low;
    return true;
  }
  return false;
}

struct Instance {
  DpIdentifier data;                  // .Action.UpdateRegisters.Data
  std::vector<unsigned int> records;  // kind, address pairs
};

struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  long long seen = 0;
  Clock::time_point lastChange;
  bool stop = false;
};

void watchLoop(DpRemoteClient& client, Watch& watch) {
  std::vector<DpRemoteClient::Change> changes;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      if (watch.stop)
        return;
    }
    changes.clear();
    if (!client.waitChanges(50 * 1000, changes))
      return;
    if (changes.empty())
      continue;
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.seen += static_cast<long long>(changes.size());
    watch.lastChange = Clock::now();
    watch.changed.notify_all();
  }
}

double percentile(const std::vector<double>& sorted, double p) {
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, tokenFile, pattern = kDefaultInstances;
  int rounds = kDefaultRounds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--server" && hasValue) {
      server = argv[++i];
    } else if (arg == "--token-file" && hasValue) {
      tokenFile = argv[++i];
    } else if (arg == "--rounds" && hasValue) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--instances" && hasValue) {
      pattern = argv[++i];
    } else {
      std::printf(
          "usage: multihost_load --server ADDRESS [--token-file FILE] [--rounds N] "
          "[--instances PATTERN]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  if (server.empty())
    die("--server ADDRESS is required");
  std::string error, token;
  if (!tokenFile.empty() && !readAuthTokenFile(tokenFile, token, error))
    die(error);
  std::unique_ptr<DpRemoteClient> writer =
      DpRemoteClient::connect(server, "multihost-writer", token, error);
  std::unique_ptr<DpRemoteClient> watcher =
      writer ? DpRemoteClient::connect(server, "multihost-watcher", token, error) : nullptr;
  if (writer == nullptr || watcher == nullptr)
    die(error);

  // The instances and their registers, from the register elements' names.
  std::vector<DpIdentifier> registers, params;
  if (!writer->expandLeaves(pattern + kReadings, registers, error) ||
      !watcher->expandLeaves(pattern + ".Parameter.Readings", params, error)) {
    die(error);
  }
  std::map<std::string, Instance> instances;
  for (const DpIdentifier& id : registers) {
    std::string name = writer->nameOf(id);
    size_t at = name.find(kReadings);
    unsigned int kind = 0, address = 0;
    if (at == std::string::npos || !recordOf(name.substr(at + strlen(kReadings)), kind, address))
      die("no dump record writes " + name);
    Instance& instance = instances[name.substr(0, at)];
    instance.records.push_back(kind);
    instance.records.push_back(address);
  }
  for (auto& entry : instances) {
    VariableType kind;
    if (!writer->resolveLeaf(entry.first + ".Action.UpdateRegisters.Data", entry.second.data, kind,
                             error)) {
      die(error);
    }
  }
  if (instances.empty() || params.empty())
    die("no instance matches " + pattern);
  if (!watcher->watch(params, kWaitUs, error))
    die(error);

  Watch watch;
  std::thread watcherThread([&] { watchLoop(*watcher, watch); });
  {
    std::unique_lock<std::mutex> lock(watch.mutex);
    watch.lastChange = Clock::now();
    while (Clock::now() - watch.lastChange < std::chrono::milliseconds(kQuietMs))
      watch.changed.wait_for(lock, std::chrono::milliseconds(kQuietMs));
  }

  const long long perRound = static_cast<long long>(params.size());
  std::vector<double> latenciesMs;
  Clock::time_point started;
  for (int round = -kWarmupRounds; round < rounds; ++round) {
    if (round == 0)
      started = Clock::now();
    DpIdValueList dumps;
    unsigned int n = 0;
    for (auto& entry : instances) {
      DynVar dump(UINTEGER_VAR);
      const std::vector<unsigned int>& records = entry.second.records;
      for (size_t r = 0; r < records.size(); r += 2) {
        // A different value in every round, so every parameter is rewritten.
        unsigned int value =
            (static_cast<unsigned int>(round + kWarmupRounds) * 64u + ++n) * 2654435761u;
        for (unsigned int v : {records[r], records[r + 1], value, 0u})
          dump.append(UIntegerVar(v));
      }
      dumps.appendItem(entry.second.data, dump);
    }
    long long target;
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      target = watch.seen + perRound;
    }
    Clock::time_point t0 = Clock::now();
    if (writer->write(dumps) != 1 || !writer->flush(kWaitUs))
      die("dump write failed: " + writer->lostReason());
    std::unique_lock<std::mutex> lock(watch.mutex);
    if (!watch.changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return watch.seen >= target; })) {
      die("the watcher saw " + std::to_string(watch.seen - target + perRound) + " of " +
          std::to_string(perRound) + " parameter changes in round " + std::to_string(round));
    }
    if (round >= 0)
      latenciesMs.push_back(
          std::chrono::duration<double, std::milli>(watch.lastChange - t0).count());
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.stop = true;
  }
  watcherThread.join();

  std::printf("latencies_ms");
  for (double ms : latenciesMs)
    std::printf(" %.4f", ms);
  std::printf("\n");
  std::sort(latenciesMs.begin(), latenciesMs.end());
  std::printf(
      "rounds %d instances %zu parameters %lld seconds %.6f updates_per_s %.0f p50_ms %.3f p99_ms "
      "%.3f\n",
      rounds, instances.size(), perRound, elapsed, static_cast<double>(rounds * perRound) / elapsed,
      percentile(latenciesMs, 0.5), percentile(latenciesMs, 0.99));
  return 0;
}
