#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DpIdentifier.h"
#include "Variable.h"

// Element types of datapoint type trees.
using DpElementType = int;
enum : DpElementType {
  DPEL_NONE = 0,
  DPEL_STRUCT = 1,
  DPEL_TYPEREF = 2,
  DPEL_DYN_CHAR = 3,
  DPEL_DYN_UINT = 4,
  DPEL_DYN_INT = 5,
  DPEL_DYN_FLOAT = 6,
  DPEL_DYN_BOOL = 7,
  DPEL_DYN_BIT32 = 8,
  DPEL_DYN_TEXT = 9,
  DPEL_DYN_TIME = 10,
  DPEL_STRUCT_FIRST = 11,  // 11 to 17: further structure kinds
  DPEL_STRUCT_LAST = 17,
  DPEL_BLOB = 18,  // a leaf whose value has no kind of its own
  DPEL_CHAR = 19,
  DPEL_UINT = 20,
  DPEL_INT = 21,
  DPEL_FLOAT = 22,
  DPEL_BOOL = 23,
  DPEL_BIT32 = 24,
  DPEL_TEXT = 25,
  DPEL_TIME = 26,
};

// True for 1, 2 and 11 to 17: the element holds further elements.
bool isStructureElement(DpElementType type);
// The kind of value a leaf of this element type holds, or NO_VAR (structures,
// 18, unknown numbers).
VariableType valueTypeOfElement(DpElementType type);

// One node of a datapoint type: a structure with children, or a leaf.
struct DpTypeNode {
  std::string name;
  DpElementType type = DPEL_STRUCT;
  std::vector<DpTypeNode> children;

  static DpTypeNode leaf(std::string name, DpElementType type) {
    return {std::move(name), type, {}};
  }
  static DpTypeNode structure(std::string name, std::vector<DpTypeNode> children) {
    return {std::move(name), DPEL_STRUCT, std::move(children)};
  }
};

// The names of one system: datapoint types as trees of elements, and
// datapoints of those types. Resolves names to identifiers and back.
//
// Name forms (the system prefix is optional on input):
//   System1:dp                       the datapoint (its root element)
//   System1:dp.                      the same
//   System1:dp.A.B                   an element
//   System1:dp.A.B:_online.._value   an attribute of a leaf's config part
//   (config parts "_online" and "_original"; attribute "_value")
// Datapoint names may contain '/'. Canonical names always carry the system
// prefix, never a trailing '.', and the config part only when the
// identifier has one.
//
// Element numbers are assigned in depth-first order of the type's
// definition, the root being 0, so that a structure's children are listed in
// definition order.
class DpIdentification {
 public:
  struct TypeInfo {
    std::string name;
    DpTypeNode root;  // root.name == name
  };
  struct DpInfo {
    std::string name;
    unsigned int type;  // index into types(), from 1
  };

  explicit DpIdentification(std::string systemName = "System1", unsigned int systemNumber = 1);
  ~DpIdentification();
  DpIdentification(const DpIdentification&) = delete;
  DpIdentification& operator=(const DpIdentification&) = delete;

  const std::string& getSystemName() const { return systemName_; }
  unsigned int getDefaultSystem() const { return systemNumber_; }

  // Defines a type; its root is a structure named after the type. Returns the
  // type number (from 1), or 0 when the name is taken or a node is invalid
  // (empty name, a name with '.', ':', '*', '?' or ';', a leaf with children).
  unsigned int defineType(const DpTypeNode& root);
  unsigned int findType(const std::string& name) const;
  // Creates a datapoint of a defined type. Returns its number (from 1), or 0
  // when the name is taken or invalid or the type does not exist.
  unsigned int createDatapoint(const std::string& name, unsigned int type);

  // Resolves a name. Returns 1 and fills `id`, or 0.
  int getId(const char* name, DpIdentifier& id) const;
  // The canonical name. Returns 1, or 0 for an identifier that names nothing.
  int getName(const DpIdentifier& id, std::string& name) const;
  // Identifiers of the names that match a pattern with '*' (any run of
  // characters within one name level, so "X.*" lists the direct children of
  // X) and '?' (one character), in datapoint order and then definition order.
  // A pattern that matches nothing succeeds with no identifiers; returns 0
  // only for a pattern that cannot be read.
  int getIdSet(const char* pattern, std::vector<DpIdentifier>& ids) const;

  // The element type of an identifier's element (config part ignored).
  // Returns 1, or 0 (type 0) when it names nothing.
  int getElementType(const DpIdentifier& id, DpElementType& type) const;
  // The value type of an attribute: the kind of the leaf for "_value".
  // Returns 1, or 0 (type NO_VAR) when the identifier is no attribute.
  int getAttributeType(const DpIdentifier& id, VariableType& type) const;

  const std::vector<TypeInfo>& types() const { return types_; }
  const std::vector<DpInfo>& datapoints() const { return dps_; }
  // The type node of an element, or null.
  const DpTypeNode* elementNode(const DpIdentifier& id) const;

 private:
  struct Index;  // flattened element tables and name lookups, built as types and datapoints are
                 // added
  std::string systemName_;
  unsigned int systemNumber_;
  std::vector<TypeInfo> types_;
  std::vector<DpInfo> dps_;
  std::unique_ptr<Index> index_;
};
