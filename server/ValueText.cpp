/*
 * Converts typed values to and from text and JSON, with one table of kinds behind all the names.
 * Reading has two entry points, for text and for JSON, which hand over to each other where a dyn
 * value's form calls for it and end in shared scalar readers, so integer kinds meet the same range
 * checks either way. A refusal travels back as a null pointer with a problem text, to which the
 * dyn readers add the element's index. Writing goes through the JSON form for dyn values, also
 * when plain text is asked for. Nothing is kept between calls.
 */
#include "ValueText.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

struct KindEntry {
  const char* name;
  DpElementType element;
  DpElementType dynElement;
  // The scalar's kind. The dyn kind has no field, because kindName() first reduces a dyn kind to
  // that of its elements.
  VariableType kind;
};

// One row serves a scalar kind and its dyn kind, and the name lookups in both directions scan it.
// A kind without a row reads as DPEL_NONE and is shown as "?".
constexpr KindEntry kKinds[] = {
    {"int", DPEL_INT, DPEL_DYN_INT, INTEGER_VAR},
    {"uint", DPEL_UINT, DPEL_DYN_UINT, UINTEGER_VAR},
    {"float", DPEL_FLOAT, DPEL_DYN_FLOAT, FLOAT_VAR},
    {"bool", DPEL_BOOL, DPEL_DYN_BOOL, BIT_VAR},
    {"bit32", DPEL_BIT32, DPEL_DYN_BIT32, BIT32_VAR},
    {"char", DPEL_CHAR, DPEL_DYN_CHAR, CHAR_VAR},
    {"text", DPEL_TEXT, DPEL_DYN_TEXT, TEXT_VAR},
    {"time", DPEL_TIME, DPEL_DYN_TIME, TIME_VAR},
};
// elementTypeOfKindName() compares and cuts exactly four characters, so a prefix of another length
// means changing that count too.
constexpr const char* kDynPrefix = "dyn_";
// A time's fraction is read to milliseconds.
constexpr int kMilliDigits = 3;
// Integers past this are far outside every kind; reading stops there, so
// nothing overflows.
constexpr unsigned long long kIntegerBound = 1ull << 40;

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Empty or all blank: without this return, substr() would be called with npos as its start and
  // throw.
  if (b == std::string::npos)
    return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string quoted(const std::string& s) {
  return "\"" + shownText(s) + "\"";
}

