// Feeds text to the value readers as dpctl and project files use them: the
// first byte picks the element's kind and whether the rest is a value text
// (dpctl's argument) or a JSON value (a project file's). A value that reads
// reads back equal from its plain text and from its JSON form.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ValueText.h"

namespace {

constexpr VariableType kKinds[] = {
    INTEGER_VAR,  UINTEGER_VAR, FLOAT_VAR,      BIT_VAR,         BIT32_VAR,    CHAR_VAR,
    TEXT_VAR,     TIME_VAR,     DYNINTEGER_VAR, DYNUINTEGER_VAR, DYNFLOAT_VAR, DYNBIT_VAR,
    DYNBIT32_VAR, DYNCHAR_VAR,  DYNTEXT_VAR,    DYNTIME_VAR,
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

void readsBack(const Variable& value, VariableType kind) {
  std::string problem;
  std::unique_ptr<Variable> fromPlain = variableFromText(formatPlain(value), kind, problem);
  if (fromPlain == nullptr || !(*fromPlain == value))
    __builtin_trap();
  std::unique_ptr<Variable> fromJson = variableFromJson(variableToJson(value), kind, problem);
  if (fromJson == nullptr || !(*fromJson == value))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const VariableType kind = kKinds[(data[0] >> 1) % kKindCount];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string problem;
  std::unique_ptr<Variable> value;
  if ((data[0] & 1) == 0) {
    value = variableFromText(text, kind, problem);
  } else {
    // Parsing is iterative; what comes after it must cope with any depth.
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(text, nullptr, false);
    if (json.is_discarded())
      return 0;
    value = variableFromJson(json, kind, problem);
  }
  if (value == nullptr) {
    if (problem.empty() || problem.find('\n') != std::string::npos)
      __builtin_trap();
    return 0;
  }
  if (value->isA() != kind)
    __builtin_trap();
  readsBack(*value, kind);
  return 0;
}
