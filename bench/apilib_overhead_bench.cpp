// What ApiLib adds to a write: 600 parameter values (75 registers x 8
// fields) written into one datapoint of the in-process engine, five ways
// (six with --buffer), interleaved round by round:
//   direct     Manager::dpSet by identifier, resolved once (the floor)
//   setters    the typed setters with names ready
//   decoder    as the handler's decoder calls them: RegisterDecoder::onValue
//              with the register's value, decoding its 8 fields
//   batch      the setters inside startMultiple / dpSetMultiple
//   list       one Manager::dpSet of a list of the 600 values, list built
//   buffer     (--buffer) the typed setters of another object on the same
//              datapoint, each name copied into one buffer before its write;
//              apart from the five, whose figures its 600 more kept names
//              would move
// Prints the median per value of each way and its ratio to the direct write
// measured in the same run. Every way is checked once to write the values
// that the direct way writes.
//
// usage: apilib_overhead_bench [--rounds N] [--only WAY] [--buffer]
//   --only runs one way (0 to 5, in the order above) for a profiler, and
//   prints no ratios.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "BenchConfiguration.h"
#include "ConfigParts.h"
#include "RuvLock.h"

namespace {

using Config = qelbench::BenchConfiguration;
constexpr int kDefaultRounds = 2000;
constexpr int kWarmupRounds = 20;

enum Path { kDirect, kSetters, kDecoder, kBatch, kList, kBuffer, kPaths };
const char* const kPathNames[kPaths] = {
    "Manager::dpSet by identifier", "typed setters, names ready", "as the decoder calls them",
    "setters inside a batch",       "one list write of 600",      "setters, one buffer of names"};

// One parameter: where it lives and how its value is cut out of the register.
struct Parameter {
  int reg;
  int field;
  std::string element;
  DpIdentifier id;
};

class Bench {
 public:
  Bench() {
    Config::build(box_.engine());
    manager_ = &box_.start<ApiManager>();
    object_ = box_.adopt(new DpObject(Config::instance().c_str(), manager_));
    bufferObject_ = box_.adopt(new DpObject(Config::instance().c_str(), manager_));
    for (int r = 0; r < Config::kRegisters; ++r) {
      for (int f = 0; f < Config::kFieldsPerRegister; ++f) {
        Parameter p{r, f, Config::parameterElement(r, f), DpIdentifier()};
        const std::string full = std::string(object_->getDpName()) + p.element + kOriginalValue;
        if (Manager::getId(full.c_str(), p.id) == 0)
          fail("cannot resolve " + full);
        parameters_.push_back(p);
      }
      const std::string records = Config::packedRecords(r);
      RegisterDecoder* decoder = box_.adopt(
          new RegisterDecoder(Config::instance().c_str(), manager_, records.data(),
                              Config::kFieldsPerRegister, Config::configLeaf(r).c_str()));
      decoders_.push_back(decoder);
      items_.emplace_back(new ElementItem(Config::readingElement(r).c_str(), decoder));
    }
    // The decoders' first values; nothing subscribes to what the bench writes.
    box_.pump(3);
  }
  ~Bench() { items_.clear(); }

  void run(Path path, unsigned int round) {
    switch (path) {
      case kDirect:
        for (const Parameter& p : parameters_)
          writeDirect(p, bits(p, round));
        break;
      case kSetters:
        for (const Parameter& p : parameters_)
          writeSetter(p, bits(p, round));
        break;
      case kDecoder:
        for (int r = 0; r < Config::kRegisters; ++r) {
          Bit32Var value(Bit32(Config::registerValue(r, round)));
          items_[static_cast<size_t>(r)]->setValue(&value);
          decoders_[static_cast<size_t>(r)]->onValue(items_[static_cast<size_t>(r)].get());
        }
        break;
      case kBatch:
        manager_->startMultiple();
        for (const Parameter& p : parameters_)
          writeSetter(p, bits(p, round));
        manager_->dpSetMultiple();
        break;
      case kList: {
        DpIdValueList list;
        for (const Parameter& p : parameters_)
          appendValue(list, p, bits(p, round));
        Manager::dpSet(list, Manager::eventId);
        break;
      }
      case kBuffer:
        for (const Parameter& p : parameters_) {
          std::memcpy(buffer_, p.element.c_str(), p.element.size() + 1);
          writeSetter(*bufferObject_, buffer_, p, bits(p, round));
        }
        break;
      default:
        break;
    }
  }

  // The engine holds what round `round` writes.
  bool holds(unsigned int round) {
    for (const Parameter& p : parameters_) {
      const std::string name = std::string(object_->getDpName()) + p.element;
      std::unique_ptr<Variable> v = box_.engine().get(name.c_str());
      std::unique_ptr<Variable> u(v != nullptr ? v->convert(UINTEGER_VAR) : nullptr);
      if (u == nullptr || static_cast<UIntegerVar&>(*u).getValue() != bits(p, round))
        return false;
    }
    return true;
  }

