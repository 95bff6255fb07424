#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DpObject.h"
#include "DumpCounts.h"
#include "ElementItem.h"

// Unpacks the register lists that another party writes into one instance
// datapoint and writes every value, as a 32-bit pattern, into the register's
// own element under ".Register.Readings". One receiver per instance id; it
// lives until the process ends.
class ReceptionDp : public DpObject {
 public:
  static constexpr char kDumpElement[] = ".Action.UpdateRegisters.Data";
  static constexpr char kPairsElement[] = ".Action.UpdateSubscribedRegisters.Data";
  static constexpr char kWriteErrorElement[] = ".State.WriteError";

  static constexpr unsigned int kQKind = 1;    // a register of the unit's Q address space
  static constexpr unsigned int kI2cKind = 2;  // a register behind an I2C bus
  static constexpr int kDumpRecordSize = 4;    // kind, address, value, spare
  static constexpr int kPairSize = 2;          // address, value
  // Room for the longest register element name, ".Register.Readings.I2C_XX.RXX".
  static constexpr size_t kRegisterElementRoom = 32;

  // A register element name and the value to write into it; the name is
  // borrowed for the call.
  using RegisterWrite = std::function<void(const char* element, unsigned int value)>;

  // Resolves the instance datapoint. When it does not exist, prints
  // " Reception DP does not exist, exiting..." and ends the process at once
  // with status 0. Otherwise subscribes to the dump, the pair list and the
  // write-error element, in that order; when the datapoint's name is too long
  // for those element names (255 characters in all), it says so in one
  // stamped line and subscribes to nothing.
  ReceptionDp(const char* instanceDpName, ApiManager* manager);
  ~ReceptionDp() override;

  // Unpacks a delivered dump or pair list; a write-error delivery does
  // nothing. One setBit32 per register, in array order, under the lock.
  // Counts the list, its records and writes, its time and how long it took
  // into getCounts().
  void onValue(ElementItem* item) override;

  // What the receiver has unpacked so far. Borrowed; it lives as long as
  // the receiver.
  const DumpCounts& getCounts() const { return counts_; }

  // ".Register.Readings.Q%1.1X.R%3.3X" from address bits 12 to 15 and 0 to 11.
  static void formatQElement(unsigned int address, char (&out)[kRegisterElementRoom]);
  // ".Register.Readings.I2C_%2.2X.R%2.2X" from address bits 8 to 15 and 0 to 7.
  static void formatI2cElement(unsigned int address, char (&out)[kRegisterElementRoom]);
  // Calls `write` for every record of kind 1 or 2 of a dump of `count`
  // values; other kinds and an incomplete record at the end are skipped.
  // Returns the number of writes asked for.
  static int unpackDump(const unsigned int* values, int count, const RegisterWrite& write);
  // Calls `write` for every (address, value) pair, all in the Q space; an
  // odd last value is skipped. Returns the number of writes asked for.
  static int unpackPairs(const unsigned int* values, int count, const RegisterWrite& write);

  // Register names kept per receiver; past this many, further names are
  // formatted for each write instead, which bounds what a stream of
  // arbitrary addresses can make the receiver hold.
  static constexpr size_t kMaxKeptNames = 4096;
  // The names kept, and the length of the order noted from the last
  // delivery: each at most kMaxKeptNames. For the tests
  // (ReceptionDpKeptNames.EveryRegisterWrittenByItsOwnNameBeyondTheKeptNames).
  size_t keptNameCount() const { return names_.size(); }
  size_t notedOrderLength() const { return asked_.size(); }

 private:
  // The element name of a register, kept from its first write on so that a
  // dump does not format its names again; formatted into `spare` when no
  // more names are kept. Borrowed: valid while the receiver lives, or while
  // `spare` does.
  const char* registerElement(unsigned int kind, unsigned int address,
                              char (&spare)[kRegisterElementRoom]);

  std::unordered_map<unsigned int, std::string> names_;
  // The kept names in the order the last delivery asked for them, and how
  // far the current one has come: a dump lists its registers in the same
  // order every time, so the name asked for next is nearly always the one
  // that came next in the last delivery.
  struct Asked {
    unsigned int key;
    const char* name;
  };
  std::vector<Asked> asked_;
  size_t askedAt_ = 0;
  DumpCounts counts_;
};
