#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "Configuration.h"

// The earlier writing fields of one leaf, kept so that the ones a new field
// overlaps are counted, and the first few named, in a time that does not
// grow with how many came before. A field covers one run of bits, so the
// earlier runs it meets are all but those wholly below and those wholly
// above it; and a 32-bit register has at most 528 runs to name fields from.
// Fields over the whole register are views of the raw value and left out,
// as sharedBits leaves them out. bench/qelcheck_scale_bench shows the check
// staying linear in the records of a leaf.
class OverlapIndex {
 public:
  static constexpr size_t kNamed = 3;  // fields named in a finding; the rest are counted

  struct Overlaps {
    size_t count = 0;
    std::vector<const RecordEntry*> first;  // the first kNamed of them, in record order
  };

  // The earlier fields that share a bit with a field over `coverage`.
  Overlaps find(unsigned int coverage) const;
  // Adds a field over `coverage`; `record` is borrowed for the index's life.
  void add(const RecordEntry& record, unsigned int coverage);

 private:
  static constexpr int kRegisterBits = 32;

  size_t total_ = 0;
  size_t endingAt_[kRegisterBits] = {};    // fields whose highest bit is the index
  size_t startingAt_[kRegisterBits] = {};  // fields whose lowest bit is the index
  unsigned int bits_ = 0;                  // every bit some field covers
  std::map<unsigned int, std::vector<const RecordEntry*>> firstByRun_;
};
