#pragma once

#include <string>
#include <vector>

#include "ConfigCheck.h"
#include "Configuration.h"

// The dry run of `qelcheck decode`: what the manager writes for a register
// dump, or for one register value, worked out by the receiver's and the
// decoder's own rules.

// A write that does not land as printed in some instance datapoints: what
// it comes to there instead.
struct WriteMark {
  WriteOutcome outcome = WriteOutcome::kMissing;  // never kWritten
  std::string kind;                               // the element's, when it exists
  std::vector<std::string> instances;             // in id order
};

struct ParameterWrite {
  std::string element;  // ".Parameter.Readings.Group1.Param1"
  FieldWrite write = FieldWrite::kNone;
  long long value = 0;                  // as the setter carries it
  const LeafEntry* leaf = nullptr;      // whose decoder writes it; borrowed from the configuration
  const RecordEntry* record = nullptr;  // borrowed from the configuration
  std::vector<WriteMark> marks;         // set by markWrites
};

struct RegisterWriteOut {
  std::string element;  // ".Register.Readings.Q1.R005"
  unsigned int value = 0;
  // The leaves whose decoders get the change, in the order they decode it;
  // none when no leaf watches this register. Borrowed.
  std::vector<const LeafEntry*> leaves;
  // Every leaf's writes, leaf after leaf: where two write one element, the
  // later write stays.
  std::vector<ParameterWrite> parameters;
  std::vector<WriteMark> marks;  // set by markWrites
};

// What one register value comes to in one leaf's decoder: the parameter
// writes, and notes on them.
struct RegisterDecode {
  const LeafEntry* leaf = nullptr;  // borrowed from the configuration
  unsigned int value = 0;
  std::vector<ParameterWrite> parameters;
  std::vector<std::string> notes;
};

struct DumpDecode {
  std::vector<RegisterWriteOut> registers;  // in dump order
  std::vector<std::string> notes;           // records skipped, values left over
};

// The leaves whose decoders every change of `registerPath` reaches: all
// that subscribe to it, in listing order. Their subscriptions are filed in
// that order, and a hotlink reaches every subscription filed under its
// name in filing order, so each leaf decodes the change after the one
// before it.
std::vector<const LeafEntry*> watchingLeaves(const Configuration& config,
                                             const std::string& registerPath);

// The parameter writes of one decoding of `value` by the leaf's decoder.
std::vector<ParameterWrite> decodeRegister(const LeafEntry& leaf, unsigned int value);
// What a dump written to ".Action.UpdateRegisters.Data" ends in.
DumpDecode decodeDump(const Configuration& config, const std::vector<unsigned int>& dump);

// Marks every write with what it comes to in each instance datapoint of the
// id range, by the element kinds that check reports on. An instance where
// the register write fails gets no parameter marks: its decoder never sees
// the value. Instances that do not exist are left out, since the manager
// does not start on them; returns how many were looked at.
size_t markWrites(const Configuration& config, const DpIdentification& ident, DumpDecode& decoded);
// The same for the parameter writes of one register value.
size_t markWrites(const Configuration& config, const DpIdentification& ident,
                  std::vector<ParameterWrite>& writes);

Severity markSeverity(const WriteMark& mark);
// "missing in NAME and 3 more instances: the receiver's write logs \" Does
// Not Exist\" ...": what the manager does, for a register write
// (`decoded`: a leaf decodes it) or a parameter write.
std::string registerMarkText(const WriteMark& mark, bool decoded);
std::string parameterMarkText(const WriteMark& mark, FieldWrite write);

// "95", "-10", "true", "0x0000A5F0": the value as dpctl prints it.
std::string formatWritten(FieldWrite write, long long value);
