#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DpIdentifier.h"
#include "IdentificationStamp.h"

// Internal to ApiLib: the identifiers that a datapoint object resolved for
// the element texts its callers pass again and again (a decoder writes the
// same parameter elements on every delivery). An entry is found by the
// address of the caller's text and holds only while that text still reads
// the same, so a caller that reuses one buffer for other names gets each
// name resolved afresh. Only names that resolved are kept, and all of them
// are dropped once the identification they came from is another one (see
// IdentificationStamp).
class ResolvedNames {
 public:
  // More elements than a datapoint object writes by name in practice; past
  // this many, further names are resolved on every write.
  static constexpr size_t kMaxEntries = 1024;
  // Element texts up to this long live inside their entry.
  static constexpr size_t kInlineText = 31;

  // What the rarer uses of an entry need: a text too long to live inside
  // it, and what a queued write files the element under.
  struct Extra {
    std::unique_ptr<char[]> longText;
    // The full name of the element's queued writes and its batch-table
    // bucket, made by the first queued write; null before.
    std::unique_ptr<char[]> fullName;
    size_t fullNameLength = 0;
    unsigned int bucket = 0;
  };

  // What is kept for one element text: one cache line, so that a write
  // touches that line and the caller's text to know its identifier.
  struct alignas(64) Kept {
    const char* key = nullptr;  // the caller's text, by address
    DpIdentifier id;
    char inlineText[kInlineText + 1] = {};
    std::unique_ptr<Extra> extra;

    // The entry's Extra, made on first use.
    Extra& extraPart() {
      if (extra == nullptr)
        extra.reset(new Extra());
      return *extra;
    }
    // A text that lives in Extra leaves the inline text empty, so an inline
    // text is known without a look at Extra, which lives elsewhere.
    const char* text() const {
      if (inlineText[0] != '\0' || extra == nullptr || extra->longText == nullptr)
        return inlineText;
      return extra->longText.get();
    }
  };

  ResolvedNames() = default;
  ResolvedNames(const ResolvedNames&) = delete;
  ResolvedNames& operator=(const ResolvedNames&) = delete;

  // What is kept for `element` under identification `stamp`, or null.
  // Borrowed: valid until the next keep().
  // Inline: every own-element write of a datapoint object asks.
  Kept* find(const char* element, const IdentificationStamp& stamp) {
    if (stamp != stamp_ || entries_.empty())
      return nullptr;
    if (entries_[next_].key != element)
      return findBySlot(element);
    Kept& e = entries_[next_];
    if (std::strcmp(e.text(), element) != 0)
      return nullptr;
    guessAfter(next_);
    return &e;
  }
  // Keeps `id` for `element`, replacing what was kept for its address.
  // Returns what is kept now, or null past kMaxEntries (borrowed as above).
  Kept* keep(const char* element, const DpIdentifier& id, const IdentificationStamp& stamp);
  size_t size() const { return entries_.size(); }

 private:
  // find() for an element other than the one after the last found.
  Kept* findBySlot(const char* element);
  // The next guess is the entry after `index`; after the last entry a
  // writer that keeps its order starts again at the first.
  void guessAfter(size_t index) { next_ = index + 1 < entries_.size() ? index + 1 : 0; }
  // The slot of `key`, or of the free slot where it belongs.
  size_t slotOf(const char* key) const;
  static void setText(Kept& entry, const char* element);

  // The entries in the order they were first kept: writers go through
  // their elements in the same order delivery after delivery, so the walk
  // over the entries is one the processor sees coming.
  std::vector<Kept> entries_;
  std::vector<uint32_t> slots_;  // index + 1 into entries_, 0 free; a power of two in size
  // The entry after the last one found, the first after the last: tried
  // before the slots, it is the one asked for next by a writer that keeps
  // its order. Always below the number of entries when there are any.
  size_t next_ = 0;
  IdentificationStamp stamp_;
};
