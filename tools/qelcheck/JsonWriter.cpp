#include "JsonWriter.h"

#include <cstdio>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the UTF-8 character that begins at text[at], or 0 when the
// bytes there begin none. `bad` is then set to how many bytes make the
// longest stretch there that could have begun one (at least 1), which is
// replaced as one.
size_t utf8Length(const std::string& text, size_t at, size_t& bad) {
  const auto byte = [&](size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned int lead = byte(at);
  size_t length = 0;
  // The range the second byte must be in, which rules out overlong forms,
  // surrogates and code points past U+10FFFF; later bytes are 80..BF.
  unsigned int low = 0x80;
  unsigned int high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned int next = byte(at + i);
    if (next < low || next > high) {  // past the end, byte() gives 0, which no range holds
      bad = i;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

void writeJsonString(std::ostream& out, const std::string& text) {
  out.put('"');
  size_t plain = 0;  // the start of the bytes not yet written, which need no escape
  size_t i = 0;
  const auto flush = [&]() {
    out.write(text.data() + plain, static_cast<std::streamsize>(i - plain));
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t bad = 0;
      const size_t length = utf8Length(text, i, bad);
      if (length > 0) {
        i += length;
        continue;
      }
      flush();
      out.write(kReplacement, sizeof(kReplacement) - 1);
      i += bad;
      plain = i;
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\r':
        escape = "\\r";
        break;
      default:
        break;
    }
    if (escape == nullptr && c >= 0x20) {
      ++i;
      continue;
    }
    flush();
    if (escape != nullptr) {
      out << escape;
    } else {
      char code[sizeof("\\u0000")];
      std::snprintf(code, sizeof(code), "\\u%04x", static_cast<unsigned int>(c));
      out << code;
    }
    plain = ++i;
  }
  flush();
  out.put('"');
}

void JsonWriter::newLine(size_t depth) {
  out_.put('\n');
  for (size_t i = 0; i < depth * static_cast<size_t>(indent_); ++i)
    out_.put(' ');
}

// Before a value: the separator and line of an array's element; none after
// a key, which wrote them.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (filled_.empty())
    return;
  if (filled_.back())
    out_.put(',');
  filled_.back() = true;
  if (indent_ > 0)
    newLine(filled_.size());
}

void JsonWriter::close(char bracket) {
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled && indent_ > 0)
    newLine(filled_.size());
  out_.put(bracket);
}

void JsonWriter::beginObject() {
  beforeValue();
  out_.put('{');
  filled_.push_back(false);
}

void JsonWriter::endObject() {
  close('}');
}

void JsonWriter::beginArray() {
  beforeValue();
  out_.put('[');
  filled_.push_back(false);
}

void JsonWriter::endArray() {
  close(']');
}

void JsonWriter::key(const char* name) {
  beforeValue();
  writeJsonString(out_, name);
  out_ << (indent_ > 0 ? ": " : ":");
  afterKey_ = true;
}

void JsonWriter::value(const std::string& text) {
  beforeValue();
  writeJsonString(out_, text);
}

void JsonWriter::value(const char* text) {
  value(std::string(text));
}

void JsonWriter::value(bool flag) {
  beforeValue();
  out_ << (flag ? "true" : "false");
}

void JsonWriter::value(long long number) {
  beforeValue();
  out_ << number;
}

void JsonWriter::value(unsigned long long number) {
  beforeValue();
  out_ << number;
}
