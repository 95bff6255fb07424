/*
 * Checks the mapping between datapoint names and numeric identifiers in both directions, together
 * with name patterns, type queries and refused definitions. The fixture builds a small
 * identification whose numbers are known. Tests go from a name to identifiers with getId or
 * getIdSet and back with getName, so a wrong identifier shows as a wrong canonical name. Types
 * have to be defined before the datapoints that use them, because createDatapoint takes a type's
 * number.
 */
#include "DpIdentification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using N = DpTypeNode;

// The slash is an ordinary character in a datapoint name and does not separate levels, as a dot
// does.
constexpr const char* kSlashDp = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01";

// Type "Cfg": .Parameter.{A int, S.{P bool, Q dyn text}, B uint}, .Blob (18),
// .Odd (27). Datapoints "dp", the slash name, "dp2"; type "Small" with
// datapoint "small" (.X int).
class DpIdentificationTest : public ::testing::Test {
 protected:
  void SetUp() override { build(ident_); }

  // Checks the numbers while it defines: types and datapoints are counted separately, each from 1
  // in the order they are added. The tests below write out identifiers such as DpIdentifier(1, 1,
  // 2) and depend on this, so a new type or datapoint belongs at the end.
  static void build(DpIdentification& ident) {
    ASSERT_EQ(
        ident.defineType(N::structure(
            "Cfg", {N::structure("Parameter", {N::leaf("A", DPEL_INT),
                                               N::structure("S", {N::leaf("P", DPEL_BOOL),
                                                                  N::leaf("Q", DPEL_DYN_TEXT)}),
                                               N::leaf("B", DPEL_UINT)}),
                    N::leaf("Blob", DPEL_BLOB), N::leaf("Odd", 27)})),
        1u);
    ASSERT_EQ(ident.defineType(N::structure("Small", {N::leaf("X", DPEL_INT)})), 2u);
    ASSERT_EQ(ident.createDatapoint("dp", 1), 1u);
    ASSERT_EQ(ident.createDatapoint(kSlashDp, 1), 2u);
    ASSERT_EQ(ident.createDatapoint("dp2", 1), 3u);
    ASSERT_EQ(ident.createDatapoint("small", 2), 4u);
  }

  // A failed lookup is reported and gives an empty string, so the comparison in the caller fails
  // as well.
  std::string nameOf(const DpIdentifier& id) {
    std::string name;
    EXPECT_EQ(ident_.getName(id, name), 1);
    return name;
  }

  // Keeps the order in which getIdSet lists the identifiers, so callers check order as well as
  // content. A pattern that matches nothing must still return 1 here, with an empty list.
  std::vector<std::string> setNames(const char* pattern) {
    std::vector<DpIdentifier> ids;
    EXPECT_EQ(ident_.getIdSet(pattern, ids), 1) << pattern;
    std::vector<std::string> names;
    for (const DpIdentifier& id : ids)
      names.push_back(nameOf(id));
    return names;
  }

  DpIdentification ident_;
};

struct NameCase {
  const char* input;
  const char* canonical;  // null: does not resolve
};

// A name without a system gets the default one, and one trailing dot is dropped, so "dp." becomes
// "System1:dp". A config part is kept as given: ":_online" alone is not completed to
// ":_online.._value". Empty levels, as in "dp..Parameter", are refused.
const NameCase kNames[] = {
    {"dp", "System1:dp"},
    {"dp.", "System1:dp"},
    {"System1:dp", "System1:dp"},
    {"System1:dp.", "System1:dp"},
    {"dp.Parameter", "System1:dp.Parameter"},
    {"dp.Parameter.", "System1:dp.Parameter"},
    {"dp.Parameter.S.Q", "System1:dp.Parameter.S.Q"},
    {"System1:dp.Parameter.A:_online.._value", "System1:dp.Parameter.A:_online.._value"},
    {"dp.Parameter.A:_original.._value", "System1:dp.Parameter.A:_original.._value"},
    {"dp.Parameter.A:_online", "System1:dp.Parameter.A:_online"},
    {"KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01.Parameter.B",
     "System1:KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01.Parameter.B"},
    {"System1:KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01",
     "System1:KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01"},
    {"dp.Blob:_online.._value", "System1:dp.Blob:_online.._value"},
    // Names that name nothing, or cannot be read.
    {"", nullptr},
    {"nope", nullptr},
    {"Dp", nullptr},  // names are case-sensitive
    {"System2:dp", nullptr},
    {"System1:", nullptr},
    {":_original.._value", nullptr},
    {"dp.Nope", nullptr},
    {"dp.Parameter.A.Deeper", nullptr},
    {"dp..Parameter", nullptr},
    {".Parameter", nullptr},
    {"dp.Parameter:_online.._value", nullptr},  // structures have no config parts
    {"dp:_online.._value", nullptr},
    {"dp.Parameter.A:_offline.._value", nullptr},
    {"dp.Parameter.A:_online.._value:x", nullptr},
    {"dp.Parameter.A:", nullptr},
    {"dp;dp2", nullptr},
    {"KVQELDEFAULTCONFIG", nullptr},
};

