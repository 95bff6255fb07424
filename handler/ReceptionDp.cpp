#include "ReceptionDp.h"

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

int ReceptionDp::unpackDump(const unsigned int* values, int count, const RegisterWrite& write) {
  char element[kRegisterElementRoom];
  int writes = 0;
  const int records = count / kDumpRecordSize;
  for (int r = 0; r < records; ++r) {
    const unsigned int* record = values + r * kDumpRecordSize;
    if (record[0] == kQKind) {
      formatQElement(record[1], element);
    } else if (record[0] == kI2cKind) {
      formatI2cElement(record[1], element);
    } else {
      continue;
    }
    write(element, record[2]);
    ++writes;
  }
  return writes;
}

int ReceptionDp::unpackPairs(const unsigned int* values, int count, const RegisterWrite& write) {
  char element[kRegisterElementRoom];
  const int pairs = count / kPairSize;
  for (int p = 0; p < pairs; ++p) {
    formatQElement(values[p * kPairSize], element);
    write(element, values[p * kPairSize + 1]);
  }
  return pairs;
}

void ReceptionDp::onValue(ElementItem* item) {
  RuvLockGuard lock;
  const bool dump = item->isElement(kDumpElement) != 0;
  if (!dump && item->isElement(kPairsElement) == 0) {
    return;
  }
  unsigned int* values = nullptr;
  const int count = item->getUIntArray(&values);
  const RegisterWrite write = [this](const char* element, unsigned int value) {
    setBit32(element, value);
  };
  if (dump) {
    unpackDump(values, count, write);
  } else {
    unpackPairs(values, count, write);
  }
  delete[] values;
}
