#include "SqliteValueStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "WalWriteBuffer.h"

namespace {

// The first 16 bytes of every SQLite database file.
constexpr char kSqliteHeader[] = "SQLite format 3";
constexpr size_t kSqliteHeaderSize = 16;  // with its NUL

// The names and kinds, written when an element is first stored (or its
// kind changed); the values in blocks of kEntriesPerBlock elements by id,
// one row each. A pass rewrites the blocks of what it wrote: a dump of
// hundreds of values is a dozen rows, where a row per value costs a dump
// as much again as its way through the server (roundtrip_bench --state).
const char* kCreateTables =
    "CREATE TABLE element ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"  // the element without the system: dp.A.B
    " kind TEXT NOT NULL);"        // the kind name, such as uint or dyn_text
    "CREATE TABLE value_block ("
    " block INTEGER PRIMARY KEY,"  // ids block * kEntriesPerBlock + 0 .. kEntriesPerBlock - 1
    " entries BLOB NOT NULL)";     // the stored elements of the block (see mergeRow)
const char* kElementUpsert =
    "INSERT INTO element (id, name, kind) VALUES (?1, ?2, ?3)"
    " ON CONFLICT (id) DO UPDATE SET kind = excluded.kind";
const char* kBlockUpsert = "INSERT OR REPLACE INTO value_block (block, entries) VALUES (?1, ?2)";

// A row of the first schema version: per stored element an id (4 bytes),
// the time in ms (8), the size (4) and the value, big-endian, in any order.
constexpr size_t kFirstVersionEntryHead = 16;
// A row of the current version: which of the block's ids are stored (8
// bytes, bit i for id block * kEntriesPerBlock + 1 + i), the newest time
// of them (a zigzag varint), then per stored id in order how much older it
// is (a varint), its size (a varint) and the value. A dump's values are a
// few bytes each, and their heads three bytes, not 16: a commit writes a
// third of the pages (roundtrip_bench --state).
constexpr size_t kPresenceBytes = 8;
// The most bytes a varint of 64 bits takes.
constexpr size_t kMaxVarint = 10;

uint32_t getU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

uint8_t* putVarint(uint8_t* at, uint64_t v) {
  while (v >= 0x80) {
    *at++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<uint8_t>(v);
  return at;
}

// False when the varint does not end before `end`.
bool getVarint(const uint8_t*& at, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 64 && at < end; shift += 7) {
    const uint8_t byte = *at++;
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0)
      return true;
  }
  return false;
}

uint64_t zigzag(long long v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v < 0 ? -1LL : 0LL);
}
long long unzigzag(uint64_t v) {
  return static_cast<long long>((v >> 1) ^ (~(v & 1) + 1));
}

// Reads a row of the current version: its head, then its entries in
// order. Every read is checked against the row's end.
class RowReader {
 public:
  // False when the head does not read. An empty row stores nothing.
  bool start(const uint8_t* row, size_t size) {
    at_ = row;
    end_ = row + size;
    present_ = 0;
    newest_ = 0;
    if (size == 0)
      return true;
    if (size < kPresenceBytes)
      return false;
    for (size_t i = 0; i < kPresenceBytes; ++i)
      present_ = present_ << 8 | *at_++;
    uint64_t newest = 0;
    if (!getVarint(at_, end_, newest))
      return false;
    newest_ = unzigzag(newest);
    return true;
  }
  // Bit i: the block's id 1 + i is stored.
  uint64_t present() const { return present_; }
  long long newest() const { return newest_; }
  // The next entry; false when it does not read.
  bool entry(long long& timeMs, const uint8_t*& bytes, size_t& size) {
    uint64_t age = 0, length = 0;
    if (!getVarint(at_, end_, age) || !getVarint(at_, end_, length) ||
        length > static_cast<uint64_t>(end_ - at_))
      return false;
    timeMs = static_cast<long long>(static_cast<uint64_t>(newest_) - age);
    bytes = at_;
    size = static_cast<size_t>(length);
    at_ += length;
    return true;
  }
  bool atEnd() const { return at_ == end_; }

