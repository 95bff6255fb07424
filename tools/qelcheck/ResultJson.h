#pragma once

#include "ConfigCheck.h"
#include "DumpDecode.h"
#include "JsonWriter.h"
#include "RegisterLayout.h"

// The JSON of each result qelcheck prints with --json. The members' names
// and order are what scripts read, so they stay as they are.

// {"severity", "code", "leaf", "record", "recordText", "instances", "what",
// "todo"}: one line of `check --json`.
void to_json(JsonWriter& w, const Finding& finding);
// {"leaf", "registerPath", "fields": [...]}: one register of `layout --json`.
void to_json(JsonWriter& w, const RegisterPicture& picture);
// {"key", "group", "parameter", "valueType", "bitCount", "bitOffset",
// "coverage", "lane", "overlaps", "record", "recordText"}.
void to_json(JsonWriter& w, const LayoutField& field);
// {"element", "kind", "value", "record", "marks": [...]}; the value of a bool
// write is true or false. Each mark is {"severity", "outcome", "elementKind",
// "instances", "what"}.
void to_json(JsonWriter& w, const ParameterWrite& write);
// {"element", "kind", "value", "leaf", "leaves", "marks", "parameters"};
// "leaf" is the first of "leaves", or "" for none.
void to_json(JsonWriter& w, const RegisterWriteOut& reg);
// {"registers": [...], "notes": [...]}: `decode --dump --json`.
void to_json(JsonWriter& w, const DumpDecode& decoded);
// {"leaf", "registerPath", "value", "parameters", "notes"}: `decode LEAF
// VALUE --json`.
void to_json(JsonWriter& w, const RegisterDecode& decoded);
