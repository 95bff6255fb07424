#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Configuration.h"

// `qelcheck skeleton`: the instance datapoint type that a configuration
// needs, as a project-file fragment, so that only the configuration is
// written by hand.

constexpr char kSkeletonTypeName[] = "QelInstance";

// {"types": {"QelInstance": {...}}, "datapoints": {NAME: {"type":
// "QelInstance"}, ...}}: the action and state elements, the settings and
// readings element of every register path, and every parameter element
// written, of the kind its value type writes (the first record's, when
// records disagree). Elements that cannot exist (a name that is empty or
// holds ": * ? ;", a parameter that is also a group) are left out, each
// with one line in `skipped`.
nlohmann::ordered_json skeletonOf(const Configuration& config, std::vector<std::string>& skipped);
