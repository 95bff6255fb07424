/*
 * Converts values from one kind to another, compares them, writes them as text and implements the
 * array value that holds elements of one kind. A scalar conversion first reads the source into a
 * neutral Numeric and then builds the target from it; an array conversion appends element by
 * element, and append itself calls convert when the kinds differ. One table of kind pairs links
 * scalar kinds to their array kinds in both directions. An array keeps its elements in a variant:
 * a plain vector for the fixed-size scalar kinds, a vector of owned pointers for the rest.
 * Conversions report failure with a null pointer and append with 0.
 */
#include "Variable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

namespace {

// One row of the table that dynTypeOf searches by element and elementTypeOfDyn by dyn. The two
// stay inverse only while no kind occurs in two rows.
struct DynPair {
  VariableType element;
  VariableType dyn;
};

// Every scalar kind with its dyn kind.
constexpr DynPair kDynPairs[] = {
    {TIME_VAR, DYNTIME_VAR},         {BIT_VAR, DYNBIT_VAR},     {INTEGER_VAR, DYNINTEGER_VAR},
    {UINTEGER_VAR, DYNUINTEGER_VAR}, {FLOAT_VAR, DYNFLOAT_VAR}, {TEXT_VAR, DYNTEXT_VAR},
    {BIT32_VAR, DYNBIT32_VAR},       {CHAR_VAR, DYNCHAR_VAR},   {LANGTEXT_VAR, DYNLANGTEXT_VAR},
};

// A kind listed here needs a case in both numericOf and convertNumeric: without the first it would
// read as 0, without the second its conversion would give null.
bool isNumericKind(VariableType type) {
  switch (type) {
    case INTEGER_VAR:
    case UINTEGER_VAR:
    case FLOAT_VAR:
    case BIT_VAR:
    case BIT32_VAR:
    case CHAR_VAR:
    case TIME_VAR:
      return true;
    default:
      return false;
  }
}

// A numeric value as the converter sees it: an exact integer, or a float.
struct Numeric {
  // Tells which fields count: real alone when true, integer and milli when false.
  bool isFloat = false;
  long long integer = 0;
  double real = 0.0;
  int milli = 0;  // the milliseconds of a time
};

// isA() selects the cast, so each static_cast matches the object's class. A kind without a case
// comes back as integer 0, which is why convert asks isNumericKind first.
Numeric numericOf(const Variable& v) {
  Numeric n;
  switch (v.isA()) {
    case INTEGER_VAR:
      n.integer = static_cast<const IntegerVar&>(v).getValue();
      break;
    case UINTEGER_VAR:
      n.integer = static_cast<const UIntegerVar&>(v).getValue();
      break;
    case BIT32_VAR:
      n.integer = static_cast<const Bit32Var&>(v).getValue();
      break;
    case BIT_VAR:
      n.integer = static_cast<const BitVar&>(v).getValue() ? 1 : 0;
      break;
    case CHAR_VAR:
      n.integer = static_cast<const CharVar&>(v).getValue();
      break;
    case TIME_VAR: {
      const PVSSTime& t = static_cast<const TimeVar&>(v).getValue();
      n.integer = t.ElapsedSeconds();
      n.milli = t.getMilli();
      break;
    }
    case FLOAT_VAR:
      n.isFloat = true;
      n.real = static_cast<const FloatVar&>(v).getValue();
      break;
    default:
      break;
  }
  return n;
}

// Truncates toward zero and clamps into [lo, hi]; NaN gives 0.
long long saturate(double d, long long lo, long long hi) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(d))
    return 0;
  if (d <= static_cast<double>(lo))
    return lo;
  // The >= matters for long long: its maximum has no exact double and rounds up to 2^63, a value
  // that the cast below could not represent.
  if (d >= static_cast<double>(hi))
    return hi;
  return static_cast<long long>(d);
}

