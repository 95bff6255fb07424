#include "DpIdentification.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <unordered_map>

namespace {

constexpr uint32_t kNoParent = UINT32_MAX;
// Characters that separate the parts of a name or are pattern syntax; no
// type, element or datapoint name may contain them.
constexpr const char* kReservedNameChars = ".:*?;";

const char* const kOnlineText = "_online";
const char* const kOriginalText = "_original";
const char* const kValueText = "_value";

struct ConfigForm {
  const char* text;
  uint16_t config;
  uint16_t attribute;
};
// Every config part a leaf has, in the forms a name may carry it.
constexpr ConfigForm kConfigForms[] = {
    {"_online.._value", DP_CONFIG_ONLINE, DP_ATTR_VALUE},
    {"_original.._value", DP_CONFIG_ORIGINAL, DP_ATTR_VALUE},
    {"_online", DP_CONFIG_ONLINE, DP_ATTR_NONE},
    {"_original", DP_CONFIG_ORIGINAL, DP_ATTR_NONE},
};
// The forms that wildcards in a config part are matched against.
constexpr int kWildcardConfigForms = 2;

bool validName(const std::string& name) {
  if (name.empty())
    return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || std::strchr(kReservedNameChars, c) != nullptr)
      return false;
  }
  return true;
}

bool hasWildcard(const std::string& text) {
  return text.find_first_of("*?") != std::string::npos;
}

// '*' matches any run of characters, '?' exactly one.
bool globMatch(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, starP = std::string::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// A name split into its parts; the system prefix is checked and dropped.
struct ParsedName {
  std::string dp;
  std::vector<std::string> levels;  // element names below the datapoint
  bool hasConfig = false;
  std::string config;  // the text after the config part's ':'
};

bool parseName(const char* text, const std::string& systemName, ParsedName& out) {
  if (text == nullptr || *text == '\0')
    return false;
  std::string s(text);
  if (s.find(';') != std::string::npos)
    return false;
  size_t colon = s.find(':');
  // With one ':' the text is either "system:dp..." or "dp...:config"; a
  // prefix that is not this system's name is read as the element part.
  if (colon != std::string::npos &&
      (s.compare(0, colon, systemName) == 0 && colon == systemName.size())) {
    s.erase(0, colon + 1);
    colon = s.find(':');
  }
  std::string element = s.substr(0, colon);
  if (colon != std::string::npos) {
    out.hasConfig = true;
    out.config = s.substr(colon + 1);
    if (out.config.empty() || out.config.find(':') != std::string::npos)
      return false;
  }
  if (!element.empty() && element.back() == '.')
    element.pop_back();
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t dot = element.find('.', start);
    std::string level =
        element.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (level.empty())
      return false;
    if (first) {
      out.dp = level;
      first = false;
    } else {
      out.levels.push_back(level);
    }
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  return true;
}

const ConfigForm* findConfigForm(const std::string& text) {
  for (const ConfigForm& f : kConfigForms) {
    if (text == f.text)
      return &f;
  }
  return nullptr;
}

struct FlatElement {
  std::string path;  // ".A.B"; empty for the root
  DpElementType type = DPEL_STRUCT;
  uint32_t parent = kNoParent;
  uint32_t childIndex = 0;  // position among the parent's children
  std::vector<uint32_t> children;
};

struct FlatType {
  std::vector<FlatElement> elements;  // numbered depth-first, root 0
  std::unordered_map<std::string, uint32_t> byPath;
};

void flatten(const DpTypeNode& node, uint32_t parent, uint32_t childIndex, const std::string& path,
             FlatType& out) {
  const uint32_t number = static_cast<uint32_t>(out.elements.size());
  FlatElement e;
  e.path = path;
  e.type = node.type;
  e.parent = parent;
  e.childIndex = childIndex;
  out.elements.push_back(e);
  out.byPath.emplace(path, number);
  if (parent != kNoParent)
    out.elements[parent].children.push_back(number);
  for (uint32_t i = 0; i < node.children.size(); ++i) {
    flatten(node.children[i], number, i, path + "." + node.children[i].name, out);
  }
}

bool validNode(const DpTypeNode& node) {
  if (!validName(node.name))
    return false;
  if (!isStructureElement(node.type))
    return node.type > DPEL_NONE && node.children.empty();
  std::set<std::string> names;
  for (const DpTypeNode& child : node.children) {
    if (!names.insert(child.name).second || !validNode(child))
      return false;
  }
  return true;
}

}  // namespace

