#pragma once

#include <string>
#include <vector>

#include "DatapointSource.h"
#include "ParameterRecord.h"
#include "ValueTypeCode.h"

// A PVSS00qel configuration as the manager sees it at start-up: the
// configuration datapoint's leaves in the order the manager lists them,
// every record parsed by the manager's own parse, and the instance
// datapoint names of the id range.

// The manager's three settings, as texts, empty when not given.
struct ManagerSettings {
  std::string configName;   // "-qel_config"; empty gives the manager's default
  std::string firstIdText;  // "-first_ID"
  std::string lastIdText;   // "-last_ID"
  int managerNumber = -1;   // "-num"; -1 when not given, and then no heartbeat is looked at
};

// The heartbeat the manager of `managerNumber` writes: the datapoint
// "PVSS00qel_<n>" and its element ".heart_beat", by the handler's format.
std::string heartbeatDpName(int managerNumber);
constexpr char kHeartbeatElement[] = ".heart_beat";

// One record of a leaf.
struct RecordEntry {
  int number = 0;  // 1 for the first record of its leaf
  std::string text;
  RecordParse parse = RecordParse::kParsed;
  RecordPieces pieces;
  ParameterRecordState state;  // after this record; unchanged by a refused one
  // Meaningful when parse is kParsed.
  ParameterField field;

  bool accepted() const { return parse == RecordParse::kParsed; }
  // "record 2 (4101,0,6,Flag,Group1,1,15)".
  std::string label() const;
  // "Group1.Flag".
  std::string parameterName() const;
};

// One leaf of the configuration datapoint: one register.
struct LeafEntry {
  std::string name;          // canonical, system prefix included
  std::string element;       // from the name's first '.' on: ".X.Q1.R005"
  std::string registerPath;  // ".Q1.R005"; empty when the element has none
  ValueTypeCode code = VTC_UNSUPPORTED;
  bool read = false;         // the manager sends its read (the name fits)
  bool textList = false;     // its value is a dyn text, so it has records
  bool unsupported = false;  // of no known kind: the manager skips it alone, with one line
  // The records the manager takes: the first kMaxLeafRecords of the list.
  std::vector<RecordEntry> records;
  int recordsPastBound = 0;  // the records of the list after those, which it refuses

  bool hasRegisterPath() const { return !registerPath.empty(); }
  // "X.Q1.R005": the element without its leading '.'.
  std::string label() const;
};

struct Configuration {
  static constexpr long long kMaxInstances = 100000;  // a wider id range is checked in part

  ManagerSettings settings;
  std::string configName;     // the name the manager uses
  std::string canonicalName;  // empty when the datapoint does not exist
  int firstId = 0;
  int lastId = 0;
  long long instanceCount = 0;         // of the whole range; 0 when first > last
  std::vector<int> ids;                // the first kMaxInstances ids of the range
  std::vector<std::string> instances;  // their datapoint names, in id order
  std::vector<LeafEntry> leaves;

  bool exists() const { return !canonicalName.empty(); }
  // The leaf whose label or element is `name` ("X.Q1.R005" or ".X.Q1.R005"),
  // or null.
  const LeafEntry* findLeaf(const std::string& name) const;
};

// Reads the configuration from `source`. False with `error` set only when
// the values cannot be read; a configuration datapoint that does not exist
// gives a Configuration whose exists() is false.
bool loadConfiguration(DatapointSource& source, const ManagerSettings& settings, Configuration& out,
                       std::string& error);
// The same for records given directly, as packed by getTextList; for tests
// and for decode.
void parseLeafRecords(const std::vector<std::string>& texts, LeafEntry& leaf);

// What an instance datapoint holds under one element name.
struct ElementInfo {
  bool exists = false;
  bool structure = false;
  VariableType kind = NO_VAR;  // of a leaf; NO_VAR for a structure or a leaf of no kind
};
ElementInfo lookupElement(const DpIdentification& ident, const std::string& dp,
                          const std::string& element);
// "text", "a structure", "of no known kind": an element's kind in a message.
std::string elementKindText(const ElementInfo& info);

// What one of the manager's writes to an instance element comes to, by the
// element's kind. `check` reports these and `decode` marks its lines with
// them, so both say the same.
enum class WriteOutcome {
  kWritten,    // the element takes the value as it is
  kConverted,  // it takes the value converted to its kind, which changes it
  // No such leaf (none, or a structure, which has no config part to write):
  // the write logs " Does Not Exist" and is dropped.
  kMissing,
  kRefused,  // it cannot take the value: the write is refused five times and the manager exits
};
// The receiver's 32-bit write of a register value. Int and uint elements
// hold every bit of it, so they count as written.
WriteOutcome registerWriteOutcome(const ElementInfo& info);
// A decoder's write of a parameter for a field of `write` (not kNone).
WriteOutcome parameterWriteOutcome(const ElementInfo& info, FieldWrite write);

// The kind of value the manager's setter sends for a field's write.
VariableType writtenKind(FieldWrite write);
// The element kind a parameter element needs for a field's value type, as a
// project-file kind name ("int", "bool", "bit32", "uint"); empty for a type
// that writes nothing.
std::string parameterKindName(int valueType);

// ".Parameter.Readings.<group>.<parameter>": the element a field's writes
// land on, by parameterElementPath (one '.' at the end dropped).
std::string parameterElement(const ParameterField& field);

// The bits a field's count reads, 1 to 32, before any fall off past bit 31.
int fieldWidth(const ParameterField& field);
// The bits two fields' coverages share. A field over the whole register is
// a view of the raw value, not a competing field, so it shares none; check
// and layout both count overlaps by this.
unsigned int sharedBits(unsigned int coverage, unsigned int other);
// The highest and lowest set bit of a mask, or -1 for none.
int highestBit(unsigned int mask);
int lowestBit(unsigned int mask);
// "bits 11..4" of a mask of register bits, highest first; "bit 7" for one,
// "no bits" for none.
std::string bitRangeText(unsigned int mask);

// The register address that the receivers write to `registerPath`, with its
// kind (ReceptionDp::kQKind or kI2cKind): the path must be exactly what the
// receiver formats. False for any other path.
bool receiverAddressOf(const std::string& registerPath, unsigned int& kind, unsigned int& address);
