#include "ReceptionDp.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iostream>

#include "LogStamp.h"
#include "Manager.h"
#include "RuvLock.h"
#include "TextFields.h"

namespace {

constexpr int kExitStatus = 0;  // the manager always ends with status 0
constexpr unsigned int kQUnitShift = 12;
constexpr unsigned int kQUnitMask = 0xFu;
constexpr unsigned int kQRegisterMask = 0xFFFu;
constexpr unsigned int kI2cBusShift = 8;
constexpr unsigned int kI2cBusMask = 0xFFu;
constexpr unsigned int kI2cRegisterMask = 0xFFu;

}  // namespace

ReceptionDp::ReceptionDp(const char* instanceDpName, ApiManager* manager)
    : DpObject(instanceDpName, manager) {
  if (getDpName()[0] == '\0') {
    std::cout << " Reception DP does not exist, exiting..." << std::endl;
    Manager::exit(kExitStatus);
  }
  // The pair list has the longest of the three names.
  if (!fitsFullName(getDpName(), kPairsElement, kOnlineValue)) {
    printHandlerStamp();
    std::cout << "*** Reception DP name is too long, not subscribed: " << getDpName() << std::endl;
    return;
  }
  dpConnect(kDumpElement);
  dpConnect(kPairsElement);
  dpConnect(kWriteErrorElement);
}

ReceptionDp::~ReceptionDp() = default;

void ReceptionDp::formatQElement(unsigned int address, char (&out)[kRegisterElementRoom]) {
  std::snprintf(out, sizeof out, ".Register.Readings.Q%1.1X.R%3.3X",
                (address >> kQUnitShift) & kQUnitMask, address & kQRegisterMask);
}

void ReceptionDp::formatI2cElement(unsigned int address, char (&out)[kRegisterElementRoom]) {
  std::snprintf(out, sizeof out, ".Register.Readings.I2C_%2.2X.R%2.2X",
                (address >> kI2cBusShift) & kI2cBusMask, address & kI2cRegisterMask);
}

namespace {

// Calls visit(kind, address, value) for every record of kind 1 or 2 of a
// dump, in array order; returns how many it visited.
template <typename Visit>
int forEachDumpRecord(const unsigned int* values, int count, Visit&& visit) {
  int visited = 0;
  const int records = count / ReceptionDp::kDumpRecordSize;
  for (int r = 0; r < records; ++r) {
    const unsigned int* record = values + r * ReceptionDp::kDumpRecordSize;
    if (record[0] != ReceptionDp::kQKind && record[0] != ReceptionDp::kI2cKind)
      continue;
    visit(record[0], record[1], record[2]);
    ++visited;
  }
  return visited;
}

// The same for the (address, value) pairs, all of kind 1.
template <typename Visit>
int forEachPair(const unsigned int* values, int count, Visit&& visit) {
  const int pairs = count / ReceptionDp::kPairSize;
  for (int p = 0; p < pairs; ++p)
    visit(ReceptionDp::kQKind, values[p * ReceptionDp::kPairSize],
          values[p * ReceptionDp::kPairSize + 1]);
  return pairs;
}

void formatElement(unsigned int kind, unsigned int address,
                   char (&out)[ReceptionDp::kRegisterElementRoom]) {
  if (kind == ReceptionDp::kQKind) {
    ReceptionDp::formatQElement(address, out);
  } else {
    ReceptionDp::formatI2cElement(address, out);
  }
}

// Hands each register to `write` by its formatted name.
struct FormattedWrite {
  const ReceptionDp::RegisterWrite& write;
  void operator()(unsigned int kind, unsigned int address, unsigned int value) const {
    char element[ReceptionDp::kRegisterElementRoom];
    formatElement(kind, address, element);
    write(element, value);
  }
};

}  // namespace

int ReceptionDp::unpackDump(const unsigned int* values, int count, const RegisterWrite& write) {
  return forEachDumpRecord(values, count, FormattedWrite{write});
}

int ReceptionDp::unpackPairs(const unsigned int* values, int count, const RegisterWrite& write) {
  return forEachPair(values, count, FormattedWrite{write});
}

const char* ReceptionDp::registerElement(unsigned int kind, unsigned int address,
                                         char (&spare)[kRegisterElementRoom]) {
  // Bits 16 and up never reach a name, so they do not make a name of their own.
  const unsigned int key = kind << 16 | (address & 0xFFFFu);
  if (askedAt_ < asked_.size() && asked_[askedAt_].key == key)
    return asked_[askedAt_++].name;
  const char* name = nullptr;
  auto kept = names_.find(key);
  if (kept != names_.end()) {
    name = kept->second.c_str();
  } else {
    formatElement(kind, address, spare);
    if (names_.size() >= kMaxKeptNames)
      return spare;
    // A node's string stays where it is as the map grows.
    name = names_.emplace(key, spare).first->second.c_str();
  }
  // The order is noted for as many records as names are kept, which bounds
  // what a long delivery can make it hold.
  if (askedAt_ < asked_.size()) {
    asked_[askedAt_++] = Asked{key, name};
  } else if (asked_.size() < kMaxKeptNames) {
    asked_.push_back(Asked{key, name});
    ++askedAt_;
  }
  return name;
}

void ReceptionDp::onValue(ElementItem* item) {
  RuvLockGuard lock;
  const bool dump = item->isElement(kDumpElement) != 0;
  if (!dump && item->isElement(kPairsElement) == 0) {
    return;
  }
  // Two steady-clock readings and one of the wall clock per list, none per
  // record: dump_decode_bench shows what they cost.
  const auto started = std::chrono::steady_clock::now();
  long seconds = 0;
  getCurrentTime(seconds, counts_.lastDumpMilliseconds);
  counts_.lastDumpSeconds = seconds;
  unsigned int* values = nullptr;
  const int count = std::max(item->getUIntArray(&values), 0);
  char spare[kRegisterElementRoom];
  askedAt_ = 0;
  unsigned int accepted = 0;
  auto write = [&](unsigned int kind, unsigned int address, unsigned int value) {
    accepted += setBit32(registerElement(kind, address, spare), value) != 0 ? 1u : 0u;
  };
  const int recordSize = dump ? kDumpRecordSize : kPairSize;
  const int unpacked =
      dump ? forEachDumpRecord(values, count, write) : forEachPair(values, count, write);
  delete[] values;
  if (dump) {
    ++counts_.dumps;
  } else {
    ++counts_.subscribedDumps;
  }
  counts_.recordsUnpacked += static_cast<unsigned int>(unpacked);
  counts_.recordsSkipped += static_cast<unsigned int>(count / recordSize - unpacked) +
                            (count % recordSize != 0 ? 1u : 0u);
  counts_.registerWrites += accepted;
  const auto ended = std::chrono::steady_clock::now();
  counts_.lastDumpEndNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ended.time_since_epoch()).count();
  const long long us =
      std::chrono::duration_cast<std::chrono::microseconds>(ended - started).count();
  counts_.decodeTimes.note(static_cast<unsigned int>(std::min<long long>(us, UINT_MAX)));
}
