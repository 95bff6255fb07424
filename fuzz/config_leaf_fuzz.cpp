// Feeds a whole configuration leaf through the manager on the in-process
// engine: the first four bytes are the register's value, the rest the
// leaf's records, one per line. The loader reads the leaf and builds the
// decoder, which decodes the register's first values; every parameter
// element then holds what the last record that writes it computes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../handler/tests/TestSupport.h"

namespace {

// Far more than the format's 32 records; each record costs every delivery
// one write per record, so the bound keeps one input fast.
constexpr size_t kMaxRecords = 48;
constexpr char kConfigDp[] = "kvQELDefaultConfig";
constexpr char kLeaf[] = "kvQELDefaultConfig.X.Q1.R005";

// The parameter elements of the instance, with the value type code that
// writes each one's own kind.
const std::map<std::string, int> kParameters = {{"G.I", 1}, {"G.B", 6}, {"G.X", 8}, {"G.U", 12}};

unsigned int decoded(unsigned int v, const ParameterField& f) {
  unsigned int x = (v >> (static_cast<unsigned int>(f.bitOffset) & 31u)) &
                   RegisterDecoder::fieldMask(f.bitCount);
  return f.valueType == 6 ? (x & 1u) : x;
}

unsigned int current(const DpEngine& engine, const std::string& element, int valueType) {
  switch (valueType) {
    case 1:
      return static_cast<unsigned int>(qeltest::valueOf<IntegerVar>(engine, element));
    case 6:
      return qeltest::valueOf<BitVar>(engine, element) ? 1u : 0u;
    case 8:
      return static_cast<unsigned int>(qeltest::valueOf<Bit32Var>(engine, element));
    default:
      return qeltest::valueOf<UIntegerVar>(engine, element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::ostringstream* sink = [] {
    auto* s = new std::ostringstream;
    std::cout.rdbuf(s->rdbuf());  // the decoders' log lines stay off the console
    return s;
  }();
  sink->str("");
  if (size < 4)
    return 0;
  unsigned int v = 0;
  std::memcpy(&v, data, 4);
  std::vector<std::string> records(1);
  for (size_t i = 4; i < size; ++i) {
    if (data[i] == '\n') {
      if (records.size() == kMaxRecords)
        break;
      records.emplace_back();
    } else {
      records.back() += static_cast<char>(data[i]);
    }
  }

  qeltest::Sandbox box;
  DpEngine& engine = box.engine();
  qeltest::defineConfig(engine, kConfigDp, {"X.Q1.R005"});
  qeltest::LeafList extra = {
      {"Register.Readings.Q1.R005", DPEL_BIT32}, {"Register.Settings.Q1.R005", DPEL_BIT32},
      {"Parameter.Readings.G.I", DPEL_INT},      {"Parameter.Readings.G.B", DPEL_BOOL},
      {"Parameter.Readings.G.X", DPEL_BIT32},    {"Parameter.Readings.G.U", DPEL_UINT}};
  qeltest::defineInstances(engine, kConfigDp, 1, 1, extra);
  const std::string instance = QELConfig::instanceDpName(kConfigDp, 1);
  qeltest::setRecords(engine, kLeaf, records);
  // Both register elements hold the value, so every first delivery decodes it.
  engine.set((instance + ".Register.Readings.Q1.R005").c_str(), Bit32Var(Bit32(v)));
  engine.set((instance + ".Register.Settings.Q1.R005").c_str(), Bit32Var(Bit32(v)));

  QELHandler& handler = box.startHandler("", "V2_01", "V2_01");
  QELConfig* config = handler.getConfig();
  if (!box.pumpUntil([&] { return config->getDecoderCount() == 1; }, 100))
    __builtin_trap();
  const RegisterDecoder* decoder = config->getDecoder(0);
  long fields = 0;
  for (const ParameterField* f = decoder->getFields(); f != nullptr; f = f->nextField)
    ++fields;
  if (fields > static_cast<long>(records.size()))
    __builtin_trap();
  // One subscription of each register element per field, each delivering once.
  if (!box.pumpUntil([&] { return decoder->getDecodeCount() == 2 * fields; }, 1000))
    __builtin_trap();

  // Keyed by the element each write lands on: "U." names G.U as "U" does.
  std::map<std::string, const ParameterField*> last;
  for (const ParameterField* f = decoder->getFields(); f != nullptr; f = f->nextField) {
    std::string element;
    if (fieldWriteOf(f->valueType) != FieldWrite::kNone && parameterElementPath(*f, element))
      last[element] = f;
  }
  for (const auto& p : kParameters) {
    const std::string element = ".Parameter.Readings." + p.first;
    auto it = last.find(element);
    // A write of another kind converts or is refused; only the own kind is exact.
    if (it == last.end() || it->second->valueType != p.second)
      continue;
    if (current(engine, instance + element, p.second) != decoded(v, *it->second))
      __builtin_trap();
  }
  return 0;
}
