#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "DpEngine.h"
#include "LogPrefix.h"
#include "ValueStore.h"

// Keeps the last value of every element of an engine in a ValueStore, so
// that a restarted dpserver starts from the values it last had.
//
// restore() puts the stored values back into the engine; attach() then
// notes every value the engine stores. The values noted since the last
// commit() are stored by it in one call of the store, the last value of
// each element once: the server commits once per pass of its loop, before
// anything of that pass leaves the process (DpServer::Options::beforeOutput),
// so that every value anyone has been shown, and every write of a peer the
// server then answered or closed, is in the store.
//
// A value is stored in its wire form (writeVariable of WireCodec.h): it
// carries its kind, dyn values their element kind, texts every byte with
// their length, floats their bits; reading it back gives an equal value of
// the same kind. SqliteValueStore::kSchemaVersion names that form.
//
// When a commit fails (a full disk, an I/O error), one line says that
// values are no longer stored; the server serves on with what it has, the
// store keeps what it held at its last commit, and the values noted since
// stay noted. A commit is tried again kRetryMs after the last failed one,
// not before (a failing disk can be slow to say so); the first that goes
// through stores every value noted since the last good commit, and one
// line says that values are stored again.
class StateKeeper {
 public:
  // Milliseconds since the epoch; tests give their own.
  using WallClock = std::function<long long()>;
  static constexpr long long kRetryMs = 5000;
  // While commits fail, the bytes of the values noted since the last good
  // one are cut back to the pending values' once they pass twice those and
  // this much more: a pass's own notes are never cut.
  static constexpr size_t kNotedSlack = 1024 * 1024;

  struct Restored {
    long long restored = 0;
    // Stored values whose element no longer exists, is of another kind
    // now, or that do not read back (as "NAME: why", in stored order).
    std::vector<std::string> unusable;
    bool pruned = false;  // the unusable ones were removed from the store
  };

  // `engine` and `store` are borrowed and must outlive the keeper; `log`
  // (null: standard output) gets one line per event, begun as `logForm`
  // begins dpserver's lines.
  StateKeeper(DpEngine& engine, ValueStore& store, std::ostream* log = nullptr,
              WallClock clock = WallClock(), LogForm logForm = LogForm::Plain);
  ~StateKeeper();
  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;

  // Writes every stored value of an element that exists with the same kind
  // into the engine; with `prune` removes the others from the store. False
  // with `error` when the store cannot be read (or pruned).
  // REQUIRES: before attach(), while no peer is served.
  bool restore(bool prune, Restored& restored, std::string& error);
  // From now on every value the engine stores is noted for the next commit.
  void attach();
  // Stores what was noted since the last good commit, if anything; after
  // a failed commit only once kRetryMs have passed. Safe inside the
  // engine's sinks: it does not call the engine.
  void commit();
  // Between the server's passes (DpServer::Options::betweenPasses): tries
  // a failed commit again when it is due, and lets the store do its
  // upkeep. Returns in how many milliseconds it wants to be called again,
  // -1: not before the next pass.
  long long betweenPasses(bool idle);
  // Whether values are stored: false from a failed commit to the next
  // good one.
  bool storing() const { return !failed_; }
  // Commits that stored something, and the values they stored in all.
  long long commits() const { return commits_; }
  // The bytes held for the values noted since the last good commit: the
  // pending values' wire forms, and while commits fail at most twice that
  // and kNotedSlack more.
  size_t notedBytes() const { return noted_.size(); }
  long long storedValues() const { return storedValues_; }

 private:
  // The last noted value of one element: what every note touches, apart
  // from its names (SlotName), so that a pass's notes stay in few cache
  // lines (roundtrip_bench --state).
  struct Slot {
    uint32_t at = 0;    // where its bytes begin in noted_, while pending
    uint32_t size = 0;  // 0: no wire form, nothing to store
    bool pending = false;
    uint64_t storeHandle = 0;  // the store's (Record::handle)
  };
  struct SlotName {
    std::string name;  // without the system
    std::string kind;  // kind name
  };
  void compactNoted();
  void note(uint32_t dp, uint32_t element, const Variable& value);
  Slot& slotOf(uint32_t dp, uint32_t element, const Variable& value);
  void logLine(LogLevel level, const std::string& line);

  DpEngine& engine_;
  ValueStore& store_;
  std::ostream* log_;
  WallClock clock_;
  LogForm logForm_;
  bool attached_ = false;
  bool failed_ = false;
  long long retryAtMs_ = 0;  // while failed_: the wall time of the next try
  // Slot index + 1 by datapoint number - 1 and element number; 0: none yet.
  std::vector<std::vector<uint32_t>> slotIndex_;
  std::vector<Slot> slots_;
  std::vector<SlotName> names_;  // by slot
  // The wire forms of the values noted since the last good commit, one
  // after the other as noted: a note appends, a good commit empties it, so
  // that a value is written once, here, and copied once, into the store.
  // A slot noted again leaves its older bytes behind until then.
  std::vector<uint8_t> noted_;
  std::vector<uint8_t> compacted_;           // compactNoted()'s room, kept
  size_t pendingBytes_ = 0;                  // the pending slots' bytes in noted_
  std::vector<uint32_t> pending_;            // slots noted since the last good commit, in order
  std::vector<ValueStore::Record> records_;  // kept from commit to commit
  long long commits_ = 0;
  long long storedValues_ = 0;
};
