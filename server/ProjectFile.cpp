#include "ProjectFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "ValueText.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kDefaultSystem = "System1";
constexpr unsigned int kSystemNumber = 1;
// Deeper type trees are refused; the element tables and the parser's
// recursion stay small.
constexpr int kMaxTypeNesting = 32;
// A project file larger than this is refused before it is parsed.
constexpr size_t kMaxProjectBytes = 64u * 1024 * 1024;

// Reads bytes for the JSON parser and remembers how far it has read, so
// the parser callback can tell where in the text a key stands.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, size_t* offset, const char* base)
      : p_(p), offset_(offset), base_(base) {}
  reference operator*() const {
    *offset_ = static_cast<size_t>(p_ - base_);
    return *p_;
  }
  TrackingIterator& operator++() {
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++p_;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  size_t* offset_;
  const char* base_;
};

std::string pointerToken(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

class Loader {
 public:
  Loader(const std::string& text, const std::string& fileName) : text_(text), file_(fileName) {}

  std::unique_ptr<DpEngine> load(std::string& error) {
    if (!parse()) {
      error = error_;
      return nullptr;
    }
    std::unique_ptr<DpEngine> engine = build();
    if (engine == nullptr)
      error = error_;
    return engine;
  }

 private:
  struct Level {
    bool object = true;
    std::set<std::string> keys;
    std::string pointer;  // JSON pointer of this object or array
    std::string key;      // the object's current key
    size_t index = 0;     // the array's next index
  };

  std::string place(size_t offset) const {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return file_ + ":" + std::to_string(line) + ":" + std::to_string(column);
  }

  // Where the key of a JSON pointer was read; the file's start if unknown.
  std::string placeOf(const std::string& pointer) const {
    auto it = keyOffsets_.find(pointer);
    return place(it == keyOffsets_.end() ? 0 : it->second);
  }

  bool fail(const std::string& pointer, const std::string& problem) {
    error_ = placeOf(pointer) + ": " + problem;
    return false;
  }

  bool parse() {
    size_t offset = 0;
    const char* base = text_.data();
    TrackingIterator first(base, &offset, base);
    TrackingIterator last(base + text_.size(), &offset, base);
    std::vector<Level> stack;
    bool duplicate = false;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start: {
          Level level;
          level.object = event == Json::parse_event_t::object_start;
          if (!stack.empty())
            level.pointer = childPointer(stack.back());
          stack.push_back(level);
          break;
        }
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
          if (!stack.empty())
            stack.pop_back();
          if (!stack.empty() && !stack.back().object)
            ++stack.back().index;
          break;
        case Json::parse_event_t::key: {
          if (stack.empty() || !parsed.is_string())
            break;
          Level& level = stack.back();
          const std::string& key = parsed.get_ref<const std::string&>();
          level.key = key;
          std::string pointer = level.pointer + "/" + pointerToken(key);
          // The reader stands on the key's closing quote.
          size_t keyStart = offset >= key.size() + 1 ? offset - key.size() - 1 : 0;
          keyOffsets_.emplace(pointer, keyStart);
          if (!level.keys.insert(key).second && !duplicate) {
            duplicate = true;
            error_ = place(keyStart) + ": duplicate key \"" + key + "\"" + describe(level.pointer);
          }
          break;
        }
        case Json::parse_event_t::value:
          if (!stack.empty() && !stack.back().object)
            ++stack.back().index;
          break;
      }
      return true;
    };
    try {
      root_ = Json::parse(first, last, callback, true, false);
    } catch (const Json::parse_error& e) {
      std::string what = e.what();
      size_t at = what.find(": ", what.find("column"));
      std::string problem = at == std::string::npos ? what : what.substr(at + 2);
      error_ = place(e.byte > 0 ? e.byte - 1 : 0) + ": " + problem;
      return false;
    }
    return !duplicate;
  }

  static std::string childPointer(const Level& parent) {
    if (parent.object)
      return parent.pointer + "/" + pointerToken(parent.key);
    return parent.pointer + "/" + std::to_string(parent.index);
  }

  // " in types \"Unit\"" and the like, for messages about a pointer.
  static std::string describe(const std::string& pointer) {
    if (pointer.empty())
      return " at the top level";
    std::string words;
    size_t pos = 1;
    while (pos <= pointer.size()) {
      size_t next = pointer.find('/', pos);
      std::string token =
          pointer.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      std::string key;
      for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size()) {
          key += token[i + 1] == '1' ? '/' : '~';
          ++i;
        } else {
          key += token[i];
        }
      }
      words += words.empty() ? key : "." + key;
      if (next == std::string::npos)
        break;
      pos = next + 1;
    }
    return " in " + words;
  }

  static bool validName(const std::string& name, bool datapoint) {
    if (name.empty())
      return false;
    for (char c : name) {
      if (c == '.' || c == ':' || c == '*' || c == '?' || c == ';' || c == ',')
        return false;
      if (!datapoint && c == '/')
        return false;
      if (static_cast<unsigned char>(c) < 0x20)
        return false;
    }
    return true;
  }

  bool buildNode(const std::string& name, const Json& json, const std::string& pointer, int depth,
                 DpTypeNode& node) {
    if (depth > kMaxTypeNesting) {
      return fail(pointer, "element \"" + name + "\" nests deeper than " +
                               std::to_string(kMaxTypeNesting) + " levels");
    }
    if (!validName(name, false)) {
      return fail(pointer, "invalid element name \"" + name +
                               "\" (empty, or holds one of . : * ? ; , / or a control character)");
    }
    if (json.is_string()) {
      const std::string& kind = json.get_ref<const std::string&>();
      DpElementType type = elementTypeOfKindName(kind);
      if (type == DPEL_NONE) {
        return fail(pointer, "element \"" + name + "\": unknown kind \"" + kind +
                                 "\" (int, uint, float, bool, bit32, char, text, time, or dyn_ "
                                 "followed by one of these)");
      }
      node = DpTypeNode::leaf(name, type);
      return true;
    }
    if (!json.is_object()) {
      return fail(pointer,
                  "element \"" + name + "\": expected a kind name or an object of elements");
    }
    if (json.empty())
      return fail(pointer, "element \"" + name + "\" has no elements");
    node = DpTypeNode::structure(name, {});
    for (auto it = json.begin(); it != json.end(); ++it) {
      DpTypeNode child;
      if (!buildNode(it.key(), it.value(), pointer + "/" + pointerToken(it.key()), depth + 1,
                     child)) {
        return false;
      }
      node.children.push_back(std::move(child));
    }
    return true;
  }

  std::unique_ptr<DpEngine> build() {
    if (!root_.is_object()) {
      fail("", "the project is a JSON object with \"system\", \"types\" and \"datapoints\"");
      return nullptr;
    }
    for (auto it = root_.begin(); it != root_.end(); ++it) {
      if (it.key() != "system" && it.key() != "types" && it.key() != "datapoints") {
        fail("/" + pointerToken(it.key()),
             "unknown field \"" + it.key() + "\" (expected system, types, datapoints)");
        return nullptr;
      }
    }
    std::string system = kDefaultSystem;
    if (root_.contains("system")) {
      const Json& s = root_["system"];
      if (!s.is_string() || !validName(s.get_ref<const std::string&>(), false)) {
        fail("/system", "\"system\" must be a system name (a text without . : * ? ; , /)");
        return nullptr;
      }
      system = s.get<std::string>();
    }
    std::unique_ptr<DpEngine> engine(new DpEngine(system, kSystemNumber));
    if (root_.contains("types") && !defineTypes(*engine))
      return nullptr;
    if (root_.contains("datapoints") && !createDatapoints(*engine))
      return nullptr;
    return engine;
  }

  bool defineTypes(DpEngine& engine) {
    const Json& types = root_["types"];
    if (!types.is_object())
      return fail("/types", "\"types\" must be an object of type trees");
    for (auto it = types.begin(); it != types.end(); ++it) {
      std::string pointer = "/types/" + pointerToken(it.key());
      if (!it.value().is_object()) {
        return fail(pointer, "type \"" + it.key() + "\" must be an object of elements");
      }
      DpTypeNode root;
      if (!buildNode(it.key(), it.value(), pointer, 0, root))
        return false;
      if (engine.defineType(root) == 0) {
        return fail(pointer, "type \"" + it.key() + "\" is refused (its name is invalid or taken)");
      }
    }
    return true;
  }

  bool createDatapoints(DpEngine& engine) {
    const Json& dps = root_["datapoints"];
    if (!dps.is_object())
      return fail("/datapoints", "\"datapoints\" must be an object");
    for (auto it = dps.begin(); it != dps.end(); ++it) {
      const std::string& name = it.key();
      std::string pointer = "/datapoints/" + pointerToken(name);
      const Json& dp = it.value();
      if (!dp.is_object()) {
        return fail(pointer, "datapoint \"" + name + "\" must be an object with \"type\"");
      }
      for (auto f = dp.begin(); f != dp.end(); ++f) {
        if (f.key() != "type" && f.key() != "values") {
          return fail(pointer + "/" + pointerToken(f.key()), "datapoint \"" + name +
                                                                 "\": unknown field \"" + f.key() +
                                                                 "\" (expected type, values)");
        }
      }
      if (!dp.contains("type") || !dp["type"].is_string()) {
        return fail(pointer, "datapoint \"" + name + "\" lacks its \"type\" (a type name)");
      }
      const std::string& type = dp["type"].get_ref<const std::string&>();
      if (engine.identification().findType(type) == 0) {
        return fail(pointer + "/type", "datapoint \"" + name + "\": unknown type \"" + type + "\"");
      }
      if (!validName(name, true)) {
        return fail(pointer, "invalid datapoint name \"" + name +
                                 "\" (empty, or holds one of . : * ? ; , or a control character)");
      }
      if (engine.createDatapoint(name, type) == 0) {
        return fail(pointer,
                    "datapoint \"" + name + "\" is refused (its name is invalid or taken)");
      }
      if (dp.contains("values") && !setValues(engine, name, dp["values"], pointer + "/values")) {
        return false;
      }
    }
    return true;
  }

  bool setValues(DpEngine& engine, const std::string& dpName, const Json& values,
                 const std::string& pointer) {
    if (!values.is_object()) {
      return fail(pointer,
                  "datapoint \"" + dpName + "\": \"values\" must map element paths to values");
    }
    const DpIdentification& ident = engine.identification();
    for (auto it = values.begin(); it != values.end(); ++it) {
      std::string path = it.key();
      std::string where = pointer + "/" + pointerToken(path);
      std::string element = path;
      if (!element.empty() && element[0] == '.')
        element = element.substr(1);
      std::string full = dpName + "." + element;
      DpIdentifier id;
      const DpTypeNode* node = nullptr;
      if (!element.empty() && element.find(':') == std::string::npos &&
          ident.getId(full.c_str(), id) == 1) {
        node = ident.elementNode(id.elementOnly());
      }
      if (node == nullptr) {
        return fail(where, "datapoint \"" + dpName + "\" has no element \"" + path + "\"");
      }
      std::string shown = "element \"" + full + "\"";
      // Structures have no kind of value.
      VariableType kind = valueTypeOfElement(node->type);
      if (kind == NO_VAR)
        return fail(where, shown + " is a structure, not a leaf");
      std::string problem;
      std::unique_ptr<Variable> value = variableFromJson(it.value(), kind, problem);
      if (value == nullptr)
        return fail(where, shown + " (" + kindName(kind) + "): " + problem);
      if (engine.set(full.c_str(), *value) != 1)
        return fail(where, shown + ": the value is refused");
    }
    return true;
  }

  const std::string& text_;
  std::string file_;
  std::string error_;
  Json root_;
  std::map<std::string, size_t> keyOffsets_;
};

}  // namespace

std::unique_ptr<DpEngine> loadProjectText(const std::string& text, const std::string& fileName,
                                          std::string& error) {
  if (text.size() > kMaxProjectBytes) {
    error =
        fileName + ":1:1: the file is larger than " + std::to_string(kMaxProjectBytes) + " bytes";
    return nullptr;
  }
  try {
    Loader loader(text, fileName);
    return loader.load(error);
  } catch (const std::exception& e) {
    // The checks above look at every JSON type before reading it; this
    // catches what slips through, so a bad file never ends the server.
    error = fileName + ":1:1: " + e.what();
    return nullptr;
  }
}

std::unique_ptr<DpEngine> loadProjectFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot read the project file: " + std::strerror(errno);
    return nullptr;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    error = path + ": cannot read the project file";
    return nullptr;
  }
  return loadProjectText(buf.str(), path, error);
}
