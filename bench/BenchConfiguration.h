#pragma once

// The configuration the in-process benches share: one instance datapoint
// whose 75 registers each carry 8 parameters of 4 bits (600 parameters), the
// configuration datapoint that describes them, and what a register value
// decodes into. Both the handler and the benches' own minimal decoders are
// built from it, so that they write the same elements.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../handler/tests/TestSupport.h"
#include "ValueTypeCode.h"

namespace qelbench {

using Clock = std::chrono::steady_clock;

struct BenchConfiguration {
  static constexpr int kRegisters = 75;         // the most leaves a configuration holds
  static constexpr int kFieldsPerRegister = 8;  // 4-bit fields covering the register
  static constexpr int kParameters = kRegisters * kFieldsPerRegister;
  static constexpr int kFieldBits = 4;
  static constexpr unsigned int kQBase = 0x1000;  // register r is Q address 0x1000 + r
  static constexpr const char* kConfig = "BenchConfig";
  // An element nobody subscribes to, for a dump written without the handler.
  static constexpr const char* kSpareDumpElement = ".Action.Spare.Data";

  // Four value types in turn, so every setter the decoder uses is on the road.
  static int valueType(int field) {
    static const int kTypes[] = {VTC_UINT, VTC_UINT,  VTC_BIT,  VTC_INT,
                                 VTC_UINT, VTC_BIT32, VTC_UINT, VTC_BIT};
    return kTypes[field];
  }
  static DpElementType elementType(int field) {
    switch (valueType(field)) {
      case VTC_INT:
        return DPEL_INT;
      case VTC_BIT:
        return DPEL_BOOL;
      case VTC_BIT32:
        return DPEL_BIT32;
      default:
        return DPEL_UINT;
    }
  }
  static std::string registerName(int r) {
    char name[8];
    std::snprintf(name, sizeof name, "R%03X", static_cast<unsigned int>(r));
    return name;
  }
  static std::string group(int r) { return "G" + std::to_string(r); }
  static std::string parameter(int field) { return "P" + std::to_string(field); }
  static int bitOffset(int field) { return kFieldBits * field; }
  // The parameter record of one field, as the configuration leaf holds it.
  static std::string record(int r, int field) {
    return std::to_string(kQBase + r) + ",0," + std::to_string(valueType(field)) + "," +
           parameter(field) + "," + group(r) + "," + std::to_string(kFieldBits) + "," +
           std::to_string(bitOffset(field));
  }
  // Instance 1 is the handler's; instance 2, of the same type, is written by
  // the benches' own decoders.
  static constexpr int kInstances = 2;
  static std::string instance(int id = 1) { return QELConfig::instanceDpName(kConfig, id); }
  static std::string configLeaf(int r) { return ".X.Q1." + registerName(r); }
  static std::string readingElement(int r) { return ".Register.Readings.Q1." + registerName(r); }
  static std::string parameterElement(int r, int field) {
    return ".Parameter.Readings." + group(r) + "." + parameter(field);
  }
  // The bits of one field of a register value.
  static unsigned int fieldBits(unsigned int value, int field) {
    return (value >> bitOffset(field)) & ((1u << kFieldBits) - 1u);
  }
  // A register value that differs per register and per round.
  static unsigned int registerValue(int r, unsigned int round) {
    return (0x9E3779B9u * static_cast<unsigned int>(r + 1)) ^ (round * 0x85EBCA6Bu);
  }
  // The records of one register, packed as ElementItem::getTextList packs them.
  static std::string packedRecords(int r) {
    std::string packed;
    for (int f = 0; f < kFieldsPerRegister; ++f) {
      packed += record(r, f);
      packed += '\0';
    }
    return packed;
  }
  // A dump of every register: [1, address, value, 0] each.
  static std::unique_ptr<DynVar> dump(unsigned int round) {
    std::vector<unsigned int> values;
    for (int r = 0; r < kRegisters; ++r)
      values.insert(values.end(), {1u, kQBase + r, registerValue(r, round), 0u});
    return qeltest::uintList(values);
  }

  // Types, the configuration datapoint with its records, the instances and
  // the heartbeat datapoint.
  static void build(DpEngine& engine) {
    std::vector<std::string> leaves;
    for (int r = 0; r < kRegisters; ++r)
      leaves.push_back("X.Q1." + registerName(r));
    qeltest::defineConfig(engine, kConfig, leaves);
    for (int r = 0; r < kRegisters; ++r) {
      std::vector<std::string> records;
      for (int f = 0; f < kFieldsPerRegister; ++f)
        records.push_back(record(r, f));
      qeltest::setRecords(engine, std::string(kConfig) + "." + leaves[r], records);
    }
    qeltest::LeafList unit = {{"Action.Spare.Data", DPEL_DYN_UINT}};
    for (int r = 0; r < kRegisters; ++r) {
      unit.emplace_back("Register.Settings.Q1." + registerName(r), DPEL_BIT32);
      unit.emplace_back("Register.Readings.Q1." + registerName(r), DPEL_BIT32);
    }
    for (int r = 0; r < kRegisters; ++r) {
      for (int f = 0; f < kFieldsPerRegister; ++f) {
        unit.emplace_back("Parameter.Readings." + group(r) + "." + parameter(f), elementType(f));
      }
    }
    qeltest::defineInstances(engine, kConfig, 1, kInstances, unit);
    engine.defineType(qeltest::typeFromLeaves("QelHeartbeat", {{"heart_beat", DPEL_INT}}));
    engine.createDatapoint("PVSS00qel_1", "QelHeartbeat");
  }
};

// Medians of interleaved rounds: every path runs once per round, so that a
// slow phase of the machine weighs on all of them alike.
class Rounds {
 public:
  explicit Rounds(int paths) : samples_(static_cast<size_t>(paths)) {}
  template <typename Work>
  void time(int path, Work work) {
    const Clock::time_point start = Clock::now();
    work();
    samples_[static_cast<size_t>(path)].push_back(
        std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  double median(int path) {
    std::vector<double>& s = samples_[static_cast<size_t>(path)];
    if (s.empty())
      return 0;
    std::nth_element(s.begin(), s.begin() + static_cast<long>(s.size() / 2), s.end());
    return s[s.size() / 2];
  }

 private:
  std::vector<std::vector<double>> samples_;
};

}  // namespace qelbench
