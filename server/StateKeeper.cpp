/*
 * Carries element values between the engine and a ValueStore. restore() decodes the stored records
 * and writes them into the engine; after attach(), the engine's sink passes values to note(),
 * which serialises them into one shared byte buffer with a slot per element. commit() hands the
 * latest bytes of every pending slot to the store in one call, so several changes to an element
 * between commits cost one record. After a failed commit the slots stay pending, and
 * betweenPasses() drives the retries in place of the store's upkeep.
 */
#include "StateKeeper.h"

#include <algorithm>
#include <iostream>

#include "ValueText.h"
#include "net/WireCodec.h"
#include "net/WireFrame.h"

namespace {

// The name under which an element's value is stored: its canonical name
// without the system, so that a project that renames its system keeps its
// values.
std::string storedName(const DpIdentification& ident, uint32_t dp, uint32_t element) {
  std::string name;
  // An element without a name yields an empty string, which commit() takes as "do not store".
  if (ident.getName(DpIdentifier(ident.getDefaultSystem(), dp, element), name) != 1)
    return std::string();
  // Only the text up to the first colon goes: "Sys:Pump.state" becomes "Pump.state".
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

}  // namespace

StateKeeper::StateKeeper(DpEngine& engine, ValueStore& store, std::ostream* log, WallClock clock,
                         LogForm logForm)
    : engine_(engine), store_(store), log_(log), clock_(std::move(clock)), logForm_(logForm) {
  if (!clock_)
    clock_ = wallClockMs;
}

StateKeeper::~StateKeeper() {
  // The sink's lambda holds this object's pointer, so it must not outlive the object.
  if (attached_)
    engine_.setStoredValueSink(DpEngine::StoredValueSink());
}

void StateKeeper::logLine(LogLevel level, const std::string& line) {
  std::ostream& out = log_ != nullptr ? *log_ : std::cout;
  out << logPrefix(logForm_, level, clock_()) << "dpserver: " << line << std::endl;
}

// False means the store itself failed to read or remove. A record that does not fit the engine is
// listed in `restored.unusable` with its reason, and the rest still load.
bool StateKeeper::restore(bool prune, Restored& restored, std::string& error) {
  const DpIdentification& ident = engine_.identification();
  std::vector<std::string> unusableNames;
  bool read = store_.forEach(
      [&](const ValueStore::Record& r) {
        const std::string& name = *r.name;
        DpIdentifier id;
        const DpTypeNode* node = nullptr;
        if (ident.getId(name.c_str(), id) == 1)
          node = ident.elementNode(id.elementOnly());
        const VariableType kind = node != nullptr ? valueTypeOfElement(node->type) : NO_VAR;
        std::string why;
        std::unique_ptr<Variable> value;
        if (kind == NO_VAR) {
          why = "no such element";
        } else if (kindName(kind) != *r.kind) {
          why = "stored as " + *r.kind + ", now " + kindName(kind);
        } else {
          WireReader reader(r.bytes, r.size);
          value = readVariable(reader);
          // Bytes left over after the value count as a failed read too, as does a decoded type
          // other than the element's.
          if (value == nullptr || !reader.ok() || !reader.atEnd() || value->isA() != kind) {
            why = "the stored " + *r.kind + " does not read back";
          } else if (engine_.write(0, id, *value) != 1) {
            why = "the engine refuses the stored " + *r.kind;
          }
        }
        if (why.empty()) {
          ++restored.restored;
          return;
        }
        restored.unusable.push_back(name + ": " + why);
        unusableNames.push_back(name);
      },
      error);
  if (!read)
    return false;
  // Names are only gathered during the walk and removed after it, so the store is not changed
  // while it iterates.
  if (prune && !unusableNames.empty()) {
    if (!store_.remove(unusableNames, error))
      return false;
    restored.pruned = true;
  }
  return true;
}

void StateKeeper::attach() {
  attached_ = true;
  engine_.setStoredValueSink(
      [this](uint32_t dp, uint32_t element, const Variable& value) { note(dp, element, value); });
}

StateKeeper::Slot& StateKeeper::slotOf(uint32_t dp, uint32_t element, const Variable& value) {
  // Data point numbers start at 1 here; note() turns 0 away before `dp - 1` could wrap.
  if (slotIndex_.size() < dp)
    slotIndex_.resize(dp);
  std::vector<uint32_t>& ofDp = slotIndex_[dp - 1];
  if (ofDp.size() <= element)
    ofDp.resize(element + 1, 0);
  // Holds the slot's position plus 1, with 0 for none: the first element noted gets 1 and uses
  // slots_[0]. names_ grows in step with slots_, so one position serves both.
  uint32_t& index = ofDp[element];
  if (index == 0) {
    slots_.emplace_back();
    names_.push_back({storedName(engine_.identification(), dp, element), kindName(value.isA())});
    index = static_cast<uint32_t>(slots_.size());
  }
  return slots_[index - 1];
}

void StateKeeper::note(uint32_t dp, uint32_t element, const Variable& value) {
  if (dp == 0)
    return;
  Slot& slot = slotOf(dp, element, value);
  const size_t at = noted_.size();
  WireWriter w(noted_);
  // Every kind a leaf holds has a wire form; one without would be left
  // out of the commit (no bytes) rather than stored half.
  const bool written = writeVariable(w, value);
  // A newer value replaces the pending one, whose bytes stay in noted_ as dead space. With 20
  // bytes pending and 24 noted, noted_ grows by 24 but pendingBytes_ by only 4.
  if (slot.pending)
    pendingBytes_ -= slot.size;
  if (written) {
    slot.at = static_cast<uint32_t>(at);
    slot.size = static_cast<uint32_t>(noted_.size() - at);
  } else {
    // Cuts off whatever a failed write appended.
    noted_.resize(at);
    slot.size = 0;
  }
  pendingBytes_ += slot.size;
  if (!slot.pending) {
    slot.pending = true;
    pending_.push_back(static_cast<uint32_t>(&slot - slots_.data()));
  }
}

void StateKeeper::commit() {
  if (pending_.empty())
    return;
  const long long now = clock_();
  // A clock set back makes the retry due rather than later.
  if (failed_ && now < retryAtMs_ && now >= retryAtMs_ - kRetryMs) {
    // Values keep arriving while the retry waits, so the buffer is trimmed here as well.
    compactNoted();
    return;
  }
  records_.clear();
  for (uint32_t index : pending_) {
    Slot& slot = slots_[index];
    const SlotName& names = names_[index];
    if (slot.size == 0 || names.name.empty())
      continue;
    ValueStore::Record r;
    r.name = &names.name;
    r.kind = &names.kind;
    // Points into noted_, which must not grow or be compacted until store() has returned.
    r.bytes = noted_.data() + slot.at;
    r.size = slot.size;
    r.timeMs = now;
    r.handle = &slot.storeHandle;
    records_.push_back(r);
  }
  std::string error;
  if (!store_.store(records_.data(), records_.size(), error)) {
    // The slots stay pending: the next good commit stores them.
    compactNoted();
    retryAtMs_ = now + kRetryMs;
    // Warns once per outage; later failed retries only move the retry time.
    if (!failed_) {
      failed_ = true;
      logLine(LogLevel::Warning,
              "warning: values are no longer stored: " + error +
                  "; serving on with the values in memory, trying again every " +
                  std::to_string(kRetryMs / 1000) +
                  " s; the state file keeps those of its last commit until then");
    }
    return;
  }
  // Covers the skipped slots as well, so an element without bytes or a name does not stay pending.
  for (uint32_t index : pending_)
    slots_[index].pending = false;
  pending_.clear();
  noted_.clear();
  pendingBytes_ = 0;
  if (failed_) {
    failed_ = false;
    logLine(LogLevel::Info, "values are stored again in " + store_.info().where + " (" +
                                std::to_string(records_.size()) +
                                (records_.size() == 1 ? " value" : " values") +
                                " that changed since its last commit)");
  }
  ++commits_;
  storedValues_ += static_cast<long long>(records_.size());
}

void StateKeeper::compactNoted() {
  // Compacts only when dead bytes exceed the live ones by more than kNotedSlack: with 1000 live
  // bytes, once noted_ passes 2000 plus the slack. This keeps the copying rare.
  if (noted_.size() <= 2 * pendingBytes_ + kNotedSlack)
    return;
  compacted_.clear();
  for (uint32_t index : pending_) {
    Slot& slot = slots_[index];
    const uint8_t* bytes = noted_.data() + slot.at;
    // The old position was read into `bytes` just above; it must be before this overwrites it.
    slot.at = static_cast<uint32_t>(compacted_.size());
    compacted_.insert(compacted_.end(), bytes, bytes + slot.size);
  }
  noted_.swap(compacted_);
}

long long StateKeeper::betweenPasses(bool idle) {
  if (failed_) {
    commit();
    // With nothing noted there is nothing to try again: the next pass
    // that notes a value comes back here.
    if (failed_)
      return pending_.empty() ? -1 : std::max(0LL, retryAtMs_ - clock_());
  }
  return store_.upkeep(idle);
}