TEST_F(DpIdentificationTest, ResolvesNamesToCanonicalNames) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.input);
    DpIdentifier id;
    if (c.canonical == nullptr) {
      EXPECT_EQ(ident_.getId(c.input, id), 0);
      continue;
    }
    ASSERT_EQ(ident_.getId(c.input, id), 1);
    EXPECT_EQ(nameOf(id), c.canonical);
  }
  DpIdentifier id;
  // A null name is refused like an unreadable one.
  EXPECT_EQ(ident_.getId(nullptr, id), 0);
}

TEST_F(DpIdentificationTest, IdentifiersCarryTheConfigPart) {
  DpIdentifier element, online, original;
  ASSERT_EQ(ident_.getId("dp.Parameter.A", element), 1);
  ASSERT_EQ(ident_.getId("dp.Parameter.A:_online.._value", online), 1);
  ASSERT_EQ(ident_.getId("dp.Parameter.A:_original.._value", original), 1);
  EXPECT_EQ(element, DpIdentifier(1, 1, 2));  // root 0, Parameter 1, A 2
  // The element number is that of the plain name; the config and the attribute are what sets these
  // two identifiers apart.
  EXPECT_EQ(online, DpIdentifier(1, 1, 2, DP_CONFIG_ONLINE, DP_ATTR_VALUE));
  EXPECT_EQ(original, DpIdentifier(1, 1, 2, DP_CONFIG_ORIGINAL, DP_ATTR_VALUE));
  // Dropping the config and the attribute leads back to (1, 1, 2).
  EXPECT_EQ(online.elementOnly(), element);
  // The element name plus ":_online.._value" is the name of the online value.
  EXPECT_EQ(nameOf(element) + ":_online.._value", nameOf(online));
}

TEST_F(DpIdentificationTest, NamesNothingForForeignIdentifiers) {
  struct BadId {
    DpIdentifier id;
    bool elementExists;  // the element type ignores the config part
  };
  const BadId bad[] = {
      {DpIdentifier(), false},
      {DpIdentifier(2, 1, 0), false},                                  // other system
      {DpIdentifier(1, 9, 0), false},                                  // no such datapoint
      {DpIdentifier(1, 1, 99), false},                                 // no such element
      {DpIdentifier(1, 1, 1, DP_CONFIG_ONLINE, DP_ATTR_VALUE), true},  // structure: no config
      {DpIdentifier(1, 1, 2, 7, DP_ATTR_VALUE), true},                 // unknown config part
      {DpIdentifier(1, 1, 2, DP_CONFIG_NONE, DP_ATTR_VALUE), true},    // attribute alone
  };
  for (const BadId& b : bad) {
    // A failed getName must leave the caller's string as it was.
    std::string name = "untouched";
    EXPECT_EQ(ident_.getName(b.id, name), 0);
    EXPECT_EQ(name, "untouched");
    // Starts with a value other than DPEL_NONE, so the check below proves that a failed
    // getElementType overwrites its output, unlike getName.
    DpElementType type = 5;
    EXPECT_EQ(ident_.getElementType(b.id, type), b.elementExists ? 1 : 0);
    if (!b.elementExists) {
      EXPECT_EQ(type, DPEL_NONE);
    }
  }
}

