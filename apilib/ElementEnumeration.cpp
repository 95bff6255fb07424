#include <climits>
#include <cstring>
#include <memory>

#include "DpObject.h"
#include "Manager.h"

// The walks below follow the platform's own way of listing a tree: every
// structure is widened with ".*" and walked again by its canonical name, so
// a leaf is always reported under the name the platform gives it.

namespace {

constexpr char kWiden[] = ".*";  // lists the direct children of a name
constexpr size_t kWidenLength = sizeof(kWiden) - 1;

// A private copy of `text` with room for ".*" behind it; the caller's
// pattern is never changed. The copy is sized to the text, so no pattern is
// too long for it.
std::unique_ptr<char[]> workingCopy(const char* text) {
  size_t length = std::strlen(text);
  std::unique_ptr<char[]> copy(new char[length + kWidenLength + 1]);
  std::memcpy(copy.get(), text, length + 1);
  return copy;
}

// Hands every ';'-separated part of `text` but the last to `each`, in order,
// and returns the last part. The parts are cut in place.
template <typename Each>
char* splitParts(char* text, Each each) {
  for (char* cut = std::strchr(text, ';'); cut != nullptr; cut = std::strchr(text, ';')) {
    *cut = '\0';
    each(text);
    text = cut + 1;
  }
  return text;
}

// Appends ".*" to the `length` characters of a working copy, which has room
// for it.
void widen(char* part, size_t length) {
  std::memcpy(part + length, kWiden, kWidenLength + 1);
}

// A name with ':' twice (system prefix, then a config part) names an
// attribute; one with fewer names an element.
bool hasTwoColons(const char* name) {
  const char* first = std::strchr(name, ':');
  return first != nullptr && std::strchr(first + 1, ':') != nullptr;
}

// Identifier arrays and name texts from the platform belong to the caller.
struct IdSet {
  DpIdentifier* ids = nullptr;
  long count = 0;
  ~IdSet() { delete[] ids; }
};

struct PlatformName {
  char* text = nullptr;
  ~PlatformName() { delete[] text; }
};

// The outputs of one collectElements call from the caller's point of view,
// shared by every level of its recursion.
struct Listing {
  ValueTypeCode* codes;
  long long codeRoom;
  int& codeCount;
  long long namesRoom;  // bytes the caller gave at its `names` pointer
  long long namesUsed;  // bytes written there so far, by every level
  int& namesSize;
  bool full;  // a leaf did not fit: nothing more is listed
};

class Collector {
 public:
  Collector(DpObject& object, Listing& listing) : object_(object), listing_(listing) {}

  // Lists the leaves that `pattern` covers at `out`; returns where the next
  // name goes.
  char* collect(const char* pattern, char* out);

 private:
  // Stores one leaf at `out`, or marks the listing full when it does not fit.
  char* store(const char* name, ValueTypeCode code, char* out);
  char* walkSet(const IdSet& set, char* out);

