#pragma once

// Internal to ApiLib: the log entry of a write refused because its full name
// is over DpObject::kMaxFullName characters.

// Writes one stamped entry: `operation`, ": ", the first 64 characters of
// `name` (all of a shorter one) and "... name too long".
void logNameTooLong(const char* operation, const char* name);
