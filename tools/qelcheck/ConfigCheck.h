#pragma once

#include <string>
#include <vector>

#include "Configuration.h"

// The findings of `qelcheck check`: what in a configuration the manager
// would refuse, ignore, read differently from what it seems to say, or end
// on.

enum class Severity {
  kError,    // the manager exits, refuses the record, or never writes what is configured
  kWarning,  // the manager runs, but decodes something other than the text seems to say
};

struct Finding {
  Severity severity = Severity::kWarning;
  std::string code;  // a short stable name, such as "carried-over"
  std::string leaf;  // "X.Q1.R005", or empty
  int record = 0;    // 1 for a leaf's first record; 0 for none
  std::string recordText;
  std::vector<std::string> instances;  // the instance datapoints it concerns, if any
  std::string what;                    // what is wrong
  std::string todo;                    // what to do about it
};

// Every finding, in order: the configuration itself, then leaf by leaf and
// record by record, then the instance datapoints. A finding that concerns
// several instances alike is given once, with all of them.
std::vector<Finding> checkConfiguration(const Configuration& config, const DpIdentification& ident);

bool hasErrors(const std::vector<Finding>& findings);
// "error: X.Q1.R005 record 2 (4101,1,6,Flag,Group2): WHAT; TODO", with
// " in NAME" or " in NAME and 3 more instances" after the place.
std::string formatFinding(const Finding& finding);
const char* severityName(Severity severity);
// "NAME", or "NAME and 3 more instances".
std::string instancesText(const std::vector<std::string>& instances);