// Returns a new object that the caller owns, or null for a target that is not numeric. Integers
// wrap to the target's width while floats clamp to its range: as UINTEGER_VAR, integer -1 becomes
// 4294967295 but float -1.0 becomes 0.
Variable* convertNumeric(const Numeric& n, VariableType target) {
  switch (target) {
    case INTEGER_VAR: {
      if (n.isFloat) {
        return new IntegerVar(static_cast<int>(saturate(n.real, std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max())));
      }
      // Integer kinds share their 32 bits.
      return new IntegerVar(static_cast<int32_t>(static_cast<uint32_t>(n.integer)));
    }
    case UINTEGER_VAR:
    case BIT32_VAR: {
      uint32_t bits =
          n.isFloat
              ? static_cast<uint32_t>(saturate(n.real, 0, std::numeric_limits<uint32_t>::max()))
              : static_cast<uint32_t>(n.integer);
      if (target == UINTEGER_VAR)
        return new UIntegerVar(bits);
      return new Bit32Var(Bit32(bits));
    }
    case FLOAT_VAR:
      if (n.isFloat)
        return new FloatVar(n.real);
      return new FloatVar(static_cast<double>(n.integer) + n.milli / 1000.0);
    case BIT_VAR:
      // A time counts as set if either part is nonzero, so 0 s and 5 ms gives true.
      return new BitVar(n.isFloat ? (n.real != 0.0) : (n.integer != 0 || n.milli != 0));
    case CHAR_VAR:
      if (n.isFloat) {
        return new CharVar(static_cast<char>(
            saturate(n.real, std::numeric_limits<char>::min(), std::numeric_limits<char>::max())));
      }
      return new CharVar(static_cast<char>(n.integer));
    case TIME_VAR: {
      if (!n.isFloat)
        return new TimeVar(PVSSTime(n.integer, n.milli));
      // Rounding down instead of toward zero keeps the milliseconds from being negative: -1.25
      // gives -2 seconds and 750 milliseconds.
      double whole = std::floor(n.real);
      long long seconds = saturate(whole, std::numeric_limits<long long>::min(),
                                   std::numeric_limits<long long>::max());
      // For an infinity the subtraction would give NaN, which must not be cast to int.
      int milli = std::isfinite(n.real) ? static_cast<int>((n.real - whole) * 1000.0) : 0;
      return new TimeVar(PVSSTime(seconds, milli));
    }
    default:
      return nullptr;
  }
}

// Magnitudes written without an exponent: from 1e-4 up to below 1e16, the
// range in which people write numbers out (and Python's repr does too).
constexpr int kMinFixedExponent = -4;
constexpr int kMaxFixedExponent = 15;