 private:
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t present_ = 0;
  long long newest_ = 0;
};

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
  sqlite3_finalize(begin_);
  sqlite3_finalize(commit_);
  sqlite3_finalize(elementUpsert_);
  sqlite3_finalize(blockUpsert_);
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
  sqlite3_vfs* vfs = walWriteBufferVfs();
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           vfs != nullptr ? vfs->zName : nullptr);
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
    if (userVersion == std::to_string(kFirstSchemaVersion)) {
      store->fileVersion_ = kFirstSchemaVersion;
    } else if (userVersion != std::to_string(kSchemaVersion)) {
      error = "the state file " + path + " has schema version " + userVersion +
              "; this dpserver reads version " + std::to_string(kSchemaVersion) +
              " (and converts version " + std::to_string(kFirstSchemaVersion) + " to it)" +
              kNotTouched;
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
  // Checkpoints are upkeep()'s, between passes.
  if (!store->execute(sync, error) || !store->execute("PRAGMA wal_autocheckpoint = 0", error))
    return nullptr;
  sqlite3_wal_hook(
      db,
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<SqliteValueStore*>(self)->walFrames_ = frames;
        return SQLITE_OK;
      },
      store.get());
  if (!store->load(error))
    return nullptr;
  if (sqlite3_prepare_v2(db, "BEGIN", -1, &store->begin_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "COMMIT", -1, &store->commit_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kElementUpsert, -1, &store->elementUpsert_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kBlockUpsert, -1, &store->blockUpsert_, nullptr) != SQLITE_OK) {
    error = store->failure("cannot prepare the writes of");
    return nullptr;
  }
  if (store->fileVersion_ != kSchemaVersion) {
    if (!store->convert(error))
      return nullptr;
    if (note != nullptr) {
      *note = (note->empty() ? "" : *note + "; ") + "converted the state file " + path +
              " from schema version " + std::to_string(kFirstSchemaVersion) + " to " +
              std::to_string(kSchemaVersion) + ", its " + std::to_string(store->ids_.size()) +
              (store->ids_.size() == 1 ? " value" : " values") + " unchanged";
    }
  }
  return store;
}

bool SqliteValueStore::load(std::string& error) {
  const std::string corrupt = "the state file " + path_ + " is corrupt: ";
  int rc;
  {
    Statement elements(db_, "SELECT id, name, kind FROM element");
    if (!elements.prepared()) {
      error = failure("cannot read");
      return false;
    }
    while ((rc = sqlite3_step(elements.get())) == SQLITE_ROW) {
      const long long id = sqlite3_column_int64(elements.get(), 0);
      const unsigned char* name = sqlite3_column_text(elements.get(), 1);
      const unsigned char* kind = sqlite3_column_text(elements.get(), 2);
      if (id < 1 || id > UINT32_MAX || name == nullptr || kind == nullptr) {
        error = corrupt + "an element of id " + std::to_string(id) + kNotTouched;
        return false;
      }
      if (elements_.size() < static_cast<size_t>(id))
        elements_.resize(static_cast<size_t>(id));
      Element& e = elements_[static_cast<size_t>(id - 1)];
      e.name = reinterpret_cast<const char*>(name);
      e.kind = reinterpret_cast<const char*>(kind);
      ids_.emplace(e.name, static_cast<uint32_t>(id));
    }
    if (rc != SQLITE_DONE) {
      error = failure("cannot read");
      return false;
    }
  }
  Statement blocks(db_, "SELECT block, entries FROM value_block");
  if (!blocks.prepared()) {
    error = failure("cannot read");
    return false;
  }
  blocks_.resize((elements_.size() + kEntriesPerBlock - 1) / kEntriesPerBlock);
  while ((rc = sqlite3_step(blocks.get())) == SQLITE_ROW) {
    const long long block = sqlite3_column_int64(blocks.get(), 0);
    const uint8_t* first = static_cast<const uint8_t*>(sqlite3_column_blob(blocks.get(), 1));
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(blocks.get(), 1));
    const std::string unreadable =
        corrupt + "the value block " + std::to_string(block) + " does not read" + kNotTouched;
    if (block < 0 || static_cast<uint64_t>(block) >= blocks_.size()) {
      if (size == 0)
        continue;  // of ids that are all gone
      error = unreadable;
      return false;
    }
    if (!readRow(static_cast<uint32_t>(block), first, size)) {
      error = unreadable;
      return false;
    }
  }
  if (rc != SQLITE_DONE) {
    error = failure("cannot read");
    return false;
  }
  return true;
}

