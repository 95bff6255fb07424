/*
 * Holds the two rule tables that turn one configuration leaf or one record into findings, and the
 * facts object the record rules read. The checker walks a table from top to bottom, calls an
 * entry's holds function and, when that is true, its text function, which may rely on what holds
 * has established. Entries that end the walk stand before those that need their condition to be
 * false, so moving an entry changes both the order of the findings and what later texts may
 * assume. RecordFacts works out the plain values once per record and searches the checker's
 * growing index and writer map only when a rule asks.
 */
#include "CheckRules.h"

#include "ConfigParts.h"
#include "DpObject.h"

namespace {

constexpr int kRegisterBits = 32;
// Seven fields make this 6, which is also the number of commas in a full record; the carried-over
// rule compares the comma count with it in that second sense.
constexpr int kOffsetField = ParameterRecordState::kFieldCount - 1;  // bitOffset, the last field
// The record's seven fields, in record order, for messages.
const char* const kFieldNames[ParameterRecordState::kFieldCount] = {
    "address", "spare", "valueType", "parameter", "group", "bitCount", "bitOffset"};

// Gives the value the record ended up with, read or carried over, as text for a message. The cases
// follow the order of kFieldNames. An index other than 0 to 5 falls to bitOffset, so a caller has
// to stay below kFieldCount.
std::string fieldValue(const ParameterRecordState& state, int field) {
  switch (field) {
    case 0:
      return std::to_string(state.address);
    case 1:
      return std::to_string(state.spare);
    case 2:
      return std::to_string(state.valueType);
    case 3:
      return std::string("\"") + state.parameter + "\"";
    case 4:
      return std::string("\"") + state.group + "\"";
    case 5:
      return std::to_string(state.bitCount);
    default:
      return std::to_string(state.bitOffset);
  }
}

// The fields a record takes from the one before. With seven commas or more
// the offset is the one field carried over, and the extra-fields finding
// says so, so it is left out here.
unsigned int carriedFields(const RecordEntry& record) {
  // Bit i of the mask stands for field i of kFieldNames, so the offset is bit 6, or 0x40. With an
  // ignored tail a mask of 0x40 becomes 0, and the carried-over rule then does not hold at all.
  const unsigned int offsetBit = 1u << kOffsetField;
  return record.pieces.carriedFields() & (record.pieces.ignoredTail() ? ~offsetBit : ~0u);
}

// Record number 1 has no record before it, so the fields it leaves out come from the values the
// state starts with.
std::string carriedFrom(const RecordEntry& record) {
  return record.number == 1 ? "the start values" : "the record before";
}

// Asks only whether the path reads as an address the receivers write; the kind and address the
// call fills in are dropped.
bool hasReceiverAddress(const LeafEntry& leaf) {
  unsigned int kind = 0;
  unsigned int address = 0;
  return receiverAddressOf(leaf.registerPath, kind, address);
}

}  // namespace

// The values are derived before the first rule runs, even for a record that was refused. The two
// rules on refused records come first and end the walk, so no later rule reads values derived from
// such a record.
RecordFacts::RecordFacts(const LeafEntry& leaf, const RecordEntry& record,
                         const OverlapIndex& fields, const ElementWriters& writers)
    : leaf(leaf),
      record(record),
      write(fieldWriteOf(record.field.valueType)),
      offset(effectiveOffset(record.field.bitOffset)),
      width(fieldWidth(record.field)),
      coverage(fieldCoverage(record.field)),
      fields_(fields),
      writers_(writers) {
  // The name is kept twice: as the record spells it and as the platform path it leads to. The
  // name-ends-in-dot rule works by comparing the two.
  formatParameterElement(record.field, written);
  elementCanExist = parameterElementPath(record.field, element);
}

// The first call searches the index and keeps the answer for the holds and text functions that ask
// again. That search has to come before the checker adds this record to the index, or the record
// could meet itself.
const OverlapIndex::Overlaps& RecordFacts::overlaps() const {
  if (!overlapsFound_) {
    overlaps_ = fields_.find(coverage);
    overlapsFound_ = true;
  }
  return overlaps_;
}

// Null is a valid answer, so a separate flag tells "searched and not found" from "not searched
// yet". The checker asks before it stores this record, so a record is not reported as its own
// earlier writer.
const ElementWriter* RecordFacts::earlierWriter() const {
  if (!writerFound_) {
    const auto found = writers_.find(element);
    writer_ = found == writers_.end() ? nullptr : &found->second;
    writerFound_ = true;
  }
  return writer_;
}