// The shortest decimal text that reads back as the same double, as people
// write numbers: 100, 2500, 0.001; an exponent only outside the fixed range
// (1e+16, 1.5e-05), in the form strtod reads.
std::string formatDouble(double d) {
  // Room for the longest shortest form: 17 digits behind 4 leading zeros or
  // before 15 places of zeros, a sign and a point.
  char buf[64];
  if (!std::isfinite(d)) {
    std::snprintf(buf, sizeof(buf), "%g", d);
    return buf;
  }
  // The scientific form is written first to learn the exponent: 2500 gives 2.5e+03, hence 3, and
  // is then written again in fixed form.
  auto scientific = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  // The text is not terminated: the exponent is read up to its end only.
  const char* e = std::find(buf, scientific.ptr, 'e');
  int exponent = 0;
  // from_chars reads a minus sign but rejects a plus, so a plus is skipped: e+03 is read from 03,
  // e-05 from -05.
  if (e != scientific.ptr)
    std::from_chars(e + (e[1] == '+' ? 2 : 1), scientific.ptr, exponent);
  if (d != 0 && (exponent < kMinFixedExponent || exponent > kMaxFixedExponent))
    return std::string(buf, scientific.ptr);
  auto fixed = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// The backslash keeps a quote inside the text from looking like its end: a"b is written as "a\"b".
// Other characters, line breaks included, go through unchanged.
void appendQuoted(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

VariableType dynTypeOf(VariableType elementType) {
  for (const DynPair& p : kDynPairs) {
    if (p.element == elementType)
      return p.dyn;
  }
  return NO_VAR;
}

VariableType elementTypeOfDyn(VariableType dynType) {
  for (const DynPair& p : kDynPairs) {
    if (p.dyn == dynType)
      return p.element;
  }
  return NO_VAR;
}

// The caller owns the result; null means that no conversion exists. Text converts to no other
// kind, and an array converts only to an array kind of the table. An empty array converts to any
// of those.
Variable* Variable::convert(VariableType target) const {
  const VariableType from = isA();
  if (from == target)
    return clone();
  if (isNumericKind(from) && isNumericKind(target))
    return convertNumeric(numericOf(*this), target);
  const DynVar* dyn = dynamic_cast<const DynVar*>(this);
  if (dyn == nullptr)
    return nullptr;
  const VariableType element = elementTypeOfDyn(target);
  if (element == NO_VAR)
    return nullptr;
  std::unique_ptr<DynVar> out(new DynVar(element));
  for (unsigned int i = 0; i < dyn->getArrayLength(); ++i) {
    // One element that cannot be converted fails the whole conversion, and the unique_ptr frees
    // what was built so far. Passing a reference picks the append that copies, so the source keeps
    // its elements.
    if (out->append(*dyn->getAt(i)) == 0)
      return nullptr;
  }
  return out.release();
}

// --- Comparison and text forms ---

bool TextVar::operator==(const Variable& other) const {
  // Here and in the comparisons below the kinds must match before the values count, so an integer
  // 1 and an unsigned 1 are not equal. The kind test comes first because the cast depends on it.
  return other.isA() == TEXT_VAR && static_cast<const TextVar&>(other).value_ == value_;
}

bool IntegerVar::operator==(const Variable& other) const {
  return other.isA() == INTEGER_VAR && static_cast<const IntegerVar&>(other).value_ == value_;
}
std::string IntegerVar::formatValue() const {
  return std::to_string(value_);
}

bool UIntegerVar::operator==(const Variable& other) const {
  return other.isA() == UINTEGER_VAR && static_cast<const UIntegerVar&>(other).value_ == value_;
}
std::string UIntegerVar::formatValue() const {
  return std::to_string(value_);
}

bool BitVar::operator==(const Variable& other) const {
  return other.isA() == BIT_VAR && static_cast<const BitVar&>(other).value_ == value_;
}
std::string BitVar::formatValue() const {
  return value_ ? "1" : "0";
}

bool Bit32Var::operator==(const Variable& other) const {
  return other.isA() == BIT32_VAR && static_cast<const Bit32Var&>(other).value_ == value_;
}
std::string Bit32Var::formatValue() const {
  return std::to_string(value_);
}

bool FloatVar::operator==(const Variable& other) const {
  return other.isA() == FLOAT_VAR && static_cast<const FloatVar&>(other).value_ == value_;
}
std::string FloatVar::formatValue() const {
  return formatDouble(value_);
}

bool CharVar::operator==(const Variable& other) const {
  return other.isA() == CHAR_VAR && static_cast<const CharVar&>(other).value_ == value_;
}
std::string CharVar::formatValue() const {
  return std::to_string(static_cast<int>(value_));
}

// Brings any millisecond count into 0 to 999 and carries the rest into the seconds: 2500 ms adds 2
// s and leaves 500; 5 s with -250 ms becomes 4 s and 750 ms.
void PVSSTime::setValue(long long seconds, int milliseconds) {
  constexpr int kMilliPerSecond = 1000;
  long long carry = milliseconds / kMilliPerSecond;
  int milli = milliseconds % kMilliPerSecond;
  // The remainder of a negative number is negative or zero in C++, so one second is borrowed.
  if (milli < 0) {
    milli += kMilliPerSecond;
    carry -= 1;
  }
  seconds_ = seconds + carry;
  milli_ = milli;
}

bool TimeVar::operator==(const Variable& other) const {
  return other.isA() == TIME_VAR && static_cast<const TimeVar&>(other).value_ == value_;
}
std::string TimeVar::formatValue() const {
  std::string out = std::to_string(value_.ElapsedSeconds());
  if (value_.getMilli() != 0) {
    char milli[8];
    // The padding to three digits keeps 5 s and 7 ms as 5.007; without it the text would read as
    // 5.7.
    std::snprintf(milli, sizeof(milli), ".%03d", value_.getMilli());
    out += milli;
  }
  return out;
}

// --- DynVar ---

namespace {

// The element a block or a box holds, as the interface hands it out.
Variable* elementOf(const std::unique_ptr<Variable>& boxed) {
  // Overload resolution prefers this plain function to the template for a boxed element, so a
  // visitor can call elementOf without asking which storage is in use. The same holds for
  // sameElement and appendTo.
  return boxed.get();
}
template <class T>
Variable* elementOf(const T& element) {
  // The block belongs to the value; its elements may be changed through the
  // borrowed pointer as boxed ones could.
  return const_cast<T*>(&element);
}

bool sameElement(const std::unique_ptr<Variable>& a, const std::unique_ptr<Variable>& b) {
  return *a == *b;
}
template <class T>
bool sameElement(const T& a, const T& b) {
  return a.getValue() == b.getValue();
}

// Appends `value`, of the block's element kind, to the block.
void appendTo(std::vector<std::unique_ptr<Variable>>& boxed, const Variable& value) {
  boxed.emplace_back(value.clone());
}
template <class T>
void appendTo(std::vector<T>& block, const Variable& value) {
  // The cast is unchecked: both append methods make sure beforehand that the value has the block's
  // kind.
  block.push_back(static_cast<const T&>(value));
}

}  // namespace

// Decides the storage for an element kind. The rest of DynVar relies on the same kind always
// giving the same alternative, since std::get throws on another one.
DynVar::Items DynVar::itemsFor(VariableType elementType) {
  switch (elementType) {
    case INTEGER_VAR:
      return std::vector<IntegerVar>();
    case UINTEGER_VAR:
      return std::vector<UIntegerVar>();
    case BIT_VAR:
      return std::vector<BitVar>();
    case BIT32_VAR:
      return std::vector<Bit32Var>();
    case FLOAT_VAR:
      return std::vector<FloatVar>();
    case CHAR_VAR:
      return std::vector<CharVar>();
    case TIME_VAR:
      return std::vector<TimeVar>();
    default:
      return Boxed();
  }
}

DynVar::DynVar(const DynVar& other)
    : Variable(other), elementType_(other.elementType_), items_(itemsFor(other.elementType_)) {
  std::visit(
      [this](const auto& from) {
        using Block = std::decay_t<decltype(from)>;
        Block& to = std::get<Block>(items_);
        if constexpr (std::is_same_v<Block, Boxed>) {
          to.reserve(from.size());
          for (const auto& item : from)
            to.emplace_back(item->clone());
        } else {
          to = from;
        }
      },
      other.items_);
}

DynVar& DynVar::operator=(const DynVar& other) {
  if (this == &other)
    return *this;
  // Elements borrowed from the old content must not be used after an assignment, and a walk has to
  // start again.
  cursor_ = 0;
  // A block of the same element kind takes the elements into the room it
  // has: no allocation when it has room for them all.
  if (elementType_ == other.elementType_ && !std::holds_alternative<Boxed>(items_)) {
    std::visit(
        [this](const auto& from) {
          using Block = std::decay_t<decltype(from)>;
          // Boxed elements cannot be copy-assigned, so this branch must not be compiled for them;
          // at run time the condition above already rules them out.
          if constexpr (!std::is_same_v<Block, Boxed>)
            std::get<Block>(items_) = from;
        },
        other.items_);
    return *this;
  }
  // The clones are made in a separate object first, so an exception while copying leaves the old
  // elements in place. The swap hands those to the copy, which frees them on return.
  DynVar copy(other);
  elementType_ = copy.elementType_;
  items_.swap(copy.items_);
  return *this;
}

VariableType DynVar::isA() const {
  VariableType dyn = dynTypeOf(elementType_);
  return dyn != NO_VAR ? dyn : DYN_VAR;
}

// Order, length and element kind all count, so two empty arrays of different element kinds are
// unequal. The index test ensures that std::get finds its block in the other array.
bool DynVar::operator==(const Variable& other) const {
  const DynVar* o = dynamic_cast<const DynVar*>(&other);
  if (o == nullptr || o->elementType_ != elementType_ || o->items_.index() != items_.index())
    return false;
  return std::visit(
      [o](const auto& mine) {
        using Block = std::decay_t<decltype(mine)>;
        const Block& theirs = std::get<Block>(o->items_);
        return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                          [](const auto& a, const auto& b) { return sameElement(a, b); });
      },
      items_);
}

std::string DynVar::formatValue() const {
  std::string out = "[";
  const unsigned int n = getArrayLength();
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0)
      out += ',';
    const Variable* item = getAt(i);
    // Only texts are quoted, so a comma inside one is not taken for a separator: ["a,b","c"]
    // against [1,2].
    if (item->isA() == TEXT_VAR) {
      appendQuoted(out, item->formatValue());
    } else {
      out += item->formatValue();
    }
  }
  out += ']';
  return out;
}