// Dumps on one line, with invalid UTF-8 replaced, since the default error handler would throw in
// the middle of building an error text. dump() recurses, so the nesting must have been checked
// before this is called.
std::string shownJson(const nlohmann::ordered_json& j) {
  return shownText(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The walk stops one level past the bound, so it never recurses deeper
// than that however deep the value is.
bool nestingWithin(const nlohmann::ordered_json& j, int levelsLeft) {
  if (!j.is_structured())
    return true;
  // Only an array or object gets here, so with one level left [1] passes and [[1]] does not. This
  // counts as jsonNestingWithin() does: 64 levels pass, the 65th is refused.
  if (levelsLeft == 0)
    return false;
  for (const nlohmann::ordered_json& item : j) {
    if (!nestingWithin(item, levelsLeft - 1))
      return false;
  }
  return true;
}

std::string tooDeep() {
  return "the value nests deeper than " + std::to_string(kMaxJsonNesting) +
         " levels of arrays and objects";
}

// Reads a whole text as a decimal (optionally signed) or 0x hex integer.
bool readInteger(const std::string& raw, long long& value, bool& wasHex) {
  std::string s = trim(raw);
  if (s.empty())
    return false;
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-')
    negative = s[i++] == '-';
  wasHex = s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (wasHex)
    i += 2;
  // A lone sign or a bare "0x" has no digit left, and is refused rather than read as 0.
  if (i >= s.size())
    return false;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (wasHex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (wasHex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // v is at most 2^40 before this step, so even times 16 it stays near 2^44, well inside 64
    // bits. The check has to stay inside the loop: made only at the end, a long run of digits
    // could wrap round to a small number.
    v = v * (wasHex ? 16 : 10) + static_cast<unsigned>(digit);
    if (v > kIntegerBound)
      return false;
  }
  value = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

// Makes the value only if v fits the kind. `shown` is the input as the problem text is to name it,
// already escaped and cut by the caller.
std::unique_ptr<Variable> numberOfKind(long long v, bool wasHex, VariableType kind,
                                       const std::string& shown, std::string& problem) {
  switch (kind) {
    case INTEGER_VAR:
      // A hex number is taken as a bit pattern: 0xFFFFFFFF becomes -1, while decimal 4294967295
      // fails the range check below. A negative hex number such as -0x10 skips this branch and is
      // read as -16.
      if (wasHex && v >= 0 && v <= 0xFFFFFFFFll) {
        return std::unique_ptr<Variable>(
            new IntegerVar(static_cast<int>(static_cast<uint32_t>(v))));
      }
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        return std::unique_ptr<Variable>(new IntegerVar(static_cast<int>(v)));
      }
      break;
    case UINTEGER_VAR:
      if (v >= 0 && v <= 0xFFFFFFFFll) {
        return std::unique_ptr<Variable>(new UIntegerVar(static_cast<unsigned int>(v)));
      }
      break;
    case BIT32_VAR:
      if (v >= 0 && v <= 0xFFFFFFFFll) {
        return std::unique_ptr<Variable>(new Bit32Var(Bit32(static_cast<unsigned int>(v))));
      }
      break;
    case CHAR_VAR:
      // Takes both the signed and the unsigned reading of a byte, so -1 and 255 give the same
      // char. variableToJson() writes it as 255.
      if (v >= -128 && v <= 255)
        return std::unique_ptr<Variable>(new CharVar(static_cast<char>(v)));
      break;
    case BIT_VAR:
      if (v == 0 || v == 1)
        return std::unique_ptr<Variable>(new BitVar(static_cast<int>(v)));
      break;
    case FLOAT_VAR:
      return std::unique_ptr<Variable>(new FloatVar(static_cast<double>(v)));
    case TIME_VAR:
      if (v >= 0)
        return std::unique_ptr<Variable>(new TimeVar(PVSSTime(v, 0)));
      break;
    default:
      break;
  }
  // Each break above ends here, so a number out of range and a kind that takes no integer are
  // refused with the same words.
  problem = shown + " does not fit " + kindName(kind);
  return nullptr;
}

std::unique_ptr<Variable> timeFromText(const std::string& raw, std::string& problem) {
  std::string s = trim(raw);
  size_t dot = s.find('.');
  // Without a dot, `dot` is npos and this takes the whole text.
  std::string whole = s.substr(0, dot);
  std::string fraction = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  long long seconds = 0;
  bool hex = false;
  // "12.5" passes; "12." has a dot without decimals, ".5" has no whole seconds, and "1.2345" has
  // too many decimals, so they are refused.
  bool ok = readInteger(whole, seconds, hex) && !hex && seconds >= 0 &&
            fraction.size() <= static_cast<size_t>(kMilliDigits) &&
            (dot == std::string::npos || !fraction.empty());
  int milli = 0;
  for (size_t i = 0; ok && i < static_cast<size_t>(kMilliDigits); ++i) {
    // Missing decimals count as zeros, so the 5 of "12.5" is read as 500 milliseconds, not 5.
    char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9')
      ok = false;
    milli = milli * 10 + (c - '0');
  }
  if (!ok) {
    problem = quoted(raw) + " is no time (seconds since the epoch, up to three decimals)";
    return nullptr;
  }
  return std::unique_ptr<Variable>(new TimeVar(PVSSTime(seconds, milli)));
}

std::unique_ptr<Variable> scalarFromText(const std::string& text, VariableType kind,
                                         std::string& problem) {
  switch (kind) {
    case TEXT_VAR:
      return std::unique_ptr<Variable>(new TextVar(text.c_str()));
    case BIT_VAR: {
      std::string s = trim(text);
      if (s == "true" || s == "1")
        return std::unique_ptr<Variable>(new BitVar(1));
      if (s == "false" || s == "0")
        return std::unique_ptr<Variable>(new BitVar(0));
      problem = quoted(text) + " is no bool (true, false, 1 or 0)";
      return nullptr;
    }
    case FLOAT_VAR: {
      std::string s = trim(text);
      char* end = nullptr;
      errno = 0;
      double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      // The empty test must come first, as `end` is still null then. A remainder such as the x of
      // "1.5x" fails the second test; "inf", "nan" and an overflowing "1e999" fail the last.
      if (s.empty() || *end != '\0' || !std::isfinite(d)) {
        problem = quoted(text) + " is no float";
        return nullptr;
      }
      return std::unique_ptr<Variable>(new FloatVar(d));
    }
    case TIME_VAR:
      return timeFromText(text, problem);
    case CHAR_VAR:
      // A single character that is no digit stands for itself, even a blank, as the text is not
      // trimmed here. A single digit is a number: "7" gives the char with value 7, not the
      // character 7. Longer texts must be numbers too, so "65" gives the character A.
      if (text.size() == 1 && (text[0] < '0' || text[0] > '9')) {
        return std::unique_ptr<Variable>(new CharVar(text[0]));
      }
      break;
    default:
      break;
  }
  // The integer kinds end up here, and chars given as numbers. "300" for a char is read without
  // trouble and then refused by numberOfKind().
  long long v = 0;
  bool hex = false;
  if (!readInteger(text, v, hex)) {
    problem = quoted(text) + " is no number (decimal or 0x hex) for " + kindName(kind);
    return nullptr;
  }
  return numberOfKind(v, hex, kind, shownText(trim(text)), problem);
}

std::unique_ptr<Variable> scalarFromJson(const nlohmann::ordered_json& j, VariableType kind,
                                         std::string& problem) {
  // A string is read by the text rules for every kind, so "0x10" works for an int although JSON
  // has no hex numbers.
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    return scalarFromText(s, kind, problem);
  }
  if (kind == TEXT_VAR) {
    problem = shownJson(j) + " is no text (a JSON string)";
    return nullptr;
  }
  if (j.is_boolean() && kind == BIT_VAR)
    return std::unique_ptr<Variable>(new BitVar(j.get<bool>() ? 1 : 0));
  if (j.is_number_integer()) {
    // An unsigned number is compared as unsigned, because one above the range of long long would
    // turn negative if converted first. The sign of a positive number stored as signed needs no
    // test of its own here: numberOfKind() checks the kind's range.
    bool inRange = j.is_number_unsigned()
                       ? j.get<unsigned long long>() <= kIntegerBound
                       : j.get<long long>() >= -static_cast<long long>(kIntegerBound);
    if (inRange) {
      long long v = j.is_number_unsigned() ? static_cast<long long>(j.get<unsigned long long>())
                                           : j.get<long long>();
      return numberOfKind(v, false, kind, shownJson(j), problem);
    }
  }
  // Only float and time take a number written with a fraction or exponent; for an int even 1.0 is
  // refused.
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (kind == FLOAT_VAR)
      return std::unique_ptr<Variable>(new FloatVar(d));
    // The same bound as for whole seconds, so that every time read here
    // reads back from its text form.
    if (kind == TIME_VAR && d >= 0 && d < static_cast<double>(kIntegerBound)) {
      long long seconds = static_cast<long long>(std::floor(d));
      int milli = static_cast<int>(std::lround((d - static_cast<double>(seconds)) * 1000));
      return std::unique_ptr<Variable>(new TimeVar(PVSSTime(seconds, milli)));
    }
  }
  problem = shownJson(j) + " does not fit " + kindName(kind);
  return nullptr;
}

// Appends one element read for a dyn value; for one that was refused
// (null), `problem` gets the element's index in front.
bool appendElement(DynVar& dyn, std::unique_ptr<Variable> element, size_t index,
                   std::string& problem) {
  // `problem` is a reference, so the reader called in the argument list has already filled it. A
  // bad third item gives "element 2: ...", counted from 0.
  if (element == nullptr) {
    problem = "element " + std::to_string(index) + ": " + problem;
    return false;
  }
  dyn.append(element.release());
  return true;
}

}  // namespace

