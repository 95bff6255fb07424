#pragma once

// The largest configuration the handler is made for: 75 registers of 32
// parameter records each, for the 26 instances V2_01 to V2_26 (1950
// decoders). Shared by the scale test and the scale benchmark.

#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace qeltest {

struct ScaleConfiguration {
  static constexpr int kLeaves = 75;
  static constexpr int kRecords = 32;
  static constexpr int kFirstId = 1;
  static constexpr int kLastId = 26;
  static constexpr unsigned int kQBase = 0x1000;  // register r is Q address 0x1000 + r
  static constexpr const char* kConfig = "kvQELDefaultConfig";

  // "R000" to "R04A": the register's name, also its parameter group.
  static std::string registerName(int r) {
    char name[8];
    std::snprintf(name, sizeof name, "R%03X", static_cast<unsigned int>(r));
    return name;
  }
  // Four value types in turn, widths 1 to 32, offsets spread over the word.
  static int valueType(int k) {
    static const int kTypes[] = {VTC_UINT, VTC_INT, VTC_BIT, VTC_BIT32};
    return kTypes[k % 4];
  }
  static int bitCount(int k) { return 1 + (k * 11) % 32; }
  static int bitOffset(int k) { return (k * 3) % 32; }
  static std::string record(int r, int k) {
    return std::to_string(kQBase + r) + ",0," + std::to_string(valueType(k)) + ",P" +
           std::to_string(k) + "," + registerName(r) + "," + std::to_string(bitCount(k)) + "," +
           std::to_string(bitOffset(k));
  }
  static std::string instance(int id) { return QELConfig::instanceDpName(kConfig, id); }
  static std::string parameter(int id, int r, int k) {
    return instance(id) + ".Parameter.Readings." + registerName(r) + ".P" + std::to_string(k);
  }
  // A register value that differs per register and per `round`.
  static unsigned int registerValue(int r, unsigned int round) {
    return (0x9E3779B9u * static_cast<unsigned int>(r + 1)) ^ (round * 0x85EBCA6Bu);
  }
  // What record k decodes out of `value`, as the element's kind holds it.
  static long long expected(int k, unsigned int value) {
    const int count = bitCount(k);
    const unsigned long long mask = count >= 32 ? 0xFFFFFFFFull : (1ull << count) - 1;
    const unsigned int bits = static_cast<unsigned int>((value >> bitOffset(k)) & mask);
    switch (valueType(k)) {
      case VTC_INT:
        return static_cast<int>(bits);
      case VTC_BIT:
        return bits & 1u;
      default:
        return bits;
    }
  }

  // What parameter k of register r of instance `id` holds now.
  static long long actual(const DpEngine& engine, int id, int r, int k) {
    const std::string name = parameter(id, r, k);
    switch (valueType(k)) {
      case VTC_INT:
        return valueOf<IntegerVar>(engine, name);
      case VTC_BIT:
        return valueOf<BitVar>(engine, name);
      case VTC_BIT32:
        return valueOf<Bit32Var>(engine, name);
      default:
        return valueOf<UIntegerVar>(engine, name);
    }
  }

  // Types, the configuration datapoint with its records, the instances and
  // the heartbeat datapoint.
  static void build(DpEngine& engine) {
    std::vector<std::string> leaves;
    for (int r = 0; r < kLeaves; ++r) {
      leaves.push_back("X.Q1." + registerName(r));
    }
    defineConfig(engine, kConfig, leaves);
    for (int r = 0; r < kLeaves; ++r) {
      std::vector<std::string> records;
      for (int k = 0; k < kRecords; ++k) {
        records.push_back(record(r, k));
      }
      setRecords(engine, std::string(kConfig) + "." + leaves[r], records);
    }
    LeafList unit;
    for (int r = 0; r < kLeaves; ++r) {
      unit.emplace_back("Register.Settings.Q1." + registerName(r), DPEL_BIT32);
      unit.emplace_back("Register.Readings.Q1." + registerName(r), DPEL_BIT32);
    }
    static const DpElementType kElementOf[] = {DPEL_UINT, DPEL_INT, DPEL_BOOL, DPEL_BIT32};
    for (int r = 0; r < kLeaves; ++r) {
      for (int k = 0; k < kRecords; ++k) {
        unit.emplace_back("Parameter.Readings." + registerName(r) + ".P" + std::to_string(k),
                          kElementOf[k % 4]);
      }
    }
    defineInstances(engine, kConfig, kFirstId, kLastId, unit);
    engine.defineType(typeFromLeaves("QelHeartbeat", {{"heart_beat", DPEL_INT}}));
    engine.createDatapoint("PVSS00qel_1", "QelHeartbeat");
  }

  // Every decoder of the instances kFirstId to `lastId` exists and has
  // decoded the first value of each of its subscriptions (two per record).
  static bool settled(const QELConfig& config, int lastId = kLastId) {
    if (config.getDecoderCount() != kLeaves * (lastId - kFirstId + 1)) {
      return false;
    }
    for (int i = 0; i < config.getDecoderCount(); ++i) {
      if (config.getDecoder(i)->getDecodeCount() < 2 * kRecords) {
        return false;
      }
    }
    return true;
  }

  // The decoders of one instance, in leaf order.
  static std::vector<const RegisterDecoder*> decodersOf(const QELConfig& config, int id) {
    const std::string dp = "System1:" + instance(id);
    std::vector<const RegisterDecoder*> decoders;
    for (int i = 0; i < config.getDecoderCount(); ++i) {
      if (dp == config.getDecoder(i)->getDpName()) {
        decoders.push_back(config.getDecoder(i));
      }
    }
    return decoders;
  }

  // The dump of every register of one instance: [1, address, value, 0] each.
  static std::unique_ptr<DynVar> dump(unsigned int round) {
    std::vector<unsigned int> values;
    for (int r = 0; r < kLeaves; ++r) {
      values.insert(values.end(), {1u, kQBase + r, registerValue(r, round), 0u});
    }
    return uintList(values);
  }
};

}  // namespace qeltest