int DynVar::append(const Variable& value) {
  // The first value fixes the kind of an untyped array; later ones are converted to it. After an
  // integer 1, a float 2.9 is stored as 2.
  if (elementType_ == NOTYPE_VAR) {
    elementType_ = value.isA();
    items_ = itemsFor(elementType_);
  }
  if (value.isA() == elementType_) {
    std::visit([&value](auto& items) { appendTo(items, value); }, items_);
    return 1;
  }
  std::unique_ptr<Variable> converted(value.convert(elementType_));
  if (converted == nullptr)
    return 0;
  std::visit([&converted](auto& items) { appendTo(items, *converted); }, items_);
  return 1;
}

// Takes ownership at once: the object is deleted even when 0 is returned. On success a boxed array
// stores the object itself, while a block copies it and deletes the original, so the caller must
// not use the pointer afterwards.
int DynVar::append(Variable* value) {
  std::unique_ptr<Variable> owned(value);
  if (owned == nullptr)
    return 0;
  if (elementType_ == NOTYPE_VAR) {
    elementType_ = owned->isA();
    items_ = itemsFor(elementType_);
  }
  if (owned->isA() != elementType_) {
    owned.reset(owned->convert(elementType_));
    if (owned == nullptr)
      return 0;
  }
  if (Boxed* boxed = std::get_if<Boxed>(&items_)) {
    boxed->push_back(std::move(owned));
  } else {
    std::visit([&owned](auto& items) { appendTo(items, *owned); }, items_);
  }
  return 1;
}

