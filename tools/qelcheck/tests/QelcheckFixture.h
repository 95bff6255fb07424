#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "Configuration.h"
#include "DatapointSource.h"
#include "Skeleton.h"

namespace qelchecktest {

using Json = nlohmann::ordered_json;
// Leaf paths below the configuration datapoint ("X.Q1.R005") and their records.
using Leaves = std::vector<std::pair<std::string, std::vector<std::string>>>;

constexpr char kConfigName[] = "Cfg";
constexpr char kConfigType[] = "CfgType";

// A project holding the configuration datapoint `configName` with one
// dyn_text leaf per entry of `leaves`, and nothing else.
inline Json configProject(const Leaves& leaves, const std::string& configName = kConfigName) {
  // Built apart and put in at the end: an ordered_json moves its members
  // when one is added, so no reference into the project would stay valid.
  Json type = Json::object();
  Json dp;
  dp["type"] = kConfigType;
  dp["values"] = Json::object();
  for (const auto& leaf : leaves) {
    Json* node = &type;
    std::string rest = leaf.first;
    for (size_t dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
      node = &(*node)[rest.substr(0, dot)];
      rest = rest.substr(dot + 1);
    }
    (*node)[rest] = "dyn_text";
    if (!leaf.second.empty())
      dp["values"][leaf.first] = leaf.second;
  }
  Json project;
  project["system"] = "System1";
  project["types"][kConfigType] = type;
  project["datapoints"][configName] = dp;
  return project;
}

inline std::unique_ptr<DatapointSource> open(const Json& project) {
  std::string error;
  std::unique_ptr<DatapointSource> source = openProjectText(project.dump(), "test.json", error);
  EXPECT_NE(source, nullptr) << error;
  return source;
}

inline Configuration load(DatapointSource& source, const ManagerSettings& settings) {
  Configuration config;
  std::string error;
  EXPECT_TRUE(loadConfiguration(source, settings, config, error)) << error;
  return config;
}

// The configuration project with the instance type and datapoints that
// `qelcheck skeleton` makes for it merged in.
inline Json withSkeleton(const Json& configOnly, const ManagerSettings& settings) {
  std::unique_ptr<DatapointSource> source = open(configOnly);
  Json project = configOnly;
  if (source == nullptr)
    return project;
  std::vector<std::string> skipped;
  const Json skeleton = skeletonOf(load(*source, settings), skipped);
  project.merge_patch(skeleton);
  return project;
}

inline ManagerSettings settingsFor(const char* first = "V2_01", const char* last = "V2_02",
                                   const std::string& configName = kConfigName,
                                   int managerNumber = -1) {
  ManagerSettings settings;
  settings.configName = configName;
  settings.firstIdText = first;
  settings.lastIdText = last;
  settings.managerNumber = managerNumber;
  return settings;
}

}  // namespace qelchecktest