std::string shownText(const std::string& s, size_t maxBytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Past the limit, the cut waits for a byte that is not a UTF-8 continuation byte (10xxxxxx).
    // With a limit of 4, a two-byte character starting at index 3 is still shown whole. The limit
    // counts input bytes, so escapes can make the result longer.
    if (i >= maxBytes && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      out += "...";
      break;
    }
    // Unsigned, because where char is signed the bytes from 0x80 up would be negative, pass the
    // test for c < 0x20 and be escaped as control characters.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool jsonNestingWithin(const std::string& text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth)
        return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

DpElementType elementTypeOfKindName(const std::string& name) {
  // compare() copes with names shorter than the prefix. "dyn_" alone leaves an empty base and
  // "dyn_dyn_int" leaves "dyn_int"; neither is in the table, so both give DPEL_NONE.
  bool dyn = name.compare(0, 4, kDynPrefix) == 0;
  std::string base = dyn ? name.substr(4) : name;
  for (const KindEntry& k : kKinds) {
    if (base == k.name)
      return dyn ? k.dynElement : k.element;
  }
  return DPEL_NONE;
}

std::string kindName(VariableType kind) {
  VariableType element = elementTypeOfDyn(kind);
  for (const KindEntry& k : kKinds) {
    if (k.kind == kind)
      return k.name;
    if (element != NO_VAR && k.kind == element)
      return std::string(kDynPrefix) + k.name;
  }
  return "?";
}

std::unique_ptr<Variable> variableFromJson(const nlohmann::ordered_json& json, VariableType kind,
                                           std::string& problem) {
  // Comes before everything else, also for scalar kinds, because the problem texts below dump the
  // value, which recurses.
  if (!nestingWithin(json, kMaxJsonNesting)) {
    problem = tooDeep();
    return nullptr;
  }
  VariableType element = elementTypeOfDyn(kind);
  if (element == NO_VAR)
    return scalarFromJson(json, kind, problem);
  // Lets a JSON string hold a list, such as "1,2,3" for dyn_int. For dyn_text a bare string is
  // refused below, as only an array shows where each text ends.
  if (json.is_string() && element != TEXT_VAR) {
    return variableFromText(json.get_ref<const std::string&>(), kind, problem);
  }
  if (!json.is_array()) {
    problem = shownJson(json) + " is no JSON array for " + kindName(kind);
    return nullptr;
  }
  std::unique_ptr<DynVar> dyn(new DynVar(element));
  size_t index = 0;
  for (const nlohmann::ordered_json& item : json) {
    if (!appendElement(*dyn, scalarFromJson(item, element, problem), index++, problem))
      return nullptr;
  }
  return dyn;
}

std::unique_ptr<Variable> variableFromText(const std::string& text, VariableType kind,
                                           std::string& problem) {
  VariableType element = elementTypeOfDyn(kind);
  if (element == NO_VAR)
    return scalarFromText(text, kind, problem);
  std::string s = trim(text);
  if (!s.empty() && s[0] == '[') {
    // Checked on the raw text, before the parser builds anything from it.
    if (!jsonNestingWithin(s)) {
      problem = tooDeep();
      return nullptr;
    }
    // With exceptions off, a syntax error comes back as a discarded value, tested next, instead of
    // a throw.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(s, nullptr, false);
    if (j.is_discarded()) {
      problem = quoted(text) + " is no valid JSON array";
      return nullptr;
    }
    // The text began with '[', so j is an array and variableFromJson() cannot send it back here as
    // a string.
    return variableFromJson(j, kind, problem);
  }
  if (element == TEXT_VAR) {
    problem = "a dyn_text value is a JSON array of texts, such as [\"a\",\"b\"]";
    return nullptr;
  }
  std::unique_ptr<DynVar> dyn(new DynVar(element));
  // Blank text is an empty dyn value. Without this return the loop would see one empty piece and
  // refuse it.
  if (s.empty())
    return dyn;
  size_t start = 0;
  size_t index = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // After a trailing comma `start` equals the size, which substr() allows, giving an empty
    // piece. So "1,2," is refused for dyn_int at element 2.
    std::string piece =
        s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!appendElement(*dyn, scalarFromText(piece, element, problem), index++, problem))
      return nullptr;
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return dyn;
}