  DpObject& object_;
  Listing& listing_;
};

char* Collector::store(const char* name, ValueTypeCode code, char* out) {
  long long length = static_cast<long long>(std::strlen(name)) + 1;
  if (listing_.codeCount >= listing_.codeRoom || listing_.namesUsed + length > listing_.namesRoom) {
    listing_.full = true;
    return out;
  }
  std::memcpy(out, name, static_cast<size_t>(length));
  listing_.namesUsed += length;
  listing_.namesSize += static_cast<int>(length);
  listing_.codes[listing_.codeCount] = code;
  ++listing_.codeCount;
  return out + length;
}

char* Collector::walkSet(const IdSet& set, char* out) {
  for (long i = 0; i < set.count && !listing_.full; ++i) {
    PlatformName name;
    Manager::getName(set.ids[i], name.text);
    if (name.text == nullptr) {
      continue;  // an identifier without a name cannot be listed
    }
    ValueTypeCode code = object_.typeCodeOf(set.ids[i], name.text);
    if (code == VTC_STRUCTURE) {
      out = collect(name.text, out);
      continue;
    }
    // A leaf of no known kind is listed with its code like any other, and
    // the leaves after it are listed too: the caller passes it over.
    out = store(name.text, code, out);
  }
  return out;
}

char* Collector::collect(const char* pattern, char* out) {
  if (listing_.full) {
    return out;
  }
  std::unique_ptr<char[]> copy = workingCopy(pattern);
  char* part = splitParts(copy.get(), [&](const char* each) { out = collect(each, out); });
  if (listing_.full) {
    return out;
  }

  DpIdentifier id;
  if (Manager::getId(part, id) == 0) {
    return out;
  }
  bool attribute = false;
  {
    PlatformName canonical;
    Manager::getName(id, canonical.text);
    attribute = canonical.text != nullptr && hasTwoColons(canonical.text);
  }
  size_t length = std::strlen(part);
  bool endsInDot = length > 0 && part[length - 1] == '.';
  if (!endsInDot && !attribute) {
    widen(part, length);
  }

  IdSet set;
  if (Manager::getIdSet(part, set.ids, set.count, 0) == 0) {
    return out;
  }
  if (set.count > 0) {
    return walkSet(set, out);
  }

  // Nothing below it: the name itself is the leaf, whatever its code.
  char* widened = std::strstr(part, kWiden);
  if (widened != nullptr) {
    *widened = '\0';
  }
  if (Manager::getId(part, id) == 0) {
    return out;
  }
  PlatformName name;
  Manager::getName(id, name.text);
  if (name.text == nullptr) {
    return out;
  }
  return store(name.text, object_.typeCodeOf(id, name.text), out);
}

}  // namespace

ValueTypeCode DpObject::typeCodeOf(const DpIdentifier& id, const char* name) {
  const DpIdentification* identification = Manager::getDpIdentificationPtr();
  if (identification == nullptr) {
    return VTC_UNSUPPORTED;
  }
  DpElementType elementType = DPEL_NONE;
  VariableType attributeType = NO_VAR;
  if (name != nullptr && hasTwoColons(name)) {
    identification->getAttributeType(id, attributeType);
  } else {
    identification->getElementType(id, elementType);
  }
  if (elementType != DPEL_NONE) {
    return typeCodeOfElementType(elementType);
  }
  return typeCodeOfAttributeType(attributeType);
}

int DpObject::countElements(const char* pattern) {
  if (pattern == nullptr) {
    return 0;
  }
  int total = 0;
  std::unique_ptr<char[]> copy = workingCopy(pattern);
  char* part = splitParts(copy.get(), [&](const char* each) { total += countElements(each); });

  DpIdentifier id;
  if (Manager::getId(part, id) == 0) {
    return total;
  }
  size_t length = std::strlen(part);
  if (length > 0 && part[length - 1] == '.') {
    part[--length] = '\0';
  }
  if (!hasTwoColons(part)) {
    widen(part, length);
  }

  IdSet set;
  if (Manager::getIdSet(part, set.ids, set.count, 0) == 0) {
    return total;
  }
  if (set.count == 0) {
    return total + 1;  // nothing below it: the element itself is the leaf
  }
  for (long i = 0; i < set.count; ++i) {
    PlatformName name;
    Manager::getName(set.ids[i], name.text);
    if (name.text == nullptr) {
      continue;
    }
    if (typeCodeOf(set.ids[i], name.text) == VTC_STRUCTURE) {
      total += countElements(name.text);
    } else {
      ++total;  // unsupported leaves count too
    }
  }
  return total;
}

void DpObject::collectElements(const char* pattern, ValueTypeCode* codes, int& codeCount,
                               char* names, int& namesSize) {
  // The caller vouches for the room (what countElements announces).
  collectElements(pattern, codes, INT_MAX, codeCount, names, INT_MAX, namesSize);
}

int DpObject::collectElements(const char* pattern, ValueTypeCode* codes, int codeRoom,
                              int& codeCount, char* names, int namesRoom, int& namesSize) {
  if (pattern == nullptr) {
    return 1;
  }
  Listing listing{
      codes, codeRoom < 0 ? 0 : codeRoom, codeCount, namesRoom < 0 ? 0 : namesRoom, 0, namesSize,
      false};
  Collector collector(*this, listing);
  collector.collect(pattern, names);
  return listing.full ? 0 : 1;
}
