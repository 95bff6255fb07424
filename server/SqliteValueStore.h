#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ValueStore.h"

struct sqlite3;
struct sqlite3_stmt;

// A ValueStore in one SQLite file, in WAL mode: a table of the elements
// (id, name, kind) and one of their last values (id, value, time), one row
// per element each.
//
// The file is this process's alone while it is open: it is opened in
// exclusive locking mode and locked at once, so a second process (another
// dpserver, or the sqlite3 shell) is refused until this one ends.
//
// A file is only ever written when it is this store's own file of the
// current schema version, or empty, or new. Anything else (not a SQLite
// file, a file of another program or another schema version, one that
// fails PRAGMA quick_check, a read-only one, a locked one) is refused with
// one line and left as it is; `reset` moves it aside first and starts a
// new file.
class SqliteValueStore : public ValueStore {
 public:
  // Marks the file as this program's state file (PRAGMA application_id).
  static constexpr int kApplicationId = 0x51454c53;  // "QELS"
  // PRAGMA user_version of the files this build reads and writes. A change
  // of the table or of the value's serialised form gives a new version.
  static constexpr int kSchemaVersion = 1;
  // How many sizes of value statement there are.
  static constexpr int kValueStatements = 3;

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
  // receives what open did beyond the ordinary (a file moved aside).
  static std::unique_ptr<SqliteValueStore> open(const std::string& path, const Options& options,
                                                std::string& error, std::string* note = nullptr);
  ~SqliteValueStore() override;

  bool forEach(const std::function<void(const Record&)>& each, std::string& error) override;
  bool store(const Record* records, size_t count, std::string& error) override;
  bool remove(const std::vector<std::string>& names, std::string& error) override;
  Info info() const override;

 private:
  SqliteValueStore(std::string path, sqlite3* db);
  bool execute(const char* sql, std::string& error);
  // Steps and resets a write; false with `error`.
  bool step(sqlite3_stmt* statement, std::string& error);
  std::string failure(const char* what) const;

  std::string path_;
  sqlite3* db_;  // owned
  // Owned; prepared once and reused: an element's name and kind, and the
  // values in statements of several sizes (kValuesPerStatement).
  sqlite3_stmt* elementUpsert_ = nullptr;
  sqlite3_stmt* valueUpserts_[kValueStatements] = {};
  struct Element {
    long long id;
    std::string kind;
  };
  // Row id and kind of every stored name, so that a value of a known
  // element is written by id alone.
  std::unordered_map<std::string, Element> elements_;
  std::vector<long long> ids_;  // of the records of one store(), kept from call to call
  long long lastId_ = 0;
  long long lastCommitMs_ = 0;
};
