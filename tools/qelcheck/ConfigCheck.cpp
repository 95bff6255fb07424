/*
 * Checks a configuration against itself and against the datapoints that exist, and hands the
 * problems to a sink. A run goes from the settings to the leaves with their records and then to
 * the instance datapoints, but stops after the settings when the configuration datapoint is
 * missing. The leaf pass remembers who owns a register and who writes an element, so the order of
 * the configuration decides which of two clashing entries is reported. The instance pass puts one
 * question to all instances, merges equal answers and flushes them before the next question. The
 * functions at the end collect findings in a list, look for errors among them and format them for
 * printing.
 */
#include "ConfigCheck.h"

#include <algorithm>
#include <map>
#include <memory>

#include "CheckRules.h"
#include "ConfigParts.h"
#include "ReceptionDp.h"
#include "TextFields.h"
#include "ValueText.h"

namespace {

// "an int", "a uint": a kind name as a message names one.
std::string withArticle(const std::string& kind) {
  // The letter u is not in the list, because uint is spoken with a leading y sound and takes "a".
  const bool vowel = !kind.empty() && std::string("aeio").find(kind[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + kind;
}

// An instance datapoint of the range that exists.
struct Instance {
  const std::string* dp;  // the name the manager uses; borrowed from the configuration
  // The name getName gives for the datapoint. The length checks measure this one, while the
  // element lookups and the findings use dp.
  std::string canonical;
};

// Gives every finding to the sink as soon as it is made. Findings about the
// instance datapoints are made one check at a time over all instances, so
// that those alike but for the instance are merged and given when that
// check is done: what is held at once is the findings of one check.
class Checker {
 public:
  // Only references are kept, so all four arguments have to live until run returns. A checker
  // serves one run, since the register owners and element writers are not cleared.
  Checker(const Configuration& config, const DpIdentification& ident, const FindingSink& sink,
          CheckCounters& counters)
      : config_(config), ident_(ident), sink_(sink), counters_(counters) {}

  // The settings are checked even when the configuration datapoint is missing, so problems with
  // the ids or the heartbeat show up together with config-missing. The rest is skipped, as the
  // manager would end at that point.
  void run() {
    checkSettings();
    if (!config_.exists())
      return;
    for (const LeafEntry& leaf : config_.leaves)
      checkLeaf(leaf);
    checkInstances();
  }

 private:
  // All findings leave through here, so the counter equals the number of sink calls, and a merged
  // finding counts once however many instances it lists. The sink has to copy what it wants to
  // keep, because the finding is a temporary or is cleared soon after.
  void emit(const Finding& finding) {
    ++counters_.findings;
    sink_(finding);
  }

  // Copies the leaf's label and the record's text, so the finding does not depend on the
  // configuration afterwards. A null leaf or record leaves those members at their defaults, and
  // formatFinding then leaves that part out.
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
    // The key is the code and the text of what is wrong, so a detail that differs between
    // instances must stay out of that text or nothing merges. Leaf, record, severity and advice
    // are kept from the first instance only, which is why a flush has to separate checks of
    // different leaves or records. The key is built first because the text is moved away below.
    const auto key = std::make_pair(std::string(code), what);
    auto found = merged_.find(key);
    if (found != merged_.end()) {
      held_[found->second].instances.push_back(instance);
      return;
    }
    // Taken before the push, the size is the index the new finding will get: with two held, it is
    // 2. An index stays valid when the vector grows, where a pointer would not.
    merged_[key] = held_.size();
    held_.push_back(make(severity, code, leaf, record, std::move(what), std::move(todo)));
    held_.back().instances.push_back(instance);
    counters_.peakHeld = std::max(counters_.peakHeld, held_.size());
  }

  // Ends one check over the instances: gives its findings, in the order of
  // their first instance.
  void flushInstances() {
    // The loop runs over the vector because the map is sorted by code and text, not by first
    // appearance. Both are cleared together: the map holds indexes into the vector, and old ones
    // would send later instances to the wrong finding.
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
    // Only the text from the fourth character on counts, so V2_07 leaves 07 and the 2 of the
    // prefix is not taken for a number. A text of three characters or fewer leaves nothing and is
    // reported too.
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
    // instanceCount is the size of the whole id range, while instances holds the names listed for
    // checking. Ids 1 to 500 with 100 names listed give the partial-range warning; a first id
    // above the last gives 0.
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
    // A negative number skips the heartbeat check; 0 is checked like any other.
    if (config_.settings.managerNumber >= 0)
      checkHeartbeat(config_.settings.managerNumber);
    // Asks for existence again so that a missing datapoint gives config-missing alone and not a
    // second finding about its leaves.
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
    // An element that is missing or refuses the write is an error, while a converted count still
    // arrives and is a warning. The last two cases share one code and are told apart by severity
    // and text.
    switch (parameterWriteOutcome(info, FieldWrite::kInt)) {
      case WriteOutcome::kWritten:
        break;
      // Two cases end here: an element that is not there, and one that exists as a structure.
      // info.exists picks the wording.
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

  // Applies the leaf rules, then, unless one of them ends the leaf, the
  // record rules to each of its records.
  void checkLeaf(const LeafEntry& leaf) {
    // Without a register path or an accepted record the leaf has no decoder at work, so it neither
    // owns a register nor clashes with another leaf over one.
    const bool watching = leaf.hasRegisterPath() && acceptedRecords(leaf) > 0;
    const auto owner = registerOwners_.find(leaf.registerPath);
    const LeafFacts facts{leaf, watching, owner == registerOwners_.end() ? nullptr : owner->second};
    for (const LeafRule& rule : leafRules()) {
      if (!rule.holds(facts))
        continue;
      RuleText text = rule.text(facts);
      add(rule.severity, rule.code, &leaf, nullptr, std::move(text.what), std::move(text.todo));
      // The finding has been given by now. What the return skips is the later rules, the claim on
      // the register and all the records of the leaf.
      if (rule.ends)
        return;
    }
    // Only the first watching leaf is entered, and later ones leave it in place. The pointer leads
    // into the configuration's own list, which is not changed during the run.
    if (watching && facts.earlierOfRegister == nullptr)
      registerOwners_[leaf.registerPath] = &leaf;
    // New for each leaf, since bits are compared only among the records of one leaf. The element
    // writers live for the whole run and so catch a clash between leaves.
    OverlapIndex fields;  // the accepted fields that write, so far
    for (const RecordEntry& record : leaf.records)
      checkRecord(leaf, record, fields);
  }

  // A leaf can list records and still count 0 here, when each of them was refused.
  static int acceptedRecords(const LeafEntry& leaf) {
    return static_cast<int>(std::count_if(leaf.records.begin(), leaf.records.end(),
                                          [](const RecordEntry& r) { return r.accepted(); }));
  }

  // Applies the record rules; a record that no rule ends is a writing field
  // that the records after it are checked against.
  void checkRecord(const LeafEntry& leaf, const RecordEntry& record, OverlapIndex& fields) {
    // The facts refer to the index and the writer map as the earlier records left them, so both
    // may be extended only after the rules have run.
    const RecordFacts facts(leaf, record, fields, elementWriters_);
    for (const RecordRule& rule : recordRules()) {
      if (!rule.holds(facts))
        continue;
      RuleText text = rule.text(facts);
      add(rule.severity, rule.code, &leaf, &record, std::move(text.what), std::move(text.todo));
      if (rule.ends)
        return;
    }
    // The first writer of an element stays registered, so the later ones are all compared with it.
    if (facts.earlierWriter() == nullptr)
      elementWriters_[facts.element] = {&leaf, &record};
    // A record with warnings joins as well, with the bits it really reads: 8 bits at bit 28 are
    // entered as bits 28 to 31.
    fields.add(record, facts.coverage);
  }

  void checkInstances() {
    std::vector<Instance> present;
    for (const std::string& dp : config_.instances) {
      DpIdentifier id;
      // A result other than 1 counts as not found. Such an instance stays out of the present list,
      // so the later checks do not report each of its elements as missing on top of this.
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
      // A leaf that fails this test has no subscribing decoder, so nothing is asked of the
      // elements its register would need.
      if (leaf.read && leaf.hasRegisterPath() && acceptedRecords(leaf) > 0)
        checkDecoders(present, leaf);
    }
  }

  void checkReceivers(const std::vector<Instance>& present) {
    std::vector<const std::string*> subscribing;
    for (const Instance& instance : present) {
      // An instance whose name does not fit is dropped here, because a receiver that subscribes to
      // nothing gains nothing from a look at its elements.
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
    // The elements form the outer loop because a flush ends the check of one element. The same
    // element missing from 16 instances then gives one finding that lists 16 names.
    for (const char* element : {ReceptionDp::kDumpElement, ReceptionDp::kPairsElement}) {
      for (const std::string* dp : subscribing)
        checkActionElement(*dp, element);
      flushInstances();
    }
    for (const std::string* dp : subscribing) {
      // Only the existence of this element is asked, not its kind, and its absence is a warning
      // where a missing action element is an error.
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
    // The receiver reads this element rather than writing it, so there is no converted case:
    // exactly dyn_uint passes, and another kind is an error.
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

  // Serves the readings and the settings element of one register. receiverWrites tells whether a
  // receiver writes the element: a missing or refusing element is then an error, and otherwise a
  // warning.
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
      // Reached from a refused write when no receiver writes the element, and from a converted
      // write in either case. Both give the same warning, since the manager does not exit over
      // them.
      case WriteOutcome::kConverted:
        addForInstance(dp, Severity::kWarning, "register-element-kind", &leaf, nullptr,
                       "the element " + element + " is " + elementKindText(info) +
                           ": it does not hold a 32-bit register value as it is",
                       "make it a bit32 leaf");
        break;
    }
  }

  // Takes one leaf through name length, readings element, settings element and then the parameter
  // element of each accepted record. Instances with a settings name that is too long are dropped
  // first, and the later steps look only at those left in watching.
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
    // Depends on the leaf's path alone, so one answer serves all instances. Only the result is
    // used; kind and address are there for the call.
    const bool receiverWrites = receiverAddressOf(leaf.registerPath, kind, address);
    for (const Instance* instance : watching)
      checkRegisterElement(*instance->dp, leaf, kRegisterReadingsPrefix, receiverWrites);
    flushInstances();
    // Passing false makes a missing or unsuitable settings element a warning, whatever the
    // register's address.
    for (const Instance* instance : watching)
      checkRegisterElement(*instance->dp, leaf, kRegisterSettingsPrefix, false);
    flushInstances();
    // Each record is flushed on its own. Findings merge by code and text, so two records that name
    // the same missing element would otherwise become one finding that shows only the first record
    // and lists each instance twice.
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
    // The length is measured on the name as the record spells it, with the instance's canonical
    // name and the original-value suffix. This comes before the question whether the record
    // writes, so a record that writes nothing is still reported when its name is too long.
    if (!fitsFullName(canonical.c_str(), written, kOriginalValue)) {
      addForInstance(dp, Severity::kError, "parameter-name-too-long", &leaf, &record,
                     std::string("the parameter element ") + written +
                         " is too long for this instance: the record is refused",
                     "shorten the group or parameter name");
      return;
    }
    std::string element;
    // The record rules have their own findings for a record that writes nothing and for an element
    // that cannot exist, so neither is looked up for each instance.
    if (write == FieldWrite::kNone || !parameterElementPath(record.field, element))
      return;
    const ElementInfo info = lookupElement(ident_, dp, element);
    const std::string wanted = parameterKindName(record.field.valueType);
    // A refused write ranks above a converted one because the manager exits over it, while a
    // converted value still reaches the element.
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
  // The first watching leaf of each register path, borrowed from the configuration. checkLeaf
  // reads it before it adds to it.
  std::map<std::string, const LeafEntry*> registerOwners_;
  // The first writing record of each parameter element over all leaves. RecordFacts holds a
  // reference to it, so it is changed only after a record's rules have run.
  ElementWriters elementWriters_;
};

}  // namespace

// With null counters the checker counts into a local that is thrown away, so it needs no test of
// its own. Given counters are added to and not reset, so a caller who wants the figures of one run
// passes fresh ones.
void checkConfiguration(const Configuration& config, const DpIdentification& ident,
                        const FindingSink& sink, CheckCounters* counters) {
  CheckCounters ignored;
  Checker(config, ident, sink, counters != nullptr ? *counters : ignored).run();
}

// Runs the sink form above and copies each finding into a list, in the order given. The whole
// result is then in memory at once, which the sink form avoids.
std::vector<Finding> checkConfiguration(const Configuration& config,
                                        const DpIdentification& ident) {
  std::vector<Finding> findings;
  checkConfiguration(config, ident, [&](const Finding& f) { findings.push_back(f); });
  return findings;
}

// An empty list and a list of warnings alone both give false.
bool hasErrors(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::kError; });
}

// A severity other than kError is printed as a warning, so a new one needs its own case here.
const char* severityName(Severity severity) {
  return severity == Severity::kError ? "error" : "warning";
}

std::string instancesText(const std::vector<std::string>& instances) {
  if (instances.empty())
    return std::string();
  std::string text = instances.front();
  // One instance gives its bare name, two give "and 1 more instance" and four give "and 3 more
  // instances". The plural test looks at the full size, so it asks for more than 2.
  if (instances.size() > 1)
    text += " and " + std::to_string(instances.size() - 1) + " more instance" +
            (instances.size() > 2 ? "s" : "");
  return text;
}

// Builds one line of severity, place, problem and advice. The place is put together from the parts
// the finding has, and a finding without leaf or instance is placed at "configuration".
std::string formatFinding(const Finding& f) {
  std::string line = severityName(f.severity);
  line += ": ";
  std::string where = f.leaf;
  // Record numbers start at 1, so 0 means the finding is not about a record. The checks in this
  // code that pass a record pass its leaf too, so the label stands in front of the number.
  if (f.record > 0)
    where += " record " + std::to_string(f.record) + " (" + f.recordText + ")";
  // The joining " in " is added only after a leaf, so a finding about instances alone starts with
  // the first instance's name.
  if (!f.instances.empty())
    where += (where.empty() ? "" : " in ") + instancesText(f.instances);
  if (where.empty())
    where = "configuration";
  line += where + ": " + f.what + "; " + f.todo;
  return line;
}
