// The handler at its largest configuration (75 registers of 32 records, 26
// instances, 1950 decoders) on the in-process engine: the time from the
// start hook until every decoder has decoded its first values, the peak
// memory of the process, and the time to decode one full dump of one
// instance into all its parameters: with all 26 instances configured and
// with that one alone, one after the other in the same run (the ratio of
// their ns_per_parameter shows what the other instances' decoders cost a
// dump that does not touch them).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "../handler/tests/ScaleConfiguration.h"

namespace {

using Scale = qeltest::ScaleConfiguration;

double peakRssMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

struct World {
  qeltest::Sandbox box;
  QELHandler* handler = nullptr;
  int instances;

  // Instances V2_01 to V2_<instances> configured.
  explicit World(int instanceCount = Scale::kLastId) : instances(instanceCount) {
    Scale::build(box.engine());
    char last[8];
    std::snprintf(last, sizeof last, "V2_%02d", instances);
    handler = &box.start<QELHandler>("", "V2_01", last, QELHandler::NoRun{});
  }
  bool settled() const { return Scale::settled(*handler->getConfig(), instances); }
  void settle() {
    // The start hook's log line stays out of the benchmark's output.
    qeltest::coutOf([this] { handler->onStart(); });
    box.pumpUntil([this] { return settled(); });
  }
};

void BM_StartToSettled(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<World>();
    state.ResumeTiming();
    world->settle();
    state.PauseTiming();
    if (!world->settled()) {
      state.SkipWithError("the configuration did not settle");
    }
    world.reset();
    state.ResumeTiming();
  }
  state.counters["decoders"] = Scale::kLeaves * (Scale::kLastId - Scale::kFirstId + 1);
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_StartToSettled)->Unit(benchmark::kMillisecond)->Iterations(3);

// Arg: the instances configured; the dump goes to the middle one.
void BM_DecodeOneDump(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  world.settle();
  const int id = (world.instances + 1) / 2;
  const std::vector<const RegisterDecoder*> decoders =
      Scale::decodersOf(*world.handler->getConfig(), id);
  const std::string element = Scale::instance(id) + ".Action.UpdateRegisters.Data";
  unsigned int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::unique_ptr<DynVar> dump = Scale::dump(round++);
    std::vector<long> target;
    for (const RegisterDecoder* d : decoders) {
      target.push_back(d->getDecodeCount() + 1);
    }
    state.ResumeTiming();
    world.box.engine().set(element.c_str(), *dump);
    world.box.pumpUntil([&] {
      for (size_t i = 0; i < decoders.size(); ++i) {
        if (decoders[i]->getDecodeCount() < target[i]) {
          return false;
        }
      }
      return true;
    });
  }
  state.counters["registers"] = Scale::kLeaves;
  state.counters["parameters"] = Scale::kLeaves * Scale::kRecords;
  state.counters["ns_per_parameter"] = benchmark::Counter(
      Scale::kLeaves * Scale::kRecords / 1e9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeOneDump)
    ->ArgName("instances")
    ->Arg(Scale::kLastId)
    ->Arg(1)
    ->Arg(Scale::kLastId)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
