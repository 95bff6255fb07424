#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DpIdentifier.h"

// Internal to ApiLib: the identifiers that a datapoint object resolved for
// the element texts its callers pass again and again (a decoder writes the
// same parameter elements on every delivery). An entry is found by the
// address of the caller's text and holds only while that text still reads
// the same, so a caller that reuses one buffer for other names gets each
// name resolved afresh. Only names that resolved are kept, and all of them
// are dropped once the identification they came from is another one: the
// platform only ever adds names, so within one identification a name that
// resolved keeps its identifier.
class ResolvedNames {
 public:
  // More elements than a datapoint object writes by name in practice; past
  // this many, further names are resolved on every write.
  static constexpr size_t kMaxEntries = 1024;

  ResolvedNames() = default;
  ResolvedNames(const ResolvedNames&) = delete;
  ResolvedNames& operator=(const ResolvedNames&) = delete;

  // The identifier kept for `element` under identification `serial`, or
  // null. Borrowed: valid until the next keep().
  const DpIdentifier* find(const char* element, unsigned long long serial) const;
  // Keeps `id` for `element`, replacing what was kept for its address.
  void keep(const char* element, const DpIdentifier& id, unsigned long long serial);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    const char* key;   // the caller's text, by address
    std::string text;  // what it read when it was resolved
    DpIdentifier id;
  };
  // The slot of `key`, or of the free slot where it belongs.
  size_t slotOf(const char* key) const;

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // index + 1 into entries_, 0 free; a power of two in size
  unsigned long long serial_ = 0;
};
