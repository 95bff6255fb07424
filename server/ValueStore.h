#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where dpserver keeps the last value of every element across restarts: a
// backend behind this interface (SqliteValueStore is the one there is).
// StateKeeper drives it; the engine and the protocol know nothing of it.
//
// A stored value is keyed by its element's name, so that it finds its
// element again when the project file's numbering changes. A backend keeps
// the values it is given byte for byte; what they mean is StateKeeper's.
class ValueStore {
 public:
  // One stored value. The pointers are borrowed for the call that hands
  // the record over.
  struct Record {
    // The element's name without the system: "dp.A.B".
    const std::string* name = nullptr;
    // The kind name of the value (ValueText.h: "uint", "dyn_text").
    const std::string* kind = nullptr;
    // The value's serialised form.
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    // When the server stored it: milliseconds since the epoch.
    long long timeMs = 0;
    // Room the caller keeps with the name from call to call, 0 at first,
    // in which the store may keep its own key of the name, so that it need
    // not look the name up again; null: none. Borrowed for the call.
    uint64_t* handle = nullptr;
  };
  // What the backend can say about itself, for the server's own reports.
  struct Info {
    std::string where;           // the file, or whatever names the place
    long long sizeBytes = 0;     // on disk, with any side files
    long long values = 0;        // records stored
    long long lastCommitMs = 0;  // time of the last store(); 0: none since opened
  };

  virtual ~ValueStore() = default;
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;

  // Calls `each` for every stored record, in the order they were first
  // stored. False with `error` when the records cannot be read.
  virtual bool forEach(const std::function<void(const Record&)>& each, std::string& error) = 0;
  // Stores the records, each replacing the record of the same name, all or
  // nothing: when this returns true they survive the end of the process
  // (and, as far as the backend promises it, of the machine). False with
  // `error` when nothing was stored; what was stored before stays.
  // REQUIRES: no two records of one call have the same name.
  virtual bool store(const Record* records, size_t count, std::string& error) = 0;
  // Removes the records of these names, all or nothing; names that have
  // none are passed over. False with `error` when nothing was removed.
  virtual bool remove(const std::vector<std::string>& names, std::string& error) = 0;
  virtual Info info() const = 0;
  // Work the store puts off until no output waits on it (copying its log
  // of commits back into its file), called between the server's passes;
  // `idle` when nothing has happened for a while. Returns in how many
  // milliseconds it wants to be called again, -1: not before the next
  // store(). What was stored stays stored whether that work is done or not.
  virtual long long upkeep(bool idle) {
    (void)idle;
    return -1;
  }

 protected:
  ValueStore() = default;
};
