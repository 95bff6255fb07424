// The handler at its largest configuration (75 registers of 32 records, 26
// instances, 1950 decoders) on the in-process engine: the time from the
// start hook until every decoder has decoded its first values, the peak
// memory of the process, and the time to decode one full dump of one
// instance into all its parameters.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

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

  World() {
    Scale::build(box.engine());
    handler = &box.start<QELHandler>("", "V2_01", "V2_26", QELHandler::NoRun{});
  }
  void settle() {
    // The start hook's log line stays out of the benchmark's output.
    qeltest::coutOf([this] { handler->onStart(); });
    box.pumpUntil([this] { return Scale::settled(*handler->getConfig()); });
  }
};

void BM_StartToSettled(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<World>();
    state.ResumeTiming();
    world->settle();
    state.PauseTiming();
    if (!Scale::settled(*world->handler->getConfig())) {
      state.SkipWithError("the configuration did not settle");
    }
    world.reset();
    state.ResumeTiming();
  }
  state.counters["decoders"] = Scale::kLeaves * (Scale::kLastId - Scale::kFirstId + 1);
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_StartToSettled)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeOneDump(benchmark::State& state) {
  World world;
  world.settle();
  const int id = 13;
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
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_DecodeOneDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
