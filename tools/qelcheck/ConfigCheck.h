#pragma once

#include <functional>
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

// Called with each finding as it is made; the finding is borrowed for the
// call.
using FindingSink = std::function<void(const Finding&)>;

// What a check did, for tests that pin its costs.
struct CheckCounters {
  size_t findings = 0;  // given to the sink
  size_t peakHeld = 0;  // the most findings held back at once before being given
};

// Gives every finding to `sink`, in order: the configuration itself, then
// leaf by leaf and record by record, then the instance datapoints, check by
// check. A finding that concerns several instances alike is given once,
// with all of them, when that check is done with every instance; nothing
// else is held back, so memory stays in step with the configuration
// whatever the number of findings. An overlap is one finding per field,
// naming the first few earlier fields it meets and counting the rest.
// `counters`, when given, is filled in.
void checkConfiguration(const Configuration& config, const DpIdentification& ident,
                        const FindingSink& sink, CheckCounters* counters = nullptr);
// The same, collected.
std::vector<Finding> checkConfiguration(const Configuration& config, const DpIdentification& ident);

bool hasErrors(const std::vector<Finding>& findings);
// "error: X.Q1.R005 record 2 (4101,1,6,Flag,Group2): WHAT; TODO", with
// " in NAME" or " in NAME and 3 more instances" after the place.
std::string formatFinding(const Finding& finding);
const char* severityName(Severity severity);
// "NAME", or "NAME and 3 more instances".
std::string instancesText(const std::vector<std::string>& instances);
