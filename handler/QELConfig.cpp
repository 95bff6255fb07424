#include "QELConfig.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "LogStamp.h"
#include "Manager.h"
#include "ReceptionDp.h"
#include "RegisterDecoder.h"
#include "RuvLock.h"
#include "TextFields.h"

namespace {

constexpr int kExitStatus = 0;         // the manager always ends with status 0
constexpr size_t kIdPrefixLength = 3;  // "V2_" in front of the number of an id text
constexpr int kLastPaddedId = 9;       // ids below 10 get one leading zero
// Room for "V2_0" and the longest int; the format never comes near it.
constexpr size_t kSuffixRoom = 24;
// Each retry of the leaf listing doubles its room; this many doublings
// cover any configuration that fits in memory.
constexpr int kMaxListingAttempts = 20;

}  // namespace

QELConfig::QELConfig(const char* configDpName, ApiManager* manager, const char* firstIdText,
                     const char* lastIdText)
    : DpObject(configDpName, manager),
      lastId_(idFromText(lastIdText)),
      firstId_(idFromText(firstIdText)),
      configDpName_(configDpName) {
  if (getDpName()[0] == '\0') {
    std::cout << " QEL Config does not exist, exiting..." << std::endl;
    Manager::exit(kExitStatus);
  }
  std::vector<char> names;
  std::vector<ValueTypeCode> codes;
  const int namesSize = listLeaves(names, codes);

  size_t index = 0;
  for (int offset = 0; offset < namesSize;
       offset += static_cast<int>(std::strlen(&names[offset])) + 1, ++index) {
    const char* leaf = &names[offset];
    // The listing gives one code per name; a name without one is read.
    const ValueTypeCode code = index < codes.size() ? codes[index] : VTC_DYN_TEXT;
    switch (leafReadOf(leaf, code)) {
      case LeafRead::kRead:
        dpGet(std::strchr(leaf, '.'));
        break;
      case LeafRead::kNoElement:
        break;
      case LeafRead::kUnsupported:
        printHandlerStamp();
        std::cout << "*** QEL Config leaf of an unsupported type, not read: " << leaf << std::endl;
        break;
      case LeafRead::kNameTooLong:
        printHandlerStamp();
        std::cout << "*** QEL Config leaf name is too long, not read: " << leaf << std::endl;
        break;
    }
  }

  // A 64-bit counter: a range that ends at INT_MAX must not wrap.
  for (long long id = firstId_; id <= lastId_; ++id) {
    const std::string name = instanceDpName(configDpName_, static_cast<int>(id));
    receivers_.push_back(new ReceptionDp(name.c_str(), getManager()));
  }
}

QELConfig::~QELConfig() = default;

QELConfig::LeafRead QELConfig::leafReadOf(const char* leafName, ValueTypeCode code) {
  if (std::strchr(leafName, '.') == nullptr)
    return LeafRead::kNoElement;
  // A leaf of no kind a value can be read of holds no records; the leaves
  // after it are read as usual.
  if (code == VTC_UNSUPPORTED)
    return LeafRead::kUnsupported;
  // The leaf's canonical name is the configuration datapoint's canonical
  // name plus the element, so this is the read's whole name.
  if (!fitsFullName(leafName, "", kOnlineValue))
    return LeafRead::kNameTooLong;
  return LeafRead::kRead;
}

int QELConfig::listLeaves(std::vector<char>& names, std::vector<ValueTypeCode>& codes) {
  const int counted = std::max(countElements(configDpName_), 1);
  // The count announces at least as many leaves as the listing gives; the
  // names may be longer than kLeafNameRoom, and then the room doubles until
  // every name fits.
  long long codeRoom = counted;
  long long namesRoom = static_cast<long long>(counted) * kLeafNameRoom;
  int namesSize = 0;
  int codeCount = 0;
  for (int attempt = 0; attempt < kMaxListingAttempts; ++attempt) {
    codes.assign(static_cast<size_t>(codeRoom), VTC_UNSUPPORTED);
    names.assign(static_cast<size_t>(namesRoom), '\0');
    codeCount = 0;
    namesSize = 0;
    if (collectElements(configDpName_, codes.data(), static_cast<int>(codeRoom), codeCount,
                        names.data(), static_cast<int>(namesRoom), namesSize) != 0) {
      codes.resize(static_cast<size_t>(codeCount));
      return namesSize;
    }
    codeRoom = std::min<long long>(codeRoom * 2, INT_MAX);
    namesRoom = std::min<long long>(namesRoom * 2, INT_MAX);
  }
  // What was listed is complete names only; work with those.
  printHandlerStamp();
  std::cout << "*** QEL Config leaves could not all be listed; using the first " << namesSize
            << " bytes of names" << std::endl;
  codes.resize(static_cast<size_t>(codeCount));
  return namesSize;
}

void QELConfig::onValue(ElementItem* item) {
  RuvLockGuard lock;
  char* records = nullptr;
  const int count = item->getTextList(&records);
  const char* element = item->getElementName();
  for (long long id = firstId_; id <= lastId_; ++id) {
    const std::string name = instanceDpName(configDpName_, static_cast<int>(id));
    const RegisterDecoder::Refusals refusals =
        id == firstId_ ? RegisterDecoder::Refusals::kReport : RegisterDecoder::Refusals::kQuiet;
    decoders_.push_back(
        new RegisterDecoder(name.c_str(), getManager(), records, count, element, refusals));
  }
  delete[] records;
}

int QELConfig::idFromText(const char* idText) {
  const size_t length = std::strlen(idText);
  return readDecimal(idText + std::min(length, kIdPrefixLength), idText + length);
}

std::string QELConfig::instanceDpName(const char* configDpName, int id) {
  char suffix[kSuffixRoom];
  std::snprintf(suffix, sizeof suffix, id > kLastPaddedId ? "V2_%d" : "V2_0%d", id);
  std::string name(configDpName);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  name += '/';
  name += configDpName;
  name += suffix;
  return name;
}
