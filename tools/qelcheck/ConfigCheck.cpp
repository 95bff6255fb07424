#include "ConfigCheck.h"

#include <algorithm>
#include <map>
#include <memory>

#include "ConfigParts.h"
#include "ReceptionDp.h"
#include "TextFields.h"
#include "ValueText.h"

namespace {

constexpr int kRegisterBits = 32;
constexpr unsigned int kWholeRegister = 0xFFFFFFFFu;  // a view of the raw value, overlapping none
constexpr int kOffsetField = ParameterRecordState::kFieldCount - 1;  // bitOffset, the last field
// The record's seven fields, in record order, for messages.
const char* const kFieldNames[ParameterRecordState::kFieldCount] = {
    "address", "spare", "valueType", "parameter", "group", "bitCount", "bitOffset"};

std::string fieldValue(const ParameterRecordState& state, int field) {
  switch (field) {
    case 0:
      return std::to_string(state.address);
    case 1:
      return std::to_string(state.spare);
    case 2:
      return std::to_string(state.valueType);
    case 3:
      return std::string("\"") + state.parameter + "\"";
    case 4:
      return std::string("\"") + state.group + "\"";
    case 5:
      return std::to_string(state.bitCount);
    default:
      return std::to_string(state.bitOffset);
  }
}

// "an int", "a uint": a kind name as a message names one.
std::string withArticle(const std::string& kind) {
  const bool vowel = !kind.empty() && std::string("aeio").find(kind[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + kind;
}

// The earlier writing fields of one leaf, kept so that the ones a new field
// overlaps are counted, and the first few named, in a time that does not
// grow with how many came before. A field covers one run of bits, so the
// earlier runs it meets are all but those wholly below and those wholly
// above it; and a 32-bit register has at most 528 runs to name fields from.
// Fields over the whole register are views of the raw value and left out,
// as sharedBits leaves them out.
class OverlapIndex {
 public:
  static constexpr size_t kNamed = 3;  // fields named in a finding; the rest are counted

  struct Overlaps {
    size_t count = 0;
    std::vector<const RecordEntry*> first;  // the first kNamed of them, in record order
  };

  Overlaps find(unsigned int coverage) const {
    Overlaps out;
    if (coverage == kWholeRegister || (coverage & bits_) == 0)
      return out;
    const int low = lowestBit(coverage);
    const int high = highestBit(coverage);
    size_t apart = 0;
    for (int bit = 0; bit < low; ++bit)
      apart += endingAt_[bit];
    for (int bit = high + 1; bit < kRegisterBits; ++bit)
      apart += startingAt_[bit];
    out.count = total_ - apart;
    for (const auto& run : firstByRun_) {
      if ((run.first & coverage) != 0)
        out.first.insert(out.first.end(), run.second.begin(), run.second.end());
    }
    std::sort(out.first.begin(), out.first.end(),
              [](const RecordEntry* a, const RecordEntry* b) { return a->number < b->number; });
    if (out.first.size() > kNamed)
      out.first.resize(kNamed);
    return out;
  }

  void add(const RecordEntry& record, unsigned int coverage) {
    if (coverage == kWholeRegister)
      return;
    ++total_;
    ++endingAt_[highestBit(coverage)];
    ++startingAt_[lowestBit(coverage)];
    bits_ |= coverage;
    std::vector<const RecordEntry*>& named = firstByRun_[coverage];
    if (named.size() < kNamed)
      named.push_back(&record);
  }

 private:
  size_t total_ = 0;
  size_t endingAt_[kRegisterBits] = {};    // fields whose highest bit is the index
  size_t startingAt_[kRegisterBits] = {};  // fields whose lowest bit is the index
  unsigned int bits_ = 0;                  // every bit some field covers
  std::map<unsigned int, std::vector<const RecordEntry*>> firstByRun_;
};

// An instance datapoint of the range that exists.
struct Instance {
  const std::string* dp;  // the name the manager uses; borrowed from the configuration
  std::string canonical;
};

// Gives every finding to the sink as soon as it is made. Findings about the
// instance datapoints are made one check at a time over all instances, so
// that those alike but for the instance are merged and given when that
// check is done: what is held at once is the findings of one check.
class Checker {
 public:
  Checker(const Configuration& config, const DpIdentification& ident, const FindingSink& sink,
          CheckCounters& counters)
      : config_(config), ident_(ident), sink_(sink), counters_(counters) {}

  void run() {
    checkSettings();
    if (!config_.exists())
      return;
    for (const LeafEntry& leaf : config_.leaves)
      checkLeaf(leaf);
    checkInstances();
  }

 private:
  void emit(const Finding& finding) {
    ++counters_.findings;
    sink_(finding);
  }

  static Finding make(Severity severity, const char* code, const LeafEntry* leaf,
                      const RecordEntry* record, std::string what, std::string todo) {
    Finding f;
    f.severity = severity;
    f.code = code;
    if (leaf != nullptr)
      f.leaf = leaf->label();
    if (record != nullptr) {
      f.record = record->number;
      f.recordText = record->text;
    }
    f.what = std::move(what);
    f.todo = std::move(todo);
    return f;
  }

  void add(Severity severity, const char* code, const LeafEntry* leaf, const RecordEntry* record,
           std::string what, std::string todo) {
    emit(make(severity, code, leaf, record, std::move(what), std::move(todo)));
  }

  // A finding of the check under way about one instance: merged with those
  // alike but for the instance until flushInstances.
  void addForInstance(const std::string& instance, Severity severity, const char* code,
                      const LeafEntry* leaf, const RecordEntry* record, std::string what,
                      std::string todo) {
    const auto key = std::make_pair(std::string(code), what);
    auto found = merged_.find(key);
    if (found != merged_.end()) {
      held_[found->second].instances.push_back(instance);
      return;
    }
    merged_[key] = held_.size();
    held_.push_back(make(severity, code, leaf, record, std::move(what), std::move(todo)));
    held_.back().instances.push_back(instance);
    counters_.peakHeld = std::max(counters_.peakHeld, held_.size());
  }

  // Ends one check over the instances: gives its findings, in the order of
  // their first instance.
  void flushInstances() {
    for (const Finding& f : held_)
      emit(f);
    held_.clear();
    merged_.clear();
  }

  void checkIdText(const char* option, const std::string& text) {
    if (text.empty()) {
      add(Severity::kWarning, "id-not-given", nullptr, nullptr,
          std::string(option) + " is not given: the manager reads it as id 0",
          std::string("give ") + option + " such as V2_01");
      return;
    }
    const std::string number = text.size() > 3 ? text.substr(3) : "";
    if (number.find_first_of("0123456789") == std::string::npos) {
      add(Severity::kWarning, "id-without-number", nullptr, nullptr,
          std::string(option) + " \"" + text +
              "\" has no number after its first three characters: the manager reads id 0",
          "write the id as V2_ followed by its number, such as V2_01");
    }
  }

  void checkSettings() {
    if (!config_.exists()) {
      add(Severity::kError, "config-missing", nullptr, nullptr,
          "the configuration datapoint " + config_.configName +
              " does not exist: the manager prints \" QEL Config does not exist, exiting...\" "
              "and ends",
          "create it, or name the right one with -qel_config");
    }
    checkIdText("-first_ID", config_.settings.firstIdText);
    checkIdText("-last_ID", config_.settings.lastIdText);
    if (config_.instanceCount == 0) {
      add(Severity::kWarning, "no-instances", nullptr, nullptr,
          "the first id " + std::to_string(config_.firstId) + " is above the last id " +
              std::to_string(config_.lastId) + ": the manager makes no receivers and no decoders",
          "give -first_ID no higher than -last_ID");
    } else if (config_.instanceCount > static_cast<long long>(config_.instances.size())) {
      add(Severity::kWarning, "range-checked-in-part", nullptr, nullptr,
          "the id range holds " + std::to_string(config_.instanceCount) +
              " instances; only the first " + std::to_string(config_.instances.size()) +
              " are checked",
          "check a narrower range");
    }
    if (config_.settings.managerNumber >= 0)
      checkHeartbeat(config_.settings.managerNumber);
    if (config_.exists() && config_.leaves.empty()) {
      add(Severity::kWarning, "no-leaves", nullptr, nullptr,
          "the configuration datapoint " + config_.configName +
              " has no leaves: nothing is decoded",
          "add one dyn_text leaf per register, such as X.Q1.R005");
    }
  }

  // The heartbeat is written with setInt, as an int field is.
  void checkHeartbeat(int managerNumber) {
    const std::string dp = heartbeatDpName(managerNumber);
    const std::string name = dp + kHeartbeatElement;
    const ElementInfo info = lookupElement(ident_, dp, kHeartbeatElement);
    const std::string todo = "make " + name + " an int leaf (qelcheck -num " +
                             std::to_string(managerNumber) + " skeleton adds it)";
    switch (parameterWriteOutcome(info, FieldWrite::kInt)) {
      case WriteOutcome::kWritten:
        break;
      case WriteOutcome::kMissing:
        add(Severity::kError, "heartbeat-missing", nullptr, nullptr,
            "the heartbeat element " + name +
                (info.exists ? " is a structure, which no write can name" : " does not exist") +
                ": the manager's first heartbeat logs \" Does Not Exist\" and no other follows",
            todo);
        break;
      case WriteOutcome::kRefused:
        add(Severity::kError, "heartbeat-kind", nullptr, nullptr,
            "the heartbeat element " + name + " is " + elementKindText(info) +
                ", which an int cannot be written to: the first heartbeat is refused five "
                "times and the manager exits",
            todo);
        break;
      case WriteOutcome::kConverted:
        add(Severity::kWarning, "heartbeat-kind", nullptr, nullptr,
            "the heartbeat element " + name + " is " + elementKindText(info) +
                ": the heartbeat count is converted on the way",
            todo);
        break;
    }
  }

  void checkLeaf(const LeafEntry& leaf) {
    if (leaf.unsupported) {
      add(Severity::kWarning, "leaf-unsupported", &leaf, nullptr,
          "the leaf holds no value of a known kind: the manager skips it with one line and reads "
          "the leaves after it",
          "make it a dyn_text leaf or move it out of the configuration datapoint");
      return;
    }
    if (!leaf.read) {
      add(Severity::kError, "leaf-name-too-long", &leaf, nullptr,
          "the leaf's name is longer than the manager reads (" +
              std::to_string(DpObject::kMaxFullName) + " characters with \"" + kOnlineValue +
              "\"): it is not read",
          "shorten the datapoint or element names");
      return;
    }
    if (!leaf.textList) {
      add(Severity::kWarning, "leaf-not-text-list", &leaf, nullptr,
          "the leaf is not a dyn_text: the manager reads no records from it",
          "make it a dyn_text leaf");
    }
    if (leaf.recordsPastBound > 0) {
      const size_t listed = leaf.records.size() + static_cast<size_t>(leaf.recordsPastBound);
      add(Severity::kError, "too-many-records", &leaf, nullptr,
          "the leaf holds " + std::to_string(listed) + " records: the manager takes the first " +
              std::to_string(kMaxLeafRecords) + " and refuses the other " +
              std::to_string(leaf.recordsPastBound),
          "keep the register's records to " + std::to_string(kMaxLeafRecords) +
              " at most; 32 one-bit fields fill a register");
    }
    const bool watching = leaf.hasRegisterPath() && acceptedRecords(leaf) > 0;
    if (!leaf.hasRegisterPath()) {
      add(Severity::kWarning, "no-register-path", &leaf, nullptr,
          "the leaf sits right below the datapoint, so it has no register path: its decoders "
          "subscribe to nothing and never decode",
          "put it one level deeper, such as X" + leaf.element);
    } else {
      unsigned int kind = 0;
      unsigned int address = 0;
      if (!receiverAddressOf(leaf.registerPath, kind, address)) {
        add(Severity::kWarning, "register-not-written", &leaf, nullptr,
            "the register path " + leaf.registerPath +
                " is none that the receivers write (.Qh.Rhhh or .I2C_hh.Rhh, upper-case hex): "
                "only writes to .Register.Settings" +
                leaf.registerPath + " are decoded",
            "name the register as the receivers do, such as .Q1.R005 or .I2C_0A.R1F");
      }
      if (watching) {
        auto first = registerOwners_.find(leaf.registerPath);
        if (first == registerOwners_.end()) {
          registerOwners_[leaf.registerPath] = &leaf;
        } else {
          add(Severity::kWarning, "register-two-leaves", &leaf, nullptr,
              "the register " + leaf.registerPath + " is named by " + first->second->label() +
                  " too: every change of it is decoded by both, " + first->second->label() +
                  "'s decoder first and this leaf's after it, so where both write one "
                  "parameter this leaf's write stays",
              "merge the two leaves' records into one leaf");
        }
      }
    }
    OverlapIndex fields;  // the accepted fields that write, so far
    for (const RecordEntry& record : leaf.records)
      checkRecord(leaf, record, fields);
  }

  static int acceptedRecords(const LeafEntry& leaf) {
    return static_cast<int>(std::count_if(leaf.records.begin(), leaf.records.end(),
                                          [](const RecordEntry& r) { return r.accepted(); }));
  }

  void checkRecord(const LeafEntry& leaf, const RecordEntry& record, OverlapIndex& fields) {
    if (record.parse == RecordParse::kTooLong) {
      add(Severity::kError, "record-too-long", &leaf, &record,
          "the record has " + std::to_string(record.text.size()) + " characters, over the " +
              std::to_string(ParameterRecordState::kMaxRecordLength) +
              " the manager accepts: it is refused, and the next record carries on from the one "
              "before",
          "shorten the names");
      return;
    }
    if (record.parse == RecordParse::kNameTooLong) {
      add(Severity::kError, "record-name-too-long", &leaf, &record,
          "its group or parameter is longer than " +
              std::to_string(ParameterField::kMaxNameLength) +
              " characters: the record is refused, and the next record carries on from the one "
              "before",
          "shorten the group or parameter name");
      return;
    }
    // With seven commas or more the offset is the one field carried over;
    // the extra-fields finding says so.
    const unsigned int offsetBit = 1u << kOffsetField;
    const unsigned int carried =
        record.pieces.carriedFields() & (record.pieces.ignoredTail() ? ~offsetBit : ~0u);
    const std::string from = record.number == 1 ? "the start values" : "the record before";
    if (carried != 0) {
      std::string list;
      for (int i = 0; i < ParameterRecordState::kFieldCount; ++i) {
        if ((carried >> i) & 1u)
          list += std::string(list.empty() ? "" : ", ") + kFieldNames[i] + " " +
                  fieldValue(record.state, i);
      }
      // With fewer than six commas the last piece is the offset, whatever
      // it was meant to be.
      std::string offsetFrom;
      if (record.pieces.commas < kOffsetField) {
        const size_t comma = record.text.rfind(',');
        offsetFrom = ", and reads its last piece \"" +
                     (comma == std::string::npos ? record.text : record.text.substr(comma + 1)) +
                     "\" as bitOffset " + fieldValue(record.state, kOffsetField);
      }
      add(Severity::kWarning, "carried-over", &leaf, &record,
          "the record has " + std::to_string(record.pieces.commas) + " commas, not 6: it takes " +
              list + " from " + from + offsetFrom,
          "write all seven fields");
    }
    if (record.pieces.ignoredTail()) {
      add(Severity::kWarning, "extra-fields", &leaf, &record,
          "the record has " + std::to_string(record.pieces.commas) +
              " commas, not 6: the text from the seventh comma on is ignored, and bitOffset " +
              "takes " + fieldValue(record.state, kOffsetField) + " from " + from,
          "write exactly seven fields");
    }
    const ParameterField& field = record.field;
    const FieldWrite write = fieldWriteOf(field.valueType);
    if (write == FieldWrite::kNone) {
      add(Severity::kWarning, "writes-nothing", &leaf, &record,
          "value type " + std::to_string(field.valueType) +
              " writes nothing; only 1 (int), 6 (bool), 8 (bit32) and 12 (uint) write",
          "use one of the four value types");
      return;
    }
    char written[kParameterElementRoom];
    formatParameterElement(field, written);
    std::string element;
    if (!parameterElementPath(field, element)) {
      add(Severity::kError, "bad-parameter-name", &leaf, &record,
          std::string("the parameter element ") + written +
              " cannot exist (an empty level, or one of \": * ? ;\"): every write of it fails",
          "give the record a group and a parameter name");
    } else if (element != written) {
      add(Severity::kWarning, "name-ends-in-dot", &leaf, &record,
          std::string("the parameter element ") + written +
              " ends in '.', which the platform drops: the record writes " + element,
          field.parameter[0] == '\0' ? "give the record a parameter name"
                                     : "drop the '.' at the end of the parameter name");
    }
    const unsigned int offset = effectiveOffset(field.bitOffset);
    if (field.bitOffset < 0 || field.bitOffset >= kRegisterBits) {
      add(Severity::kWarning, "offset-modulo", &leaf, &record,
          "bitOffset " + std::to_string(field.bitOffset) + " is outside 0..31: it is taken " +
              "modulo 32, as " + std::to_string(offset),
          "write the offset as " + std::to_string(offset));
    }
    const int width = fieldWidth(field);
    if (field.bitCount < 1) {
      add(Severity::kWarning, "width-below-one", &leaf, &record,
          "bitCount " + std::to_string(field.bitCount) + " reads one bit",
          "write the bit count as 1");
    } else if (field.bitCount > kRegisterBits) {
      add(Severity::kWarning, "width-above-32", &leaf, &record,
          "bitCount " + std::to_string(field.bitCount) + " reads 32 bits",
          "write the bit count as 32 or less");
    }
    if (static_cast<int>(offset) + width > kRegisterBits) {
      add(Severity::kWarning, "past-bit-31", &leaf, &record,
          "the field of " + std::to_string(width) + " bits at bit " + std::to_string(offset) +
              " reaches past bit 31: it reads only " + bitRangeText(fieldCoverage(field)),
          "lower the bit count to " + std::to_string(kRegisterBits - static_cast<int>(offset)) +
              " or the offset");
    }
    if (write == FieldWrite::kBool && width > 1) {
      add(Severity::kWarning, "bool-wider-than-one", &leaf, &record,
          "a bool field of " + std::to_string(width) + " bits writes only its lowest bit, bit " +
              std::to_string(offset),
          "make the bit count 1, or use value type 12 (uint)");
    }
    const unsigned int coverage = fieldCoverage(field);
    const OverlapIndex::Overlaps overlaps = fields.find(coverage);
    if (overlaps.count == 1) {
      const RecordEntry* earlier = overlaps.first.front();
      const unsigned int shared = sharedBits(coverage, fieldCoverage(earlier->field));
      const bool one = (shared & (shared - 1)) == 0;
      add(Severity::kWarning, "overlap", &leaf, &record,
          bitRangeText(shared) + (one ? " also belongs to " : " also belong to ") +
              earlier->label() + ", " + earlier->parameterName(),
          "check the bit counts and offsets of both records");
    } else if (overlaps.count > 1) {
      std::string list;
      for (const RecordEntry* earlier : overlaps.first) {
        list += (list.empty() ? "" : "; ") +
                bitRangeText(sharedBits(coverage, fieldCoverage(earlier->field))) + " with " +
                earlier->label() + ", " + earlier->parameterName();
      }
      if (overlaps.count > overlaps.first.size())
        list += "; and " + std::to_string(overlaps.count - overlaps.first.size()) + " more";
      add(Severity::kWarning, "overlap", &leaf, &record,
          "it shares bits with " + std::to_string(overlaps.count) + " earlier fields: " + list,
          "check the bit counts and offsets of these records");
    }
    auto writer = elementWriters_.find(element);
    if (writer == elementWriters_.end()) {
      elementWriters_[element] = {&leaf, &record};
    } else {
      const std::string where =
          writer->second.first == &leaf
              ? writer->second.second->label()
              : writer->second.second->label() + " of " + writer->second.first->label();
      add(Severity::kWarning, "same-element", &leaf, &record,
          "the parameter element " + element + " is written by " + where +
              " too: the later write wins",
          "give one of the two records another group or parameter name");
    }
    fields.add(record, coverage);
  }

  void checkInstances() {
    std::vector<Instance> present;
    for (const std::string& dp : config_.instances) {
      DpIdentifier id;
      if (ident_.getId(dp.c_str(), id) != 1) {
        addForInstance(dp, Severity::kError, "instance-missing", nullptr, nullptr,
                       "the instance datapoint does not exist: the manager prints \" Reception "
                       "DP does not exist, exiting...\" and ends",
                       "create it (qelcheck skeleton prints its type)");
        continue;
      }
      present.push_back(Instance{&dp, std::string()});
      ident_.getName(id, present.back().canonical);
    }
    flushInstances();
    checkReceivers(present);
    for (const LeafEntry& leaf : config_.leaves) {
      if (leaf.read && leaf.hasRegisterPath() && acceptedRecords(leaf) > 0)
        checkDecoders(present, leaf);
    }
  }

  void checkReceivers(const std::vector<Instance>& present) {
    std::vector<const std::string*> subscribing;
    for (const Instance& instance : present) {
      if (fitsFullName(instance.canonical.c_str(), ReceptionDp::kPairsElement, kOnlineValue)) {
        subscribing.push_back(instance.dp);
        continue;
      }
      addForInstance(*instance.dp, Severity::kError, "instance-name-too-long", nullptr, nullptr,
                     "the instance datapoint's name is too long for its action elements: the "
                     "receiver subscribes to nothing",
                     "shorten the configuration datapoint's name");
    }
    flushInstances();
    for (const char* element : {ReceptionDp::kDumpElement, ReceptionDp::kPairsElement}) {
      for (const std::string* dp : subscribing)
        checkActionElement(*dp, element);
      flushInstances();
    }
    for (const std::string* dp : subscribing) {
      if (!lookupElement(ident_, *dp, ReceptionDp::kWriteErrorElement).exists) {
        addForInstance(*dp, Severity::kWarning, "write-error-missing", nullptr, nullptr,
                       std::string("the element ") + ReceptionDp::kWriteErrorElement +
                           " is missing: the receiver's subscription of it finds nothing",
                       "add it as a bool leaf");
      }
    }
    flushInstances();
  }

  void checkActionElement(const std::string& dp, const char* element) {
    const ElementInfo info = lookupElement(ident_, dp, element);
    if (!info.exists) {
      addForInstance(dp, Severity::kError, "action-element-missing", nullptr, nullptr,
                     std::string("the element ") + element +
                         " is missing: the receiver never sees what is written there",
                     "add it as a dyn_uint leaf");
    } else if (info.kind != DYNUINTEGER_VAR) {
      addForInstance(dp, Severity::kError, "action-element-kind", nullptr, nullptr,
                     std::string("the element ") + element + " is " + elementKindText(info) +
                         ", not dyn_uint: the receiver unpacks nothing from it",
                     "make it a dyn_uint leaf");
    }
  }

  void checkRegisterElement(const std::string& dp, const LeafEntry& leaf, const char* prefix,
                            bool receiverWrites) {
    const std::string element = prefix + leaf.registerPath;
    const ElementInfo info = lookupElement(ident_, dp, element);
    switch (registerWriteOutcome(info)) {
      case WriteOutcome::kWritten:
        break;
      case WriteOutcome::kMissing:
        addForInstance(
            dp, receiverWrites ? Severity::kError : Severity::kWarning, "register-element-missing",
            &leaf, nullptr,
            "the element " + element +
                (info.exists ? " is a structure, which no write can name: " : " is missing: ") +
                (receiverWrites ? "the receiver's writes of this register fail with \" Does Not "
                                  "Exist\" and the decoder never decodes a dump"
                                : std::string("the decoder's subscription of it finds nothing")),
            "add it as a bit32 leaf");
        break;
      case WriteOutcome::kRefused:
        if (receiverWrites) {
          addForInstance(dp, Severity::kError, "register-element-kind", &leaf, nullptr,
                         "the element " + element + " is " + elementKindText(info) +
                             ": the receiver's 32-bit write is refused five times and the "
                             "manager exits",
                         "make it a bit32 leaf");
          break;
        }
        // Written by no receiver, an element of any kind only fails to hold
        // the register.
        [[fallthrough]];
      case WriteOutcome::kConverted:
        addForInstance(dp, Severity::kWarning, "register-element-kind", &leaf, nullptr,
                       "the element " + element + " is " + elementKindText(info) +
                           ": it does not hold a 32-bit register value as it is",
                       "make it a bit32 leaf");
        break;
    }
  }

  void checkDecoders(const std::vector<Instance>& present, const LeafEntry& leaf) {
    const std::string settings = kRegisterSettingsPrefix + leaf.registerPath;
    std::vector<const Instance*> watching;
    for (const Instance& instance : present) {
      if (fitsFullName(instance.canonical.c_str(), settings.c_str(), kOnlineValue)) {
        watching.push_back(&instance);
        continue;
      }
      addForInstance(*instance.dp, Severity::kError, "register-path-too-long", &leaf, nullptr,
                     "the register path " + leaf.registerPath +
                         " is too long for this instance: its decoder subscribes to nothing",
                     "shorten the leaf's path or the configuration datapoint's name");
    }
    flushInstances();
    unsigned int kind = 0;
    unsigned int address = 0;
    const bool receiverWrites = receiverAddressOf(leaf.registerPath, kind, address);
    for (const Instance* instance : watching)
      checkRegisterElement(*instance->dp, leaf, kRegisterReadingsPrefix, receiverWrites);
    flushInstances();
    for (const Instance* instance : watching)
      checkRegisterElement(*instance->dp, leaf, kRegisterSettingsPrefix, false);
    flushInstances();
    for (const RecordEntry& record : leaf.records) {
      if (!record.accepted())
        continue;
      for (const Instance* instance : watching)
        checkParameterElement(*instance->dp, instance->canonical, leaf, record);
      flushInstances();
    }
  }

  void checkParameterElement(const std::string& dp, const std::string& canonical,
                             const LeafEntry& leaf, const RecordEntry& record) {
    const FieldWrite write = fieldWriteOf(record.field.valueType);
    char written[kParameterElementRoom];
    formatParameterElement(record.field, written);
    if (!fitsFullName(canonical.c_str(), written, kOriginalValue)) {
      addForInstance(dp, Severity::kError, "parameter-name-too-long", &leaf, &record,
                     std::string("the parameter element ") + written +
                         " is too long for this instance: the record is refused",
                     "shorten the group or parameter name");
      return;
    }
    std::string element;
    if (write == FieldWrite::kNone || !parameterElementPath(record.field, element))
      return;
    const ElementInfo info = lookupElement(ident_, dp, element);
    const std::string wanted = parameterKindName(record.field.valueType);
    switch (parameterWriteOutcome(info, write)) {
      case WriteOutcome::kWritten:
        break;
      case WriteOutcome::kMissing:
        addForInstance(
            dp, Severity::kError, "parameter-element-missing", &leaf, &record,
            "the parameter element " + element +
                (info.exists ? " is a structure, which no write can name" : " is missing") +
                ": every decode logs \" Does Not Exist\" for it",
            "add it as " + withArticle(wanted) + " leaf");
        break;
      case WriteOutcome::kRefused:
        addForInstance(dp, Severity::kError, "parameter-element-kind", &leaf, &record,
                       "the parameter element " + element + " is " + elementKindText(info) +
                           ", which " + withArticle(wanted) +
                           " cannot be written to: the write is refused five times and the "
                           "manager exits",
                       "make it " + withArticle(wanted) + " leaf");
        break;
      case WriteOutcome::kConverted:
        addForInstance(dp, Severity::kWarning, "parameter-element-kind", &leaf, &record,
                       "the parameter element " + element + " is " + elementKindText(info) +
                           ": the record's " + wanted + " is converted on the way",
                       "make it " + withArticle(wanted) + " leaf");
        break;
    }
  }

  const Configuration& config_;
  const DpIdentification& ident_;
  const FindingSink& sink_;
  CheckCounters& counters_;
  // The instance findings of the check under way, and where each is held
  // by code and text.
  std::vector<Finding> held_;
  std::map<std::pair<std::string, std::string>, size_t> merged_;
  std::map<std::string, const LeafEntry*> registerOwners_;
  std::map<std::string, std::pair<const LeafEntry*, const RecordEntry*>> elementWriters_;
};

}  // namespace

void checkConfiguration(const Configuration& config, const DpIdentification& ident,
                        const FindingSink& sink, CheckCounters* counters) {
  CheckCounters ignored;
  Checker(config, ident, sink, counters != nullptr ? *counters : ignored).run();
}

std::vector<Finding> checkConfiguration(const Configuration& config,
                                        const DpIdentification& ident) {
  std::vector<Finding> findings;
  checkConfiguration(config, ident, [&](const Finding& f) { findings.push_back(f); });
  return findings;
}

bool hasErrors(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::kError; });
}

const char* severityName(Severity severity) {
  return severity == Severity::kError ? "error" : "warning";
}

std::string instancesText(const std::vector<std::string>& instances) {
  if (instances.empty())
    return std::string();
  std::string text = instances.front();
  if (instances.size() > 1)
    text += " and " + std::to_string(instances.size() - 1) + " more instance" +
            (instances.size() > 2 ? "s" : "");
  return text;
}

std::string formatFinding(const Finding& f) {
  std::string line = severityName(f.severity);
  line += ": ";
  std::string where = f.leaf;
  if (f.record > 0)
    where += " record " + std::to_string(f.record) + " (" + f.recordText + ")";
  if (!f.instances.empty())
    where += (where.empty() ? "" : " in ") + instancesText(f.instances);
  if (where.empty())
    where = "configuration";
  line += where + ": " + f.what + "; " + f.todo;
  return line;
}
