// Feeds arbitrary text to name resolution and pattern expansion: every
// identifier that comes back must name something and read back under its
// canonical name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DpIdentification.h"

namespace {

// Built on the first call and shared by all later inputs; it is handed out const, so each input
// meets the same names.
const DpIdentification& identification() {
  static DpIdentification* names = [] {
    auto* d = new DpIdentification();
    const unsigned int type = d->defineType(DpTypeNode::structure(
        "Unit", {DpTypeNode::structure("Register", {DpTypeNode::leaf("R005", DPEL_BIT32),
                                                    DpTypeNode::leaf("R1F", DPEL_BIT32)}),
                 DpTypeNode::leaf("Data", DPEL_DYN_UINT), DpTypeNode::leaf("Blob", DPEL_BLOB)}));
    d->createDatapoint("Cfg", type);
    // This name is a prefix of the next one, and "Cfg" differs from "CFG" only in case, so a
    // lookup that mixes them up yields another identifier.
    d->createDatapoint("CFG/CfgV2_01", type);
    d->createDatapoint("CFG/CfgV2_010", type);
    return d;
  }();
  return *names;
}

void checkReadsBack(const DpIdentification& names, const DpIdentifier& id) {
  std::string canonical;
  if (names.getName(id, canonical) == 0)
    __builtin_trap();
  DpIdentifier again;
  // Comparing the identifiers also catches a canonical name that resolves, but to a different
  // element.
  if (names.getId(canonical.c_str(), again) == 0 || again != id)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const DpIdentification& names = identification();
  // The copy adds the terminator the input lacks; lookups stop at the first NUL, so "Cfg\0x" is
  // tried as "Cfg".
  const std::string text(reinterpret_cast<const char*>(data), size);
  DpIdentifier id;
  if (names.getId(text.c_str(), id) != 0)
    checkReadsBack(names, id);
  std::vector<DpIdentifier> ids;
  if (names.getIdSet(text.c_str(), ids) != 0) {
    for (const DpIdentifier& match : ids)
      checkReadsBack(names, match);
  }
  return 0;
}