nlohmann::ordered_json variableToJson(const Variable& value) {
  switch (value.isA()) {
    case TEXT_VAR:
      return static_cast<const TextVar&>(value).getValue();
    case INTEGER_VAR:
      return static_cast<const IntegerVar&>(value).getValue();
    case UINTEGER_VAR:
      return static_cast<const UIntegerVar&>(value).getValue();
    case BIT32_VAR:
      return static_cast<const Bit32Var&>(value).getValue();
    case BIT_VAR:
      return static_cast<const BitVar&>(value).getValue();
    case FLOAT_VAR:
      return static_cast<const FloatVar&>(value).getValue();
    case CHAR_VAR:
      // Through unsigned char, so that a byte such as 0xE9 is written as 233 and not as a negative
      // number.
      return static_cast<unsigned char>(static_cast<const CharVar&>(value).getValue());
    case TIME_VAR: {
      const PVSSTime& t = static_cast<const TimeVar&>(value).getValue();
      // Whole seconds stay a JSON integer; 12 seconds and 500 milliseconds become 12.5.
      if (t.getMilli() == 0)
        return t.ElapsedSeconds();
      return static_cast<double>(t.ElapsedSeconds()) + t.getMilli() / 1000.0;
    }
    default:
      break;
  }
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  // A value that is neither a scalar above nor a DynVar gives an empty array. Null items are left
  // out, so the array can be shorter than the dyn value.
  if (const DynVar* dyn = dynamic_cast<const DynVar*>(&value)) {
    for (unsigned int i = 0; i < dyn->getArrayLength(); ++i) {
      if (const Variable* item = dyn->getAt(i))
        array.push_back(variableToJson(*item));
    }
  }
  return array;
}

std::string formatPlain(const Variable& value) {
  switch (value.isA()) {
    // The platform's own text form is the plain one for these: texts as
    // they are, numbers in decimal, floats in the shortest form that reads
    // back the same, times as seconds with milliseconds when there are any.
    case TEXT_VAR:
    case INTEGER_VAR:
    case UINTEGER_VAR:
    case FLOAT_VAR:
    case TIME_VAR:
      return value.formatValue();
    case BIT32_VAR: {
      char buf[16];
      // Always ten characters and the end mark, so the buffer is large enough: 255 gives
      // 0x000000FF, which readInteger() takes back as hex. Inside a dyn value the same number is
      // written as 255, by variableToJson().
      std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<const Bit32Var&>(value).getValue());
      return buf;
    }
    case BIT_VAR:
      return static_cast<const BitVar&>(value).getValue() ? "true" : "false";
    case CHAR_VAR:
      return std::to_string(
          static_cast<unsigned char>(static_cast<const CharVar&>(value).getValue()));
    default:
      // Texts need not be valid UTF-8; replace what JSON cannot carry.
      return variableToJson(value).dump(-1, ' ', false,
                                        nlohmann::ordered_json::error_handler_t::replace);
  }
}
