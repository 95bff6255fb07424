#include "ProjectFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>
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
// How much of a library's message or of a name an error line shows.
constexpr size_t kMaxShownProblem = 200;

// Reads bytes for the JSON parser and remembers how far it has read, so
// the parse events can tell where in the text a key stands.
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

struct Member;

// One value of the file. Objects keep their members in file order with the
// place of each key, so that every message can name a line and a column;
// the nesting bound keeps the tree (and every walk over it) shallow.
struct Node {
  enum class Kind { Scalar, Array, Object };
  Kind kind = Kind::Scalar;
  Json scalar;                  // Scalar: null, bool, number or string
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object

  bool isString() const { return kind == Kind::Scalar && scalar.is_string(); }
  const std::string& text() const { return scalar.get_ref<const std::string&>(); }
  // The member named `key`, or null; for the few fixed fields of an object.
  const Member* find(const char* key) const;
};

struct Member {
  std::string key;
  size_t keyOffset = 0;  // where the key's opening quote stands
  Node value;
};

const Member* Node::find(const char* key) const {
  for (const Member& m : members) {
    if (m.key == key)
      return &m;
  }
  return nullptr;
}

// The value as JSON, for the value readers. The tree is shallow (see Node).
Json toJson(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Scalar:
      return node.scalar;
    case Node::Kind::Array: {
      Json array = Json::array();
      for (const Node& item : node.items)
        array.push_back(toJson(item));
      return array;
    }
    case Node::Kind::Object:
      break;
  }
  // The keys are unique already: append without the map's search per key.
  Json object = Json::object();
  Json::object_t& members = object.get_ref<Json::object_t&>();
  for (const Member& m : node.members)
    members.push_back({m.key, toJson(m.value)});
  return object;
}

std::string quotedName(const std::string& name) {
  return "\"" + shownText(name, kMaxShownProblem) + "\"";
}

// Builds the tree from the parser's events: one pass over the text, a
// duplicate check per object with a hash set, and nesting refused at the
// bracket that goes past kMaxJsonNesting, before any deeper level is read.
class TreeBuilder {
 public:
  TreeBuilder(const std::string& text, const size_t& offset, Node& root)
      : text_(text), offset_(offset), root_(root) {}

