/*
 * Works out, without writing anything, which parameter values a register dump turns into and where
 * those writes would go wrong. decodeDump unpacks the dump, finds the leaves watching each
 * register and gathers the parameter writes of their accepted records. markWrites then takes that
 * result, looks up the target elements in the existing instances and files the troubled ones under
 * marks. The text functions turn a finished mark into one message. Results hold pointers into the
 * configuration, which must outlive them unchanged.
 */
#include "DumpDecode.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "ReceptionDp.h"
#include "ValueText.h"

namespace {

constexpr size_t kHexRoom = 16;  // "0x" and eight digits

std::string hex32(unsigned int value) {
  char text[kHexRoom];
  // The zero padding fixes the length at ten characters, so 11 of the 16 bytes are used, the
  // closing NUL included.
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Files `instance` under the mark of its outcome and kind, unless the write
// lands as it is.
void addMark(std::vector<WriteMark>& marks, WriteOutcome outcome, const ElementInfo& info,
             const std::string& instance) {
  if (outcome == WriteOutcome::kWritten)
    return;
  // An absent element has no kind, and the empty text lets all its instances share one mark.
  // Existing elements are split by kind, so two refused instances with different kinds make two
  // marks.
  const std::string kind = info.exists ? elementKindText(info) : std::string();
  for (WriteMark& mark : marks) {
    if (mark.outcome == outcome && mark.kind == kind) {
      mark.instances.push_back(instance);
      return;
    }
  }
  marks.push_back(WriteMark{outcome, kind, {instance}});
}

void markParameters(const DpIdentification& ident, const std::string& instance,
                    std::vector<ParameterWrite>& writes) {
  for (ParameterWrite& w : writes) {
    const ElementInfo info = lookupElement(ident, instance, w.element);
    addMark(w.marks, parameterWriteOutcome(info, w.write), info, instance);
  }
}

// The instance datapoints of the range that exist.
std::vector<std::string> existingInstances(const Configuration& config,
                                           const DpIdentification& ident) {
  std::vector<std::string> found;
  for (const std::string& name : config.instances) {
    DpIdentifier id;
    // Only an answer of 1 counts as found. A name dropped here is neither looked up for elements
    // nor counted by markWrites.
    if (ident.getId(name.c_str(), id) == 1)
      found.push_back(name);
  }
  return found;
}

// "bool in NAME" or "missing in NAME": where the mark holds.
std::string markPlace(const WriteMark& mark) {
  return (mark.outcome == WriteOutcome::kMissing ? std::string("missing") : mark.kind) + " in " +
         instancesText(mark.instances);
}

}  // namespace

std::vector<const LeafEntry*> watchingLeaves(const Configuration& config,
                                             const std::string& registerPath) {
  std::vector<const LeafEntry*> watching;
  for (const LeafEntry& leaf : config.leaves) {
    if (!leaf.read || leaf.registerPath != registerPath)
      continue;
    // A matching path is not enough: a leaf without a single accepted record subscribes to nothing
    // and is passed over.
    const bool subscribes = std::any_of(leaf.records.begin(), leaf.records.end(),
                                        [](const RecordEntry& r) { return r.accepted(); });
    if (subscribes)
      watching.push_back(&leaf);
  }
  return watching;
}

// Gives one entry for each accepted record that writes, in record order. Two records on one
// parameter both appear, the later one last.
std::vector<ParameterWrite> decodeRegister(const LeafEntry& leaf, unsigned int value) {
  std::vector<ParameterWrite> writes;
  for (const RecordEntry& record : leaf.records) {
    if (!record.accepted())
      continue;
    const FieldWrite write = fieldWriteOf(record.field.valueType);
    // An accepted record can still have a value type that writes nothing, so this test is needed
    // besides accepted().
    if (write == FieldWrite::kNone)
      continue;
    ParameterWrite out;
    out.element = parameterElement(record.field);
    out.write = write;
    out.value = writtenValue(write, fieldBits(record.field, value));
    out.leaf = &leaf;
    out.record = &record;
    writes.push_back(std::move(out));
  }
  return writes;
}

DumpDecode decodeDump(const Configuration& config, const std::vector<unsigned int>& dump) {
  DumpDecode result;
  // sizeof counts the closing NUL, hence the minus one. Cutting the prefix leaves the form that a
  // leaf's registerPath has: ".Register.Readings.Q1.R005" becomes ".Q1.R005".
  const size_t prefix = sizeof(kRegisterReadingsPrefix) - 1;
  ReceptionDp::unpackDump(
      dump.data(), static_cast<int>(dump.size()), [&](const char* element, unsigned int value) {
        RegisterWriteOut reg;
        reg.element = element;
        reg.value = value;
        reg.leaves = watchingLeaves(config, reg.element.substr(prefix));
        for (const LeafEntry* leaf : reg.leaves) {
          std::vector<ParameterWrite> writes = decodeRegister(*leaf, value);
          std::move(writes.begin(), writes.end(), std::back_inserter(reg.parameters));
        }
        result.registers.push_back(std::move(reg));
      });
  // The division leaves out an incomplete last record, which the remainder below reports. The
  // first value of each whole record is its kind, and notes number the records from 1.
  const size_t records = dump.size() / ReceptionDp::kDumpRecordSize;
  for (size_t r = 0; r < records; ++r) {
    const unsigned int kind = dump[r * ReceptionDp::kDumpRecordSize];
    if (kind != ReceptionDp::kQKind && kind != ReceptionDp::kI2cKind)
      result.notes.push_back("dump record " + std::to_string(r + 1) + " is of kind " +
                             std::to_string(kind) + ": skipped");
  }
  if (dump.size() % ReceptionDp::kDumpRecordSize != 0)
    result.notes.push_back(std::to_string(dump.size() % ReceptionDp::kDumpRecordSize) +
                           " value(s) after the last whole record: ignored");
  for (const RegisterWriteOut& reg : result.registers) {
    if (reg.leaves.empty())
      result.notes.push_back(reg.element +
                             " is watched by no leaf: no parameter is decoded from it");
  }
  return result;
}

size_t markWrites(const Configuration& config, const DpIdentification& ident, DumpDecode& decoded) {
  const std::vector<std::string> instances = existingInstances(config, ident);
  // With instances as the outer loop, each mark lists them in configuration order. Marks are added
  // to and never cleared, so a second call on the same decode would list the troubled instances
  // twice.
  for (const std::string& instance : instances) {
    for (RegisterWriteOut& reg : decoded.registers) {
      const ElementInfo info = lookupElement(ident, instance, reg.element);
      const WriteOutcome outcome = registerWriteOutcome(info);
      addMark(reg.marks, outcome, info, instance);
      // A converted register value still lands, so its parameters are looked up too. They keep the
      // values decoded from the dump's number, not from the converted one.
      if (outcome == WriteOutcome::kWritten || outcome == WriteOutcome::kConverted)
        markParameters(ident, instance, reg.parameters);
    }
  }
  return instances.size();
}

size_t markWrites(const Configuration& config, const DpIdentification& ident,
                  std::vector<ParameterWrite>& writes) {
  const std::vector<std::string> instances = existingInstances(config, ident);
  for (const std::string& instance : instances)
    markParameters(ident, instance, writes);
  return instances.size();
}

Severity markSeverity(const WriteMark& mark) {
  // A converted write still arrives in some form, while a missing or refused one leaves nothing in
  // the element.
  return mark.outcome == WriteOutcome::kConverted ? Severity::kWarning : Severity::kError;
}

std::string registerMarkText(const WriteMark& mark, bool decoded) {
  switch (mark.outcome) {
    case WriteOutcome::kMissing:
      return markPlace(mark) + ": the receiver's write logs \" Does Not Exist\"" +
             (decoded ? " and no leaf's decoder sees the value, so none of its parameters is "
                        "written there"
                      : "");
    case WriteOutcome::kRefused:
      return markPlace(mark) +
             ": the receiver's 32-bit write is refused five times and the manager exits";
    // kWritten does not get here from markWrites, because addMark files no mark for it.
    default:
      return markPlace(mark) + ": the element does not hold the 32-bit value as it is";
  }
}

std::string parameterMarkText(const WriteMark& mark, FieldWrite write) {
  switch (mark.outcome) {
    case WriteOutcome::kMissing:
      return markPlace(mark) + ": the write logs \" Does Not Exist\"";
    case WriteOutcome::kRefused:
      return markPlace(mark) + ": the write is refused five times and the manager exits";
    default:
      return markPlace(mark) + ": the " + kindName(writtenKind(write)) + " is converted on the way";
  }
}

std::string formatWritten(FieldWrite write, long long value) {
  switch (write) {
    case FieldWrite::kBool:
      return value != 0 ? "true" : "false";
    case FieldWrite::kBit32:
      // The bits are carried as a long long, and the cast brings them back to the 32 bits that
      // hex32 prints: 42480 gives "0x0000A5F0".
      return hex32(static_cast<unsigned int>(value));
    default:
      return std::to_string(value);
  }
}
