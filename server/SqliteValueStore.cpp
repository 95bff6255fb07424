#include "SqliteValueStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

namespace {

// The first 16 bytes of every SQLite database file.
constexpr char kSqliteHeader[] = "SQLite format 3";
constexpr size_t kSqliteHeaderSize = 16;  // with its NUL

// The names and kinds, written when an element is first stored (or its
// kind changed), apart from the values, which every pass rewrites: a
// value's row stays a few bytes, so a pass's rows fill few pages.
const char* kCreateTables =
    "CREATE TABLE element ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"  // the element without the system: dp.A.B
    " kind TEXT NOT NULL);"        // the kind name, such as uint or dyn_text
    "CREATE TABLE value ("
    " id INTEGER PRIMARY KEY,"     // the element's
    " value BLOB NOT NULL,"        // the value's serialised form
    " time_ms INTEGER NOT NULL)";  // when the server stored it, ms since the epoch
const char* kElementUpsert =
    "INSERT INTO element (id, name, kind) VALUES (?1, ?2, ?3)"
    " ON CONFLICT (id) DO UPDATE SET kind = excluded.kind";
const char* kValueUpsertTail =
    " ON CONFLICT (id) DO UPDATE SET value = excluded.value, time_ms = excluded.time_ms";
// The values of one store() go in statements of these many rows, the
// most that fit first: a statement's own cost (about twice a row's) is
// paid once for its rows, and a pass writes anything from one value to
// hundreds. roundtrip_bench --state shows what it saves.
constexpr int kValuesPerStatement[SqliteValueStore::kValueStatements] = {64, 8, 1};

// The value upsert of `rows` rows, three parameters each (id, value, time).
std::string valueUpsert(int rows) {
  std::string sql = "INSERT INTO value (id, value, time_ms) VALUES ";
  for (int i = 0; i < rows; ++i)
    sql += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
  return sql + kValueUpsertTail;
}

// Why a refused file is left alone, and how to start afresh.
const char* kNotTouched = "; left as it is (--state-reset moves it aside and starts afresh)";

// How much of SQLite's own report a refusal shows.
constexpr size_t kMaxReportShown = 200;

// A report of several lines as one, cut.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r')
      c = ' ';
  }
  if (text.size() > kMaxReportShown)
    text = text.substr(0, kMaxReportShown) + "...";
  return text;
}

long long fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A statement prepared for one use and finalised with its holder.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// The one integer or text a pragma or query answers with; false with the
// SQLite result code in `rc`.
bool queryText(sqlite3* db, const char* sql, std::string& text, int& rc) {
  Statement s(db, sql);
  if (!s.prepared()) {
    rc = sqlite3_errcode(db);
    return false;
  }
  rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s.get(), 0);
    text = t != nullptr ? reinterpret_cast<const char*>(t) : "";
    rc = SQLITE_OK;
    return true;
  }
  if (rc == SQLITE_DONE) {
    text.clear();
    rc = SQLITE_OK;
    return true;
  }
  return false;
}

// "FILE.aside-20260101T120000Z", or with ".N" behind it when that is taken.
std::string asideName(const std::string& path) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
  std::string base = path + ".aside-" + stamp;
  std::string name = base;
  for (int n = 1; exists(name) || exists(name + "-wal"); ++n)
    name = base + "." + std::to_string(n);
  return name;
}

