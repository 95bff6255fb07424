#pragma once

#include <ostream>
#include <string>
#include <vector>

// Writes one JSON text to a stream as it goes, for qelcheck's --json
// output: on one line without blanks (indent 0), or with one member or
// element a line, `indent` blanks a level and ": " after each name. Empty
// objects and arrays are "{}" and "[]" either way.
//
// Every string comes out as JSON that any strict reader takes: '"' and '\'
// escaped, \b \t \n \f \r for those control characters and \u00xx for the
// other ones below 0x20; other bytes as they are where they are UTF-8, and
// each stretch of bytes that is no UTF-8 as one U+FFFD, as a UTF-8 decoder
// that replaces reads them (its maximal part that could begin a character,
// or else one byte). Names on the platform are byte texts, so a name of
// another encoding shows its ASCII and U+FFFD where the rest was.
//
// The caller writes a well-formed text: key() only directly inside an
// object and before each of its values, end calls that match their begin
// calls. The writer does not check this.
class JsonWriter {
 public:
  // `out` is borrowed for the writer's life.
  explicit JsonWriter(std::ostream& out, int indent = 0) : out_(out), indent_(indent) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(const char* name);

  void value(const std::string& text);
  void value(const char* text);
  void value(bool flag);
  void value(int number) { value(static_cast<long long>(number)); }
  void value(long long number);
  void value(unsigned int number) { value(static_cast<unsigned long long>(number)); }
  void value(unsigned long long number);

  // key(name), then the value by to_json(*this, value).
  template <typename T>
  void member(const char* name, const T& v);

 private:
  void beforeValue();
  void newLine(size_t depth);
  void close(char bracket);

  std::ostream& out_;
  const int indent_;
  // Per open object or array: whether it has a member or element yet.
  std::vector<bool> filled_;
  bool afterKey_ = false;
};

// Writes `text` as a JSON string, quotes and all, by JsonWriter's rules.
void writeJsonString(std::ostream& out, const std::string& text);

// The scalars and lists of them, so that member() and lists take every
// value alike.
inline void to_json(JsonWriter& w, const std::string& v) {
  w.value(v);
}
inline void to_json(JsonWriter& w, const char* v) {
  w.value(v);
}
inline void to_json(JsonWriter& w, bool v) {
  w.value(v);
}
inline void to_json(JsonWriter& w, int v) {
  w.value(v);
}
inline void to_json(JsonWriter& w, long long v) {
  w.value(v);
}
inline void to_json(JsonWriter& w, unsigned int v) {
  w.value(v);
}
template <typename T>
void to_json(JsonWriter& w, const std::vector<T>& list) {
  w.beginArray();
  for (const T& each : list)
    to_json(w, each);
  w.endArray();
}

template <typename T>
void JsonWriter::member(const char* name, const T& v) {
  key(name);
  to_json(*this, v);
}
