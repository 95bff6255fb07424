// One register dump (75 registers, 8 parameters each) through the real
// handler on the in-process engine, against a minimal decoder built from the
// same configuration that writes the same values by identifier:
//   handler  another party writes the dump into instance 1; dispatch passes
//            until every decoder has decoded its register (75 readings and
//            600 parameters written through ApiLib)
//   minimal  another party writes the dump into instance 2, where nothing
//            subscribes; the minimal decoder reads it and writes the 75
//            readings and 600 parameters of instance 2 with Manager::dpSet
//            by identifiers resolved once
// Before timing, both decode the same dump and the bench checks that the
// two instances then hold the same 675 values. Prints the medians of
// interleaved rounds and their ratio.
//
// usage: dump_decode_bench [--rounds N] [--only handler|minimal]
//   --only runs one way for a profiler, and prints no figures.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "BenchConfiguration.h"

namespace {

using Config = qelbench::BenchConfiguration;
constexpr int kDefaultRounds = 2000;
constexpr int kWarmupRounds = 20;
constexpr const char* kDumpElement = ".Action.UpdateRegisters.Data";

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "dump_decode_bench: " << why << std::endl;
  std::exit(1);
}

DpIdentifier resolve(const std::string& name) {
  DpIdentifier id;
  if (Manager::getId(name.c_str(), id) == 0)
    fail("cannot resolve " + name);
  return id;
}

// Everything a register needs, resolved once from the configuration.
struct MinimalRegister {
  DpIdentifier reading;
  DpIdentifier parameters[Config::kFieldsPerRegister];
};

class Bench {
 public:
  Bench() {
    Config::build(box_.engine());
    handler_ = &box_.startHandler(Config::kConfig, "V2_01", "V2_01");
    if (!box_.pumpUntil([this] { return settled(); }))
      fail("the handler did not settle");
    const QELConfig& config = *handler_->getConfig();
    for (int i = 0; i < config.getDecoderCount(); ++i)
      decoders_.push_back(config.getDecoder(i));
    const std::string minimal = Config::instance(2);
    for (int r = 0; r < Config::kRegisters; ++r) {
      MinimalRegister reg;
      reg.reading = resolve(minimal + Config::readingElement(r) + ":_original.._value");
      for (int f = 0; f < Config::kFieldsPerRegister; ++f)
        reg.parameters[f] =
            resolve(minimal + Config::parameterElement(r, f) + ":_original.._value");
      registers_.push_back(reg);
    }
    handlerDump_ = Config::instance(1) + kDumpElement;
    minimalDump_ = minimal + Config::kSpareDumpElement;
    minimalDumpId_ = resolve(minimalDump_);
  }

  void handler(const DynVar& dump) {
    std::vector<long> target;
    target.reserve(decoders_.size());
    for (const RegisterDecoder* d : decoders_)
      target.push_back(d->getDecodeCount() + 1);
    box_.engine().set(handlerDump_.c_str(), dump);
    box_.pumpUntil([&] {
      for (size_t i = 0; i < decoders_.size(); ++i) {
        if (decoders_[i]->getDecodeCount() < target[i])
          return false;
      }
      return true;
    });
  }

  void minimal(const DynVar& dump) {
    box_.engine().set(minimalDump_.c_str(), dump);
    std::unique_ptr<Variable> held = box_.engine().get(minimalDumpId_);
    const DynVar& values = static_cast<const DynVar&>(*held);
    const unsigned int records = values.getArrayLength() / 4;
    for (unsigned int i = 0; i < records; ++i) {
      const unsigned int address =
          static_cast<const UIntegerVar*>(values.getAt(4 * i + 1))->getValue();
      const unsigned int value =
          static_cast<const UIntegerVar*>(values.getAt(4 * i + 2))->getValue();
      const MinimalRegister& reg = registers_[address - Config::kQBase];
      Manager::dpSet(reg.reading, Bit32Var(Bit32(value)), Manager::eventId);
      for (int f = 0; f < Config::kFieldsPerRegister; ++f) {
        const unsigned int x = Config::fieldBits(value, f);
        const DpIdentifier& id = reg.parameters[f];
        switch (Config::valueType(f)) {
          case VTC_INT:
            Manager::dpSet(id, IntegerVar(static_cast<int>(x)), Manager::eventId);
            break;
          case VTC_BIT:
            Manager::dpSet(id, BitVar(static_cast<int>(x & 1u)), Manager::eventId);
            break;
          case VTC_BIT32:
            Manager::dpSet(id, Bit32Var(Bit32(x)), Manager::eventId);
            break;
          default:
            Manager::dpSet(id, UIntegerVar(x), Manager::eventId);
            break;
        }
      }
    }
  }

