#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <variant>
#include <vector>

// Kinds of value. The numbers are the platform's value types; the attribute
// value type of an element's value is the type of its kind.
using VariableType = unsigned int;
enum : VariableType {
  NO_VAR = 0,
  NOTYPE_VAR = 0x10000,  // a dyn value whose element kind is not fixed yet
  DYN_VAR = 0x20000,     // isA() of a dyn value whose element kind is not fixed yet
  TIME_VAR = 0x30000,
  BIT_VAR = 0x40000,
  INTEGER_VAR = 0x50000,
  UINTEGER_VAR = 0x60000,
  FLOAT_VAR = 0x70000,
  TEXT_VAR = 0x80000,
  BIT32_VAR = 0x90000,
  CHAR_VAR = 0xA0000,
  DYNTIME_VAR = 0xD0000,
  DYNBIT_VAR = 0xE0000,
  DYNINTEGER_VAR = 0xF0000,
  DYNUINTEGER_VAR = 0x100000,
  DYNFLOAT_VAR = 0x110000,
  DYNTEXT_VAR = 0x120000,
  DYNBIT32_VAR = 0x130000,
  DYNCHAR_VAR = 0x140000,
  LANGTEXT_VAR = 0x280000,
  DYNLANGTEXT_VAR = 0x290000,
};

// The dyn kind whose elements are of `elementType`, or NO_VAR.
VariableType dynTypeOf(VariableType elementType);
// The element kind of a dyn kind, or NO_VAR.
VariableType elementTypeOfDyn(VariableType dynType);

// Base of every value. Values are copied with clone() and compared with ==.
class Variable {
 public:
  virtual ~Variable() = default;
  virtual VariableType isA() const = 0;
  // A new copy; the caller releases it.
  virtual Variable* clone() const = 0;
  // A copy built in `storage` (`size` bytes, aligned for any value), or null
  // when the kind does not fit there or keeps data on the heap. The holder
  // never deletes the copy and may reuse the storage without destroying it:
  // only a kind whose destructor has nothing to release builds one here.
  virtual Variable* cloneInto(void* storage, size_t size) const {
    (void)storage;
    (void)size;
    return nullptr;
  }
  virtual bool operator==(const Variable& other) const = 0;
  bool operator!=(const Variable& other) const { return !(*this == other); }

  // A new value of kind `target` holding this value, or null when this value
  // has no form of that kind. The caller releases it. Numeric kinds (integer,
  // unsigned, float, bit, 32-bit pattern, char, time in seconds) convert into
  // each other: integer, unsigned and pattern keep the 32 bits, float to an
  // integer kind truncates and saturates, anything to bit is 1 when not 0.
  // Text converts to text only. Dyn values convert element by element; an
  // empty dyn value whose element kind is not fixed converts to any dyn kind.
  Variable* convert(VariableType target) const;

  // A text form for logs and tools: numbers in decimal, texts unchanged;
  // floats in the shortest text that reads back the same, with an exponent
  // only below 1e-4 or from 1e16 on (100, 2500, 0.001, 1e+16).
  virtual std::string formatValue() const = 0;

 protected:
  Variable() = default;
  Variable(const Variable&) = default;
  Variable& operator=(const Variable&) = default;

  template <typename V>
  static Variable* placeCopy(const V& value, void* storage, size_t size) {
    return sizeof(V) <= size ? new (storage) V(value) : nullptr;
  }
};

class TextVar : public Variable {
 public:
  explicit TextVar(const char* text = "") : value_(text != nullptr ? text : "") {}
  VariableType isA() const override { return TEXT_VAR; }
  Variable* clone() const override { return new TextVar(*this); }
  bool operator==(const Variable& other) const override;
  std::string formatValue() const override { return value_; }
  void setValue(const char* text) { value_ = text != nullptr ? text : ""; }
  // Borrowed: valid while this variable lives and is not changed.
  const char* getValue() const { return value_.c_str(); }

 private:
  std::string value_;
};

