#pragma once

// The config parts that ApiLib appends to element names: a manager that
// composes names of its own checks their room with these.

// Reads and subscriptions ask for the online value; the subscription table
// files every name in this form.
constexpr char kOnlineValue[] = ":_online.._value";
// Writes go to the original value.
constexpr char kOriginalValue[] = ":_original.._value";
