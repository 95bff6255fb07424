#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ConfigCheck.h"
#include "Configuration.h"
#include "OverlapIndex.h"

// The rules `qelcheck check` applies to each leaf of a configuration and to
// each record of a leaf: one table each, a rule an entry, applied in table
// order, so a table's order is the order of the findings it gives for one
// leaf or record. A rule that holds gives one finding of its code and
// severity, with its text; a rule that ends stops the table there. A new
// rule is one entry of its table in CheckRules.cpp and one row of the
// table in tests/CheckRules_test.cpp, which fails for a rule without one.

// What a finding says: what is wrong, and what to do about it.
struct RuleText {
  std::string what;
  std::string todo;
};

// What the leaf rules look at: the leaf, and what the leaves before it left.
struct LeafFacts {
  const LeafEntry& leaf;
  // It has a register path and records the manager takes, so its decoders
  // subscribe to the register.
  bool watching = false;
  // The earlier watching leaf of the same register, or null. Borrowed.
  const LeafEntry* earlierOfRegister = nullptr;
};

struct LeafRule {
  const char* code;  // the finding's, such as "too-many-records"
  Severity severity;
  bool ends;  // when it holds, neither a later rule nor any of the leaf's records is looked at
  bool (*holds)(const LeafFacts& facts);
  RuleText (*text)(const LeafFacts& facts);  // called only when it holds
};

// The earlier record of the configuration that writes an element, and its
// leaf. Borrowed from the configuration.
struct ElementWriter {
  const LeafEntry* leaf = nullptr;
  const RecordEntry* record = nullptr;
};
using ElementWriters = std::map<std::string, ElementWriter>;

// What the record rules look at: one record of a leaf, what follows from
// its fields, and what the records before it left. The overlaps and the
// earlier writer are looked up when a rule first asks, since the rules
// that end come before them.
class RecordFacts {
 public:
  // `fields` and `writers` are borrowed and read only.
  RecordFacts(const LeafEntry& leaf, const RecordEntry& record, const OverlapIndex& fields,
              const ElementWriters& writers);
  RecordFacts(const RecordFacts&) = delete;
  RecordFacts& operator=(const RecordFacts&) = delete;

  const LeafEntry& leaf;
  const RecordEntry& record;
  const FieldWrite write;
  // The parameter element the decoder names, and the one its writes land on.
  char written[kParameterElementRoom];
  std::string element;
  bool elementCanExist = false;
  const unsigned int offset;    // the effective bit offset
  const int width;              // the bits the count reads
  const unsigned int coverage;  // the register bits the field reads

  // The earlier writing fields of the leaf it shares bits with.
  const OverlapIndex::Overlaps& overlaps() const;
  // The earlier record of the configuration that writes `element`, or null.
  const ElementWriter* earlierWriter() const;

 private:
  const OverlapIndex& fields_;
  const ElementWriters& writers_;
  mutable bool overlapsFound_ = false;
  mutable OverlapIndex::Overlaps overlaps_;
  mutable bool writerFound_ = false;
  mutable const ElementWriter* writer_ = nullptr;
};

struct RecordRule {
  const char* code;  // the finding's, such as "name-ends-in-dot"
  Severity severity;
  bool ends;  // when it holds, no later rule looks at the record, and it counts for none after it
  bool (*holds)(const RecordFacts& facts);
  RuleText (*text)(const RecordFacts& facts);  // called only when it holds
};

// The tables, in the order their rules are applied; they live as long as
// the program.
const std::vector<LeafRule>& leafRules();
const std::vector<RecordRule>& recordRules();
