#include "ResolvedNames.h"

#include <cstring>

namespace {
constexpr size_t kFirstSlots = 16;
}  // namespace

size_t ResolvedNames::slotOf(const char* key) const {
  // Addresses of texts differ in their low bits by small steps; the
  // multiplication spreads them over the table.
  const uint64_t h =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(h >> 32) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0 || entries_[slots_[i] - 1].key == key)
      return i;
  }
}

const DpIdentifier* ResolvedNames::find(const char* element, unsigned long long serial) const {
  if (serial != serial_ || slots_.empty())
    return nullptr;
  const uint32_t slot = slots_[slotOf(element)];
  if (slot == 0)
    return nullptr;
  const Entry& e = entries_[slot - 1];
  return std::strcmp(e.text.c_str(), element) == 0 ? &e.id : nullptr;
}

void ResolvedNames::keep(const char* element, const DpIdentifier& id, unsigned long long serial) {
  if (serial != serial_) {
    entries_.clear();
    slots_.clear();
    serial_ = serial;
  }
  if (slots_.empty())
    slots_.assign(kFirstSlots, 0);
  const size_t at = slotOf(element);
  if (slots_[at] != 0) {
    Entry& e = entries_[slots_[at] - 1];
    e.text = element;
    e.id = id;
    return;
  }
  if (entries_.size() >= kMaxEntries)
    return;
  entries_.push_back(Entry{element, element, id});
  slots_[at] = static_cast<uint32_t>(entries_.size());
  if (entries_.size() * 2 > slots_.size()) {
    slots_.assign(slots_.size() * 2, 0);
    for (size_t i = 0; i < entries_.size(); ++i)
      slots_[slotOf(entries_[i].key)] = static_cast<uint32_t>(i + 1);
  }
}