// The children come as A, S, B, the order of definition and not of the alphabet. P and Q are
// missing from the first list because they are children of S, one level further down.
TEST_F(DpIdentificationTest, IdSetListsDirectChildrenInDefinitionOrder) {
  EXPECT_EQ(setNames("dp.Parameter.*"),
            (std::vector<std::string>{"System1:dp.Parameter.A", "System1:dp.Parameter.S",
                                      "System1:dp.Parameter.B"}));
  EXPECT_EQ(setNames("dp.*"), (std::vector<std::string>{"System1:dp.Parameter", "System1:dp.Blob",
                                                        "System1:dp.Odd"}));
  EXPECT_EQ(setNames("System1:dp.Parameter.S.*"),
            (std::vector<std::string>{"System1:dp.Parameter.S.P", "System1:dp.Parameter.S.Q"}));
}

TEST_F(DpIdentificationTest, IdSetPatterns) {
  struct SetCase {
    const char* pattern;
    std::vector<std::string> names;
  };
  // Wildcards work within one level: "dp*" finds dp and dp2 but none of their elements. A star may
  // match nothing and also runs across a slash, while "?" needs exactly one character, so "dp?"
  // finds dp2 alone. In the config part, "small.X:*" gives the online and then the original value.
  // Elements that cannot have the config part asked for are left out without an error.
  const SetCase cases[] = {
      {"dp.Parameter.A.*", {}},  // a leaf has no children
      {"nothing*", {}},
      {"dp.Nope.*", {}},
      {"dp?", {"System1:dp2"}},
      {"dp*", {"System1:dp", "System1:dp2"}},
      {"d?.Parameter.?",
       {"System1:dp.Parameter.A", "System1:dp.Parameter.S", "System1:dp.Parameter.B"}},
      {"KVQEL*/*V2_01.Parameter.*",
       {std::string("System1:") + kSlashDp + ".Parameter.A",
        std::string("System1:") + kSlashDp + ".Parameter.S",
        std::string("System1:") + kSlashDp + ".Parameter.B"}},
      {"*.Parameter.B",
       {"System1:dp.Parameter.B", std::string("System1:") + kSlashDp + ".Parameter.B",
        "System1:dp2.Parameter.B"}},
      {"small.*:_online.._value", {"System1:small.X:_online.._value"}},
      {"dp.Parameter.*:_original.._value",  // the structure S has no config part
       {"System1:dp.Parameter.A:_original.._value", "System1:dp.Parameter.B:_original.._value"}},
      {"small.X:*", {"System1:small.X:_online.._value", "System1:small.X:_original.._value"}},
      {"small.", {"System1:small"}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(setNames(c.pattern), c.names);
  }
}

// Unlike a pattern that matches nothing, one that cannot be read returns 0. An unknown config part
// falls under this, even though the element pattern before it is fine.
TEST_F(DpIdentificationTest, IdSetRefusesUnreadablePatterns) {
  for (const char* pattern : {"", "dp..*", "dp.*:_bogus", "a;b"}) {
    std::vector<DpIdentifier> ids{DpIdentifier(1, 1, 0)};
    EXPECT_EQ(ident_.getIdSet(pattern, ids), 0) << pattern;
  }
}

TEST_F(DpIdentificationTest, ElementAndAttributeTypesFollowTheTable) {
  struct TypeCase {
    const char* name;
    DpElementType element;
    VariableType attribute;  // of ":_online.._value"; NO_VAR for none
  };
  const TypeCase cases[] = {
      {"dp", DPEL_STRUCT, NO_VAR},
      {"dp.Parameter", DPEL_STRUCT, NO_VAR},
      {"dp.Parameter.A", DPEL_INT, INTEGER_VAR},
      {"dp.Parameter.B", DPEL_UINT, UINTEGER_VAR},
      {"dp.Parameter.S.P", DPEL_BOOL, BIT_VAR},
      {"dp.Parameter.S.Q", DPEL_DYN_TEXT, DYNTEXT_VAR},
      {"dp.Blob", DPEL_BLOB, NO_VAR},
      {"dp.Odd", 27, NO_VAR},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DpIdentifier id;
    ASSERT_EQ(ident_.getId(c.name, id), 1);
    // This and the 123 below are values that no case expects, so an output that was not written
    // would be noticed.
    DpElementType element = -1;
    EXPECT_EQ(ident_.getElementType(id, element), 1);
    EXPECT_EQ(element, c.element);
    VariableType attribute = 123;
    // Without a config part there is no attribute to ask about: the call returns 0 and still sets
    // the output to NO_VAR.
    EXPECT_EQ(ident_.getAttributeType(id, attribute), 0);  // no config part: no attribute
    EXPECT_EQ(attribute, NO_VAR);
    // The name built below would not resolve for a structure, which has no config parts.
    if (isStructureElement(c.element))
      continue;
    DpIdentifier value;
    ASSERT_EQ(ident_.getId((std::string(c.name) + ":_online.._value").c_str(), value), 1);
    // Returns 1 for dp.Blob and dp.Odd too: their online value can be named, and NO_VAR then says
    // that it has no kind. The return value alone therefore does not promise a usable kind.
    EXPECT_EQ(ident_.getAttributeType(value, attribute), 1);
    EXPECT_EQ(attribute, c.attribute);
    EXPECT_EQ(ident_.getElementType(value, element), 1);  // config part ignored
    EXPECT_EQ(element, c.element);
  }
}

TEST(ElementTypes, StructureAndValueKindsPerNumber) {
  // The numbers 1, 2 and 11 to 17 are structures, which hold no value.
  for (DpElementType t : {1, 2, 11, 12, 13, 14, 15, 16, 17}) {
    EXPECT_TRUE(isStructureElement(t)) << t;
    EXPECT_EQ(valueTypeOfElement(t), NO_VAR) << t;
  }
  for (DpElementType t : {0, 3, 10, 18, 19, 26, 27})
    EXPECT_FALSE(isStructureElement(t)) << t;
  // A single value's number is its dyn's number plus 16: 5 is the dyn of integers and 21 the
  // integer, 9 the dyn of texts and 25 the text. The numbers 18, 27 and 0 have no kind although
  // they are not structures.
  const std::pair<DpElementType, VariableType> kinds[] = {
      {3, DYNCHAR_VAR}, {4, DYNUINTEGER_VAR}, {5, DYNINTEGER_VAR}, {6, DYNFLOAT_VAR},
      {7, DYNBIT_VAR},  {8, DYNBIT32_VAR},    {9, DYNTEXT_VAR},    {10, DYNTIME_VAR},
      {19, CHAR_VAR},   {20, UINTEGER_VAR},   {21, INTEGER_VAR},   {22, FLOAT_VAR},
      {23, BIT_VAR},    {24, BIT32_VAR},      {25, TEXT_VAR},      {26, TIME_VAR},
      {18, NO_VAR},     {27, NO_VAR},         {0, NO_VAR}};
  for (const auto& k : kinds)
    EXPECT_EQ(valueTypeOfElement(k.first), k.second) << k.first;
}

// Each line breaks one rule, and 0 is the answer to each. Names must not be empty or contain a
// character with a meaning in names or patterns, such as the dot, the colon or the star.
TEST_F(DpIdentificationTest, RefusesBadAndDuplicateDefinitions) {
  EXPECT_EQ(ident_.defineType(N::structure("Cfg", {})), 0u);  // taken
  EXPECT_EQ(ident_.defineType(N::structure("a.b", {})), 0u);
  EXPECT_EQ(ident_.defineType(N::structure("T1", {N::leaf("", DPEL_INT)})), 0u);
  EXPECT_EQ(ident_.defineType(N::structure("T2", {N::leaf("x*", DPEL_INT)})), 0u);
  // Two elements under one parent share a name, which is refused even though their names are valid
  // by themselves.
  EXPECT_EQ(ident_.defineType(N::structure("T3", {N::leaf("x", DPEL_INT), N::leaf("x", 21)})), 0u);
  EXPECT_EQ(ident_.defineType(N::leaf("T4", DPEL_INT)), 0u);  // the root is a structure
  // Written as an aggregate to give a leaf a child, which only a structure may have.
  EXPECT_EQ(ident_.defineType(N{"T5", DPEL_STRUCT, {N{"L", DPEL_INT, {N::leaf("y", 21)}}}}), 0u);
  EXPECT_EQ(ident_.defineType(N::structure("T6", {N::leaf("z", DPEL_NONE)})), 0u);
  EXPECT_EQ(ident_.createDatapoint("dp", 1), 0u);  // taken
  EXPECT_EQ(ident_.createDatapoint("x:y", 1), 0u);
  EXPECT_EQ(ident_.createDatapoint("x.y", 1), 0u);
  EXPECT_EQ(ident_.createDatapoint("", 1), 0u);
  EXPECT_EQ(ident_.createDatapoint("fresh", 9), 0u);  // no such type
  // 0 is what findType returns for an unknown name, so passing its result on unchecked is refused
  // here.
  EXPECT_EQ(ident_.createDatapoint("fresh", 0), 0u);
  EXPECT_EQ(ident_.findType("Small"), 2u);
  EXPECT_EQ(ident_.findType("Nope"), 0u);
  // Still the four datapoints of the fixture: the refused ones left nothing behind.
  EXPECT_EQ(ident_.datapoints().size(), 4u);
}

TEST_F(DpIdentificationTest, ElementNodeIsTheTypeNode) {
  DpIdentifier id;
  ASSERT_EQ(ident_.getId("dp2.Parameter.S.Q", id), 1);
  const DpTypeNode* node = ident_.elementNode(id);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->name, "Q");
  EXPECT_EQ(node->type, DPEL_DYN_TEXT);
  ASSERT_EQ(ident_.getId("small", id), 1);
  ASSERT_NE(ident_.elementNode(id), nullptr);
  // For a datapoint itself the node is the root of its type, so it carries the type's name "Small"
  // and not the datapoint's "small".
  EXPECT_EQ(ident_.elementNode(id)->name, "Small");
  // Datapoint 4 exists, but its type has no element 5.
  EXPECT_EQ(ident_.elementNode(DpIdentifier(1, 4, 5)), nullptr);
}

