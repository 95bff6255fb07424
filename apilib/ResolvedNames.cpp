#include "ResolvedNames.h"

#include <cstring>

namespace {

constexpr size_t kFirstSlots = 16;

// The fields find() reads first: guess_, stamp_ and entries_.
static_assert(sizeof(ResolvedNames::Kept*) + sizeof(IdentificationStamp) +
                      sizeof(std::vector<ResolvedNames::Kept>) <=
                  64,
              "find()'s first fields must fit one cache line");

// Addresses of texts differ in their low bits by small steps; the
// multiplication spreads them over the table.
uint64_t spreadAddress(const char* key) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
}

// The finalizer of splitmix64: every bit of the input reaches the high
// bits, which pick the slot.
uint64_t mix(uint64_t h) {
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

size_t home(uint64_t h, size_t mask) {
  return static_cast<size_t>(h >> 32) & mask;
}

// The key of noEntry_: an address that no caller's text lies at.
const char kNoCallerText = '\0';

}  // namespace

// Constant-initialized (an address and zeros): it holds its key before
// any code runs.
ResolvedNames::Kept ResolvedNames::noEntry_{&kNoCallerText, DpIdentifier(), {}, nullptr};

bool ResolvedNames::hashOf(const char* element, uint64_t& hash) {
  // FNV-1a, one byte at a time: a byte is read only once every byte before
  // it is known not to be the terminator.
  uint64_t h = 0xCBF29CE484222325ull;
  size_t length = 0;
  for (; element[length] != '\0'; ++length) {
    if (length == kMaxText)
      return false;
    h = (h ^ static_cast<unsigned char>(element[length])) * 0x100000001B3ull;
  }
  hash = mix(h ^ spreadAddress(element));
  return true;
}

void ResolvedNames::setText(Kept& entry, const char* element) {
  const size_t length = std::strlen(element);
  if (length <= kInlineText) {
    std::memcpy(entry.inlineText, element, length + 1);
    return;
  }
  Extra& extra = entry.extraPart();
  extra.longText.reset(new char[length + 1]);
  std::memcpy(extra.longText.get(), element, length + 1);
  entry.inlineText[0] = '\0';
}

size_t ResolvedNames::addressSlotOf(const char* key) const {
  const size_t mask = addressSlots_.size() - 1;
  for (size_t i = home(spreadAddress(key), mask);; i = (i + 1) & mask) {
    const uint32_t slot = addressSlots_[i];
    if (slot == 0 || entries_[slot - 1].key == key)
      return i;
  }
}

size_t ResolvedNames::textSlotOf(const char* key, uint64_t hash, const char* element) const {
  const size_t mask = textSlots_.size() - 1;
  for (size_t i = home(hash, mask);; i = (i + 1) & mask) {
    const uint32_t slot = textSlots_[i];
    if (slot == 0)
      return i;
    const Kept& e = entries_[slot - 1];
    if (hashes_[slot - 1] == hash && e.key == key && e.holds(element))
      return i;
  }
}

ResolvedNames::Kept* ResolvedNames::findElsewhere(const char* element) {
  // No slots yet, or none since the stamp changed and a text too long was
  // not kept.
  if (entries_.empty())
    return nullptr;
  const uint32_t byAddress = addressSlots_[addressSlotOf(element)];
  if (byAddress != 0 && entries_[byAddress - 1].holds(element)) {
    guessAfter(&entries_[byAddress - 1]);
    return &entries_[byAddress - 1];
  }
  // The address is new, or its text is another than the one kept last
  // there: a buffer reused for several names.
  uint64_t hash = 0;
  if (byAddress == 0 || !hashOf(element, hash))
    return nullptr;
  const uint32_t byText = textSlots_[textSlotOf(element, hash, element)];
  if (byText == 0)
    return nullptr;
  guessAfter(&entries_[byText - 1]);
  return &entries_[byText - 1];
}

void ResolvedNames::grow() {
  const size_t size = textSlots_.size() * 2;
  addressSlots_.assign(size, 0);
  textSlots_.assign(size, 0);
  const size_t mask = size - 1;
  // In the order kept, so that an address ends on the entry kept last there.
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint32_t slot = static_cast<uint32_t>(i + 1);
    addressSlots_[addressSlotOf(entries_[i].key)] = slot;
    size_t at = home(hashes_[i], mask);
    while (textSlots_[at] != 0)
      at = (at + 1) & mask;
    textSlots_[at] = slot;
  }
}

ResolvedNames::Kept* ResolvedNames::keep(const char* element, const DpIdentifier& id,
                                         const IdentificationStamp& stamp) {
  if (stamp != stamp_) {
    entries_.clear();
    hashes_.clear();
    addressSlots_.clear();
    textSlots_.clear();
    guess_ = &noEntry_;
    stamp_ = stamp;
  }
  uint64_t hash = 0;
  if (!hashOf(element, hash))
    return nullptr;
  if (textSlots_.empty()) {
    addressSlots_.assign(kFirstSlots, 0);
    textSlots_.assign(kFirstSlots, 0);
  }
  const size_t at = textSlotOf(element, hash, element);
  if (textSlots_[at] != 0) {
    const uint32_t slot = textSlots_[at];
    entries_[slot - 1].id = id;
    addressSlots_[addressSlotOf(element)] = slot;
    guessAfter(&entries_[slot - 1]);
    return &entries_[slot - 1];
  }
  if (entries_.size() >= kMaxEntries)
    return nullptr;
  entries_.emplace_back();
  hashes_.push_back(hash);
  Kept& e = entries_.back();
  e.key = element;
  setText(e, element);
  e.id = id;
  const uint32_t slot = static_cast<uint32_t>(entries_.size());
  textSlots_[at] = slot;
  addressSlots_[addressSlotOf(element)] = slot;
  if (entries_.size() * 2 > textSlots_.size())
    grow();
  // The entries may have moved.
  guessAfter(&entries_.back());
  return &entries_.back();
}