  // The 675 values both ways write, as texts, per instance.
  std::vector<std::string> written(int id) {
    std::vector<std::string> values;
    const std::string dp = Config::instance(id);
    for (int r = 0; r < Config::kRegisters; ++r) {
      values.push_back(text(dp + Config::readingElement(r)));
      for (int f = 0; f < Config::kFieldsPerRegister; ++f)
        values.push_back(text(dp + Config::parameterElement(r, f)));
    }
    return values;
  }

 private:
  bool settled() {
    const QELConfig* config = handler_->getConfig();
    if (config == nullptr || config->getDecoderCount() != Config::kRegisters)
      return false;
    for (int i = 0; i < config->getDecoderCount(); ++i) {
      if (config->getDecoder(i)->getDecodeCount() < 2 * Config::kFieldsPerRegister)
        return false;
    }
    return true;
  }
  std::string text(const std::string& name) {
    std::unique_ptr<Variable> v = box_.engine().get(name.c_str());
    return v != nullptr ? v->formatValue() : "(none)";
  }

  qeltest::Sandbox box_;
  QELHandler* handler_ = nullptr;
  std::vector<const RegisterDecoder*> decoders_;
  std::vector<MinimalRegister> registers_;
  std::string handlerDump_;
  std::string minimalDump_;
  DpIdentifier minimalDumpId_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = kDefaultRounds;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "handler" || std::string(argv[i + 1]) == "minimal")) {
      only = argv[++i];
    } else {
      std::cout << "usage: dump_decode_bench [--rounds N] [--only handler|minimal]" << std::endl;
      return arg == "--help" ? 0 : 2;
    }
  }
  Bench bench;
  {
    const std::unique_ptr<DynVar> check = Config::dump(4242);
    const std::vector<std::string> before = bench.written(1);
    bench.handler(*check);
    bench.minimal(*check);
    const std::vector<std::string> byHandler = bench.written(1);
    if (byHandler == before)
      fail("the handler wrote nothing");
    if (bench.written(2) != byHandler)
      fail("the handler and the minimal decoder wrote different values");
  }

  if (!only.empty()) {
    for (int round = 0; round < rounds; ++round) {
      const std::unique_ptr<DynVar> dump = Config::dump(static_cast<unsigned int>(round + 100));
      if (only == "handler") {
        bench.handler(*dump);
      } else {
        bench.minimal(*dump);
      }
    }
    return 0;
  }

  enum { kHandler, kMinimal, kWays };
  qelbench::Rounds timing(kWays);
  for (int round = -kWarmupRounds; round < rounds; ++round) {
    const std::unique_ptr<DynVar> dump = Config::dump(static_cast<unsigned int>(round + 100));
    if (round < 0) {
      bench.handler(*dump);
      bench.minimal(*dump);
      continue;
    }
    // Alternating which goes first, so that neither always finds the caches warm.
    if (round % 2 == 0) {
      timing.time(kHandler, [&] { bench.handler(*dump); });
      timing.time(kMinimal, [&] { bench.minimal(*dump); });
    } else {
      timing.time(kMinimal, [&] { bench.minimal(*dump); });
      timing.time(kHandler, [&] { bench.handler(*dump); });
    }
  }
  const double handler = timing.median(kHandler) / 1000.0;
  const double minimal = timing.median(kMinimal) / 1000.0;
  std::printf("dump decode: %d registers, %d parameters, median of %d interleaved rounds\n",
              Config::kRegisters, Config::kParameters, rounds);
  std::printf("  through the handler          %9.1f us\n", handler);
  std::printf("  minimal decoder by identifier %8.1f us\n", minimal);
  std::printf("  handler / minimal            %9.2fx\n", handler / minimal);
  return 0;
}