// The name indexes grow and the type list moves as types and datapoints are
// added; what was resolved before must stay right, and names that begin
// with other names must find their own entries. Most of these names are
// short enough to live inside their string objects, where a moved string
// would take the indexed text with it.
TEST_F(DpIdentificationTest, ResolvesAlikeAfterManyLaterTypesAndDatapoints) {
  DpIdentifier q;
  ASSERT_EQ(ident_.getId("dp2.Parameter.S.Q", q), 1);
  // Held across all the additions below to show that a node pointer given out earlier stays valid.
  const DpTypeNode* qNode = ident_.elementNode(q);
  ASSERT_NE(qNode, nullptr);

  constexpr int kAdded = 300;  // grows every table several times over
  for (int i = 0; i < kAdded; ++i) {
    const std::string type = "T" + std::to_string(i);
    // The name "v" is used twice, as an int at the top and as a uint inside "s". The type found
    // for ".s.v" below tells whether the lookup went through the right parent.
    ASSERT_NE(ident_.defineType(N::structure(
                  type, {N::leaf("v", DPEL_INT), N::structure("s", {N::leaf("v", DPEL_UINT)})})),
              0u);
    ASSERT_NE(ident_.createDatapoint("d" + std::to_string(i), ident_.findType(type)), 0u);
  }
  // Begins with the name "dp" but has type 2, so its elements are those of Small and not those of
  // dp.
  ASSERT_NE(ident_.createDatapoint("dp/sub", 2), 0u);

  // The same address is expected, not just an equal node.
  EXPECT_EQ(ident_.elementNode(q), qNode);
  EXPECT_EQ(qNode->name, "Q");
  EXPECT_EQ(nameOf(q), "System1:dp2.Parameter.S.Q");
  for (int i = 0; i < kAdded; ++i) {
    const std::string dp = "d" + std::to_string(i);  // d1, d10 and d100 begin alike
    SCOPED_TRACE(dp);
    DpIdentifier id;
    ASSERT_EQ(ident_.getId((dp + ".s.v").c_str(), id), 1);
    EXPECT_EQ(nameOf(id), "System1:" + dp + ".s.v");
    ASSERT_NE(ident_.elementNode(id), nullptr);
    EXPECT_EQ(ident_.elementNode(id)->type, DPEL_UINT);
    ASSERT_EQ(ident_.getId((dp + ".s").c_str(), id), 1);
    EXPECT_EQ(ident_.elementNode(id)->name, "s");
    // None of these three may resolve: the first goes below a leaf, the second has the levels in
    // the wrong order, and the third extends a known datapoint name by a letter.
    EXPECT_EQ(ident_.getId((dp + ".s.v.v").c_str(), id), 0);
    EXPECT_EQ(ident_.getId((dp + ".v.s").c_str(), id), 0);
    EXPECT_EQ(ident_.getId((dp + "x").c_str(), id), 0);
  }
  DpIdentifier sub;
  ASSERT_EQ(ident_.getId("dp/sub.X", sub), 1);
  EXPECT_EQ(nameOf(sub), "System1:dp/sub.X");
  EXPECT_EQ(ident_.getId("dp/sub.Parameter", sub), 0);  // that is dp's element, not dp/sub's
  EXPECT_EQ(ident_.getId("dp/", sub), 0);
  // "d" starts hundreds of names here but is no datapoint itself.
  EXPECT_EQ(ident_.getId("d", sub), 0);
}

