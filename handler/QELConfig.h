#pragma once

#include <string>
#include <vector>

#include "DpObject.h"
#include "ElementItem.h"

class ReceptionDp;
class RegisterDecoder;

// Sets the handler's work up at start-up from the configuration datapoint:
// one ReceptionDp per instance id, then, as each leaf's records arrive, one
// RegisterDecoder per leaf and instance id. Created once by the handler's
// start hook and kept for the rest of the process.
class QELConfig : public DpObject {
 public:
  static constexpr int kLeafNameRoom = 128;  // names room per counted leaf, to begin with

  // `configDpName` is borrowed: the caller keeps it as long as the loader
  // lives. When the configuration datapoint does not exist, prints
  // " QEL Config does not exist, exiting..." and ends the process at once
  // with status 0. Otherwise lists its leaves, sends one read per leaf (the
  // answers arrive at onValue inside later dispatch calls) and creates the
  // receivers of firstId to lastId in ascending order; a missing instance
  // datapoint ends the process there (see ReceptionDp).
  // Leaves of any number and name length are listed: the room comes from
  // the leaf count and grows until the listing is complete. A leaf whose
  // read name would be over 255 characters is not read, with one stamped
  // log line; so is a leaf of an unsupported type (code VTC_UNSUPPORTED),
  // and the leaves after it are read as usual.
  QELConfig(const char* configDpName, ApiManager* manager, const char* firstIdText,
            const char* lastIdText);
  // Releases the DpObject part only: receivers and decoders stay, since
  // their subscriptions still name them.
  ~QELConfig() override;

  // The answer of one leaf read: creates one decoder per instance id, in
  // ascending order, under the lock. Only the first id's decoder reports
  // records it refuses, so a bad record is logged once per leaf.
  void onValue(ElementItem* item) override;

  // Whether the loader reads a listed leaf of the configuration datapoint,
  // given its canonical name and type code, and if not, why: a name
  // without an element, a leaf of an unsupported type, a read name over
  // 255 characters. The loader and the tools that check a configuration
  // decide by this one rule.
  enum class LeafRead { kRead, kNoElement, kUnsupported, kNameTooLong };
  static LeafRead leafReadOf(const char* leafName, ValueTypeCode code);

  // The instance number of an id text such as "V2_01": the first three
  // characters are skipped (all of a shorter text), the rest is read as a
  // decimal number (readDecimal: no digits give 0, saturating).
  static int idFromText(const char* idText);
  // "<CONFIG>/<config>V2_<id>": the configuration name upper-cased (ASCII
  // letters only), '/', the name, and "V2_%d", or "V2_0%d" below 10. Sized
  // to fit whatever the name's length.
  static std::string instanceDpName(const char* configDpName, int id);

  int getFirstId() const { return firstId_; }
  int getLastId() const { return lastId_; }
  const char* getConfigDpName() const { return configDpName_; }
  // Decoders in order of creation. Borrowed; they live as long as the process.
  int getDecoderCount() const { return static_cast<int>(decoders_.size()); }
  RegisterDecoder* getDecoder(int index) const { return decoders_[index]; }
  // Receivers in order of creation. Borrowed, like the decoders.
  int getReceiverCount() const { return static_cast<int>(receivers_.size()); }
  ReceptionDp* getReceiver(int index) const { return receivers_[index]; }

 private:
  // Lists the configuration datapoint's leaves into `names`, packed and
  // NUL-terminated, and their type codes into `codes`, one per name in the
  // same order; returns the number of bytes of names used.
  int listLeaves(std::vector<char>& names, std::vector<ValueTypeCode>& codes);

  int lastId_;
  int firstId_;
  // Sized from what arrives: no fixed count of decoders.
  std::vector<RegisterDecoder*> decoders_;
  const char* configDpName_;
  // Kept so that every receiver stays reachable, also one that subscribed
  // to nothing.
  std::vector<ReceptionDp*> receivers_;
};
