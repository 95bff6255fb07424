#include "ResolvedNames.h"

#include <cstring>

namespace {
constexpr size_t kFirstSlots = 16;
}  // namespace

void ResolvedNames::setText(Kept& entry, const char* element) {
  const size_t length = std::strlen(element);
  if (entry.extra != nullptr) {
    entry.extra->longText.reset();
    entry.extra->fullName.reset();
  }
  if (length <= kInlineText) {
    std::memcpy(entry.inlineText, element, length + 1);
    return;
  }
  Extra& extra = entry.extraPart();
  extra.longText.reset(new char[length + 1]);
  std::memcpy(extra.longText.get(), element, length + 1);
  entry.inlineText[0] = '\0';
}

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

ResolvedNames::Kept* ResolvedNames::findBySlot(const char* element) {
  const uint32_t slot = slots_[slotOf(element)];
  if (slot == 0)
    return nullptr;
  Kept& e = entries_[slot - 1];
  if (std::strcmp(e.text(), element) != 0)
    return nullptr;
  guessAfter(slot - 1);
  return &e;
}

ResolvedNames::Kept* ResolvedNames::keep(const char* element, const DpIdentifier& id,
                                         const IdentificationStamp& stamp) {
  if (stamp != stamp_) {
    entries_.clear();
    slots_.clear();
    next_ = 0;
    stamp_ = stamp;
  }
  if (slots_.empty())
    slots_.assign(kFirstSlots, 0);
  const size_t at = slotOf(element);
  if (slots_[at] != 0) {
    Kept& e = entries_[slots_[at] - 1];
    setText(e, element);
    e.id = id;
    return &e;
  }
  if (entries_.size() >= kMaxEntries)
    return nullptr;
  entries_.emplace_back();
  Kept& e = entries_.back();
  e.key = element;
  setText(e, element);
  e.id = id;
  slots_[at] = static_cast<uint32_t>(entries_.size());
  if (entries_.size() * 2 > slots_.size()) {
    slots_.assign(slots_.size() * 2, 0);
    for (size_t i = 0; i < entries_.size(); ++i)
      slots_[slotOf(entries_[i].key)] = static_cast<uint32_t>(i + 1);
  }
  return &entries_.back();
}
