#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Configuration.h"

// `qelcheck skeleton`: the instance datapoint type that a configuration
// needs, as a project-file fragment, so that only the configuration is
// written by hand.

constexpr char kSkeletonTypeName[] = "QelInstance";
constexpr char kHeartbeatTypeName[] = "Heartbeat";  // of the heartbeat datapoint, with -num

// {"types": {"QelInstance": {...}}, "datapoints": {NAME: {"type":
// "QelInstance"}, ...}}: the action and state elements, the settings and
// readings element of every register path, and every parameter element
// written, of the kind its value type writes (the first record's, when
// records disagree). Elements that cannot exist (a name that is empty or
// holds ": * ? ;", a parameter that is also a group) are left out, each
// with one line in `skipped`. With a manager number in the settings, also
// the heartbeat datapoint "PVSS00qel_<n>" and its type "Heartbeat" with
// the int element "heart_beat". With `diagnostics`, the manager's
// diagnostic elements too: ".State.Diagnostics" in the instance type and,
// with a manager number, "Diagnostics" in the heartbeat type (the names
// and kinds of Diagnostics, handler/Diagnostics.h).
nlohmann::ordered_json skeletonOf(const Configuration& config, std::vector<std::string>& skipped,
                                  bool diagnostics = false);

// `project` (a project file's JSON, from which `config` and `ident` were
// loaded) with the skeleton merged in, so that it is a whole project: the
// instance type added when the project has no type of its name, and every
// instance datapoint of the range that `ident` does not find added with it.
// The project's own entries are kept as they are, its own type of that name
// too; each element that this type lacks or holds as another kind than the
// skeleton's gives one line in `conflicts`. With a manager number, the
// heartbeat datapoint is added the same way when `ident` does not find it,
// with the type "Heartbeat" unless the project has a type of that name,
// which is then compared likewise. With `diagnostics`, the type of a heartbeat
// datapoint the project has is compared likewise with the diagnostic
// elements.
nlohmann::ordered_json mergeSkeleton(const nlohmann::ordered_json& project,
                                     const Configuration& config, const DpIdentification& ident,
                                     std::vector<std::string>& skipped,
                                     std::vector<std::string>& conflicts, bool diagnostics = false);