bool isStructureElement(DpElementType type) {
  return type == DPEL_STRUCT || type == DPEL_TYPEREF ||
         (type >= DPEL_STRUCT_FIRST && type <= DPEL_STRUCT_LAST);
}

VariableType valueTypeOfElement(DpElementType type) {
  switch (type) {
    case DPEL_DYN_CHAR:
      return DYNCHAR_VAR;
    case DPEL_DYN_UINT:
      return DYNUINTEGER_VAR;
    case DPEL_DYN_INT:
      return DYNINTEGER_VAR;
    case DPEL_DYN_FLOAT:
      return DYNFLOAT_VAR;
    case DPEL_DYN_BOOL:
      return DYNBIT_VAR;
    case DPEL_DYN_BIT32:
      return DYNBIT32_VAR;
    case DPEL_DYN_TEXT:
      return DYNTEXT_VAR;
    case DPEL_DYN_TIME:
      return DYNTIME_VAR;
    case DPEL_CHAR:
      return CHAR_VAR;
    case DPEL_UINT:
      return UINTEGER_VAR;
    case DPEL_INT:
      return INTEGER_VAR;
    case DPEL_FLOAT:
      return FLOAT_VAR;
    case DPEL_BOOL:
      return BIT_VAR;
    case DPEL_BIT32:
      return BIT32_VAR;
    case DPEL_TEXT:
      return TEXT_VAR;
    case DPEL_TIME:
      return TIME_VAR;
    default:
      return NO_VAR;
  }
}

struct DpIdentification::Index {
  std::vector<FlatType> types;  // by type number - 1
  std::unordered_map<std::string, unsigned int> typeByName;
  std::unordered_map<std::string, unsigned int> dpByName;

  // The element of an identifier, or null.
  const FlatElement* element(const std::vector<DpInfo>& dps, const DpIdentifier& id,
                             unsigned int system) const {
    if (id.getSystem() != system || id.getDp() == 0 || id.getDp() > dps.size())
      return nullptr;
    const FlatType& t = types[dps[id.getDp() - 1].type - 1];
    if (id.getElement() >= t.elements.size())
      return nullptr;
    return &t.elements[id.getElement()];
  }
};

DpIdentification::DpIdentification(std::string systemName, unsigned int systemNumber)
    : systemName_(std::move(systemName)), systemNumber_(systemNumber), index_(new Index()) {}

DpIdentification::~DpIdentification() = default;

unsigned int DpIdentification::defineType(const DpTypeNode& root) {
  if (!isStructureElement(root.type) || !validNode(root))
    return 0;
  if (index_->typeByName.count(root.name) != 0)
    return 0;
  FlatType flat;
  flatten(root, kNoParent, 0, "", flat);
  types_.push_back(TypeInfo{root.name, root});
  index_->types.push_back(std::move(flat));
  const unsigned int number = static_cast<unsigned int>(types_.size());
  index_->typeByName.emplace(root.name, number);
  return number;
}

unsigned int DpIdentification::findType(const std::string& name) const {
  auto it = index_->typeByName.find(name);
  return it == index_->typeByName.end() ? 0 : it->second;
}

unsigned int DpIdentification::createDatapoint(const std::string& name, unsigned int type) {
  if (!validName(name) || type == 0 || type > types_.size())
    return 0;
  if (index_->dpByName.count(name) != 0)
    return 0;
  dps_.push_back(DpInfo{name, type});
  const unsigned int number = static_cast<unsigned int>(dps_.size());
  index_->dpByName.emplace(name, number);
  return number;
}

int DpIdentification::getId(const char* name, DpIdentifier& id) const {
  ParsedName parsed;
  if (!parseName(name, systemName_, parsed))
    return 0;
  auto dp = index_->dpByName.find(parsed.dp);
  if (dp == index_->dpByName.end())
    return 0;
  const FlatType& t = index_->types[dps_[dp->second - 1].type - 1];
  std::string path;
  for (const std::string& level : parsed.levels)
    path += "." + level;
  auto element = t.byPath.find(path);
  if (element == t.byPath.end())
    return 0;
  uint16_t config = DP_CONFIG_NONE;
  uint16_t attribute = DP_ATTR_NONE;
  if (parsed.hasConfig) {
    const ConfigForm* form = findConfigForm(parsed.config);
    // Only leaves have config parts.
    if (form == nullptr || isStructureElement(t.elements[element->second].type))
      return 0;
    config = form->config;
    attribute = form->attribute;
  }
  id = DpIdentifier(systemNumber_, dp->second, element->second, config, attribute);
  return 1;
}

