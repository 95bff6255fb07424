#pragma once

// Internal to ApiLib: one copy of each text that many records keep alike. A
// manager holds one subscription record per subscription, and a decoder
// subscribes to the same two elements once per record, so the same full
// names and element texts come back tens of thousands of times.

// A copy of `text` (never null; null gives "") shared with every other
// holder of the same text; each call counts one more holder. The copy stays
// until each holder has released it once. Thread-safe.
const char* shareText(const char* text);
// Counts one holder less; the last one releases the copy. `text` is what
// shareText gave (null does nothing).
void releaseSharedText(const char* text);
