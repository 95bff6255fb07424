#pragma once

#include <string>
#include <vector>

#include "Configuration.h"

// The dry run of `qelcheck decode`: what the manager writes for a register
// dump, or for one register value, worked out by the receiver's and the
// decoder's own rules.

struct ParameterWrite {
  std::string element;  // ".Parameter.Readings.Group1.Param1"
  FieldWrite write = FieldWrite::kNone;
  long long value = 0;                  // as the setter carries it
  const RecordEntry* record = nullptr;  // borrowed from the configuration
};

struct RegisterWriteOut {
  std::string element;  // ".Register.Readings.Q1.R005"
  unsigned int value = 0;
  // The leaf whose decoder gets the change, or null when no leaf watches
  // this register. Borrowed.
  const LeafEntry* leaf = nullptr;
  std::vector<ParameterWrite> parameters;
};

struct DumpDecode {
  std::vector<RegisterWriteOut> registers;  // in dump order
  std::vector<std::string> notes;           // records skipped, values left over
};

// The leaf whose decoder every change of `registerPath` reaches: of all
// leaves that subscribe to it, the first in listing order (its
// subscriptions are filed first, and the hotlink lookup meets them first).
const LeafEntry* watchingLeaf(const Configuration& config, const std::string& registerPath);

// The parameter writes of one decoding of `value` by the leaf's decoder.
std::vector<ParameterWrite> decodeRegister(const LeafEntry& leaf, unsigned int value);
// What a dump written to ".Action.UpdateRegisters.Data" ends in.
DumpDecode decodeDump(const Configuration& config, const std::vector<unsigned int>& dump);

// "95", "-10", "true", "0x0000A5F0": the value as dpctl prints it.
std::string formatWritten(FieldWrite write, long long value);
