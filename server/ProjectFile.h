#pragma once

#include <memory>
#include <string>

#include "DpEngine.h"

// Loads a project file: the system's name, its datapoint types and its
// datapoints with initial values, as JSON:
//
//   { "system": "System1",
//     "types": { "Heartbeat": { "heart_beat": "int" },
//                "Unit": { "Register": { "Q1": { "R005": "bit32" } } } },
//     "datapoints": { "PVSS00qel_1": { "type": "Heartbeat" },
//                     "Unit1": { "type": "Unit",
//                                "values": { "Register.Q1.R005": "0xA5F0" } } } }
//
// A type is a tree of objects whose leaves name a kind (see ValueText.h);
// elements keep the file's order. "values" maps element paths of the
// datapoint (without its name) to values that fit the leaf's kind.
//
// Returns a ready engine, or null with `error` set to one line
// "FILE:LINE:COLUMN: PROBLEM" naming the file, the place in it and what is
// wrong: bad JSON, a number out of range, arrays and objects nested deeper
// than kMaxJsonNesting (ValueText.h; refused at the bracket that passes
// it, before anything deeper is read), an unknown kind or type, a
// duplicate name, a value that does not fit its element, a field that has
// no meaning. Names from the file are shown escaped and cut.
//
// The file is read in one pass; loading takes time and memory in
// proportion to its size.
std::unique_ptr<DpEngine> loadProjectText(const std::string& text, const std::string& fileName,
                                          std::string& error);
// The same for a file on disk; a file that cannot be read is an error too.
std::unique_ptr<DpEngine> loadProjectFile(const std::string& path, std::string& error);