// A remote party rebuilds the identification from what types() and
// datapoints() list; every name must map to the same identifier there.
TEST_F(DpIdentificationTest, RebuiltFromItsListsNumbersIdentically) {
  // The system's name and number are not part of the two lists, so they have to be passed along
  // separately.
  DpIdentification copy(ident_.getSystemName(), ident_.getDefaultSystem());
  for (const DpIdentification::TypeInfo& t : ident_.types()) {
    // A type's name is also the name of its root node, so handing over the root is enough to
    // define the type again.
    ASSERT_EQ(t.root.name, t.name);
    ASSERT_NE(copy.defineType(t.root), 0u);
  }
  for (const DpIdentification::DpInfo& d : ident_.datapoints()) {
    // d.type can be used as it stands because the types were defined again first and in the listed
    // order, which gives them the same numbers.
    ASSERT_NE(copy.createDatapoint(d.name, d.type), 0u);
  }
  std::vector<DpIdentifier> all;
  ASSERT_EQ(ident_.getIdSet("*.*", all), 1);
  std::vector<DpIdentifier> deeper;
  ASSERT_EQ(ident_.getIdSet("*.*.*.*:_online.._value", deeper), 1);
  all.insert(all.end(), deeper.begin(), deeper.end());
  // The first pattern finds 10 elements: three for each of the three Cfg datapoints and one for
  // small. The second adds P and Q of each Cfg datapoint, 6 more, so a total above 10 shows that
  // the deeper names are covered too.
  ASSERT_GT(all.size(), 10u);
  for (const DpIdentifier& id : all) {
    std::string name = nameOf(id);
    DpIdentifier there;
    ASSERT_EQ(copy.getId(name.c_str(), there), 1) << name;
    EXPECT_EQ(there, id) << name;
    std::string back;
    EXPECT_EQ(copy.getName(id, back), 1);
    EXPECT_EQ(back, name);
  }
}

TEST(DpIdentificationSystem, OtherSystemNameAndNumber) {
  DpIdentification ident("Plant7", 7);
  ASSERT_EQ(ident.defineType(N::structure("T", {N::leaf("v", DPEL_INT)})), 1u);
  ASSERT_EQ(ident.createDatapoint("d", 1), 1u);
  DpIdentifier id;
  ASSERT_EQ(ident.getId("Plant7:d.v", id), 1);
  EXPECT_EQ(id.getSystem(), 7u);
  // "System1" has no special standing; a name is accepted with the system name this identification
  // was given.
  EXPECT_EQ(ident.getId("System1:d.v", id), 0);
  std::string name;
  // Element 0 is the datapoint itself, so the name ends after "d", without a dot.
  ASSERT_EQ(ident.getName(DpIdentifier(7, 1, 0), name), 1);
  EXPECT_EQ(name, "Plant7:d");
  EXPECT_EQ(ident.getDefaultSystem(), 7u);
}

}  // namespace
