#pragma once

#include <cstddef>

#include "ConfigParts.h"

// Text helpers shared by the handler's objects: the decimal fields of id
// texts and parameter records, and the length limit of full element names
// (which end in ApiLib's kOnlineValue or kOriginalValue).

// Reads a decimal integer from [begin, end): leading white space is skipped,
// one '+' or '-' is taken, then digits up to the first other character. No
// digits give 0. Digits beyond the 32-bit range saturate at INT_MAX or
// INT_MIN: a field that overflows reads as the nearest value that exists
// rather than as wrapped-around garbage.
int readDecimal(const char* begin, const char* end);
// The same for a NUL-terminated text.
int readDecimal(const char* text);

// True when `dp`, `element` and `configPart` joined hold at most the 255
// characters that ApiLib accepts for a full element name. Names that do not
// fit are refused by ApiLib without a word; the handler checks first so that
// it can say what it leaves out.
bool fitsFullName(const char* dp, const char* element, const char* configPart);
