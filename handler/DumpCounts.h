#pragma once

// What the receivers and decoders count of their work, for the manager's
// diagnostics (see Diagnostics). The counts are plain integers on objects
// that every delivery touches already; they are read, summed and written
// out once a second, never per delivery. Every count runs from the start of
// the process and wraps modulo 2^32, as the uint elements it goes to do.

// How long the dumps took to unpack, in microseconds.
struct DecodeTimes {
  // The buckets' upper bounds, exclusive, in microseconds: decades from
  // 10 us to 100 ms. A dump of 75 registers takes some tens of
  // microseconds, so the buckets around it tell a normal dump from one that
  // waited on the connection. The last bucket counts 100 ms and more.
  static constexpr unsigned int kBucketBoundsUs[] = {10, 100, 1000, 10000, 100000};
  static constexpr int kBucketCount = sizeof kBucketBoundsUs / sizeof kBucketBoundsUs[0] + 1;

  // The bucket of a time: the first whose bound is above it, or the last.
  static int bucketOf(unsigned int us) {
    int bucket = 0;
    while (bucket < kBucketCount - 1 && us >= kBucketBoundsUs[bucket])
      ++bucket;
    return bucket;
  }
  void note(unsigned int us) {
    lastUs = us;
    if (us > maxUs)
      maxUs = us;
    ++buckets[bucketOf(us)];
  }

  unsigned int lastUs = 0;
  unsigned int maxUs = 0;
  unsigned int buckets[kBucketCount] = {};
};

// What one receiver counts of the lists delivered to it.
struct DumpCounts {
  unsigned int dumps = 0;            // deliveries of the register dump element
  unsigned int subscribedDumps = 0;  // deliveries of the subscribed-register pair list
  unsigned int recordsUnpacked = 0;  // records and pairs handed to a register write
  // Records of another kind than 1 or 2, and one for every list whose
  // length leaves an incomplete record at its end.
  unsigned int recordsSkipped = 0;
  unsigned int registerWrites = 0;  // register writes the platform accepted
  // Wall-clock time of the last delivery of either list (the manager's
  // clock, as the heartbeat reads it); 0 before the first.
  long long lastDumpSeconds = 0;
  int lastDumpMilliseconds = 0;
  // Steady-clock nanoseconds at the end of the last delivery: the manager's
  // last decode time is that of the receiver whose delivery ended last.
  long long lastDumpEndNs = 0;
  DecodeTimes decodeTimes;
};