  // Set when the parse stopped; the place and the problem of the message.
  bool failed() const { return failed_; }
  size_t errorOffset() const { return errorOffset_; }
  const std::string& problem() const { return problem_; }

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return scalar(Json(value)); }
  bool string(std::string& value) { return scalar(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return scalar(Json()); }  // JSON text has none
  bool start_object(size_t) { return open(Node::Kind::Object); }
  bool start_array(size_t) { return open(Node::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    Open& level = stack_.back();
    size_t at = keyStart();
    if (!level.keys.insert(key).second) {
      return stop(at, "duplicate key " + quotedName(key) + " " + whereKeysAre());
    }
    level.node->members.push_back(Member{std::move(key), at, Node()});
    return true;
  }

  bool parse_error(size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) {
    if (ex.id == 406) {
      // The parser stands just past the number it could not hold.
      size_t start = position >= lastToken.size() ? position - lastToken.size() : 0;
      return stop(start, "the number " + shownText(lastToken) +
                             " is out of range (a float holds up to about 1.8e308)");
    }
    // The library's own text is the best description of bad syntax; its
    // prefix with its own idea of the place is dropped.
    std::string what = ex.what();
    size_t at = what.find(": ", what.find("column"));
    std::string problem = at == std::string::npos ? what : what.substr(at + 2);
    return stop(position > 0 ? position - 1 : 0, shownText(problem, kMaxShownProblem));
  }

 private:
  struct Open {
    Node* node;
    std::unordered_set<std::string> keys;  // objects only
  };

  // Where the next value goes. The parent's vector does not grow while
  // the value is open, so the pointer stays valid.
  Node* slot() {
    if (stack_.empty())
      return &root_;
    Node* parent = stack_.back().node;
    if (parent->kind == Node::Kind::Array) {
      parent->items.emplace_back();
      return &parent->items.back();
    }
    return &parent->members.back().value;
  }

  bool scalar(Json value) {
    slot()->scalar = std::move(value);
    return true;
  }

  bool open(Node::Kind kind) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonNesting)) {
      return stop(offset_, "arrays and objects nest deeper than " +
                               std::to_string(kMaxJsonNesting) + " levels");
    }
    Node* node = slot();
    node->kind = kind;
    stack_.push_back(Open{node, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // The reader stands on the key's closing quote; the opening one is the
  // first quote before it that no backslash escapes.
  size_t keyStart() const {
    size_t i = offset_;
    while (i > 0) {
      --i;
      if (text_[i] != '"')
        continue;
      size_t backslashes = 0;
      while (backslashes < i && text_[i - 1 - backslashes] == '\\')
        ++backslashes;
      if (backslashes % 2 == 0)
        return i;
    }
    return 0;
  }

  // "in types.T" or "at the top level": the path of the object being read.
  std::string whereKeysAre() const {
    std::string path;
    for (size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Node* node = stack_[i].node;
      std::string step = node->kind == Node::Kind::Array ? std::to_string(node->items.size() - 1)
                                                         : node->members.back().key;
      path += path.empty() ? step : "." + step;
    }
    return path.empty() ? "at the top level" : "in " + shownText(path, kMaxShownProblem);
  }

  bool stop(size_t offset, const std::string& problem) {
    failed_ = true;
    errorOffset_ = offset;
    problem_ = problem;
    return false;
  }

  const std::string& text_;
  const size_t& offset_;
  Node& root_;
  std::vector<Open> stack_;
  bool failed_ = false;
  size_t errorOffset_ = 0;
  std::string problem_;
};

class Loader {
 public:
  Loader(const std::string& text, const std::string& fileName) : text_(text), file_(fileName) {}

  std::unique_ptr<DpEngine> load(std::string& error) {
    std::unique_ptr<DpEngine> engine;
    if (parse())
      engine = build();
    if (engine == nullptr)
      error = error_;
    return engine;
  }

 private:
  // Counted only for the one message of a failed load.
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

  bool fail(size_t offset, const std::string& problem) {
    error_ = place(offset) + ": " + problem;
    return false;
  }

  bool parse() {
    size_t offset = 0;
    const char* base = text_.data();
    TrackingIterator first(base, &offset, base);
    TrackingIterator last(base + text_.size(), &offset, base);
    TreeBuilder builder(text_, offset, root_);
    bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
    if (builder.failed())
      return fail(builder.errorOffset(), builder.problem());
    return ok || fail(0, "the file is no JSON text");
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

  bool buildNode(const Member& member, int depth, DpTypeNode& node) {
    const std::string& name = member.key;
    const Node& json = member.value;
    const size_t at = member.keyOffset;
    if (depth > kMaxTypeNesting) {
      return fail(at, "element " + quotedName(name) + " nests deeper than " +
                          std::to_string(kMaxTypeNesting) + " levels");
    }
    if (!validName(name, false)) {
      return fail(at, "invalid element name " + quotedName(name) +
                          " (empty, or holds one of . : * ? ; , / or a control character)");
    }
    if (json.isString()) {
      const std::string& kind = json.text();
      DpElementType type = elementTypeOfKindName(kind);
      if (type == DPEL_NONE) {
        return fail(at, "element " + quotedName(name) + ": unknown kind " + quotedName(kind) +
                            " (int, uint, float, bool, bit32, char, text, time, or dyn_ "
                            "followed by one of these)");
      }
      node = DpTypeNode::leaf(name, type);
      return true;
    }
    if (json.kind != Node::Kind::Object) {
      return fail(
          at, "element " + quotedName(name) + ": expected a kind name or an object of elements");
    }
    if (json.members.empty())
      return fail(at, "element " + quotedName(name) + " has no elements");
    node = DpTypeNode::structure(name, {});
    node.children.reserve(json.members.size());
    for (const Member& m : json.members) {
      DpTypeNode child;
      if (!buildNode(m, depth + 1, child))
        return false;
      node.children.push_back(std::move(child));
    }
    return true;
  }

  std::unique_ptr<DpEngine> build() {
    if (root_.kind != Node::Kind::Object) {
      fail(0, "the project is a JSON object with \"system\", \"types\" and \"datapoints\"");
      return nullptr;
    }
    for (const Member& m : root_.members) {
      if (m.key != "system" && m.key != "types" && m.key != "datapoints") {
        fail(m.keyOffset,
             "unknown field " + quotedName(m.key) + " (expected system, types, datapoints)");
        return nullptr;
      }
    }
    std::string system = kDefaultSystem;
    if (const Member* s = root_.find("system")) {
      if (!s->value.isString() || !validName(s->value.text(), false)) {
        fail(s->keyOffset, "\"system\" must be a system name (a text without . : * ? ; , /)");
        return nullptr;
      }
      system = s->value.text();
    }
    std::unique_ptr<DpEngine> engine(new DpEngine(system, kSystemNumber));
    if (const Member* types = root_.find("types")) {
      if (!defineTypes(*engine, *types))
        return nullptr;
    }
    if (const Member* dps = root_.find("datapoints")) {
      if (!createDatapoints(*engine, *dps))
        return nullptr;
    }
    return engine;
  }

  bool defineTypes(DpEngine& engine, const Member& types) {
    if (types.value.kind != Node::Kind::Object)
      return fail(types.keyOffset, "\"types\" must be an object of type trees");
    for (const Member& type : types.value.members) {
      if (type.value.kind != Node::Kind::Object) {
        return fail(type.keyOffset,
                    "type " + quotedName(type.key) + " must be an object of elements");
      }
      DpTypeNode root;
      if (!buildNode(type, 0, root))
        return false;
      if (engine.defineType(root) == 0) {
        return fail(type.keyOffset,
                    "type " + quotedName(type.key) + " is refused (its name is invalid or taken)");
      }
    }
    return true;
  }

  bool createDatapoints(DpEngine& engine, const Member& dps) {
    if (dps.value.kind != Node::Kind::Object)
      return fail(dps.keyOffset, "\"datapoints\" must be an object");
    for (const Member& dp : dps.value.members) {
      const std::string& name = dp.key;
      // Only for messages: built when one is written.
      auto shown = [&name] { return "datapoint " + quotedName(name); };
      if (dp.value.kind != Node::Kind::Object)
        return fail(dp.keyOffset, shown() + " must be an object with \"type\"");
      for (const Member& f : dp.value.members) {
        if (f.key != "type" && f.key != "values") {
          return fail(f.keyOffset, shown() + ": unknown field " + quotedName(f.key) +
                                       " (expected type, values)");
        }
      }
      const Member* type = dp.value.find("type");
      if (type == nullptr || !type->value.isString())
        return fail(dp.keyOffset, shown() + " lacks its \"type\" (a type name)");
      const std::string& typeName = type->value.text();
      if (engine.identification().findType(typeName) == 0)
        return fail(type->keyOffset, shown() + ": unknown type " + quotedName(typeName));
      if (!validName(name, true)) {
        return fail(dp.keyOffset,
                    "invalid datapoint name " + quotedName(name) +
                        " (empty, or holds one of . : * ? ; , or a control character)");
      }
      if (engine.createDatapoint(name, typeName) == 0)
        return fail(dp.keyOffset, shown() + " is refused (its name is invalid or taken)");
      if (const Member* values = dp.value.find("values")) {
        if (!setValues(engine, name, *values))
          return false;
      }
    }
    return true;
  }

  bool setValues(DpEngine& engine, const std::string& dpName, const Member& values) {
    if (values.value.kind != Node::Kind::Object) {
      return fail(values.keyOffset, "datapoint " + quotedName(dpName) +
                                        ": \"values\" must map element paths to values");
    }
    const DpIdentification& ident = engine.identification();
    for (const Member& m : values.value.members) {
      const std::string& path = m.key;
      std::string element = !path.empty() && path[0] == '.' ? path.substr(1) : path;
      std::string full = dpName + "." + element;
      DpIdentifier id;
      const DpTypeNode* node = nullptr;
      if (!element.empty() && element.find(':') == std::string::npos &&
          ident.getId(full.c_str(), id) == 1) {
        node = ident.elementNode(id.elementOnly());
      }
      if (node == nullptr) {
        return fail(m.keyOffset,
                    "datapoint " + quotedName(dpName) + " has no element " + quotedName(path));
      }
      auto shown = [&full] { return "element " + quotedName(full); };
      // Structures have no kind of value.
      VariableType kind = valueTypeOfElement(node->type);
      if (kind == NO_VAR)
        return fail(m.keyOffset, shown() + " is a structure, not a leaf");
      std::string problem;
      std::unique_ptr<Variable> value = variableFromJson(toJson(m.value), kind, problem);
      if (value == nullptr)
        return fail(m.keyOffset, shown() + " (" + kindName(kind) + "): " + problem);
      if (engine.write(0, id, *value) != 1)
        return fail(m.keyOffset, shown() + ": the value is refused");
    }
    return true;
  }

  const std::string& text_;
  std::string file_;
  std::string error_;
  Node root_;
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
    error = fileName + ":1:1: " + shownText(e.what(), kMaxShownProblem);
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
