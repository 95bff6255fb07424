/*
 * Counts a field's overlaps by subtraction: add tallies fields by their end bits, and find takes
 * those lying wholly to one side from the total.
 */
#include "OverlapIndex.h"

#include <algorithm>

namespace {

constexpr unsigned int kWholeRegister = 0xFFFFFFFFu;  // a view of the raw value, overlapping none

}  // namespace

OverlapIndex::Overlaps OverlapIndex::find(unsigned int coverage) const {
  Overlaps out;
  if (coverage == kWholeRegister || (coverage & bits_) == 0)
    return out;
  const int low = lowestBit(coverage);
  const int high = highestBit(coverage);
  size_t apart = 0;
  // With fields over bits 0..3, 4..11 and 16..23, a new one over 8..17 has one field below and
  // none above, so 3 - 1 = 2 overlap.
  for (int bit = 0; bit < low; ++bit)
    apart += endingAt_[bit];
  for (int bit = high + 1; bit < kRegisterBits; ++bit)
    apart += startingAt_[bit];
  out.count = total_ - apart;
  for (const auto& run : firstByRun_) {
    if ((run.first & coverage) != 0)
      out.first.insert(out.first.end(), run.second.begin(), run.second.end());
  }
  std::sort(out.first.begin(), out.first.end(),
            [](const RecordEntry* a, const RecordEntry* b) { return a->number < b->number; });
  if (out.first.size() > kNamed)
    out.first.resize(kNamed);
  return out;
}

void OverlapIndex::add(const RecordEntry& record, unsigned int coverage) {
  if (coverage == kWholeRegister)
    return;
  ++total_;
  ++endingAt_[highestBit(coverage)];
  ++startingAt_[lowestBit(coverage)];
  bits_ |= coverage;
  std::vector<const RecordEntry*>& named = firstByRun_[coverage];
  // Three per run are enough for find's first three, provided that records are added in ascending
  // number.
  if (named.size() < kNamed)
    named.push_back(&record);
}