bool SqliteValueStore::readRow(uint32_t block, const uint8_t* row, size_t size) {
  // Whether `id` may have an entry in this row: an element of the block
  // that has none yet.
  auto storable = [&](uint32_t id) {
    return id != 0 && id <= elements_.size() && !elements_[id - 1].name.empty() &&
           (id - 1) / kEntriesPerBlock == block && stagedOf(id) == 0;
  };
  Block& b = blocks_[block];
  if (fileVersion_ == kFirstSchemaVersion) {
    // Its entries staged as records and merged into a row of the current
    // form, which convert() writes.
    firstVersionRecords_.clear();
    for (const uint8_t *at = row, *end = row + size; at < end;) {
      const size_t left = static_cast<size_t>(end - at);
      if (left < kFirstVersionEntryHead)
        return false;
      const uint32_t id = getU32(at);
      Record r;
      r.timeMs =
          static_cast<long long>(static_cast<uint64_t>(getU32(at + 4)) << 32 | getU32(at + 8));
      r.size = getU32(at + 12);
      r.bytes = at + kFirstVersionEntryHead;
      if (!storable(id) || r.size > left - kFirstVersionEntryHead)
        return false;
      firstVersionRecords_.push_back(r);
      stage(id, static_cast<uint32_t>(firstVersionRecords_.size()));
      at += kFirstVersionEntryHead + r.size;
    }
    mergeRow(block, firstVersionRecords_.data());
    b.row.swap(row_);
    unstage(block);
    return true;
  }
  RowReader reader;
  if (!reader.start(row, size))
    return false;
  for (uint32_t slot = 0; slot < kEntriesPerBlock; ++slot) {
    long long time;
    const uint8_t* bytes;
    size_t length;
    if ((reader.present() >> slot & 1) != 0 &&
        (!storable(block * kEntriesPerBlock + slot + 1) || !reader.entry(time, bytes, length)))
      return false;
  }
  if (!reader.atEnd())
    return false;
  b.row.assign(row, row + size);
  return true;
}

void SqliteValueStore::stage(uint32_t id, uint32_t what) {
  if (staged_.size() < id)
    staged_.resize(id, 0);
  staged_[id - 1] = what;
  const uint32_t block = (id - 1) / kEntriesPerBlock;
  if (blocks_.size() <= block)
    blocks_.resize(block + 1);
  if (!blocks_[block].dirty) {
    blocks_[block].dirty = true;
    dirtyBlocks_.push_back(block);
  }
}

void SqliteValueStore::unstage(uint32_t block) {
  const uint32_t first = block * kEntriesPerBlock;
  const uint32_t last =
      std::min<uint32_t>(first + kEntriesPerBlock, static_cast<uint32_t>(staged_.size()));
  for (uint32_t i = first; i < last; ++i)
    staged_[i] = 0;
}

void SqliteValueStore::mergeRow(uint32_t block, const Record* records) {
  const std::vector<uint8_t>& old = blocks_[block].row;
  RowReader reader;
  reader.start(old.data(), old.size());  // checked as it was read, or made here
  const uint32_t first = block * kEntriesPerBlock + 1;
  uint64_t staged = 0;
  for (uint32_t slot = 0; slot < kEntriesPerBlock; ++slot) {
    if (stagedOf(first + slot) != 0)
      staged |= uint64_t{1} << slot;
  }
  // A pass that stores every element of the block (a dump's) needs nothing
  // of the old row.
  const bool keepsOld = (reader.present() & ~staged) != 0;
  // The newest time of the row and the room its entries may take.
  bool any = keepsOld;
  long long newest = reader.newest();
  size_t most = kPresenceBytes + kMaxVarint + (keepsOld ? old.size() : 0);
  for (uint32_t slot = 0; slot < kEntriesPerBlock; ++slot) {
    const uint32_t what = (staged >> slot & 1) != 0 ? stagedOf(first + slot) : 0;
    if (what == 0 || what == kDropped)
      continue;
    const Record& r = records[what - 1];
    newest = any ? std::max(newest, r.timeMs) : r.timeMs;
    any = true;
    most += 2 * kMaxVarint + r.size;
  }
  row_.resize(most);
  uint8_t* out = putVarint(row_.data() + kPresenceBytes, zigzag(newest));
  uint64_t present = 0;
  for (uint32_t slot = 0; slot < kEntriesPerBlock; ++slot) {
    long long time = 0;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    const bool had =
        keepsOld && (reader.present() >> slot & 1) != 0 && reader.entry(time, bytes, size);
    const uint32_t what = (staged >> slot & 1) != 0 ? stagedOf(first + slot) : 0;
    if (what == kDropped || (what == 0 && !had))
      continue;
    if (what != 0) {
      const Record& r = records[what - 1];
      time = r.timeMs;
      bytes = r.bytes;
      size = r.size;
    }
    out = putVarint(out, static_cast<uint64_t>(newest) - static_cast<uint64_t>(time));
    out = putVarint(out, size);
    if (size > 0)
      std::memcpy(out, bytes, size);
    out += size;
    present |= uint64_t{1} << slot;
  }
  if (present == 0) {
    row_.clear();
    return;
  }
  for (size_t i = 0; i < kPresenceBytes; ++i)
    row_[i] = static_cast<uint8_t>(present >> (8 * (kPresenceBytes - 1 - i)));
  row_.resize(static_cast<size_t>(out - row_.data()));
}

