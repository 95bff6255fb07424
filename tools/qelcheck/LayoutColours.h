#pragma once

// The colours of a register's bit map, shared by `qelcheck layout --html`
// and qelview, so that a field looks the same in both.

// Fill colour of a field by its value type ("#4e79a7" for int); grey for
// a type that writes nothing. Static text.
const char* typeColour(int valueType);

// The mark of a bit that more than one field reads.
constexpr char kOverlapColour[] = "#d62728";