class IntegerVar : public Variable {
 public:
  explicit IntegerVar(int value = 0) : value_(value) {}
  VariableType isA() const override { return INTEGER_VAR; }
  Variable* clone() const override { return new IntegerVar(*this); }
  Variable* cloneInto(void* storage, size_t size) const override {
    return placeCopy(*this, storage, size);
  }
  bool operator==(const Variable& other) const override;
  std::string formatValue() const override;
  void setValue(int value) { value_ = value; }
  int getValue() const { return value_; }

 private:
  int value_;
};

class UIntegerVar : public Variable {
 public:
  explicit UIntegerVar(unsigned int value = 0) : value_(value) {}
  VariableType isA() const override { return UINTEGER_VAR; }
  Variable* clone() const override { return new UIntegerVar(*this); }
  Variable* cloneInto(void* storage, size_t size) const override {
    return placeCopy(*this, storage, size);
  }
  bool operator==(const Variable& other) const override;
  std::string formatValue() const override;
  void setValue(unsigned int value) { value_ = value; }
  unsigned int getValue() const { return value_; }

 private:
  unsigned int value_;
};

// A bit: holds 0 or 1; setValue() stores 1 for any value that is not 0.
class BitVar : public Variable {
 public:
  explicit BitVar(int value = 0) : value_(value != 0) {}
  VariableType isA() const override { return BIT_VAR; }
  Variable* clone() const override { return new BitVar(*this); }
  Variable* cloneInto(void* storage, size_t size) const override {
    return placeCopy(*this, storage, size);
  }
  bool operator==(const Variable& other) const override;
  std::string formatValue() const override;
  void setValue(int value) { value_ = value != 0; }
  bool getValue() const { return value_; }

 private:
  bool value_;
};

// A 32-bit pattern, the value a Bit32Var is built from.
class Bit32 {
 public:
  explicit Bit32(unsigned int bits = 0) : bits_(bits) {}
  unsigned int getValue() const { return bits_; }

 private:
  unsigned int bits_;
};

class Bit32Var : public Variable {
 public:
  explicit Bit32Var(const Bit32& bits = Bit32(0)) : value_(bits.getValue()) {}
  VariableType isA() const override { return BIT32_VAR; }
  Variable* clone() const override { return new Bit32Var(*this); }
  Variable* cloneInto(void* storage, size_t size) const override {
    return placeCopy(*this, storage, size);
  }
  bool operator==(const Variable& other) const override;
  std::string formatValue() const override;
  void setValue(unsigned int bits) { value_ = bits; }
  unsigned int getValue() const { return value_; }

 private:
  unsigned int value_;
};

// A float in double precision.
class FloatVar : public Variable {
 public:
  explicit FloatVar(double value = 0.0) : value_(value) {}
  VariableType isA() const override { return FLOAT_VAR; }
  Variable* clone() const override { return new FloatVar(*this); }
  Variable* cloneInto(void* storage, size_t size) const override {
    return placeCopy(*this, storage, size);
  }
  bool operator==(const Variable& other) const override;
  std::string formatValue() const override;
  void setValue(double value) { value_ = value; }
  double getValue() const { return value_; }

 private:
  double value_;
};

class CharVar : public Variable {
 public:
  explicit CharVar(char value = 0) : value_(value) {}
  VariableType isA() const override { return CHAR_VAR; }
  Variable* clone() const override { return new CharVar(*this); }
  Variable* cloneInto(void* storage, size_t size) const override {
    return placeCopy(*this, storage, size);
  }
  bool operator==(const Variable& other) const override;
  std::string formatValue() const override;
  void setValue(char value) { value_ = value; }
  char getValue() const { return value_; }

 private:
  char value_;
};

// Seconds since the epoch.
class BC_CTime {
 public:
  explicit BC_CTime(long long seconds = 0) : seconds_(seconds) {}
  long long ElapsedSeconds() const { return seconds_; }

 protected:
  long long seconds_;
};

