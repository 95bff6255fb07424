#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "DpIdentification.h"
#include "Variable.h"

// The text and JSON forms of values, by the kind of the element they are
// for: project files, dpctl's arguments and dpctl's output.
//
// Kind names: "int", "uint", "float", "bool", "bit32", "char", "text",
// "time", and "dyn_" followed by any of these.
//
// Reading: numbers in decimal or 0x hex (int takes a hex 32-bit pattern as
// its two's complement), bools as true/false or 1/0, texts as given, times
// as seconds since the epoch (with up to three decimals), chars as a number
// 0..255 or one character; dyn values as a JSON array of such values, and
// for every dyn kind but dyn_text also as a comma-separated list.
//
// Writing, plain: numbers in decimal, bit32 as 0x and eight hex digits,
// bools as true/false, texts as they are, dyn values as a JSON array
// (numbers in decimal). JSON: numbers as JSON numbers, texts as strings,
// dyn values as arrays.

// The element type of a kind name, or DPEL_NONE.
DpElementType elementTypeOfKindName(const std::string& name);
// The kind name of a kind of value ("uint", "dyn_text"), or "?" for none.
std::string kindName(VariableType kind);

// A new value of `kind`, or null with `problem` saying why the input does
// not fit (such as "300 does not fit char").
std::unique_ptr<Variable> variableFromText(const std::string& text, VariableType kind,
                                           std::string& problem);
std::unique_ptr<Variable> variableFromJson(const nlohmann::ordered_json& json, VariableType kind,
                                           std::string& problem);

std::string formatPlain(const Variable& value);
nlohmann::ordered_json variableToJson(const Variable& value);
