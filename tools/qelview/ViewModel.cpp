/*
 * Mirrors the values of the configured instances and explains, field by field, how what a
 * parameter element holds relates to what the register's bits decode to. The constructor resolves
 * names into registers, fields, parameter elements and slots, where a slot says which stored value
 * a watched element feeds. apply() then stores a value through its slots and stamps it with a time
 * and a rising sequence number. The JSON methods work from these stamps: layoutJson gives the
 * fixed part, stateJson the values and marks since a sequence number, and traceJson the steps of
 * one record. There is no locking here, so callers must keep apply() apart from the readers.
 */
#include "ViewModel.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "DumpDecode.h"
#include "ParameterRecord.h"
#include "ValueText.h"

namespace {

constexpr int kRegisterBits = 32;
constexpr char kDumpElement[] = ".Action.UpdateRegisters.Data";
constexpr char kSubscribedDumpElement[] = ".Action.UpdateSubscribedRegisters.Data";
constexpr char kWriteErrorElement[] = ".State.WriteError";

// The buffer fits the prefix, eight digits and the ending null, so a 32-bit value is never cut
// short.
std::string hex32(unsigned int value) {
  char text[sizeof("0x00000000")];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

// "uint": the kind a field's write sends, or "none".
std::string writeName(FieldWrite write) {
  return write == FieldWrite::kNone ? "none" : kindName(writtenKind(write));
}

// The value a decoder's setter sends for a field, as a platform value.
std::unique_ptr<Variable> writtenVariable(FieldWrite write, long long value) {
  // The kind built here matters: fieldState converts this value to the element's kind before
  // comparing, as a write of that kind would be. A field that writes nothing gives null.
  switch (write) {
    case FieldWrite::kInt:
      return std::unique_ptr<Variable>(new IntegerVar(static_cast<int>(value)));
    case FieldWrite::kBool:
      return std::unique_ptr<Variable>(new BitVar(value != 0));
    case FieldWrite::kBit32:
      return std::unique_ptr<Variable>(new Bit32Var(Bit32(static_cast<unsigned int>(value))));
    case FieldWrite::kUInt:
      return std::unique_ptr<Variable>(new UIntegerVar(static_cast<unsigned int>(value)));
    case FieldWrite::kNone:
      break;
  }
  return nullptr;
}

// How the decoder turns a field's bits into the value it writes.
const char* signRule(FieldWrite write, int width) {
  switch (write) {
    case FieldWrite::kInt:
      return width < kRegisterBits
                 ? "int: the bits are taken as a signed 32-bit integer and never sign-extended, "
                   "so a field narrower than 32 bits is never negative"
                 : "int: all 32 bits are taken as a signed 32-bit integer, so bit 31 set gives a "
                   "negative value";
    case FieldWrite::kBool:
      return "bool: only bit 0 of the field's bits counts; the others are dropped";
    case FieldWrite::kBit32:
      return "bit32: the bits are written as a 32-bit pattern, unchanged";
    case FieldWrite::kUInt:
      return "uint: the bits are written as an unsigned integer, unchanged";
    case FieldWrite::kNone:
      break;
  }
  return "none: this value type writes nothing";
}

std::string valueText(const Variable* value) {
  return value == nullptr ? std::string() : formatPlain(*value);
}

// A register value as the decoder reads it (item.getUInt()); false when the
// element holds nothing that reads as a number.
bool registerNumber(const Variable* value, unsigned int& out) {
  // On false, out is left as it was, so callers must test the result and not the number: 0 is a
  // valid register value.
  if (value == nullptr)
    return false;
  std::unique_ptr<Variable> number(value->convert(UINTEGER_VAR));
  if (number == nullptr)
    return false;
  out = static_cast<const UIntegerVar&>(*number).getValue();
  return true;
}

}  // namespace

// The views keep pointers into config_->leaves, so the configuration is owned here and its leaves
// must not be changed afterwards. ident is used during construction and not kept, which lets the
// model outlive the client it came from.
ViewModel::ViewModel(std::unique_ptr<Configuration> config, const DpIdentification& ident,
                     std::vector<DpIdentifier> heartbeats)
    : config_(std::move(config)), heartbeatIds_(std::move(heartbeats)) {
  for (const LeafEntry& leaf : config_->leaves) {
    // A leaf that is no text list gets no view, so an index into registers_ is not an index into
    // config_->leaves.
    if (!leaf.textList)
      continue;
    registers_.push_back(RegisterView{&leaf, pictureOf(leaf), {}});
  }
  // The pictures now sit where they stay; the fields point into them.
  std::unordered_map<std::string, size_t> elementIndex;
  for (RegisterView& reg : registers_) {
    for (const LayoutField& f : reg.picture.fields) {
      // The last member, the element index, stays 0 for a field that writes nothing. That 0 means
      // no element, so code must check write before it uses the index.
      FieldView field{f.record, &f, fieldWriteOf(f.record->field.valueType), 0};
      if (field.write != FieldWrite::kNone) {
        // emplace adds a name once and otherwise returns the entry already there. If two records
        // both write the element G.P, the first gives it the next free index and the second takes
        // the same one, so they share one stored value per instance.
        auto added = elementIndex.emplace(parameterElement(f.record->field), elementNames_.size());
        if (added.second)
          elementNames_.push_back(added.first->first);
        field.element = added.first->second;
      }
      reg.fields.push_back(field);
    }
  }

  // Lists, for each parameter element, the (register, field) pairs that write it, in configuration
  // order. fieldState relies on that order to find the last record of a register.
  elementWriters_.resize(elementNames_.size());
  for (size_t r = 0; r < registers_.size(); ++r) {
    for (size_t f = 0; f < registers_[r].fields.size(); ++f) {
      const FieldView& field = registers_[r].fields[f];
      if (field.write != FieldWrite::kNone)
        elementWriters_[field.element].emplace_back(r, f);
    }
  }

  // Names that do not resolve and structure nodes are passed over, so their stored values stay
  // null. An element needed in several places gets several slots but is put into watched_ once, so
  // one subscription serves them all.
  auto watch = [this, &ident](const std::string& name, SlotKind kind, size_t instance,
                              size_t index) {
    DpIdentifier id;
    if (ident.getId(name.c_str(), id) != 1)
      return;
    const DpTypeNode* node = ident.elementNode(id.elementOnly());
    if (node == nullptr || isStructureElement(node->type))
      return;
    std::vector<Slot>& slots = slots_[id.elementOnly()];
    if (slots.empty())
      watched_.push_back(id.elementOnly());
    slots.push_back(Slot{kind, instance, index});
  };
  instances_.resize(config_->instances.size());
  instanceSeq_.resize(instances_.size());
  for (size_t i = 0; i < instances_.size(); ++i) {
    InstanceState& state = instances_[i];
    const std::string& dp = config_->instances[i];
    state.name = dp;
    DpIdentifier dpId;
    state.exists = ident.getId(dp.c_str(), dpId) == 1;
    // These vectors run parallel to registers_ and elementNames_, and are sized before a slot can
    // refer to them. Nothing resizes them later.
    state.readings.resize(registers_.size());
    state.settings.resize(registers_.size());
    state.elements.resize(elementNames_.size());
    for (size_t e = 0; e < elementNames_.size(); ++e) {
      // Recorded for a missing element too, so that elementInfo keeps the same indices as
      // elementNames_ and the lack can be reported.
      state.elementInfo.push_back(lookupElement(ident, dp, elementNames_[e]));
      watch(dp + elementNames_[e], SlotKind::kElement, i, e);
    }
    for (size_t r = 0; r < registers_.size(); ++r) {
      const LeafEntry& leaf = *registers_[r].leaf;
      if (!leaf.hasRegisterPath())
        continue;
      // Settings are watched before readings. The first values are applied in this order, so a
      // reading gets the higher sequence number and sourceOf picks it when both are there at the
      // start.
      watch(dp + kRegisterSettingsPrefix + leaf.registerPath, SlotKind::kSetting, i, r);
      watch(dp + kRegisterReadingsPrefix + leaf.registerPath, SlotKind::kReading, i, r);
    }
    watch(dp + kDumpElement, SlotKind::kDump, i, 0);
    watch(dp + kSubscribedDumpElement, SlotKind::kSubscribedDump, i, 0);
    watch(dp + kWriteErrorElement, SlotKind::kWriteError, i, 0);
  }
  heartbeats_.resize(heartbeatIds_.size());
  for (size_t h = 0; h < heartbeatIds_.size(); ++h) {
    // Heartbeats belong to no instance. Their slots carry instance 0 as a filler, and stampedOf
    // must not look it up.
    const DpIdentifier id = heartbeatIds_[h].elementOnly();
    std::string name;
    ident.getName(id, name);
    heartbeatNames_.push_back(name);
    std::vector<Slot>& slots = slots_[id];
    if (slots.empty())
      watched_.push_back(id);
    slots.push_back(Slot{SlotKind::kHeartbeat, 0, h});
  }
}

// Takes ownership of the value; a null one clears what was held. An id without slots is ignored
// and gives false. nowMs 0 stands for a value from before the view started, and the marks and
// rechecks treat it as having no time of change.
bool ViewModel::apply(const DpIdentifier& id, std::unique_ptr<Variable> value, long long nowMs) {
  auto it = slots_.find(id.elementOnly());
  if (it == slots_.end())
    return false;
  const std::vector<Slot>& slots = it->second;
  for (size_t i = 0; i < slots.size(); ++i) {
    Stamped& target = stampedOf(slots[i]);
    // The last slot takes the value itself, the others a copy.
    target.value = i + 1 < slots.size() && value != nullptr
                       ? std::unique_ptr<Variable>(value->clone())
                       : std::move(value);
    target.changedMs = nowMs;
    // Each slot gets a number of its own, so two stored values filled by one change still have a
    // definite order.
    target.seq = ++seq_;
    target.seen = true;
    if (slots[i].kind == SlotKind::kHeartbeat)
      heartbeatSeq_ = seq_;
    else
      instanceSeq_[slots[i].instance] = seq_;
  }
  return true;
}

// A heartbeat counts as news for every instance, since each state carries all heartbeats. An index
// out of range throws.
uint64_t ViewModel::seqOf(int instance) const {
  return std::max(instanceSeq_.at(static_cast<size_t>(instance)), heartbeatSeq_);
}

ViewModel::Stamped& ViewModel::stampedOf(const Slot& slot) {
  // Handled before instances_ is touched, because there may be heartbeats and no instance at all.
  if (slot.kind == SlotKind::kHeartbeat)
    return heartbeats_[slot.index];
  InstanceState& state = instances_[slot.instance];
  switch (slot.kind) {
    case SlotKind::kReading:
      return state.readings[slot.index];
    case SlotKind::kSetting:
      return state.settings[slot.index];
    case SlotKind::kElement:
      return state.elements[slot.index];
    case SlotKind::kDump:
      return state.dump;
    case SlotKind::kSubscribedDump:
      return state.subscribedDump;
    case SlotKind::kWriteError:
    case SlotKind::kHeartbeat:
      break;
  }
  // kWriteError ends here; kHeartbeat has already returned above.
  return state.writeError;
}

// Accepts the name with or without its system part: "System1:CFG/CfgV2_01" is found under
// "CFG/CfgV2_01" too. The first match wins, and -1 means none.
int ViewModel::instanceIndex(const std::string& name) const {
  for (size_t i = 0; i < instances_.size(); ++i) {
    const std::string& dp = instances_[i].name;
    const size_t colon = dp.find(':');
    if (dp == name ||
        (colon != std::string::npos && dp.compare(colon + 1, std::string::npos, name) == 0))
      return static_cast<int>(i);
  }
  return -1;
}

// Holds nothing that changes with a value, so it needs sending once per model. Registers and
// fields stand in the order of registers_, and the states refer to them by position.
ViewModel::Json ViewModel::layoutJson() const {
  Json out;
  out["config"] = config_->configName;
  out["configExists"] = config_->exists();
  Json instances = Json::array();
  for (const InstanceState& state : instances_)
    instances.push_back({{"name", state.name}, {"exists", state.exists}});
  out["instances"] = instances;
  Json registers = Json::array();
  for (const RegisterView& reg : registers_) {
    const LeafEntry& leaf = *reg.leaf;
    Json r;
    r["leaf"] = leaf.label();
    r["registerPath"] = leaf.registerPath;
    r["element"] = leaf.hasRegisterPath() ? kRegisterReadingsPrefix + leaf.registerPath : "";
    // The union of all coverages. Two fields at bits 0 to 7 and at bit 15 give 0x80FF; a bit left
    // at 0 is read by no field.
    unsigned int read = 0;
    for (const LayoutField& f : reg.picture.fields)
      read |= f.coverage;
    r["readBits"] = read;
    r["overlapBits"] = reg.picture.overlapBits;
    if (!leaf.hasRegisterPath())
      r["note"] = "the leaf's name has no register path: its decoder watches nothing";
    Json fields = Json::array();
    for (const FieldView& field : reg.fields) {
      const ParameterField& pf = field.record->field;
      Json f;
      f["key"] = std::string(1, field.layout->key);
      f["record"] = field.record->number;
      f["text"] = field.record->text;
      f["name"] = field.record->parameterName();
      f["group"] = pf.group;
      f["parameter"] = pf.parameter;
      f["offset"] = effectiveOffset(pf.bitOffset);
      f["width"] = fieldWidth(pf);
      f["valueType"] = pf.valueType;
      f["type"] = writeName(field.write);
      f["coverage"] = field.layout->coverage;
      f["overlaps"] = field.layout->overlaps;
      f["element"] = field.write == FieldWrite::kNone ? "" : elementNames_[field.element];
      fields.push_back(std::move(f));
    }
    r["fields"] = std::move(fields);
    registers.push_back(std::move(r));
  }
  out["registers"] = std::move(registers);
  return out;
}

// Picks the value that came last among those present. A null value does not count, however late it
// came.
ViewModel::Source ViewModel::sourceOf(const InstanceState& state, size_t reg) const {
  // The values are taken in order, settings before readings as the decoder
  // subscribes to them, so of two first values the readings come last.
  const Stamped& readings = state.readings[reg];
  const Stamped& settings = state.settings[reg];
  const bool haveReadings = readings.value != nullptr;
  const bool haveSettings = settings.value != nullptr;
  if (haveSettings && (!haveReadings || settings.seq > readings.seq))
    return Source::kSettings;
  return haveReadings ? Source::kReadings : Source::kNone;
}

const ViewModel::Stamped* ViewModel::sourceValue(const InstanceState& state, size_t reg) const {
  switch (sourceOf(state, reg)) {
    case Source::kReadings:
      return &state.readings[reg];
    case Source::kSettings:
      return &state.settings[reg];
    case Source::kNone:
      break;
  }
  return nullptr;
}

// Gives "d", the text the decoder would write, "s" and "sm", what the element holds and since
// when, and "m" with "t", a mark and its reason. The checks run from causes that lie in the
// configuration or the instance to those that depend on values and time, and the first that fits
// decides. Moving one up would hide a more basic cause: a missing element, for instance, would
// show as having no data.
ViewModel::Json ViewModel::fieldState(const InstanceState& state, size_t reg, size_t index,
                                      long long nowMs) const {
  const RegisterView& view = registers_[reg];
  const FieldView& field = view.fields[index];
  Json out;
  auto mark = [&out](const char* code, const std::string& text) {
    out["m"] = code;
    out["t"] = text;
  };
  const Stamped* source = sourceValue(state, reg);
  unsigned int registerValue = 0;
  const bool haveRegister = source != nullptr && registerNumber(source->value.get(), registerValue);
  std::unique_ptr<Variable> expected;
  if (haveRegister) {
    // With 8 bits at offset 4, a register value of 0xA50 gives the bits 0xA5, which a uint field
    // writes as 165.
    const long long value =
        writtenValue(field.write, fieldBits(field.record->field, registerValue));
    out["d"] = formatWritten(field.write, value);
    expected = writtenVariable(field.write, value);
  }
  // Must come before the first use of field.element, which has no meaning for such a field.
  if (field.write == FieldWrite::kNone) {
    out["d"] = "";
    mark("none", "value type " + std::to_string(field.record->field.valueType) + " writes nothing");
    return out;
  }
  const ElementInfo& info = state.elementInfo[field.element];
  const Stamped& element = state.elements[field.element];
  out["s"] = valueText(element.value.get());
  out["sm"] = element.changedMs;
  const WriteOutcome outcome = parameterWriteOutcome(info, field.write);
  if (outcome == WriteOutcome::kMissing) {
    mark("missing", "the instance has no element " + elementNames_[field.element] +
                        ": the manager's write logs \" Does Not Exist\" and is dropped");
    return out;
  }
  if (outcome == WriteOutcome::kRefused) {
    mark("refused", "the element is " + elementKindText(info) + " and cannot take a " +
                        writeName(field.write) + ": the manager's write is refused");
    return out;
  }
  if (!view.decodes()) {
    mark("unwatched", "the leaf's name has no register path: its decoder decodes nothing");
    return out;
  }
  if (!haveRegister) {
    mark("nodata", source == nullptr ? "no register value yet" : "the register holds no number");
    return out;
  }
  if (element.value == nullptr) {
    mark("nodata", "the element holds no value yet");
    return out;
  }
  // expected is set here, as there is a register number and the field writes something. It is
  // converted to the element's kind first, because values of different kinds would not compare as
  // the same number. A failed conversion counts as a difference.
  std::unique_ptr<Variable> held(expected->convert(info.kind));
  if (held != nullptr && *held == *element.value) {
    if (outcome == WriteOutcome::kConverted)
      mark("converted", "held as " + kindName(info.kind) + ", converted from the " +
                            writeName(field.write) + " the manager writes");
    else
      out["m"] = "ok";
    return out;
  }
  // The element's last writer: of the fields that write it, those of the
  // register that was decoded last, and of these the last record.
  const RegisterView* lastReg = nullptr;
  // If one writer's register was last set at sequence 7 and another's at 9, the element should
  // hold what the second wrote, and a difference seen from the first is no fault. If this field
  // itself is the last writer, the checks below look for another reason.
  const FieldView* lastField = nullptr;
  uint64_t lastSeq = 0;
  // Registers without a path or without a value have written nothing and drop out. For fields of
  // one register the sequence numbers are equal, and the later record replaces the earlier.
  for (const auto& writer : elementWriters_[field.element]) {
    const RegisterView& other = registers_[writer.first];
    const Stamped* s = other.decodes() ? sourceValue(state, writer.first) : nullptr;
    if (s == nullptr)
      continue;
    // Later records of the same register write after earlier ones.
    if (lastField == nullptr || s->seq > lastSeq || (s->seq == lastSeq && lastReg == &other)) {
      lastReg = &other;
      lastField = &other.fields[writer.second];
      lastSeq = s->seq;
    }
  }
  if (lastField != nullptr && lastField != &field) {
    mark("shadowed", "record " + std::to_string(lastField->record->number) + " of " +
                         lastReg->leaf->label() + " writes the same element after this one");
    return out;
  }
  // The sequence numbers of first values reflect just the order of subscription, so an element
  // without a time of change says nothing about who wrote last.
  if (element.seq > source->seq && element.changedMs != 0) {
    mark("other",
         "the element was written after the register's last change, by another "
         "party than this decoder");
  } else if (source->changedMs == 0 && element.changedMs == 0) {
    mark("before", "the two differed already when qelview started");
  } else if (nowMs - source->changedMs < kStaleGraceMs) {
    mark("pending", "the register changed; the manager's write is due");
  } else {
    mark("stale",
         "not written since the register changed: a refused write, or no manager "
         "decodes this instance");
  }
  return out;
}

// Gives the moment at which a pending mark turns stale, which no change of value would announce.
// It agrees with fieldState at the boundary: at exactly changedMs + kStaleGraceMs the mark is
// stale and this returns 0. It does not look at the fields, so a register whose fields all match
// gets a recheck as well.
long long ViewModel::recheckAt(const InstanceState& state, size_t reg, long long nowMs) const {
  const Stamped* source = sourceValue(state, reg);
  if (source == nullptr || source->changedMs == 0)
    return 0;
  // With a change at 5000 and a grace of, say, 200, the result is 5200 until the clock reaches
  // 5200, and 0 from then on.
  const long long due = source->changedMs + kStaleGraceMs;
  return due > nowMs ? due : 0;
}

ViewModel::Json ViewModel::registerState(const InstanceState& state, size_t reg,
                                         long long nowMs) const {
  Json out;
  auto stamped = [](const Stamped& s) {
    Json j;
    unsigned int number = 0;
    // A value that is absent or no number becomes null, so that it is not taken for a register
    // holding 0.
    if (registerNumber(s.value.get(), number))
      j["v"] = number;
    else
      j["v"] = nullptr;
    j["ms"] = s.changedMs;
    return j;
  };
  // The position in layoutJson's "registers". A delta leaves registers out, so the place in the
  // delta's own array does not tell which one it is.
  out["i"] = reg;
  out["r"] = stamped(state.readings[reg]);
  out["st"] = stamped(state.settings[reg]);
  const Source source = sourceOf(state, reg);
  out["src"] = source == Source::kSettings   ? "settings"
               : source == Source::kReadings ? "readings"
                                             : "";
  Json fields = Json::array();
  for (size_t f = 0; f < registers_[reg].fields.size(); ++f)
    fields.push_back(fieldState(state, reg, f, nowMs));
  out["f"] = std::move(fields);
  return out;
}

// The head and the heartbeats are written whatever sinceSeq is; it limits the registers alone.
// sinceSeq 0 asks for all of them. The caller passes seqOut back as the next sinceSeq.
ViewModel::Json ViewModel::stateJson(int instance, uint64_t sinceSeq, long long nowMs,
                                     uint64_t& seqOut) const {
  const InstanceState& state = instances_.at(static_cast<size_t>(instance));
  Json out;
  out["now"] = nowMs;
  out["full"] = sinceSeq == 0;
  out["instance"] = state.name;
  out["exists"] = state.exists;
  out["dumpMs"] = state.dump.changedMs;
  out["subscribedDumpMs"] = state.subscribedDump.changedMs;
  out["dumpSeen"] = state.dump.seen;
  out["writeError"] = valueText(state.writeError.value.get());
  Json beats = Json::array();
  for (size_t h = 0; h < heartbeats_.size(); ++h) {
    beats.push_back({{"name", heartbeatNames_[h]},
                     {"value", valueText(heartbeats_[h].value.get())},
                     {"ms", heartbeats_[h].changedMs}});
  }
  out["heartbeats"] = std::move(beats);
  Json registers = Json::array();
  for (size_t r = 0; r < registers_.size(); ++r) {
    // A register is sent whole as soon as its reading, its setting or an element one of its fields
    // writes is newer than sinceSeq.
    bool changed =
        sinceSeq == 0 || state.readings[r].seq > sinceSeq || state.settings[r].seq > sinceSeq;
    for (size_t f = 0; !changed && f < registers_[r].fields.size(); ++f) {
      const FieldView& field = registers_[r].fields[f];
      // The test for kNone comes first, since such a field's element index of 0 would point at an
      // element it does not write.
      changed = field.write != FieldWrite::kNone && state.elements[field.element].seq > sinceSeq;
    }
    if (changed)
      registers.push_back(registerState(state, r, nowMs));
  }
  out["registers"] = std::move(registers);
  long long recheck = 0;
  // Runs over all registers, including those left out of this delta, as their marks age as well.
  // The earliest time is kept: of 5200 and 5050 it is 5050, and 0 means nothing is due.
  for (size_t r = 0; r < registers_.size(); ++r) {
    const long long at = recheckAt(state, r, nowMs);
    if (at != 0 && (recheck == 0 || at < recheck))
      recheck = at;
  }
  out["recheck"] = recheck;
  // This is the model's number and not the instance's, so it also passes over changes that other
  // instances have had.
  seqOut = seq_;
  return out;
}

// Follows one record from its text pieces through shift and mask to the value written and the one
// the element holds. The leaf may be named by its label or by its element. A leaf or record that
// is not found gives a null JSON, which ViewHub::trace turns into false.
ViewModel::Json ViewModel::traceJson(int instance, const std::string& leafName, int record) const {
  const InstanceState& state = instances_.at(static_cast<size_t>(instance));
  for (size_t r = 0; r < registers_.size(); ++r) {
    const RegisterView& reg = registers_[r];
    if (reg.leaf->label() != leafName && reg.leaf->element != leafName)
      continue;
    for (size_t f = 0; f < reg.fields.size(); ++f) {
      const FieldView& field = reg.fields[f];
      if (field.record->number != record)
        continue;
      const ParameterField& pf = field.record->field;
      const ParameterRecordState& ps = field.record->state;
      Json out;
      out["instance"] = state.name;
      out["leaf"] = reg.leaf->label();
      out["record"] = field.record->number;
      out["text"] = field.record->text;
      Json pieces = Json::array();
      // names, values and the bits of carried share the index i, so the three must keep the same
      // order. If bit 5 of carried is set, the record brought its own bitCount.
      const char* names[] = {"address", "spare",    "valueType", "parameter",
                             "group",   "bitCount", "bitOffset"};
      const Json values[] = {ps.address, ps.spare,    ps.valueType, ps.parameter,
                             ps.group,   ps.bitCount, ps.bitOffset};
      const unsigned int carried = field.record->pieces.carriedFields();
      for (int i = 0; i < ParameterRecordState::kFieldCount; ++i) {
        pieces.push_back({{"field", i},
                          {"name", names[i]},
                          {"value", values[i]},
                          {"carried", ((carried >> i) & 1u) != 0}});
      }
      out["pieces"] = std::move(pieces);
      if (field.record->pieces.ignoredTail())
        out["ignoredTail"] = true;
      const Stamped* source = sourceValue(state, r);
      unsigned int value = 0;
      const bool have = source != nullptr && registerNumber(source->value.get(), value);
      // sourceValue returns the address of a member of this state, so comparing addresses tells
      // which of the two it chose.
      out["source"] = source == nullptr ? ""
                      : source == &state.settings[r]
                          ? kRegisterSettingsPrefix + reg.leaf->registerPath
                          : kRegisterReadingsPrefix + reg.leaf->registerPath;
      // The offset as configured and the shift made from it are both reported, so that a
      // difference between them can be seen.
      const unsigned int shift = effectiveOffset(pf.bitOffset);
      const unsigned int mask = fieldMask(pf.bitCount);
      out["bitOffset"] = pf.bitOffset;
      out["shift"] = shift;
      out["bitCount"] = pf.bitCount;
      out["mask"] = hex32(mask);
      out["coverage"] = hex32(fieldCoverage(pf));
      out["rule"] = signRule(field.write, fieldWidth(pf));
      out["write"] = writeName(field.write);
      out["kind"] = field.write == FieldWrite::kNone ? "" : kindName(writtenKind(field.write));
      // Without a register number these keys are left out altogether, while mask, coverage and
      // rule are still given, as they follow from the record alone.
      if (have) {
        const unsigned int bits = fieldBits(pf, value);
        const long long written = writtenValue(field.write, bits);
        out["reading"] = hex32(value);
        out["readingDecimal"] = value;
        // For one bit at offset 15 and the value 0x80A5, the shifted value is 0x00000001 and so
        // are the bits. For 8 bits at offset 0 the shifted value stays 0x000080A5 and the mask
        // 0xFF leaves 0xA5.
        out["shifted"] = hex32(value >> shift);
        out["bits"] = hex32(bits);
        out["bitsDecimal"] = bits;
        out["written"] =
            field.write == FieldWrite::kNone ? "" : formatWritten(field.write, written);
      }
      if (field.write != FieldWrite::kNone) {
        out["element"] = elementNames_[field.element];
        out["elementKind"] = elementKindText(state.elementInfo[field.element]);
        out["server"] = valueText(state.elements[field.element].value.get());
      }
      return out;
    }
  }
  return nullptr;
}