int DpIdentification::getName(const DpIdentifier& id, std::string& name) const {
  const FlatElement* e = index_->element(dps_, id, systemNumber_);
  if (e == nullptr)
    return 0;
  std::string out = systemName_ + ":" + dps_[id.getDp() - 1].name + e->path;
  if (id.getConfig() != DP_CONFIG_NONE) {
    if (isStructureElement(e->type))
      return 0;
    if (id.getConfig() == DP_CONFIG_ONLINE) {
      out += std::string(":") + kOnlineText;
    } else if (id.getConfig() == DP_CONFIG_ORIGINAL) {
      out += std::string(":") + kOriginalText;
    } else {
      return 0;
    }
    if (id.getAttribute() == DP_ATTR_VALUE) {
      out += std::string("..") + kValueText;
    } else if (id.getAttribute() != DP_ATTR_NONE) {
      return 0;
    }
  } else if (id.getAttribute() != DP_ATTR_NONE) {
    return 0;
  }
  name = std::move(out);
  return 1;
}

int DpIdentification::getIdSet(const char* pattern, std::vector<DpIdentifier>& ids) const {
  ParsedName parsed;
  if (!parseName(pattern, systemName_, parsed))
    return 0;
  std::vector<const ConfigForm*> forms;
  if (parsed.hasConfig) {
    if (hasWildcard(parsed.config)) {
      for (int i = 0; i < kWildcardConfigForms; ++i) {
        if (globMatch(parsed.config, kConfigForms[i].text))
          forms.push_back(&kConfigForms[i]);
      }
    } else {
      const ConfigForm* form = findConfigForm(parsed.config);
      if (form == nullptr)
        return 0;
      forms.push_back(form);
    }
  }

  ids.clear();
  for (unsigned int dp = 1; dp <= dps_.size(); ++dp) {
    if (!globMatch(parsed.dp, dps_[dp - 1].name))
      continue;
    const FlatType& t = index_->types[dps_[dp - 1].type - 1];
    // Depth first, so that matches come in the type's definition order.
    std::vector<uint32_t> matches;
    std::function<void(uint32_t, size_t)> walk = [&](uint32_t element, size_t level) {
      if (level == parsed.levels.size()) {
        matches.push_back(element);
        return;
      }
      for (uint32_t child : t.elements[element].children) {
        const std::string& path = t.elements[child].path;
        const std::string name = path.substr(path.rfind('.') + 1);
        if (globMatch(parsed.levels[level], name))
          walk(child, level + 1);
      }
    };
    walk(0, 0);
    for (uint32_t element : matches) {
      if (!parsed.hasConfig) {
        ids.emplace_back(systemNumber_, dp, element);
        continue;
      }
      if (isStructureElement(t.elements[element].type))
        continue;
      for (const ConfigForm* form : forms) {
        ids.emplace_back(systemNumber_, dp, element, form->config, form->attribute);
      }
    }
  }
  return 1;
}

int DpIdentification::getElementType(const DpIdentifier& id, DpElementType& type) const {
  const FlatElement* e = index_->element(dps_, id, systemNumber_);
  if (e == nullptr) {
    type = DPEL_NONE;
    return 0;
  }
  type = e->type;
  return 1;
}

int DpIdentification::getAttributeType(const DpIdentifier& id, VariableType& type) const {
  const FlatElement* e = index_->element(dps_, id, systemNumber_);
  type = NO_VAR;
  if (e == nullptr || isStructureElement(e->type) || id.getConfig() == DP_CONFIG_NONE ||
      id.getAttribute() != DP_ATTR_VALUE) {
    return 0;
  }
  type = valueTypeOfElement(e->type);
  return 1;
}

const DpTypeNode* DpIdentification::elementNode(const DpIdentifier& id) const {
  const FlatElement* e = index_->element(dps_, id, systemNumber_);
  if (e == nullptr)
    return nullptr;
  const unsigned int typeNumber = dps_[id.getDp() - 1].type;
  const FlatType& t = index_->types[typeNumber - 1];
  std::vector<uint32_t> route;
  for (const FlatElement* p = e; p->parent != kNoParent; p = &t.elements[p->parent]) {
    route.push_back(p->childIndex);
  }
  const DpTypeNode* node = &types_[typeNumber - 1].root;
  for (auto it = route.rbegin(); it != route.rend(); ++it)
    node = &node->children[*it];
  return node;
}
