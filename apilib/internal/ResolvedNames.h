#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DpIdentifier.h"
#include "IdentificationStamp.h"

// Internal to ApiLib: the identifiers that a datapoint object resolved for
// the element texts its callers pass again and again (a decoder writes the
// same parameter elements on every delivery). An entry is kept for one
// caller's text address and the text it read there: found by the address
// first (the entry after the last one found, else the entry kept last
// there), then, when the text there reads otherwise now, by the address and
// the text together, so that a caller that reuses one buffer for several names finds
// each name's own entry. A text is always compared in full with the kept
// one, reading the caller's text no further than its terminator; a text
// that no entry holds at that address is never served another text's
// identifier. Only names that resolved are kept, and all of them are
// dropped once the identification they came from is another one (see
// IdentificationStamp).
// Aligned so that what find() reads first lies in one cache line.
class alignas(64) ResolvedNames {
 public:
  // More element texts than a datapoint object writes by name in practice;
  // past this many (texts and addresses counted apart), further names are
  // resolved on every write.
  static constexpr size_t kMaxEntries = 1024;
  // Element texts up to this long live inside their entry.
  static constexpr size_t kInlineText = 31;
  // No longer text is kept or looked for: an element text this long makes
  // no full name that fits (checked where the setters use it).
  static constexpr size_t kMaxText = 255;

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
    // text is known without a look at Extra, which lives elsewhere. The
    // inline text is the way laid out straight.
    const char* text() const {
      if (__builtin_expect(inlineText[0] != '\0', 1) || extra == nullptr ||
          extra->longText == nullptr)
        return inlineText;
      return extra->longText.get();
    }
    // Whether `element` reads as the kept text. strcmp reads neither text
    // past its terminator.
    bool holds(const char* element) const { return std::strcmp(text(), element) == 0; }
  };

  ResolvedNames() = default;
  ResolvedNames(const ResolvedNames&) = delete;
  ResolvedNames& operator=(const ResolvedNames&) = delete;

  // What is kept for the text at `element` under identification `stamp`,
  // or null; null for a null `element`. Borrowed: valid until the next
  // keep().
  // Inline: every own-element write of a datapoint object asks.
  Kept* find(const char* element, const IdentificationStamp& stamp) {
    Kept* e = guess_;
    // The guess's address and the stamp are tested in one step, by the bits
    // in which they differ: each branch on a kept write's way adds to its
    // time (apilib_overhead_bench, "typed setters, names ready"). A null
    // element differs from every key, noEntry_'s as well.
    const uintptr_t differs =
        (reinterpret_cast<uintptr_t>(e->key) ^ reinterpret_cast<uintptr_t>(element)) |
        (reinterpret_cast<uintptr_t>(stamp.identification) ^
         reinterpret_cast<uintptr_t>(stamp_.identification)) |
        (stamp.managerChanges ^ stamp_.managerChanges);
    if (differs != 0)
      return stamp != stamp_ ? nullptr : findElsewhere(element);
    if (!e->holds(element))
      return findElsewhere(element);
    guessAfter(e);
    return e;
  }
  // Keeps `id` for the text at `element`. Returns what is kept now, or null
  // past kMaxEntries or for a text over kMaxText (borrowed as above).
  Kept* keep(const char* element, const DpIdentifier& id, const IdentificationStamp& stamp);
  size_t size() const { return entries_.size(); }

 private:
  // find() for an element other than the one after the last found.
  Kept* findElsewhere(const char* element);
  // The next guess is the entry after `found`; after the last entry a
  // writer that keeps its order starts again at the first.
  void guessAfter(Kept* found) {
    Kept* after = found + 1;
    guess_ = after != entries_.data() + entries_.size() ? after : entries_.data();
  }
  // The slot of the entry kept last at `key`, or the free one where it
  // belongs.
  size_t addressSlotOf(const char* key) const;
  // The slot of the entry of `key` and the text of hash `hash` (the
  // caller's text at `element`), or the free one where it belongs.
  size_t textSlotOf(const char* key, uint64_t hash, const char* element) const;
  // The hash of the text at `element` and of its address; false for a text
  // over kMaxText, of which the bytes past kMaxText + 1 are not read.
  static bool hashOf(const char* element, uint64_t& hash);
  void grow();
  static void setText(Kept& entry, const char* element);

  // What find() reads first, together at the start of the object, in one
  // cache line (checked in ResolvedNames.cpp): a decoder of 8 parameters is
  // one of many objects, each written 8 times a delivery
  // (apilib_overhead_bench, "as the decoder calls them").
  // The entry after the last one found or kept, the first after the last:
  // tried before the slots, it is the one asked for next by a writer that
  // keeps its order. noEntry_ while there are no entries, so that find()
  // needs no test for none.
  Kept* guess_ = &noEntry_;
  IdentificationStamp stamp_;
  // The guess of every object without entries; its key is an address that
  // no caller's text lies at, so it is never found, and never written.
  static Kept noEntry_;
  // The entries in the order they were first kept: writers go through
  // their elements in the same order delivery after delivery, so the walk
  // over the entries is one the processor sees coming.
  std::vector<Kept> entries_;

  std::vector<uint64_t> hashes_;  // of each entry's address and text, by index
  // Index + 1 into entries_, 0 free; each a power of two in size, at least
  // twice the number of entries, so a probe always meets a free slot.
  std::vector<uint32_t> addressSlots_;  // by address: the entry kept last there
  std::vector<uint32_t> textSlots_;     // by address and text: every entry
};
