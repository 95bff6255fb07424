#include "Skeleton.h"

#include "Diagnostics.h"
#include "ReceptionDp.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr char kBadNameCharacters[] = ":*?;";

// The names of an element path (".A.B" gives A, B); false when a level is
// empty or holds a character that no name can hold.
bool splitPath(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  if (path.empty() || path[0] != '.')
    return false;
  size_t begin = 1;
  while (true) {
    const size_t dot = path.find('.', begin);
    const std::string name = path.substr(begin, dot == std::string::npos ? dot : dot - begin);
    if (name.empty() || name.find_first_of(kBadNameCharacters) != std::string::npos)
      return false;
    names.push_back(name);
    if (dot == std::string::npos)
      return true;
    begin = dot + 1;
  }
}

// Adds a leaf of `kind` at `path` below `root`. False, with nothing added,
// when the path cannot be an element or meets a leaf or structure in the
// way. A leaf that is already there with any kind stays as it is.
bool addLeaf(Json& root, const std::string& path, const std::string& kind, std::string& problem) {
  std::vector<std::string> names;
  if (!splitPath(path, names)) {
    problem = path + " cannot be an element name";
    return false;
  }
  Json* node = &root;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    Json& child = (*node)[names[i]];
    if (child.is_null())
      child = Json::object();
    if (!child.is_object()) {
      problem = path + ": " + names[i] + " is a leaf already";
      return false;
    }
    node = &child;
  }
  Json& leaf = (*node)[names.back()];
  if (leaf.is_object()) {
    problem = path + " is a structure already";
    return false;
  }
  if (leaf.is_null())
    leaf = kind;
  return true;
}

std::string describe(const Json& node) {
  return node.is_object() ? std::string("a structure") : node.dump();
}

// One line per element of `wanted` that `have` lacks or holds otherwise.
void compareType(const Json& wanted, const Json& have, const std::string& path,
                 std::vector<std::string>& conflicts) {
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    const std::string element = path + "." + it.key();
    const auto found = have.find(it.key());
    if (found == have.end()) {
      conflicts.push_back("lacks " + element + " (" + describe(it.value()) + ")");
    } else if (it.value().is_object() && found->is_object()) {
      compareType(it.value(), *found, element, conflicts);
    } else if (*found != it.value()) {
      conflicts.push_back("has " + element + " as " + describe(*found) +
                          " where the configuration needs " + describe(it.value()));
    }
  }
}

// {"heart_beat": "int"}, with the manager's diagnostic elements when asked.
Json heartbeatType(bool diagnostics) {
  Json type = Json::object();
  type[std::string(kHeartbeatElement).substr(1)] = "int";
  if (diagnostics) {
    for (const Diagnostics::ElementName& element : Diagnostics::managerElementNames())
      type["Diagnostics"][element.name] = element.kind;
  }
  return type;
}

// A type the skeleton needs into `types`: added when the project has none
// of its name, else compared, with a line in `conflicts` per difference.
void mergeType(Json& types, const char* name, const Json& type,
               std::vector<std::string>& conflicts) {
  const auto own = types.find(name);
  if (own == types.end()) {
    types[name] = type;
  } else if (own->is_object()) {
    std::vector<std::string> lines;
    compareType(type, *own, "", lines);
    for (const std::string& line : lines)
      conflicts.push_back(std::string("the project's type ") + name + " " + line);
  }
}

// The type of the project's datapoint `name`; empty when the project does
// not give one.
std::string heartbeatTypeOf(const Json& project, const std::string& name) {
  const auto datapoints = project.find("datapoints");
  if (datapoints == project.end() || !datapoints->is_object())
    return {};
  const auto datapoint = datapoints->find(name);
  if (datapoint == datapoints->end() || !datapoint->is_object())
    return {};
  const auto type = datapoint->find("type");
  return type != datapoint->end() && type->is_string() ? type->get<std::string>() : std::string();
}

}  // namespace

Json mergeSkeleton(const Json& project, const Configuration& config, const DpIdentification& ident,
                   std::vector<std::string>& skipped, std::vector<std::string>& conflicts,
                   bool diagnostics) {
  const Json skeleton = skeletonOf(config, skipped, diagnostics);
  const Json& type = skeleton.at("types").at(kSkeletonTypeName);
  Json merged = project;
  mergeType(merged["types"], kSkeletonTypeName, type, conflicts);
  // Taken again after each member added: an ordered_json moves its members
  // when one is added.
  for (const std::string& name : config.instances) {
    DpIdentifier id;
    if (ident.getId(name.c_str(), id) != 1 && !merged["datapoints"].contains(name))
      merged["datapoints"][name]["type"] = kSkeletonTypeName;
  }
  if (config.settings.managerNumber >= 0) {
    const std::string heartbeat = heartbeatDpName(config.settings.managerNumber);
    DpIdentifier id;
    if (ident.getId(heartbeat.c_str(), id) != 1 && !merged["datapoints"].contains(heartbeat)) {
      mergeType(merged["types"], kHeartbeatTypeName, heartbeatType(diagnostics), conflicts);
      merged["datapoints"][heartbeat]["type"] = kHeartbeatTypeName;
    } else if (diagnostics) {
      // The project's own heartbeat datapoint: its type is kept as it is,
      // and what it lacks for the diagnostics asked for is reported, as for
      // the instances' type.
      const std::string ownType = heartbeatTypeOf(merged, heartbeat);
      if (!ownType.empty())
        mergeType(merged["types"], ownType.c_str(), heartbeatType(diagnostics), conflicts);
    }
  }
  return merged;
}

Json skeletonOf(const Configuration& config, std::vector<std::string>& skipped, bool diagnostics) {
  Json type = Json::object();
  std::string problem;
  addLeaf(type, ReceptionDp::kDumpElement, "dyn_uint", problem);
  addLeaf(type, ReceptionDp::kPairsElement, "dyn_uint", problem);
  addLeaf(type, ReceptionDp::kWriteErrorElement, "bool", problem);
  if (diagnostics) {
    for (const Diagnostics::ElementName& element : Diagnostics::instanceElementNames())
      addLeaf(type, std::string(Diagnostics::kInstancePrefix) + element.name, element.kind,
              problem);
  }
  for (const char* prefix : {kRegisterReadingsPrefix, kRegisterSettingsPrefix}) {
    for (const LeafEntry& leaf : config.leaves) {
      if (leaf.read && leaf.hasRegisterPath() &&
          !addLeaf(type, prefix + leaf.registerPath, "bit32", problem))
        skipped.push_back(leaf.label() + ": " + problem);
    }
  }
  for (const LeafEntry& leaf : config.leaves) {
    for (const RecordEntry& record : leaf.records) {
      const std::string kind = parameterKindName(record.field.valueType);
      if (!record.accepted() || kind.empty())
        continue;
      if (!addLeaf(type, parameterElement(record.field), kind, problem))
        skipped.push_back(leaf.label() + " " + record.label() + ": " + problem);
    }
  }
  Json out;
  out["types"][kSkeletonTypeName] = type;
  Json& datapoints = out["datapoints"];
  datapoints = Json::object();
  for (const std::string& name : config.instances)
    datapoints[name]["type"] = kSkeletonTypeName;
  if (config.settings.managerNumber >= 0) {
    out["types"][kHeartbeatTypeName] = heartbeatType(diagnostics);
    out["datapoints"][heartbeatDpName(config.settings.managerNumber)]["type"] = kHeartbeatTypeName;
  }
  return out;
}
