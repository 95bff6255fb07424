#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ValueStore.h"

struct sqlite3;
struct sqlite3_stmt;

// A ValueStore in one SQLite file, in WAL mode: a table of the elements
// (id, name, kind) and one of their last values and times, in blocks of
// kEntriesPerBlock elements per row, its ids implied by their place and
// its times and sizes as varints. The store keeps every block's row in
// memory as it is in the file; a commit makes each changed block's row
// anew from the old one and the values stored, copying each value once,
// and writes it.
//
// Commits go to the WAL only; the store copies the WAL back into the file
// itself (a checkpoint, which syncs the file) in upkeep(), between the
// server's passes rather than within one: once the WAL holds
// kCheckpointFrames pages and the server is idle, or at once when it
// holds kForcedCheckpointFrames (a server that is never idle). A caller
// that never calls upkeep() has store() checkpoint past
// kUnattendedCheckpointFrames.
//
// The file is this process's alone while it is open: it is opened in
// exclusive locking mode and locked at once, so a second process (another
// dpserver, or the sqlite3 shell) is refused until this one ends.
//
// A file is only ever written when it is this store's own file of the
// current schema version, or of the first, or empty, or new. A file of the
// first version is converted as it is opened, in one transaction that
// rewrites its rows and leaves every value and time as it was. Anything
// else (not a SQLite file, a file of another program or of another schema
// version, one that fails PRAGMA quick_check, a read-only one, a locked
// one) is refused with one line and left as it is; `reset` moves it aside
// first and starts a new file.
class SqliteValueStore : public ValueStore {
 public:
  // Marks the file as this program's state file (PRAGMA application_id).
  static constexpr int kApplicationId = 0x51454c53;  // "QELS"
  // PRAGMA user_version of the files this build reads and writes. A change
  // of the tables, of the rows' form or of the value's serialised form gives
  // a new version. Version 1 had the same tables, each entry of a row with
  // its id and fixed-size time and size (16 bytes); open() converts it.
  static constexpr int kSchemaVersion = 2;
  static constexpr int kFirstSchemaVersion = 1;
  // Values are kept in rows of this many elements each (by id), so that a
  // pass that writes hundreds of values writes a dozen rows.
  static constexpr uint32_t kEntriesPerBlock = 64;
  // WAL pages past which upkeep() checkpoints when idle, and at once; and
  // store() itself. A checkpoint that does not finish is tried again once
  // another kCheckpointFrames pages have been written.
  static constexpr int kCheckpointFrames = 1000;
  static constexpr int kForcedCheckpointFrames = 4000;
  static constexpr int kUnattendedCheckpointFrames = 8000;
  // How soon upkeep() wants to be called again to find the server idle.
  static constexpr long long kIdleCheckMs = 10;

  enum class Sync {
    // A commit is in the operating system's hands when store() returns: it
    // survives the end of the process (even by SIGKILL), and a power loss
    // may lose the last commits, never more.
    Normal,
    // Every commit is on the disk when store() returns (one fsync each).
    Full,
  };
  struct Options {
    Sync sync = Sync::Normal;
    // Move an existing file (and its -wal and -shm files) aside to
    // FILE.aside-TIME and start afresh.
    bool reset = false;
  };

  // Opens or creates the file. Null with `error` set to one line naming
  // the file and the problem; the file is then left as it was. `note`
  // receives what open did beyond the ordinary (a file moved aside, a file
  // of the first version converted).
  static std::unique_ptr<SqliteValueStore> open(const std::string& path, const Options& options,
                                                std::string& error, std::string* note = nullptr);
  ~SqliteValueStore() override;

  bool forEach(const std::function<void(const Record&)>& each, std::string& error) override;
  bool store(const Record* records, size_t count, std::string& error) override;
  bool remove(const std::vector<std::string>& names, std::string& error) override;
  Info info() const override;
  long long upkeep(bool idle) override;
  // Pages in the WAL since its last checkpoint.
  int walFrames() const { return walFrames_; }

 private:
  SqliteValueStore(std::string path, sqlite3* db);
  bool execute(const char* sql, std::string& error);
  // Reads the elements and their values into memory; false with `error`.
  bool load(std::string& error);
  // Steps and resets a write; false with `error`.
  bool step(sqlite3_stmt* statement, std::string& error);
  std::string failure(const char* what) const;

  std::string path_;
  sqlite3* db_;  // owned
  // An element that has an id: empty name, none (any more).
  struct Element {
    std::string name;
    std::string kind;
  };
  // One block: its row as it is in the file.
  struct Block {
    std::vector<uint8_t> row;
    bool dirty = false;  // in dirtyBlocks_
  };
  // What a transaction puts in place of an id's entry (staged_): the
  // record of that index + 1, nothing (kDropped), or, 0, the entry as it is.
  static constexpr uint32_t kDropped = UINT32_MAX;
  void stage(uint32_t id, uint32_t what);
  // Puts every id of the block back to 0, its row as it is.
  void unstage(uint32_t block);
  uint32_t stagedOf(uint32_t id) const { return id <= staged_.size() ? staged_[id - 1] : 0; }
  // The block's row with what is staged for its ids, into row_: the only
  // copy a stored value's bytes take in the store.
  void mergeRow(uint32_t block, const Record* records);
  // Starts a write transaction; false with `error`.
  bool begin(std::string& error);
  // Ends a write transaction that went `ok` so far: writes its blocks
  // (with what is staged, of `records`) and commits, or rolls back. False
  // with `error` when it is rolled back.
  bool finish(bool ok, const Record* records, std::string& error);
  // After a failed write: the file's last commit read back into memory.
  void rollBack();
  // Empties what load() fills.
  void forget();
  // False with `error` when the file does not read back after a roll back
  // (tried again at each call).
  bool usable(std::string& error);
  // Writes the blocks of dirtyBlocks_; false with `error`.
  bool writeBlocks(const Record* records, std::string& error);
  // Takes one row of the file (of fileVersion_) as the block's, in the
  // current form; false when the row does not read.
  bool readRow(uint32_t block, const uint8_t* row, size_t size);
  // Rewrites a file of the first version in the current one; false with
  // `error`, the file then as it was.
  bool convert(std::string& error);

  // Owned; prepared once and reused.
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* elementUpsert_ = nullptr;
  sqlite3_stmt* blockUpsert_ = nullptr;
  std::unordered_map<std::string, uint32_t> ids_;  // by name
  std::vector<Element> elements_;                  // by id - 1
  std::vector<Block> blocks_;                      // by block
  // The blocks a call changed; kept from call to call.
  std::vector<uint32_t> dirtyBlocks_;
  // By id - 1, what the transaction stages (see kDropped).
  std::vector<uint32_t> staged_;
  // The row being written; its room kept from call to call.
  std::vector<uint8_t> row_;
  // The entries of a first-version row being read.
  std::vector<Record> firstVersionRecords_;
  // The schema version of the rows in the file.
  int fileVersion_ = kSchemaVersion;
  bool unreadable_ = false;
  long long lastCommitMs_ = 0;
  // A handle is an id with this in its upper half; a change of the ids
  // (a roll back, a removal) moves it on, so that older handles are looked up.
  uint32_t handleEpoch_ = 1;
  int walFrames_ = 0;  // from SQLite's WAL hook
  // The WAL's pages when a checkpoint last did not finish; 0 after one did.
  int unfinishedFrames_ = 0;
  // Copies the WAL into the file; false when it did not finish.
  bool checkpoint();
};