// The file, with its -wal and -shm files, moved to `to`.
bool moveAside(const std::string& path, const std::string& to, std::string& error) {
  for (const char* suffix : {"-wal", "-shm", ""}) {
    std::string from = path + suffix;
    if (!exists(from))
      continue;
    if (std::rename(from.c_str(), (to + suffix).c_str()) != 0) {
      error = "cannot move " + from + " aside to " + to + suffix + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Refuses what is there but no SQLite file, before SQLite opens it.
bool looksLikeSqlite(const std::string& path, std::string& error) {
  if (fileSize(path) == 0)
    return true;  // new, or empty: SQLite makes a database of it
  std::ifstream in(path, std::ios::binary);
  char header[kSqliteHeaderSize] = {};
  if (!in.read(header, sizeof(header))) {
    if (!in.is_open()) {
      error = "cannot read the state file " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (std::memcmp(header, kSqliteHeader, kSqliteHeaderSize) != 0) {
    error = "the state file " + path + " is not a SQLite file" + kNotTouched;
    return false;
  }
  return true;
}

}  // namespace

SqliteValueStore::SqliteValueStore(std::string path, sqlite3* db)
    : path_(std::move(path)), db_(db) {}

SqliteValueStore::~SqliteValueStore() {
  sqlite3_finalize(elementUpsert_);
  for (sqlite3_stmt* statement : valueUpserts_)
    sqlite3_finalize(statement);
  sqlite3_close(db_);
}

std::string SqliteValueStore::failure(const char* what) const {
  std::string text = std::string(what) + " the state file " + path_ + ": " + sqlite3_errmsg(db_);
  // An I/O error says which: a full disk, a size limit, a lost device.
  const int systemErrno = sqlite3_system_errno(db_);
  if (systemErrno != 0)
    text += std::string(" (") + std::strerror(systemErrno) + ")";
  return text;
}

bool SqliteValueStore::execute(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
    return true;
  error = "cannot write the state file " + path_ + ": " +
          (message != nullptr ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return false;
}

std::unique_ptr<SqliteValueStore> SqliteValueStore::open(const std::string& path,
                                                         const Options& options, std::string& error,
                                                         std::string* note) {
  if (options.reset && (exists(path) || exists(path + "-wal"))) {
    std::string to = asideName(path);
    if (!moveAside(path, to, error))
      return nullptr;
    if (note != nullptr)
      *note = "moved the state file " + path + " aside to " + to;
  }
  if (!looksLikeSqlite(path, error))
    return nullptr;
  sqlite3* db = nullptr;
  // One thread uses the connection: it needs no mutex of its own.
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<SqliteValueStore> store(new SqliteValueStore(path, db));
  if (rc != SQLITE_OK) {
    error = db != nullptr ? store->failure("cannot open")
                          : "cannot open the state file " + path + ": out of memory";
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_db_readonly(db, "main") == 1) {
    error = "the state file " + path + " is read-only; dpserver needs to write it";
    return nullptr;
  }
  // A second process is refused at once rather than waited for.
  sqlite3_busy_timeout(db, 0);
  std::string text;
  auto refusal = [&](int code) {
    switch (code & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return "the state file " + path + " is in use by another process (another dpserver?)";
      case SQLITE_NOTADB:
        return "the state file " + path + " is not a SQLite file" + kNotTouched;
      case SQLITE_CORRUPT:
        return "the state file " + path + " is corrupt: " + sqlite3_errmsg(db) + kNotTouched;
      case SQLITE_READONLY:
        return "the state file " + path + " is read-only; dpserver needs to write it";
      default:
        return store->failure("cannot read");
    }
  };
  // Exclusive locking before the first read: the file is locked from the
  // first statement on, and WAL mode keeps its index in this process's
  // memory instead of a shared -shm file.
  if (!queryText(db, "PRAGMA locking_mode = EXCLUSIVE", text, rc)) {
    error = refusal(rc);
    return nullptr;
  }
  // Takes the lock for writing now, so that a second dpserver on the file
  // is refused at its start, not at its first write.
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = refusal(sqlite3_extended_errcode(db));
    return nullptr;
  }
  std::string applicationId, userVersion, objects;
  if (!queryText(db, "PRAGMA application_id", applicationId, rc) ||
      !queryText(db, "PRAGMA user_version", userVersion, rc) ||
      !queryText(db, "SELECT count(*) FROM sqlite_master", objects, rc)) {
    error = refusal(rc);
    return nullptr;
  }
  const bool fresh = applicationId == "0" && objects == "0";
  if (!fresh) {
    if (applicationId != std::to_string(kApplicationId)) {
      error = "the state file " + path + " is a SQLite file of another program (application id " +
              applicationId + ")" + kNotTouched;
      return nullptr;
    }
    if (userVersion != std::to_string(kSchemaVersion)) {
      error = "the state file " + path + " has schema version " + userVersion +
              "; this dpserver reads version " + std::to_string(kSchemaVersion) + kNotTouched;
      return nullptr;
    }
    std::string check;
    if (!queryText(db, "PRAGMA quick_check", check, rc)) {
      error = refusal(rc);
      return nullptr;
    }
    if (check != "ok") {
      error = "the state file " + path + " fails PRAGMA quick_check (" + oneLine(check) + ")" +
              kNotTouched;
      return nullptr;
    }
  }
  if (fresh) {
    const std::string schema = std::string(kCreateTables) +
                               "; PRAGMA application_id = " + std::to_string(kApplicationId) +
                               "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (!store->execute(schema.c_str(), error))
      return nullptr;
  }
  if (!store->execute("COMMIT", error))
    return nullptr;
  // journal_mode answers with the mode it is in; a file system that cannot
  // hold a WAL answers with another.
  if (!queryText(db, "PRAGMA journal_mode = WAL", text, rc) || text != "wal") {
    error = rc != SQLITE_OK
                ? refusal(rc)
                : "the state file " + path + " cannot be kept in WAL mode (" + text + ")";
    return nullptr;
  }
  const char* sync =
      options.sync == Sync::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
  if (!store->execute(sync, error))
    return nullptr;
  {
    Statement ids(db, "SELECT id, name, kind FROM element");
    if (!ids.prepared()) {
      error = refusal(sqlite3_extended_errcode(db));
      return nullptr;
    }
    while ((rc = sqlite3_step(ids.get())) == SQLITE_ROW) {
      const long long id = sqlite3_column_int64(ids.get(), 0);
      const unsigned char* name = sqlite3_column_text(ids.get(), 1);
      const unsigned char* kind = sqlite3_column_text(ids.get(), 2);
      store->elements_.emplace(reinterpret_cast<const char*>(name),
                               Element{id, reinterpret_cast<const char*>(kind)});
      store->lastId_ = std::max(store->lastId_, id);
    }
    if (rc != SQLITE_DONE) {
      error = refusal(sqlite3_extended_errcode(db));
      return nullptr;
    }
  }
  bool prepared =
      sqlite3_prepare_v2(db, kElementUpsert, -1, &store->elementUpsert_, nullptr) == SQLITE_OK;
  for (int i = 0; i < kValueStatements && prepared; ++i) {
    const std::string sql = valueUpsert(kValuesPerStatement[i]);
    prepared =
        sqlite3_prepare_v2(db, sql.c_str(), -1, &store->valueUpserts_[i], nullptr) == SQLITE_OK;
  }
  if (!prepared) {
    error = store->failure("cannot prepare the writes of");
    return nullptr;
  }
  return store;
}

bool SqliteValueStore::forEach(const std::function<void(const Record&)>& each, std::string& error) {
  Statement s(db_,
              "SELECT name, kind, value, time_ms FROM element JOIN value USING (id) ORDER BY id");
  if (!s.prepared()) {
    error = failure("cannot read");
    return false;
  }
  int rc;
  std::string name, kind;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    Record r;
    name.assign(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)),
                static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)));
    kind.assign(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1)),
                static_cast<size_t>(sqlite3_column_bytes(s.get(), 1)));
    r.name = &name;
    r.kind = &kind;
    r.bytes = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 2));
    r.size = static_cast<size_t>(sqlite3_column_bytes(s.get(), 2));
    r.timeMs = sqlite3_column_int64(s.get(), 3);
    each(r);
  }
  if (rc != SQLITE_DONE) {
    error = failure("cannot read");
    return false;
  }
  return true;
}