// A point in time: seconds since the epoch and milliseconds.
class PVSSTime : public BC_CTime {
 public:
  PVSSTime() = default;
  PVSSTime(long long seconds, int milliseconds) { setValue(seconds, milliseconds); }
  // Milliseconds outside 0..999 are carried into the seconds.
  void setValue(long long seconds, int milliseconds);
  int getMilli() const { return milli_; }
  bool operator==(const PVSSTime& other) const {
    return seconds_ == other.seconds_ && milli_ == other.milli_;
  }

 private:
  int milli_ = 0;
};

// A time value; a default TimeVar holds 0 seconds and 0 milliseconds.
class TimeVar : public Variable {
 public:
  TimeVar() = default;
  explicit TimeVar(const PVSSTime& time) : value_(time) {}
  VariableType isA() const override { return TIME_VAR; }
  Variable* clone() const override { return new TimeVar(*this); }
  Variable* cloneInto(void* storage, size_t size) const override {
    return placeCopy(*this, storage, size);
  }
  bool operator==(const Variable& other) const override;
  std::string formatValue() const override;
  void setValue(const PVSSTime& time) { value_ = time; }
  const PVSSTime& getValue() const { return value_; }

 private:
  PVSSTime value_;
};

// A dynamic array of values of one kind. The element kind is fixed at
// construction, or, when constructed with NOTYPE_VAR, by the first append;
// clear() keeps it.
//
// A dyn value of a plain element kind (integer, unsigned, bit, 32-bit
// pattern, float, char, time) keeps its elements side by side in one block,
// each a whole value object of the element kind: a copy is one allocation
// whatever the length, and an assignment to a value of as many elements or
// more none (a register dump is hundreds of numbers, copied on every write
// and every hotlink; handler_scale_bench's DecodeOneDump). Every other
// element kind keeps one heap object per element.
class DynVar : public Variable {
 public:
  explicit DynVar(VariableType elementType = NOTYPE_VAR)
      : elementType_(elementType), items_(itemsFor(elementType)) {}
  DynVar(const DynVar& other);
  DynVar& operator=(const DynVar& other);
  VariableType isA() const override;
  Variable* clone() const override { return new DynVar(*this); }
  bool operator==(const Variable& other) const override;
  // A JSON-like list: [1,2,3], texts quoted.
  std::string formatValue() const override;

  // Appends a copy of `value`, converted to the element kind when it differs.
  // Returns 1, or 0 when the value has no form of the element kind (then
  // nothing is appended). The first append fixes an unset element kind.
  int append(const Variable& value);
  // Appends `value` and takes it over; on refusal it is released.
  int append(Variable* value);
  // Removes every element; the element kind stays.
  void clear();
  unsigned int getArrayLength() const;
  VariableType getElementsType() const { return elementType_; }
  // Iteration with the value's own position: the first element or null, then
  // the next one or null. Borrowed pointers to the elements themselves (a
  // change through one is a change of this value), valid until this value
  // is appended to, cleared, assigned or destroyed.
  Variable* getFirstVar() const;
  Variable* getNextVar() const;
  // Element number `index`, counted from 0, or null. Borrowed, as above.
  Variable* getAt(unsigned int index) const;

 private:
  friend class DynElements;  // the wire codec's access to the block
  using Boxed = std::vector<std::unique_ptr<Variable>>;
  using Items = std::variant<Boxed, std::vector<IntegerVar>, std::vector<UIntegerVar>,
                             std::vector<BitVar>, std::vector<Bit32Var>, std::vector<FloatVar>,
                             std::vector<CharVar>, std::vector<TimeVar>>;
  // The storage for elements of `elementType`: one block for a plain kind,
  // else boxed. Which one a value holds follows its element kind alone.
  static Items itemsFor(VariableType elementType);

  VariableType elementType_;
  Items items_;
  mutable size_t cursor_ = 0;
};

// A new default value of `type` (0, empty text, time 0, empty dyn of the
// element kind), or null for an unknown type. The caller releases it.
Variable* newDefaultVariable(VariableType type);