// The first two entries end the walk, because a leaf of no known kind or one that is not read
// gives the later entries nothing to judge. The lambdas capture nothing, which lets them convert
// to the plain function pointers of LeafRule, so an entry can work only from the facts it is
// handed.
const std::vector<LeafRule>& leafRules() {
  static const std::vector<LeafRule> rules = {
      {"leaf-unsupported", Severity::kWarning, true,
       [](const LeafFacts& f) { return f.leaf.unsupported; },
       [](const LeafFacts&) -> RuleText {
         return {
             "the leaf holds no value of a known kind: the manager skips it with one line and "
             "reads the leaves after it",
             "make it a dyn_text leaf or move it out of the configuration datapoint"};
       }},
      {"leaf-name-too-long", Severity::kError, true,
       [](const LeafFacts& f) { return !f.leaf.read; },
       [](const LeafFacts&) -> RuleText {
         // The limit counts the full name with the online suffix appended, so the message quotes
         // the suffix beside the number.
         return {"the leaf's name is longer than the manager reads (" +
                     std::to_string(DpObject::kMaxFullName) + " characters with \"" + kOnlineValue +
                     "\"): it is not read",
                 "shorten the datapoint or element names"};
       }},
      {"leaf-not-text-list", Severity::kWarning, false,
       [](const LeafFacts& f) { return !f.leaf.textList; },
       [](const LeafFacts&) -> RuleText {
         // This entry lets the walk go on, so such a leaf is still judged by its register path.
         return {"the leaf is not a dyn_text: the manager reads no records from it",
                 "make it a dyn_text leaf"};
       }},
      {"too-many-records", Severity::kError, false,
       [](const LeafFacts& f) { return f.leaf.recordsPastBound > 0; },
       [](const LeafFacts& f) -> RuleText {
         // The record list stops at the bound and recordsPastBound only counts what follows, so
         // the sum is what the leaf lists: 3 past the bound makes the bound plus 3.
         const size_t listed = f.leaf.records.size() + static_cast<size_t>(f.leaf.recordsPastBound);
         return {"the leaf holds " + std::to_string(listed) +
                     " records: the manager takes the first " + std::to_string(kMaxLeafRecords) +
                     " and refuses the other " + std::to_string(f.leaf.recordsPastBound),
                 "keep the register's records to " + std::to_string(kMaxLeafRecords) +
                     " at most; 32 one-bit fields fill a register"};
       }},
      {"no-register-path", Severity::kWarning, false,
       [](const LeafFacts& f) { return !f.leaf.hasRegisterPath(); },
       [](const LeafFacts& f) -> RuleText {
         return {
             "the leaf sits right below the datapoint, so it has no register path: its "
             "decoders subscribe to nothing and never decode",
             "put it one level deeper, such as X" + f.leaf.element};
       }},
      {"register-not-written", Severity::kWarning, false,
       [](const LeafFacts& f) { return f.leaf.hasRegisterPath() && !hasReceiverAddress(f.leaf); },
       [](const LeafFacts& f) -> RuleText {
         // Only a warning, since something other than a receiver may write the settings element
         // and the leaf then decodes. holds asks for a register path first, so a leaf without one
         // gets no-register-path and not this as well.
         return {"the register path " + f.leaf.registerPath +
                     " is none that the receivers write (.Qh.Rhhh or .I2C_hh.Rhh, upper-case "
                     "hex): only writes to .Register.Settings" +
                     f.leaf.registerPath + " are decoded",
                 "name the register as the receivers do, such as .Q1.R005 or .I2C_0A.R1F"};
       }},
      {"register-two-leaves", Severity::kWarning, false,
       [](const LeafFacts& f) { return f.watching && f.earlierOfRegister != nullptr; },
       [](const LeafFacts& f) -> RuleText {
         // The checker keeps the first watching leaf of a register as its owner, so with three
         // leaves on one register the second and the third both name the first.
         const std::string first = f.earlierOfRegister->label();
         return {"the register " + f.leaf.registerPath + " is named by " + first +
                     " too: every change of it is decoded by both, " + first +
                     "'s decoder first and this leaf's after it, so where both write one "
                     "parameter this leaf's write stays",
                 "merge the two leaves' records into one leaf"};
       }},
  };
  return rules;
}