// The element kind stays, so an array that was untyped at first does not become so again.
void DynVar::clear() {
  std::visit([](auto& items) { items.clear(); }, items_);
  cursor_ = 0;
}

unsigned int DynVar::getArrayLength() const {
  return std::visit([](const auto& items) { return static_cast<unsigned int>(items.size()); },
                    items_);
}

// The position belongs to the array, not to the caller, so two walks over the same array disturb
// each other.
Variable* DynVar::getFirstVar() const {
  cursor_ = 0;
  return getAt(0);
}

Variable* DynVar::getNextVar() const {
  // The cursor stops at the length, so further calls at the end keep returning null.
  if (cursor_ < getArrayLength())
    ++cursor_;
  return getAt(static_cast<unsigned int>(cursor_));
}

// Null past the end. The pointer is borrowed; one into a block can become invalid when an append
// makes the vector grow.
Variable* DynVar::getAt(unsigned int index) const {
  return std::visit(
      [index](const auto& items) -> Variable* {
        return index < items.size() ? elementOf(items[index]) : nullptr;
      },
      items_);
}

Variable* newDefaultVariable(VariableType type) {
  switch (type) {
    case TEXT_VAR:
      return new TextVar();
    case INTEGER_VAR:
      return new IntegerVar();
    case UINTEGER_VAR:
      return new UIntegerVar();
    case BIT_VAR:
      return new BitVar();
    case BIT32_VAR:
      return new Bit32Var();
    case FLOAT_VAR:
      return new FloatVar();
    case CHAR_VAR:
      return new CharVar();
    case TIME_VAR:
      return new TimeVar();
    case DYN_VAR:
      return new DynVar(NOTYPE_VAR);
    default: {
      VariableType element = elementTypeOfDyn(type);
      // Language texts have a row in the table but no default object here, so their array kind
      // gives null like an unknown kind.
      if (element != NO_VAR && element != LANGTEXT_VAR)
        return new DynVar(element);
      return nullptr;
    }
  }
}