bool SqliteValueStore::forEach(const std::function<void(const Record&)>& each, std::string& error) {
  (void)error;  // read from memory, as loaded when the file was opened
  for (uint32_t block = 0; block < blocks_.size(); ++block) {
    const std::vector<uint8_t>& row = blocks_[block].row;
    RowReader reader;
    reader.start(row.data(), row.size());  // checked as it was read, or made here
    for (uint32_t slot = 0; slot < kEntriesPerBlock; ++slot) {
      Record r;
      if ((reader.present() >> slot & 1) == 0 || !reader.entry(r.timeMs, r.bytes, r.size))
        continue;
      const Element& e = elements_[block * kEntriesPerBlock + slot];
      r.name = &e.name;
      r.kind = &e.kind;
      each(r);
    }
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

bool SqliteValueStore::writeBlocks(const Record* records, std::string& error) {
  bool ok = true;
  for (uint32_t block : dirtyBlocks_) {
    Block& b = blocks_[block];
    b.dirty = false;
    if (ok) {
      mergeRow(block, records);
      sqlite3_bind_int64(blockUpsert_, 1, block);
      sqlite3_bind_blob(blockUpsert_, 2,
                        row_.empty() ? reinterpret_cast<const uint8_t*>("") : row_.data(),
                        static_cast<int>(row_.size()), SQLITE_STATIC);
      ok = step(blockUpsert_, error);
      // A transaction that fails after this reads the file back.
      if (ok)
        b.row.swap(row_);
    }
    unstage(block);
  }
  dirtyBlocks_.clear();
  return ok;
}

bool SqliteValueStore::usable(std::string& error) {
  if (!unreadable_)
    return true;
  forget();
  std::string why;
  unreadable_ = !load(why);
  if (!unreadable_)
    return true;
  error = "the state file " + path_ + " does not read back after a failed write: " + why;
  return false;
}

void SqliteValueStore::rollBack() {
  // A failed COMMIT may have rolled back already; the second try is then a no-op.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // The file holds the last commit; memory follows it again. Without it a
  // block would be written from values the file never took. Ids given out
  // since are void: the handles holding them are looked up again.
  ++handleEpoch_;
  forget();
  std::string ignored;
  unreadable_ = !load(ignored);
}

void SqliteValueStore::forget() {
  ids_.clear();
  elements_.clear();
  blocks_.clear();
  dirtyBlocks_.clear();
  staged_.clear();
}

bool SqliteValueStore::begin(std::string& error) {
  if (!usable(error))
    return false;
  const bool begun = sqlite3_step(begin_) == SQLITE_DONE;
  if (!begun)
    error = failure("cannot write");
  sqlite3_reset(begin_);
  return begun;
}

bool SqliteValueStore::finish(bool ok, const Record* records, std::string& error) {
  ok = ok && writeBlocks(records, error);
  if (ok) {
    ok = sqlite3_step(commit_) == SQLITE_DONE;
    if (!ok)
      error = failure("cannot commit to");
    sqlite3_reset(commit_);
  }
  if (!ok) {
    rollBack();
    return false;
  }
  if (walFrames_ >= unfinishedFrames_ + kUnattendedCheckpointFrames)
    checkpoint();
  return true;
}

bool SqliteValueStore::checkpoint() {
  int frames = 0, copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc == SQLITE_OK && copied == frames) {
    // The next commit starts the WAL from its beginning.
    walFrames_ = 0;
    unfinishedFrames_ = 0;
    return true;
  }
  unfinishedFrames_ = walFrames_;
  return false;
}

long long SqliteValueStore::upkeep(bool idle) {
  if (walFrames_ < unfinishedFrames_ + kCheckpointFrames)
    return -1;
  if (!idle && walFrames_ < unfinishedFrames_ + kForcedCheckpointFrames)
    return kIdleCheckMs;
  checkpoint();
  return -1;
}

bool SqliteValueStore::store(const Record* records, size_t count, std::string& error) {
  if (count == 0)
    return true;
  if (!begin(error))
    return false;
  long long newest = 0;
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) {
    const Record& r = records[i];
    // The caller's handle saves the lookup; one of an earlier epoch may
    // name another entry now and is looked up again.
    uint32_t id = r.handle != nullptr && *r.handle >> 32 == handleEpoch_
                      ? static_cast<uint32_t>(*r.handle)
                      : 0;
    if (id == 0) {
      auto found = ids_.find(*r.name);
      if (found == ids_.end()) {
        elements_.emplace_back();
        id = static_cast<uint32_t>(elements_.size());
        ids_.emplace(*r.name, id);
      } else {
        id = found->second;
      }
      if (r.handle != nullptr)
        *r.handle = static_cast<uint64_t>(handleEpoch_) << 32 | id;
    }
    Element& e = elements_[id - 1];
    if (e.name.empty() || e.kind != *r.kind) {
      e.name = *r.name;
      e.kind = *r.kind;
      sqlite3_bind_int64(elementUpsert_, 1, id);
      sqlite3_bind_text(elementUpsert_, 2, r.name->data(), static_cast<int>(r.name->size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(elementUpsert_, 3, r.kind->data(), static_cast<int>(r.kind->size()),
                        SQLITE_STATIC);
      ok = step(elementUpsert_, error);
    }
    stage(id, static_cast<uint32_t>(i + 1));
    newest = std::max(newest, r.timeMs);
  }
  if (!finish(ok, records, error))
    return false;
  lastCommitMs_ = newest;
  return true;
}

bool SqliteValueStore::convert(std::string& error) {
  // Every row in the current form, and the version, in one transaction:
  // the file holds either its first-version rows or all of these.
  const std::string failed = "cannot convert the state file " + path_ + " from schema version " +
                             std::to_string(kFirstSchemaVersion) + " to " +
                             std::to_string(kSchemaVersion) + ": ";
  std::string why;
  const std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (!begin(why) || !finish(execute(version.c_str(), why), nullptr, why)) {
    error = failed + why + kNotTouched;
    return false;
  }
  fileVersion_ = kSchemaVersion;
  return true;
}

bool SqliteValueStore::remove(const std::vector<std::string>& names, std::string& error) {
  if (names.empty())
    return true;
  Statement elements(db_, "DELETE FROM element WHERE id = ?1");
  if (!elements.prepared()) {
    error = failure("cannot write");
    return false;
  }
  if (!begin(error))
    return false;
  std::vector<std::string> removed;
  bool ok = true;
  for (size_t i = 0; i < names.size() && ok; ++i) {
    auto found = ids_.find(names[i]);
    if (found == ids_.end())
      continue;
    const uint32_t id = found->second;
    removed.push_back(names[i]);
    elements_[id - 1] = Element();
    stage(id, kDropped);
    ++handleEpoch_;
    sqlite3_bind_int64(elements.get(), 1, id);
    ok = step(elements.get(), error);
  }
  if (!finish(ok, nullptr, error))
    return false;
  for (const std::string& name : removed)
    ids_.erase(name);
  return true;
}

ValueStore::Info SqliteValueStore::info() const {
  Info info;
  info.where = path_;
  info.sizeBytes = fileSize(path_) + fileSize(path_ + "-wal");
  info.values = static_cast<long long>(ids_.size());
  info.lastCommitMs = lastCommitMs_;
  return info;
}
