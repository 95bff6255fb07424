/*
 * Turns the results of check, layout and decode into JSON through a JsonWriter. Each to_json
 * overload writes one object, its members in the order of the calls, and the larger results hand
 * their nested lists to the writer. The marks of a write go through one shared helper, which takes
 * the sentence for a mark from its caller, since the wording depends on the write. Nothing is
 * changed or kept here, but the leaf and record pointers are followed unchecked, so they must be
 * set and their configuration still alive.
 */
#include "ResultJson.h"

#include "ValueText.h"

namespace {

const char* outcomeName(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::kWritten:
      return "written";
    case WriteOutcome::kConverted:
      return "converted";
    case WriteOutcome::kMissing:
      return "missing";
    // Leaves the switch for the shared return below, which also gives a value outside the
    // enumerators a name.
    case WriteOutcome::kRefused:
      break;
  }
  return "refused";
}

// The marks of one write; `text` gives each one's sentence, which depends
// on the write.
template <typename Text>
void writeMarks(JsonWriter& w, const std::vector<WriteMark>& marks, Text text) {
  // Writes only the array, so the caller must have written its key just before.
  w.beginArray();
  for (const WriteMark& mark : marks) {
    w.beginObject();
    w.member("severity", severityName(markSeverity(mark)));
    w.member("outcome", outcomeName(mark.outcome));
    w.member("elementKind", mark.kind);
    w.member("instances", mark.instances);
    w.member("what", text(mark));
    w.endObject();
  }
  w.endArray();
}

}  // namespace

void to_json(JsonWriter& w, const Finding& f) {
  w.beginObject();
  w.member("severity", severityName(f.severity));
  w.member("code", f.code);
  w.member("leaf", f.leaf);
  w.member("record", f.record);
  w.member("recordText", f.recordText);
  w.member("instances", f.instances);
  w.member("what", f.what);
  w.member("todo", f.todo);
  w.endObject();
}

void to_json(JsonWriter& w, const LayoutField& f) {
  const ParameterField& field = f.record->field;
  w.beginObject();
  // A string of one character, so that the key is written as text such as "a" and not as a
  // character code.
  w.member("key", std::string(1, f.key));
  w.member("group", std::string(field.group));
  w.member("parameter", std::string(field.parameter));
  w.member("valueType", field.valueType);
  w.member("bitCount", field.bitCount);
  w.member("bitOffset", field.bitOffset);
  // A bit mask written as a number: a field that reads bits 4 to 7 gives 240.
  w.member("coverage", f.coverage);
  w.member("lane", f.lane);
  w.member("overlaps", f.overlaps);
  w.member("record", f.record->number);
  w.member("recordText", f.record->text);
  w.endObject();
}

// The lane count and the overlap mask are not written; each field carries its own lane and overlap
// flag.
void to_json(JsonWriter& w, const RegisterPicture& picture) {
  w.beginObject();
  w.member("leaf", picture.leaf->label());
  w.member("registerPath", picture.leaf->registerPath);
  w.member("fields", picture.fields);
  w.endObject();
}

void to_json(JsonWriter& w, const ParameterWrite& p) {
  w.beginObject();
  w.member("element", p.element);
  w.member("kind", kindName(writtenKind(p.write)));
  if (p.write == FieldWrite::kBool)
    w.member("value", p.value != 0);
  else
    w.member("value", p.value);
  w.member("record", p.record->number);
  w.key("marks");
  writeMarks(w, p.marks, [&](const WriteMark& m) { return parameterMarkText(m, p.write); });
  w.endObject();
}

void to_json(JsonWriter& w, const RegisterWriteOut& reg) {
  w.beginObject();
  w.member("element", reg.element);
  w.member("kind", "bit32");
  w.member("value", reg.value);
  // "leaf" is the first of "leaves", as it was when only one decoded.
  w.member("leaf", reg.leaves.empty() ? std::string() : reg.leaves.front()->label());
  // The leaves are pointers, so the array is written by hand with each one's label.
  w.key("leaves");
  w.beginArray();
  for (const LeafEntry* leaf : reg.leaves)
    w.value(leaf->label());
  w.endArray();
  w.key("marks");
  // The sentence for a mark depends on whether any leaf decodes this register.
  writeMarks(w, reg.marks,
             [&](const WriteMark& m) { return registerMarkText(m, !reg.leaves.empty()); });
  w.member("parameters", reg.parameters);
  w.endObject();
}

void to_json(JsonWriter& w, const DumpDecode& decoded) {
  w.beginObject();
  w.member("registers", decoded.registers);
  w.member("notes", decoded.notes);
  w.endObject();
}

// The leaf is followed without a check; commandDecode sets it only after findLeaf has found one.
void to_json(JsonWriter& w, const RegisterDecode& decoded) {
  w.beginObject();
  w.member("leaf", decoded.leaf->label());
  w.member("registerPath", decoded.leaf->registerPath);
  w.member("value", decoded.value);
  w.member("parameters", decoded.parameters);
  w.member("notes", decoded.notes);
  w.endObject();
}
