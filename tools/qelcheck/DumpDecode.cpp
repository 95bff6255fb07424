#include "DumpDecode.h"

#include <cstdio>

#include "ReceptionDp.h"

namespace {

constexpr size_t kHexRoom = 16;  // "0x" and eight digits

std::string hex32(unsigned int value) {
  char text[kHexRoom];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

const LeafEntry* watchingLeaf(const Configuration& config, const std::string& registerPath) {
  for (const LeafEntry& leaf : config.leaves) {
    if (!leaf.read || leaf.registerPath != registerPath)
      continue;
    for (const RecordEntry& record : leaf.records) {
      if (record.accepted())
        return &leaf;
    }
  }
  return nullptr;
}

std::vector<ParameterWrite> decodeRegister(const LeafEntry& leaf, unsigned int value) {
  std::vector<ParameterWrite> writes;
  for (const RecordEntry& record : leaf.records) {
    if (!record.accepted())
      continue;
    const FieldWrite write = fieldWriteOf(record.field.valueType);
    if (write == FieldWrite::kNone)
      continue;
    char element[kParameterElementRoom];
    formatParameterElement(record.field, element);
    ParameterWrite out;
    out.element = element;
    out.write = write;
    out.value = writtenValue(write, fieldBits(record.field, value));
    out.record = &record;
    writes.push_back(std::move(out));
  }
  return writes;
}

DumpDecode decodeDump(const Configuration& config, const std::vector<unsigned int>& dump) {
  DumpDecode result;
  const size_t prefix = sizeof(kRegisterReadingsPrefix) - 1;
  ReceptionDp::unpackDump(dump.data(), static_cast<int>(dump.size()),
                          [&](const char* element, unsigned int value) {
                            RegisterWriteOut reg;
                            reg.element = element;
                            reg.value = value;
                            reg.leaf = watchingLeaf(config, reg.element.substr(prefix));
                            if (reg.leaf != nullptr)
                              reg.parameters = decodeRegister(*reg.leaf, value);
                            result.registers.push_back(std::move(reg));
                          });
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
    if (reg.leaf == nullptr)
      result.notes.push_back(reg.element + " is watched by no leaf: only the register is written");
  }
  return result;
}

std::string formatWritten(FieldWrite write, long long value) {
  switch (write) {
    case FieldWrite::kBool:
      return value != 0 ? "true" : "false";
    case FieldWrite::kBit32:
      return hex32(static_cast<unsigned int>(value));
    default:
      return std::to_string(value);
  }
}
