#pragma once

#include <memory>
#include <string>

#include "DatapointSource.h"
#include "ViewModel.h"

// The small project that qelview's tests build their views from, and the
// view of its one instance.
namespace qelview_test {

// One instance V2_01 of a type with two registers; R005's records write
// Shared twice (the second record wins), R006 writes Shared too, and Wrong
// is an element of text kind that no uint write lands in.
constexpr char kProject[] = R"({
  "system": "S",
  "types": {
    "Cfg": {"X": {"Q1": {"R005": "dyn_text", "R006": "dyn_text"}}},
    "Inst": {
      "Action": {"UpdateRegisters": {"Data": "dyn_uint"}},
      "State": {"WriteError": "bool"},
      "Register": {"Readings": {"Q1": {"R005": "bit32", "R006": "bit32"}},
                   "Settings": {"Q1": {"R005": "bit32", "R006": "bit32"}}},
      "Parameter": {"Readings": {"G": {"Low": "uint", "Neg": "int", "Shared": "uint", "Wrong": "text"}}}
    }
  },
  "datapoints": {
    "kvQELDefaultConfig": {"type": "Cfg", "values": {
      "X.Q1.R005": ["1,0,12,Low,G,4,0", "1,0,1,Neg,G,32,0", "1,0,12,Shared,G,4,4", "1,0,12,Shared,G,4,8",
                    "1,0,12,Wrong,G,1,0", "1,0,12,Gone,G,1,0"],
      "X.Q1.R006": ["1,0,12,Shared,G,4,0"]
    }},
    "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01": {"type": "Inst"},
    "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_02": {"type": "Inst"}
  }
})";

constexpr char kInstance[] = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01";
constexpr char kOtherInstance[] = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_02";

// The project's datapoints, or null with `error` set.
inline std::unique_ptr<DatapointSource> openTestProject(std::string& error) {
  return openProjectText(kProject, "test.json", error);
}

// The view of the instances V2_01 to `lastId`, with every value unknown;
// null with `error` set when the configuration does not load.
inline std::unique_ptr<ViewModel> testView(DatapointSource& source, std::string& error,
                                           const char* lastId = "V2_01") {
  auto config = std::make_unique<Configuration>();
  ManagerSettings settings;
  settings.firstIdText = "V2_01";
  settings.lastIdText = lastId;
  if (!loadConfiguration(source, settings, *config, error))
    return nullptr;
  return std::make_unique<ViewModel>(std::move(config), source.identification(),
                                     std::vector<DpIdentifier>());
}

}  // namespace qelview_test