// The order carries meaning: the refusals end the walk first, then come the findings on how the
// text was split, then writes-nothing ends it, so the entries below that see only fields that
// write. Entries that do not end add up: offset 40 with 30 bits gives offset-modulo, and then
// past-bit-31 because 8 + 30 is above 32.
const std::vector<RecordRule>& recordRules() {
  static const std::vector<RecordRule> rules = {
      {"record-too-long", Severity::kError, true,
       [](const RecordFacts& f) { return f.record.parse == RecordParse::kTooLong; },
       [](const RecordFacts& f) -> RuleText {
         return {"the record has " + std::to_string(f.record.text.size()) +
                     " characters, over the " +
                     std::to_string(ParameterRecordState::kMaxRecordLength) +
                     " the manager accepts: it is refused, and the next record carries on from "
                     "the one before",
                 "shorten the names"};
       }},
      {"record-name-too-long", Severity::kError, true,
       [](const RecordFacts& f) { return f.record.parse == RecordParse::kNameTooLong; },
       [](const RecordFacts&) -> RuleText {
         return {"its group or parameter is longer than " +
                     std::to_string(ParameterField::kMaxNameLength) +
                     " characters: the record is refused, and the next record carries on from "
                     "the one before",
                 "shorten the group or parameter name"};
       }},
      {"carried-over", Severity::kWarning, false,
       [](const RecordFacts& f) { return carriedFields(f.record) != 0; },
       [](const RecordFacts& f) -> RuleText {
         const RecordEntry& record = f.record;
         const unsigned int carried = carriedFields(record);
         // The loop goes from bit 0 up, so the fields are listed in record order. A mask of 0x06
         // lists spare and valueType, each with the value taken over.
         std::string list;
         for (int i = 0; i < ParameterRecordState::kFieldCount; ++i) {
           if ((carried >> i) & 1u)
             list += std::string(list.empty() ? "" : ", ") + kFieldNames[i] + " " +
                     fieldValue(record.state, i);
         }
         // With fewer than six commas the last piece is the offset, whatever
         // it was meant to be.
         std::string offsetFrom;
         if (record.pieces.commas < kOffsetField) {
           // For the text 5,0,12,7 the last comma is the third and the quoted piece is 7. A text
           // with no comma is one single piece and is quoted whole.
           const size_t comma = record.text.rfind(',');
           offsetFrom = ", and reads its last piece \"" +
                        (comma == std::string::npos ? record.text : record.text.substr(comma + 1)) +
                        "\" as bitOffset " + fieldValue(record.state, kOffsetField);
         }
         return {"the record has " + std::to_string(record.pieces.commas) +
                     " commas, not 6: it takes " + list + " from " + carriedFrom(record) +
                     offsetFrom,
                 "write all seven fields"};
       }},
      {"extra-fields", Severity::kWarning, false,
       [](const RecordFacts& f) { return f.record.pieces.ignoredTail(); },
       [](const RecordFacts& f) -> RuleText {
         return {"the record has " + std::to_string(f.record.pieces.commas) +
                     " commas, not 6: the text from the seventh comma on is ignored, and "
                     "bitOffset takes " +
                     fieldValue(f.record.state, kOffsetField) + " from " + carriedFrom(f.record),
                 "write exactly seven fields"};
       }},
      {"writes-nothing", Severity::kWarning, true,
       [](const RecordFacts& f) { return f.write == FieldWrite::kNone; },
       [](const RecordFacts& f) -> RuleText {
         // Ending here also keeps the record out of the overlap index and the writer map, so its
         // bits and its name cannot clash with those of a later record.
         return {"value type " + std::to_string(f.record.field.valueType) +
                     " writes nothing; only 1 (int), 6 (bool), 8 (bit32) and 12 (uint) write",
                 "use one of the four value types"};
       }},
      {"bad-parameter-name", Severity::kError, false,
       [](const RecordFacts& f) { return !f.elementCanExist; },
       [](const RecordFacts& f) -> RuleText {
         // Shows the name as the record spells it, because an element that cannot exist has no
         // platform path to show.
         return {std::string("the parameter element ") + f.written +
                     " cannot exist (an empty level, or one of \": * ? ;\"): every write of it "
                     "fails",
                 "give the record a group and a parameter name"};
       }},
      {"name-ends-in-dot", Severity::kWarning, false,
       [](const RecordFacts& f) { return f.elementCanExist && f.element != f.written; },
       [](const RecordFacts& f) -> RuleText {
         // An empty parameter name leaves the separator after the group as the last character, so
         // it ends up here too; the advice differs because there is then no dot in the parameter
         // to drop.
         return {std::string("the parameter element ") + f.written +
                     " ends in '.', which the platform drops: the record writes " + f.element,
                 f.record.field.parameter[0] == '\0'
                     ? "give the record a parameter name"
                     : "drop the '.' at the end of the parameter name"};
       }},
      {"offset-modulo", Severity::kWarning, false,
       [](const RecordFacts& f) {
         // The offset is signed, so both ends are tested. An offset of 35 is used as 3, and the
         // advice names the offset already in effect, so following it leaves the decoding as it
         // is.
         return f.record.field.bitOffset < 0 || f.record.field.bitOffset >= kRegisterBits;
       },
       [](const RecordFacts& f) -> RuleText {
         return {"bitOffset " + std::to_string(f.record.field.bitOffset) +
                     " is outside 0..31: it is taken modulo 32, as " + std::to_string(f.offset),
                 "write the offset as " + std::to_string(f.offset)};
       }},
      {"width-below-one", Severity::kWarning, false,
       [](const RecordFacts& f) { return f.record.field.bitCount < 1; },
       [](const RecordFacts& f) -> RuleText {
         return {"bitCount " + std::to_string(f.record.field.bitCount) + " reads one bit",
                 "write the bit count as 1"};
       }},
      {"width-above-32", Severity::kWarning, false,
       [](const RecordFacts& f) { return f.record.field.bitCount > kRegisterBits; },
       [](const RecordFacts& f) -> RuleText {
         // The width is then 32, so unless the effective offset is 0 the past-bit-31 entry holds
         // as well.
         return {"bitCount " + std::to_string(f.record.field.bitCount) + " reads 32 bits",
                 "write the bit count as 32 or less"};
       }},
      {"past-bit-31", Severity::kWarning, false,
       [](const RecordFacts& f) { return static_cast<int>(f.offset) + f.width > kRegisterBits; },
       [](const RecordFacts& f) -> RuleText {
         // A field of 8 bits at bit 28 would end at 36, so it reads only bits 28 to 31 and the
         // advised count is 32 - 28 = 4. With 8 bits at bit 24 the sum is exactly 32 and the rule
         // does not hold.
         return {"the field of " + std::to_string(f.width) + " bits at bit " +
                     std::to_string(f.offset) + " reaches past bit 31: it reads only " +
                     bitRangeText(f.coverage),
                 "lower the bit count to " +
                     std::to_string(kRegisterBits - static_cast<int>(f.offset)) + " or the offset"};
       }},
      {"bool-wider-than-one", Severity::kWarning, false,
       [](const RecordFacts& f) { return f.write == FieldWrite::kBool && f.width > 1; },
       [](const RecordFacts& f) -> RuleText {
         // Names the effective offset, so the bit is the one read in the register even when the
         // record gives 32 or more.
         return {"a bool field of " + std::to_string(f.width) +
                     " bits writes only its lowest bit, bit " + std::to_string(f.offset),
                 "make the bit count 1, or use value type 12 (uint)"};
       }},
      // One finding per field, however many earlier fields it meets: the
      // first few are named and the rest counted.
      {"overlap", Severity::kWarning, false,
       [](const RecordFacts& f) { return f.overlaps().count > 0; },
       [](const RecordFacts& f) -> RuleText {
         const OverlapIndex::Overlaps& overlaps = f.overlaps();
         if (overlaps.count == 1) {
           const RecordEntry* earlier = overlaps.first.front();
           const unsigned int shared = sharedBits(f.coverage, fieldCoverage(earlier->field));
           // Clearing the lowest set bit leaves zero when a single bit is shared, which picks the
           // singular. Bits 4 to 7 against bits 6 to 9 share 0xC0, and 0xC0 & 0xBF is 0x80, so the
           // text takes the plural.
           const bool one = (shared & (shared - 1)) == 0;
           return {bitRangeText(shared) + (one ? " also belongs to " : " also belong to ") +
                       earlier->label() + ", " + earlier->parameterName(),
                   "check the bit counts and offsets of both records"};
         }
         std::string list;
         for (const RecordEntry* earlier : overlaps.first) {
           list += (list.empty() ? "" : "; ") +
                   bitRangeText(sharedBits(f.coverage, fieldCoverage(earlier->field))) + " with " +
                   earlier->label() + ", " + earlier->parameterName();
         }
         // The count covers all the fields met, while the list holds only the ones kept by name: 9
         // met and 4 kept adds "and 5 more".
         if (overlaps.count > overlaps.first.size())
           list += "; and " + std::to_string(overlaps.count - overlaps.first.size()) + " more";
         return {
             "it shares bits with " + std::to_string(overlaps.count) + " earlier fields: " + list,
             "check the bit counts and offsets of these records"};
       }},
      {"same-element", Severity::kWarning, false,
       [](const RecordFacts& f) { return f.earlierWriter() != nullptr; },
       [](const RecordFacts& f) -> RuleText {
         // The holds function has already found the writer, so the pointer is not null here. It is
         // the first record to write the element: a third such record names the first and not the
         // second.
         const ElementWriter& writer = *f.earlierWriter();
         // Leaves are compared by address, which works because both pointers lead into the same
         // configuration. The leaf is named only when the earlier writer sits in another one.
         const std::string where = writer.leaf == &f.leaf
                                       ? writer.record->label()
                                       : writer.record->label() + " of " + writer.leaf->label();
         return {"the parameter element " + f.element + " is written by " + where +
                     " too: the later write wins",
                 "give one of the two records another group or parameter name"};
       }},
  };
  return rules;
}