  [[noreturn]] static void fail(const std::string& why) {
    std::cerr << "apilib_overhead_bench: " << why << std::endl;
    std::exit(1);
  }

 private:
  // The field as its element's kind holds it (a bit keeps bit 0 only).
  static unsigned int bits(const Parameter& p, unsigned int round) {
    const unsigned int x = Config::fieldBits(Config::registerValue(p.reg, round), p.field);
    return Config::valueType(p.field) == VTC_BIT ? (x & 1u) : x;
  }
  static void writeDirect(const Parameter& p, unsigned int x) {
    switch (Config::valueType(p.field)) {
      case VTC_INT:
        Manager::dpSet(p.id, IntegerVar(static_cast<int>(x)), Manager::eventId);
        break;
      case VTC_BIT:
        Manager::dpSet(p.id, BitVar(static_cast<int>(x)), Manager::eventId);
        break;
      case VTC_BIT32:
        Manager::dpSet(p.id, Bit32Var(Bit32(x)), Manager::eventId);
        break;
      default:
        Manager::dpSet(p.id, UIntegerVar(x), Manager::eventId);
        break;
    }
  }
  void writeSetter(const Parameter& p, unsigned int x) {
    writeSetter(*object_, p.element.c_str(), p, x);
  }
  static void writeSetter(DpObject& object, const char* element, const Parameter& p,
                          unsigned int x) {
    switch (Config::valueType(p.field)) {
      case VTC_INT:
        object.setInt(element, static_cast<int>(x));
        break;
      case VTC_BIT:
        object.setBool(element, static_cast<unsigned char>(x));
        break;
      case VTC_BIT32:
        object.setBit32(element, x);
        break;
      default:
        object.setUInt(element, x);
        break;
    }
  }
  static void appendValue(DpIdValueList& list, const Parameter& p, unsigned int x) {
    switch (Config::valueType(p.field)) {
      case VTC_INT:
        list.appendItem(p.id, IntegerVar(static_cast<int>(x)));
        break;
      case VTC_BIT:
        list.appendItem(p.id, BitVar(static_cast<int>(x)));
        break;
      case VTC_BIT32:
        list.appendItem(p.id, Bit32Var(Bit32(x)));
        break;
      default:
        list.appendItem(p.id, UIntegerVar(x));
        break;
    }
  }

  qeltest::Sandbox box_;
  ApiManager* manager_ = nullptr;
  DpObject* object_ = nullptr;
  DpObject* bufferObject_ = nullptr;  // its own kept names: those of one buffer
  char buffer_[DpObject::kMaxFullName + 1];
  std::vector<Parameter> parameters_;
  std::vector<RegisterDecoder*> decoders_;
  std::vector<std::unique_ptr<ElementItem>> items_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = kDefaultRounds;
  int only = -1;
  int ways = kBuffer;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      only = std::atoi(argv[++i]);
      if (only < 0 || only >= kPaths)
        Bench::fail("--only takes a way from 0 to 5");
    } else if (arg == "--buffer") {
      ways = kPaths;
    } else {
      std::cout << "usage: apilib_overhead_bench [--rounds N] [--only WAY] [--buffer]" << std::endl;
      return arg == "--help" ? 0 : 2;
    }
  }
  Bench bench;
  // Each way, once, against a round that changes every value.
  if (only >= kBuffer)
    ways = kPaths;
  for (int path = 0; path < ways; ++path) {
    const unsigned int round = 1000000u + static_cast<unsigned int>(path);
    bench.run(static_cast<Path>(path), round);
    if (!bench.holds(round))
      Bench::fail(std::string("\"") + kPathNames[path] + "\" did not write the expected values");
  }

  if (only >= 0) {
    for (int round = 0; round < rounds; ++round)
      bench.run(static_cast<Path>(only), static_cast<unsigned int>(round));
    return 0;
  }

  qelbench::Rounds timing(ways);
  for (int round = -kWarmupRounds; round < rounds; ++round) {
    for (int path = 0; path < ways; ++path) {
      const unsigned int value = static_cast<unsigned int>(round + kWarmupRounds);
      if (round < 0) {
        bench.run(static_cast<Path>(path), value);
      } else {
        timing.time(path, [&] { bench.run(static_cast<Path>(path), value); });
      }
    }
  }

  const double direct = timing.median(kDirect) / Config::kParameters;
  std::printf(
      "apilib overhead: %d values per round (%d registers x %d fields), median of %d "
      "interleaved rounds\n",
      Config::kParameters, Config::kRegisters, Config::kFieldsPerRegister, rounds);
  std::printf("  %-30s %10s %10s\n", "path", "ns/value", "vs direct");
  for (int path = 0; path < ways; ++path) {
    const double perValue = timing.median(path) / Config::kParameters;
    std::printf("  %-30s %10.1f %9.2fx\n", kPathNames[path], perValue, perValue / direct);
  }
  return 0;
}
