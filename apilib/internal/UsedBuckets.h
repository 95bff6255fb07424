#pragma once

#include <cstdint>

namespace apilib_internal {

// The first bucket from `from` on whose bit is set in `used` (bit b of word
// b / 64: bucket b holds something), or `limit` when none below `limit` is.
// The bucket walk of the name table and of the write batch, which keep
// their buckets' use in such words so that a walk skips empty ones 64 at a
// time.
inline int firstUsedBucketFrom(const uint64_t* used, int words, int from, int limit) {
  if (from >= limit)
    return limit;
  int word = from / 64;
  uint64_t bits = used[word] & (~uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++word >= words)
      return limit;
    bits = used[word];
  }
  const int found = word * 64 + __builtin_ctzll(bits);
  return found < limit ? found : limit;
}

}  // namespace apilib_internal
