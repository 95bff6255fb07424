#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "Configuration.h"
#include "DpIdentification.h"
#include "DpIdentifier.h"
#include "RegisterLayout.h"
#include "Variable.h"

// What qelview shows: the configuration as the manager reads it, and for
// every instance of the id range the current value of each register, of
// each parameter element and of the instance's action and state elements,
// each with the time it last changed. Decoding goes through qelcheck's and
// the handler's shared code (decodeRegister, fieldBits, writtenValue), so
// the view shows what the manager computes.
//
// Not thread-safe: its owner serialises every call.
class ViewModel {
 public:
  using Json = nlohmann::ordered_json;

  // A decoded value and the element's value differ for this long after the
  // register changed before the row is marked stale: the manager writes
  // the parameters a few milliseconds after the register, and a row must
  // not flicker between two dumps.
  static constexpr long long kStaleGraceMs = 1000;

  // Builds the view of `config`; names resolve through `ident`, which is
  // borrowed for the call only. `heartbeats` are the manager heartbeat leaves to
  // show. Every value starts unknown.
  ViewModel(std::unique_ptr<Configuration> config, const DpIdentification& ident,
            std::vector<DpIdentifier> heartbeats);
  ViewModel(const ViewModel&) = delete;
  ViewModel& operator=(const ViewModel&) = delete;

  const Configuration& configuration() const { return *config_; }
  // Every leaf the view follows, each once.
  const std::vector<DpIdentifier>& watchedIds() const { return watched_; }

  // Takes a new value of a watched leaf (any config or attribute of it);
  // `nowMs` is the wall clock in milliseconds since the epoch, 0 for a value
  // that was there before the view started. False for a leaf the view
  // does not follow.
  bool apply(const DpIdentifier& id, std::unique_ptr<Variable> value, long long nowMs);

  // The instance index of a datapoint name as the configuration names it
  // (or without its system prefix), or -1.
  int instanceIndex(const std::string& name) const;
  size_t instanceCount() const { return instances_.size(); }
  // The sequence number of the latest change of any leaf.
  uint64_t seq() const { return seq_; }
  // That of the latest change the instance's state shows: its own leaves'
  // and the heartbeats'. A page of one instance has nothing new to show
  // while only the others change.
  uint64_t seqOf(int instance) const;

  // The configuration's registers and fields, the same for every instance.
  Json layoutJson() const;
  // One instance's values. `sinceSeq` 0 gives every register, otherwise
  // only those that changed after it (their fields included); `nowMs` is the
  // time the marks are judged at. The sequence number to ask from next
  // time is returned in `seqOut`. Its "recheck" is the time at which a
  // mark changes by the passing of time alone (a pending write turns
  // stale), or 0: the whole state is worth asking for again then.
  Json stateJson(int instance, uint64_t sinceSeq, long long nowMs, uint64_t& seqOut) const;
  // How one field gets its value from the register: every step of the
  // decoder's rules, for the field's current reading. Null when there is no
  // such register or field (`record` is the record's number, from 1).
  Json traceJson(int instance, const std::string& leaf, int record) const;

 private:
  enum class SlotKind {
    kReading,
    kSetting,
    kElement,
    kDump,
    kSubscribedDump,
    kWriteError,
    kHeartbeat
  };
  // Where a watched leaf's value goes.
  struct Slot {
    SlotKind kind;
    size_t instance;
    size_t index;  // register, element or heartbeat
  };
  struct FieldView {
    const RecordEntry* record;  // borrowed from config_
    const LayoutField* layout;  // borrowed from its register's picture
    FieldWrite write;
    size_t element;  // into elementNames_; meaningful when write is not kNone
  };
  struct RegisterView {
    const LeafEntry* leaf;  // borrowed from config_
    RegisterPicture picture;
    std::vector<FieldView> fields;
    // Every leaf with a register path decodes its changes; two leaves of the
    // same register decode each change in listing order.
    bool decodes() const { return leaf->hasRegisterPath(); }
  };
  struct Stamped {
    std::unique_ptr<Variable> value;
    long long changedMs = 0;  // 0: before the view started, or never
    uint64_t seq = 0;         // the model's sequence number at the change
    bool seen = false;        // a value arrived
  };
  struct InstanceState {
    std::string name;
    bool exists = false;
    std::vector<Stamped> readings;  // per register
    std::vector<Stamped> settings;
    std::vector<Stamped> elements;  // per parameter element
    std::vector<ElementInfo> elementInfo;
    Stamped dump, subscribedDump, writeError;
  };

  enum class Source { kNone, kReadings, kSettings };
  // The register value the decoder last decoded: the readings or settings
  // value that changed last, as the manager decodes whichever it got last.
  Source sourceOf(const InstanceState& state, size_t reg) const;
  const Stamped* sourceValue(const InstanceState& state, size_t reg) const;
  Json fieldState(const InstanceState& state, size_t reg, size_t field, long long nowMs) const;
  Json registerState(const InstanceState& state, size_t reg, long long nowMs) const;
  Stamped& stampedOf(const Slot& slot);
  // The earliest time after `nowMs` at which a mark of the register changes
  // by the passing of time alone, or 0.
  long long recheckAt(const InstanceState& state, size_t reg, long long nowMs) const;

  std::unique_ptr<Configuration> config_;
  std::vector<RegisterView> registers_;
  std::vector<std::string> elementNames_;  // parameter elements, each once
  // Per element, the fields that write it: (register, field), in the order
  // of the configuration.
  std::vector<std::vector<std::pair<size_t, size_t>>> elementWriters_;
  std::vector<InstanceState> instances_;
  std::vector<DpIdentifier> heartbeatIds_;
  std::vector<std::string> heartbeatNames_;
  std::vector<Stamped> heartbeats_;
  std::vector<DpIdentifier> watched_;
  // Several slots for a register that two leaves name, in listing order.
  std::unordered_map<DpIdentifier, std::vector<Slot>, DpIdentifierHash> slots_;
  std::vector<uint64_t> instanceSeq_;  // per instance, the seq of its latest change
  uint64_t heartbeatSeq_ = 0;
  uint64_t seq_ = 1;  // 0 stands for "nothing sent yet" and is never a state's
};