bool SqliteValueStore::step(sqlite3_stmt* statement, std::string& error) {
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done)
    error = failure("cannot write");
  sqlite3_reset(statement);
  return done;
}

bool SqliteValueStore::store(const Record* records, size_t count, std::string& error) {
  if (count == 0)
    return true;
  if (!execute("BEGIN", error))
    return false;
  // What this call changed in elements_, to undo when it fails.
  std::vector<std::pair<const std::string*, std::string>> changedKinds;  // name, kind before
  std::vector<const std::string*> added;
  const long long lastIdBefore = lastId_;
  long long newest = 0;
  bool ok = true;
  ids_.resize(count);
  for (size_t i = 0; i < count && ok; ++i) {
    const Record& r = records[i];
    auto found = elements_.find(*r.name);
    if (found == elements_.end()) {
      found = elements_.emplace(*r.name, Element{++lastId_, *r.kind}).first;
      added.push_back(r.name);
    } else if (found->second.kind != *r.kind) {
      changedKinds.emplace_back(r.name, found->second.kind);
      found->second.kind = *r.kind;
    } else {
      ids_[i] = found->second.id;
      continue;
    }
    ids_[i] = found->second.id;
    sqlite3_bind_int64(elementUpsert_, 1, found->second.id);
    sqlite3_bind_text(elementUpsert_, 2, r.name->data(), static_cast<int>(r.name->size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(elementUpsert_, 3, r.kind->data(), static_cast<int>(r.kind->size()),
                      SQLITE_STATIC);
    ok = step(elementUpsert_, error);
  }
  // The values, in the largest statements that fit what is left. The
  // bytes stay the caller's until each step is done.
  for (size_t i = 0; i < count && ok;) {
    int which = 0;
    while (count - i < static_cast<size_t>(kValuesPerStatement[which]))
      ++which;  // the last takes one row, so this stops
    sqlite3_stmt* statement = valueUpserts_[which];
    for (int k = 0; k < kValuesPerStatement[which]; ++k, ++i) {
      const Record& r = records[i];
      const int at = 3 * k;
      sqlite3_bind_int64(statement, at + 1, ids_[i]);
      sqlite3_bind_blob(statement, at + 2,
                        r.size > 0 ? r.bytes : reinterpret_cast<const uint8_t*>(""),
                        static_cast<int>(r.size), SQLITE_STATIC);
      sqlite3_bind_int64(statement, at + 3, r.timeMs);
      newest = std::max(newest, r.timeMs);
    }
    ok = step(statement, error);
  }
  if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ok = false;
    error = failure("cannot commit to");
  }
  if (!ok) {
    // A failed COMMIT may have rolled back already; the second try is then a no-op.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    for (const std::string* name : added)
      elements_.erase(*name);
    for (auto& changed : changedKinds)
      elements_[*changed.first].kind = changed.second;
    lastId_ = lastIdBefore;
    return false;
  }
  lastCommitMs_ = newest;
  return true;
}

bool SqliteValueStore::remove(const std::vector<std::string>& names, std::string& error) {
  if (names.empty())
    return true;
  Statement values(db_, "DELETE FROM value WHERE id = ?1");
  Statement elements(db_, "DELETE FROM element WHERE id = ?1");
  if (!values.prepared() || !elements.prepared()) {
    error = failure("cannot write");
    return false;
  }
  if (!execute("BEGIN", error))
    return false;
  for (const std::string& name : names) {
    auto found = elements_.find(name);
    if (found == elements_.end())
      continue;
    for (sqlite3_stmt* statement : {values.get(), elements.get()}) {
      sqlite3_bind_int64(statement, 1, found->second.id);
      if (!step(statement, error)) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
    }
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = failure("cannot commit to");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  for (const std::string& name : names)
    elements_.erase(name);
  return true;
}

ValueStore::Info SqliteValueStore::info() const {
  Info info;
  info.where = path_;
  info.sizeBytes = fileSize(path_) + fileSize(path_ + "-wal");
  info.values = static_cast<long long>(elements_.size());
  info.lastCommitMs = lastCommitMs_;
  return info;
}
