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

// JSON that nests deeper than this many arrays and objects is refused
// before anything walks it: error texts and conversions recurse, and no
// value or project file needs more than a few levels.
constexpr int kMaxJsonNesting = 64;

// True when no array or object in the JSON text nests deeper than
// `maxDepth` levels. Reads the text once, without recursion, skipping
// strings; it does not check that the text is valid JSON.
bool jsonNestingWithin(const std::string& text, int maxDepth = kMaxJsonNesting);

// The element type of a kind name, or DPEL_NONE.
DpElementType elementTypeOfKindName(const std::string& name);
// The kind name of a kind of value ("uint", "dyn_text"), or "?" for none.
std::string kindName(VariableType kind);

// A new value of `kind`, or null with `problem` saying why the input does
// not fit (such as "300 does not fit char"), one line that shows at most
// the first kMaxShownValue bytes of the input. Input nested deeper than
// kMaxJsonNesting is refused before it is walked.
std::unique_ptr<Variable> variableFromText(const std::string& text, VariableType kind,
                                           std::string& problem);
std::unique_ptr<Variable> variableFromJson(const nlohmann::ordered_json& json, VariableType kind,
                                           std::string& problem);

// How much of a refused input a problem text shows; the rest is cut to "...".
constexpr size_t kMaxShownValue = 64;
// Outside input as an error line shows it: control characters escaped (\n,
// \t, \x1b), so the line stays one line, and cut to "..." after `maxBytes`
// bytes at a character boundary.
std::string shownText(const std::string& text, size_t maxBytes = kMaxShownValue);

std::string formatPlain(const Variable& value);
nlohmann::ordered_json variableToJson(const Variable& value);
