#include "DpIdentification.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace {

constexpr uint32_t kNoParent = UINT32_MAX;
// Characters that separate the parts of a name or are pattern syntax; no
// type, element or datapoint name may contain them.
constexpr const char* kReservedNameChars = ".:*?;";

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

bool hasWildcard(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

// '*' matches any run of characters, '?' exactly one.
bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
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
// The views point into the text that was split.
struct NameParts {
  std::string_view dp;    // the first level
  std::string_view path;  // the levels below the datapoint, ".A.B"; empty for the datapoint
  bool hasConfig = false;
  std::string_view config;  // the text after the config part's ':'
};

// Drops this system's prefix from `s`, where `colon` is the first ':';
// `colon` is then the first ':' of what is left. With one ':' the text is
// either "system:dp..." or "dp...:config"; a prefix that is not this
// system's name is read as the element part.
void dropSystemPrefix(std::string_view& s, std::string_view systemName, size_t& colon) {
  if (colon != std::string_view::npos && colon == systemName.size() &&
      s.compare(0, colon, systemName) == 0) {
    s.remove_prefix(colon + 1);
    colon = s.find(':');
  }
}

// Splits without judging the levels: an empty level shows up as an empty dp
// or as ".." (or a leading or trailing '.') in the path.
bool splitName(const char* text, std::string_view systemName, NameParts& out) {
  if (text == nullptr || *text == '\0')
    return false;
  std::string_view s(text);
  if (s.find(';') != std::string_view::npos)
    return false;
  size_t colon = s.find(':');
  dropSystemPrefix(s, systemName, colon);
  std::string_view element = s.substr(0, colon);
  if (colon != std::string_view::npos) {
    out.hasConfig = true;
    out.config = s.substr(colon + 1);
    if (out.config.empty() || out.config.find(':') != std::string_view::npos)
      return false;
  }
  if (!element.empty() && element.back() == '.')
    element.remove_suffix(1);
  const size_t dot = element.find('.');
  out.dp = element.substr(0, dot);
  out.path = dot == std::string_view::npos ? std::string_view() : element.substr(dot);
  return true;
}

// The element names below the datapoint; false when one is empty.
bool splitLevels(std::string_view path, std::vector<std::string_view>& levels) {
  while (!path.empty()) {
    path.remove_prefix(1);  // the '.'
    const size_t dot = path.find('.');
    const std::string_view level = path.substr(0, dot);
    if (level.empty())
      return false;
    levels.push_back(level);
    path.remove_prefix(level.size());
  }
  return true;
}

const ConfigForm* findConfigForm(std::string_view text) {
  for (const ConfigForm& f : kConfigForms) {
    if (text == f.text)
      return &f;
  }
  return nullptr;
}

// The text getName appends for a config part and attribute, or null for a
// combination that names nothing.
const char* configSuffix(uint16_t config, uint16_t attribute) {
  if (config == DP_CONFIG_NONE)
    return attribute == DP_ATTR_NONE ? "" : nullptr;
  if (attribute != DP_ATTR_NONE && attribute != DP_ATTR_VALUE)
    return nullptr;
  const bool value = attribute == DP_ATTR_VALUE;
  if (config == DP_CONFIG_ONLINE)
    return value ? ":_online.._value" : ":_online";
  if (config == DP_CONFIG_ORIGINAL)
    return value ? ":_original.._value" : ":_original";
  return nullptr;
}

// Names to numbers: open addressing with linear probing in a power-of-two
// table kept at most half full. Name lookups are the hottest path of every
// write by name, and a flat table costs one or two cache lines per lookup
// where a node-based map costs a chain of them. Slots carry the full hash,
// so key bytes are compared only on a hash match. The keys are views: what
// they point into must outlive the table and never move.
class NameTable {
 public:
  static constexpr uint32_t kNotFound = UINT32_MAX;

  // The key must not be in the table yet.
  void insert(std::string_view key, uint32_t value) {
    if ((used_ + 1) * 2 > slots_.size())
      grow();
    // A null key marks a free slot; an empty view may carry one.
    const char* data = key.data() != nullptr ? key.data() : "";
    place(Slot{hashOf(key), data, static_cast<uint32_t>(key.size()), value});
    ++used_;
  }

  uint32_t find(std::string_view key) const {
    if (slots_.empty())
      return kNotFound;
    const size_t h = hashOf(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.key == nullptr)
        return kNotFound;
      // An empty view may have no data at all, which memcmp must not see.
      if (s.hash == h && s.length == key.size() &&
          (key.empty() || std::memcmp(s.key, key.data(), key.size()) == 0)) {
        return s.value;
      }
    }
  }

 private:
  // Enough for a small type without growing.
  static constexpr size_t kInitialSlots = 16;

  struct Slot {
    size_t hash = 0;
    const char* key = nullptr;  // null: a free slot
    uint32_t length = 0;
    uint32_t value = 0;
  };

  static size_t hashOf(std::string_view key) { return std::hash<std::string_view>()(key); }

  void place(const Slot& slot) {
    const size_t mask = slots_.size() - 1;
    size_t i = slot.hash & mask;
    while (slots_[i].key != nullptr)
      i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void grow() {
    std::vector<Slot> previous(slots_.empty() ? kInitialSlots : slots_.size() * 2);
    previous.swap(slots_);
    for (const Slot& s : previous) {
      if (s.key != nullptr)
        place(s);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

struct FlatElement {
  std::string path;       // ".A.B"; empty for the root
  std::string_view name;  // the last level of path; empty for the root
  DpElementType type = DPEL_STRUCT;
  uint32_t parent = kNoParent;
  std::vector<uint32_t> children;
  // The node in the type's tree; null for the root, whose node moves with
  // the type list (see elementNode).
  const DpTypeNode* node = nullptr;
};

// Held by pointer so that the views into the element paths stay valid.
struct FlatType {
  std::vector<FlatElement> elements;  // numbered depth-first, root 0
};

void flatten(const DpTypeNode& node, uint32_t parent, const std::string& path, FlatType& out) {
  const uint32_t number = static_cast<uint32_t>(out.elements.size());
  FlatElement e;
  e.path = path;
  e.type = node.type;
  e.parent = parent;
  e.node = parent == kNoParent ? nullptr : &node;
  out.elements.push_back(std::move(e));
  if (parent != kNoParent)
    out.elements[parent].children.push_back(number);
  for (const DpTypeNode& child : node.children)
    flatten(child, number, path + "." + child.name, out);
}

// Names the elements once every element is in place, as the views point
// into the elements' own strings.
void indexPaths(FlatType& t) {
  for (uint32_t i = 0; i < t.elements.size(); ++i) {
    FlatElement& e = t.elements[i];
    const std::string_view path(e.path);
    e.name = path.substr(path.empty() ? 0 : path.rfind('.') + 1);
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

// A datapoint as name lookups see it.
struct FlatDp {
  std::string canonical;  // "System1:dp": the start of every canonical name
  const FlatType* type = nullptr;
};

struct DpIdentification::Index {
  std::vector<std::unique_ptr<FlatType>> types;  // by type number - 1
  std::unordered_map<std::string, unsigned int> typeByName;
  // A deque, so that the views of dpByName into the canonical names stay
  // valid as datapoints are added.
  std::deque<FlatDp> dps;  // by datapoint number - 1
  NameTable dpByName;
  // Every element of every datapoint by its name without the system prefix
  // ("dp.A.B", "dp" for the root), so that a name resolves in one hash
  // lookup. Open addressing with linear probing, at most three quarters
  // full. A slot keeps no key text: the name is compared against the
  // datapoint's canonical name and the element's path, which the index holds
  // anyway; 32 bits of the hash are enough to pass over the other slots.
  struct ElementSlot {
    uint32_t hash = 0;
    uint32_t dp = 0;  // 0: a free slot
    uint32_t element = 0;
  };
  std::vector<ElementSlot> elementByName;
  size_t elementsNamed = 0;
  size_t prefixLength = 0;  // "System1:"

  static uint32_t hashOf(std::string_view name) {
    return static_cast<uint32_t>(std::hash<std::string_view>()(name));
  }
  static bool overFull(size_t used, size_t slots) { return used * 4 > slots * 3; }

  // The name of an element without the system prefix, as two pieces.
  std::string_view dpPart(uint32_t dp) const {
    return std::string_view(dps[dp - 1].canonical).substr(prefixLength);
  }
  bool names(const ElementSlot& slot, std::string_view name) const {
    const std::string_view dp = dpPart(slot.dp);
    const std::string& path = dps[slot.dp - 1].type->elements[slot.element].path;
    return name.size() == dp.size() + path.size() &&
           std::memcmp(name.data(), dp.data(), dp.size()) == 0 &&
           (path.empty() || std::memcmp(name.data() + dp.size(), path.data(), path.size()) == 0);
  }

  // The slot of an element's name, or null.
  const ElementSlot* findElement(std::string_view name) const {
    if (elementByName.empty())
      return nullptr;
    const uint32_t h = hashOf(name);
    const size_t mask = elementByName.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const ElementSlot& slot = elementByName[i];
      if (slot.dp == 0)
        return nullptr;
      if (slot.hash == h && names(slot, name))
        return &slot;
    }
  }

  void placeElement(const ElementSlot& slot) {
    const size_t mask = elementByName.size() - 1;
    size_t i = slot.hash & mask;
    while (elementByName[i].dp != 0)
      i = (i + 1) & mask;
    elementByName[i] = slot;
  }

  // Files every element of a new datapoint.
  void nameElements(uint32_t dp) {
    const FlatType& type = *dps[dp - 1].type;
    if (overFull(elementsNamed + type.elements.size(), elementByName.size())) {
      size_t size = elementByName.empty() ? 64 : elementByName.size();
      while (overFull(elementsNamed + type.elements.size(), size))
        size *= 2;
      std::vector<ElementSlot> previous(size);
      previous.swap(elementByName);
      for (const ElementSlot& slot : previous) {
        if (slot.dp != 0)
          placeElement(slot);
      }
    }
    std::string name(dpPart(dp));
    const size_t base = name.size();
    for (uint32_t e = 0; e < type.elements.size(); ++e) {
      name.resize(base);
      name += type.elements[e].path;
      placeElement(ElementSlot{hashOf(name), dp, e});
    }
    elementsNamed += type.elements.size();
  }

  // The element of an identifier, or null.
  const FlatElement* element(const DpIdentifier& id, unsigned int system) const {
    if (id.getSystem() != system || id.getDp() == 0 || id.getDp() > dps.size())
      return nullptr;
    const FlatType& t = *dps[id.getDp() - 1].type;
    if (id.getElement() >= t.elements.size())
      return nullptr;
    return &t.elements[id.getElement()];
  }
};

// elementNode() hands out pointers into the type trees: moving a TypeInfo
// when types_ grows keeps every node below the root where it is only as long
// as the move steals the children's storage instead of copying it.
static_assert(std::is_nothrow_move_constructible<DpIdentification::TypeInfo>::value,
              "type trees must move without copying their nodes");

DpIdentification::DpIdentification(std::string systemName, unsigned int systemNumber)
    : systemName_(std::move(systemName)), systemNumber_(systemNumber), index_(new Index()) {
  index_->prefixLength = systemName_.size() + 1;
}

DpIdentification::~DpIdentification() = default;

unsigned int DpIdentification::defineType(const DpTypeNode& root) {
  if (!isStructureElement(root.type) || !validNode(root))
    return 0;
  if (index_->typeByName.count(root.name) != 0)
    return 0;
  types_.push_back(TypeInfo{root.name, root});
  std::unique_ptr<FlatType> flat(new FlatType());
  flatten(types_.back().root, kNoParent, "", *flat);
  indexPaths(*flat);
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
  if (index_->dpByName.find(name) != NameTable::kNotFound)
    return 0;
  dps_.push_back(DpInfo{name, type});
  const unsigned int number = static_cast<unsigned int>(dps_.size());
  index_->dps.push_back(FlatDp{systemName_ + ":" + name, index_->types[type - 1].get()});
  const std::string_view canonical(index_->dps.back().canonical);
  index_->dpByName.insert(canonical.substr(systemName_.size() + 1), number);
  index_->nameElements(number);
  return number;
}

int DpIdentification::getId(const char* name, DpIdentifier& id) const {
  if (name == nullptr || *name == '\0')
    return 0;
  // The library's vectorised scans, not a loop over the bytes: every write
  // by name comes through here, and its name is some 80 characters long.
  std::string_view s(name);
  if (std::memchr(s.data(), ';', s.size()) != nullptr)
    return 0;
  size_t at = s.find(':');
  dropSystemPrefix(s, systemName_, at);
  std::string_view element = s.substr(0, at);
  std::string_view config;
  if (at != std::string_view::npos) {
    config = s.substr(at + 1);
    if (config.empty() || config.find(':') != std::string_view::npos)
      return 0;
  }
  if (!element.empty() && element.back() == '.')
    element.remove_suffix(1);
  // The table holds well-formed names only, so a name with an empty level
  // finds nothing in it.
  const Index::ElementSlot* found = index_->findElement(element);
  if (found == nullptr)
    return 0;
  uint16_t configPart = DP_CONFIG_NONE;
  uint16_t attribute = DP_ATTR_NONE;
  if (at != std::string_view::npos) {
    const ConfigForm* form = findConfigForm(config);
    // Only leaves have config parts.
    if (form == nullptr ||
        isStructureElement(index_->dps[found->dp - 1].type->elements[found->element].type))
      return 0;
    configPart = form->config;
    attribute = form->attribute;
  }
  id = DpIdentifier(systemNumber_, found->dp, found->element, configPart, attribute);
  return 1;
}

int DpIdentification::getName(const DpIdentifier& id, std::string& name) const {
  const FlatElement* e = index_->element(id, systemNumber_);
  if (e == nullptr)
    return 0;
  const char* suffix = configSuffix(id.getConfig(), id.getAttribute());
  if (suffix == nullptr || (*suffix != '\0' && isStructureElement(e->type)))
    return 0;
  const std::string& dp = index_->dps[id.getDp() - 1].canonical;
  const size_t suffixLength = std::strlen(suffix);
  name.clear();
  name.reserve(dp.size() + e->path.size() + suffixLength);
  name.append(dp).append(e->path).append(suffix, suffixLength);
  return 1;
}

int DpIdentification::getIdSet(const char* pattern, std::vector<DpIdentifier>& ids) const {
  NameParts parts;
  std::vector<std::string_view> levels;
  if (!splitName(pattern, systemName_, parts) || parts.dp.empty() ||
      !splitLevels(parts.path, levels)) {
    return 0;
  }
  std::vector<const ConfigForm*> forms;
  if (parts.hasConfig) {
    if (hasWildcard(parts.config)) {
      for (int i = 0; i < kWildcardConfigForms; ++i) {
        if (globMatch(parts.config, kConfigForms[i].text))
          forms.push_back(&kConfigForms[i]);
      }
    } else {
      const ConfigForm* form = findConfigForm(parts.config);
      if (form == nullptr)
        return 0;
      forms.push_back(form);
    }
  }

  ids.clear();
  for (unsigned int dp = 1; dp <= dps_.size(); ++dp) {
    if (!globMatch(parts.dp, dps_[dp - 1].name))
      continue;
    const FlatType& t = *index_->dps[dp - 1].type;
    // Depth first, so that matches come in the type's definition order.
    std::vector<uint32_t> matches;
    std::function<void(uint32_t, size_t)> walk = [&](uint32_t element, size_t level) {
      if (level == levels.size()) {
        matches.push_back(element);
        return;
      }
      for (uint32_t child : t.elements[element].children) {
        if (globMatch(levels[level], t.elements[child].name))
          walk(child, level + 1);
      }
    };
    walk(0, 0);
    for (uint32_t element : matches) {
      if (!parts.hasConfig) {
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
  const FlatElement* e = index_->element(id, systemNumber_);
  if (e == nullptr) {
    type = DPEL_NONE;
    return 0;
  }
  type = e->type;
  return 1;
}

int DpIdentification::getAttributeType(const DpIdentifier& id, VariableType& type) const {
  const FlatElement* e = index_->element(id, systemNumber_);
  type = NO_VAR;
  if (e == nullptr || isStructureElement(e->type) || id.getConfig() == DP_CONFIG_NONE ||
      id.getAttribute() != DP_ATTR_VALUE) {
    return 0;
  }
  type = valueTypeOfElement(e->type);
  return 1;
}

const DpTypeNode* DpIdentification::elementNode(const DpIdentifier& id) const {
  const FlatElement* e = index_->element(id, systemNumber_);
  if (e == nullptr)
    return nullptr;
  return e->node != nullptr ? e->node : &types_[dps_[id.getDp() - 1].type - 1].root;
}
