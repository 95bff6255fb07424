#include "SqliteValueStore.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "WalWriteBuffer.h"

namespace {

struct Stored {
  std::string name, kind;
  std::vector<uint8_t> bytes;
  long long timeMs;
};

// Every byte value 0 to 255, in a blob of its own.
std::vector<uint8_t> everyByte() {
  std::vector<uint8_t> bytes;
  for (int b = 0; b < 256; ++b)
    bytes.push_back(static_cast<uint8_t>(b));
  return bytes;
}

class SqliteValueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/value-store-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/state.db";
  }
  void TearDown() override {
    DIR* d = opendir(dir_.c_str());
    if (d != nullptr) {
      for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
          unlink((dir_ + "/" + name).c_str());
      }
      closedir(d);
    }
    rmdir(dir_.c_str());
  }

  std::unique_ptr<SqliteValueStore> open(SqliteValueStore::Options options = {}) {
    std::string error;
    std::unique_ptr<SqliteValueStore> store = SqliteValueStore::open(path_, options, error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  static bool put(ValueStore& store, const std::vector<Stored>& values,
                  std::vector<uint64_t>* handles = nullptr) {
    std::vector<ValueStore::Record> records;
    for (const Stored& v : values) {
      ValueStore::Record r;
      r.name = &v.name;
      r.kind = &v.kind;
      r.bytes = v.bytes.data();
      r.size = v.bytes.size();
      r.timeMs = v.timeMs;
      if (handles != nullptr)
        r.handle = &(*handles)[records.size()];
      records.push_back(r);
    }
    std::string error;
    bool ok = store.store(records.data(), records.size(), error);
    EXPECT_TRUE(ok || !error.empty());
    return ok;
  }

  static std::vector<Stored> all(ValueStore& store) {
    std::vector<Stored> out;
    std::string error;
    EXPECT_TRUE(store.forEach(
        [&out](const ValueStore::Record& r) {
          out.push_back(
              Stored{*r.name, *r.kind, std::vector<uint8_t>(r.bytes, r.bytes + r.size), r.timeMs});
        },
        error))
        << error;
    return out;
  }

  std::string fileBytes(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A file written with the sqlite3 API directly.
  void writeWithSqlite(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // A file as the first schema version wrote it: every value in its
  // block's row as an id, a time and a size (big-endian: 4, 8 and 4
  // bytes) and the value, ids given in order from 1.
  void writeFirstVersionFile(const std::vector<Stored>& values) {
    std::string sql =
        "CREATE TABLE element (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
        " kind TEXT NOT NULL);"
        "CREATE TABLE value_block (block INTEGER PRIMARY KEY, entries BLOB NOT NULL);"
        "PRAGMA application_id = " +
        std::to_string(SqliteValueStore::kApplicationId) + "; PRAGMA user_version = 1;";
    std::map<uint32_t, std::string> rows;  // hex by block
    auto hex = [](uint64_t v, int bytes) {
      char text[17];
      std::snprintf(text, sizeof(text), "%0*llX", 2 * bytes, static_cast<unsigned long long>(v));
      return std::string(text);
    };
    for (size_t i = 0; i < values.size(); ++i) {
      const Stored& v = values[i];
      const uint32_t id = static_cast<uint32_t>(i + 1);
      sql += "INSERT INTO element VALUES (" + std::to_string(id) + ", '" + v.name + "', '" +
             v.kind + "');";
      // Within a row the entries are in any order: the last first.
      std::string entry =
          hex(id, 4) + hex(static_cast<uint64_t>(v.timeMs), 8) + hex(v.bytes.size(), 4);
      for (uint8_t b : v.bytes)
        entry += hex(b, 1);
      std::string& row = rows[(id - 1) / SqliteValueStore::kEntriesPerBlock];
      row = entry + row;
    }
    for (const auto& row : rows)
      sql += "INSERT INTO value_block VALUES (" + std::to_string(row.first) + ", x'" + row.second +
             "');";
    writeWithSqlite("PRAGMA journal_mode = WAL; " + sql);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(SqliteValueStoreTest, ValuesReadBackByteForByteAfterReopeningInFirstStoredOrder) {
  const Stored text{"dp.Text", "text", everyByte(), 1000};
  {
    std::unique_ptr<SqliteValueStore> store = open();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(put(*store, {{"dp.A", "uint", {0, 6, 0, 0, 0, 0, 0, 7}, 10}, text}));
    // A later value of one name replaces its record and keeps its place.
    ASSERT_TRUE(put(
        *store, {{"dp.A", "uint", {0, 6, 0, 0, 0, 0, 0, 9}, 20}, {"dp.Empty", "text", {}, 20}}));
    EXPECT_EQ(store->info().values, 3);
    EXPECT_EQ(store->info().lastCommitMs, 20);
  }
  std::unique_ptr<SqliteValueStore> store = open();
  ASSERT_NE(store, nullptr);
  std::vector<Stored> got = all(*store);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "dp.A");
  EXPECT_EQ(got[0].bytes, (std::vector<uint8_t>{0, 6, 0, 0, 0, 0, 0, 9}));
  EXPECT_EQ(got[0].timeMs, 20);
  EXPECT_EQ(got[1].name, text.name);
  EXPECT_EQ(got[1].kind, text.kind);
  EXPECT_EQ(got[1].bytes, text.bytes);
  EXPECT_EQ(got[1].timeMs, 1000);
  EXPECT_EQ(got[2].name, "dp.Empty");
  EXPECT_TRUE(got[2].bytes.empty());
  EXPECT_EQ(store->info().where, path_);
  EXPECT_GT(store->info().sizeBytes, 0);
}

// Values that grow, shrink, empty and go, among neighbours in the same
// block, leave every other value as it was, in memory and in the file.
TEST_F(SqliteValueStoreTest, ValuesThatChangeSizeLeaveTheirNeighboursAsTheyWere) {
  std::unique_ptr<SqliteValueStore> store = open();
  std::vector<Stored> expected;  // in first stored order; empty name: removed
  unsigned int seed = 1;
  auto next = [&seed](unsigned int below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % below;
  };
  const unsigned int kNames = SqliteValueStore::kEntriesPerBlock + 6;  // two blocks
  for (long long round = 1; round <= 40; ++round) {
    std::vector<Stored> batch;
    std::vector<bool> inBatch(kNames, false);
    for (unsigned int k = 0; k < 12; ++k) {
      const unsigned int n = next(kNames);
      if (inBatch[n])
        continue;
      inBatch[n] = true;
      std::vector<uint8_t> bytes(next(40), static_cast<uint8_t>(round));
      batch.push_back({"n" + std::to_string(n), "text", bytes, round});
    }
    ASSERT_TRUE(put(*store, batch));
    for (const Stored& v : batch) {
      auto same = std::find_if(expected.begin(), expected.end(),
                               [&v](const Stored& e) { return e.name == v.name; });
      if (same != expected.end())
        *same = v;
      else
        expected.push_back(v);
    }
    if (round % 7 == 0) {
      const std::string gone = expected[next(static_cast<unsigned int>(expected.size()))].name;
      std::string error;
      ASSERT_TRUE(store->remove({gone}, error)) << error;
      expected.erase(std::find_if(expected.begin(), expected.end(),
                                  [&gone](const Stored& e) { return e.name == gone; }));
    }
    for (int reopen = 0; reopen < (round % 10 == 0 ? 2 : 1); ++reopen) {
      if (reopen == 1) {
        store.reset();
        store = open();
      }
      std::vector<Stored> got = all(*store);
      std::vector<Stored> want = expected;
      auto byName = [](const Stored& a, const Stored& b) { return a.name < b.name; };
      std::sort(got.begin(), got.end(), byName);
      std::sort(want.begin(), want.end(), byName);
      ASSERT_EQ(got.size(), want.size()) << "round " << round;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].name, want[i].name) << "round " << round;
        ASSERT_EQ(got[i].bytes, want[i].bytes) << got[i].name << " round " << round;
        ASSERT_EQ(got[i].timeMs, want[i].timeMs) << got[i].name << " round " << round;
      }
    }
  }
}

TEST_F(SqliteValueStoreTest, RemovedNamesAreGoneAndTheirNamesStoreAgain) {
  std::unique_ptr<SqliteValueStore> store = open();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(put(*store, {{"a", "int", {1}, 1}, {"b", "int", {2}, 1}}));
  std::string error;
  ASSERT_TRUE(store->remove({"a", "never stored"}, error)) << error;
  ASSERT_TRUE(put(*store, {{"a", "text", {3}, 2}}));
  store.reset();
  store = open();
  std::vector<Stored> got = all(*store);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "b");
  EXPECT_EQ(got[1].name, "a");
  EXPECT_EQ(got[1].kind, "text");
}

// A caller's handle stands for the name it was given with; one that names
// another element, or one that is gone, is looked past.
TEST_F(SqliteValueStoreTest, HandlesOfOtherOrRemovedNamesAreLookedPast) {
  std::unique_ptr<SqliteValueStore> store = open();
  std::vector<uint64_t> handles(2, 0);
  ASSERT_TRUE(put(*store, {{"a", "int", {1}, 1}, {"b", "int", {2}, 1}}, &handles));
  EXPECT_NE(handles[0], 0u);
  EXPECT_NE(handles[0], handles[1]);
  std::string error;
  ASSERT_TRUE(store->remove({"a"}, error)) << error;
  // "c" comes with b's handle, "a" with its own from before it was removed.
  std::vector<uint64_t> stale = {handles[1], handles[0]};
  ASSERT_TRUE(put(*store, {{"c", "int", {3}, 2}, {"a", "int", {4}, 2}}, &stale));
  EXPECT_NE(stale[0], handles[1]);
  store.reset();
  store = open();
  std::vector<Stored> got = all(*store);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "b");
  EXPECT_EQ(got[0].bytes, std::vector<uint8_t>{2});
  EXPECT_EQ(got[1].name, "c");
  EXPECT_EQ(got[1].bytes, std::vector<uint8_t>{3});
  EXPECT_EQ(got[2].name, "a");
  EXPECT_EQ(got[2].bytes, std::vector<uint8_t>{4});
}

// A file of the first schema version is this store's own: it opens with
// every value, kind and time as it was (every byte of a text, a time past
// 32 bits, neighbours of another block), in the current version from then
// on, and stores on.
TEST_F(SqliteValueStoreTest, FileOfTheFirstVersionOpensConvertedWithItsValuesAsTheyWere) {
  std::vector<Stored> values;
  for (unsigned int i = 0; i < SqliteValueStore::kEntriesPerBlock + 3; ++i)
    values.push_back({"dp.E" + std::to_string(i),
                      "uint",
                      {0, 0, 0, 7, 0, 0, 0, static_cast<uint8_t>(i)},
                      1767225600000LL + i});
  values[1] = {"dp.Text", "text", everyByte(), 1767225600123LL};
  values[2] = {"dp.Empty", "text", {}, 5};
  writeFirstVersionFile(values);
  auto version = [this] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    const int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
  };
  ASSERT_EQ(version(), SqliteValueStore::kFirstSchemaVersion);
  auto expectStored = [&](const std::vector<Stored>& want) {
    std::unique_ptr<SqliteValueStore> store = open();
    ASSERT_NE(store, nullptr);
    std::vector<Stored> got = all(*store);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].kind, want[i].kind) << got[i].name;
      EXPECT_EQ(got[i].bytes, want[i].bytes) << got[i].name;
      EXPECT_EQ(got[i].timeMs, want[i].timeMs) << got[i].name;
    }
  };
  {
    std::string error, note;
    std::unique_ptr<SqliteValueStore> store = SqliteValueStore::open(path_, {}, error, &note);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_NE(note.find("converted the state file " + path_ + " from schema version 1 to 2"),
              std::string::npos)
        << note;
  }
  EXPECT_EQ(version(), SqliteValueStore::kSchemaVersion);
  expectStored(values);
  {
    std::unique_ptr<SqliteValueStore> store = open();
    ASSERT_TRUE(put(*store, {{"dp.Text", "text", {1}, 9}, {"dp.New", "int", {2}, 9}}));
  }
  values[1] = {"dp.Text", "text", {1}, 9};
  values.push_back({"dp.New", "int", {2}, 9});
  expectStored(values);
}

// Files that are not this store's of this version are refused with one
// line and left byte for byte as they were.
TEST_F(SqliteValueStoreTest, FilesOfAnotherKindAreRefusedAndLeftAsTheyAre) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* message;
  };
  const Case cases[] = {
      {"text", [this] { std::ofstream(path_) << "values=1\n"; }, "is not a SQLite file"},
      {"another program's database",
       [this] { writeWithSqlite("CREATE TABLE t (x); INSERT INTO t VALUES (1)"); },
       "of another program (application id 0)"},
      {"another schema version",
       [this] {
         open().reset();
         writeWithSqlite("PRAGMA user_version = 3");
       },
       "has schema version 3; this dpserver reads version 2"},
      {"a value block that does not read",
       [this] {
         {
           std::unique_ptr<SqliteValueStore> s = open();
           ASSERT_TRUE(put(*s, {{"dp.A", "int", {1, 2, 3}, 1}}));
         }
         writeWithSqlite("UPDATE value_block SET entries = x'00000001'");
       },
       "is corrupt: the value block 0 does not read"},
      {"a first-version row that does not read",
       [this] {
         writeFirstVersionFile({{"dp.A", "int", {1, 2, 3}, 1}});
         writeWithSqlite("UPDATE value_block SET entries = x'00000001'");
       },
       "is corrupt: the value block 0 does not read"},
      {"a damaged table",
       [this] {
         {
           std::unique_ptr<SqliteValueStore> s = open();
           std::vector<Stored> many;
           for (int i = 0; i < 400; ++i)
             many.push_back({"dp.E" + std::to_string(i), "text", everyByte(), i});
           ASSERT_TRUE(put(*s, many));
         }
         writeWithSqlite("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE");
         // Past the first pages: the header stays, a b-tree page does not.
         std::string bytes = fileBytes(path_);
         ASSERT_GT(bytes.size(), 5u * 4096);
         for (size_t i = 3 * 4096; i < 5 * 4096; ++i)
           bytes[i] = static_cast<char>(0x5a);
         std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
       },
       "fails PRAGMA quick_check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path_.c_str());
    unlink((path_ + "-wal").c_str());
    c.make();
    const std::string before = fileBytes(path_);
    std::string error;
    EXPECT_EQ(SqliteValueStore::open(path_, {}, error), nullptr);
    EXPECT_NE(error.find(path_), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(fileBytes(path_), before);
    // --state-reset: the old file aside, whole, and a new one in its place.
    std::string note;
    SqliteValueStore::Options reset;
    reset.reset = true;
    std::unique_ptr<SqliteValueStore> fresh = SqliteValueStore::open(path_, reset, error, &note);
    ASSERT_NE(fresh, nullptr) << error;
    EXPECT_TRUE(all(*fresh).empty());
    const std::string prefix = "moved the state file " + path_ + " aside to ";
    ASSERT_EQ(note.compare(0, prefix.size(), prefix), 0) << note;
    const std::string aside = note.substr(prefix.size());
    EXPECT_EQ(fileBytes(aside), before);
    unlink(aside.c_str());
    unlink((aside + "-wal").c_str());
  }
}

TEST_F(SqliteValueStoreTest, SecondStoreOnTheFileIsRefusedWhileTheFirstHoldsIt) {
  std::unique_ptr<SqliteValueStore> first = open();
  ASSERT_NE(first, nullptr);
  std::string error;
  EXPECT_EQ(SqliteValueStore::open(path_, {}, error), nullptr);
  EXPECT_NE(error.find("is in use by another process"), std::string::npos) << error;
  ASSERT_TRUE(put(*first, {{"a", "int", {1}, 1}}));
  first.reset();
  EXPECT_NE(open(), nullptr);
}

// A write that the file system refuses (here a file size limit, as a full
// disk) fails whole, and what was stored before stays and reads back.
TEST_F(SqliteValueStoreTest, StoreThatTheDiskRefusesFailsWholeAndKeepsWhatWasStored) {
  {
    std::unique_ptr<SqliteValueStore> store = open();
    ASSERT_TRUE(put(*store, {{"kept", "int", {7}, 1}}));
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    std::string error;
    std::unique_ptr<SqliteValueStore> store = SqliteValueStore::open(path_, {}, error);
    if (store == nullptr)
      _exit(2);
    struct stat st {};
    stat((path_ + "-wal").c_str(), &st);
    rlimit limit{static_cast<rlim_t>(st.st_size), static_cast<rlim_t>(st.st_size)};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<Stored> big;
    for (int i = 0; i < 200; ++i)
      big.push_back({"big" + std::to_string(i), "text", everyByte(), 2});
    big.push_back({"kept", "int", {8}, 2});
    const bool stored = put(*store, big);
    // The store answers for itself after the failure: nothing of it is there.
    std::vector<Stored> after = all(*store);
    _exit(stored ? 3 : after.size() == 1 && after[0].bytes == std::vector<uint8_t>{7} ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::unique_ptr<SqliteValueStore> store = open();
  ASSERT_NE(store, nullptr);
  std::vector<Stored> got = all(*store);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, std::vector<uint8_t>{7});
}

// Once the file system takes writes again, a store that failed stores
// again, and what it holds is what was stored before and after.
TEST_F(SqliteValueStoreTest, StoreThatFailedStoresAgainOnceTheDiskTakesIt) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    std::string error;
    std::unique_ptr<SqliteValueStore> store = SqliteValueStore::open(path_, {}, error);
    if (store == nullptr || !put(*store, {{"kept", "int", {7}, 1}}))
      _exit(2);
    struct stat st {};
    stat((path_ + "-wal").c_str(), &st);
    // A soft limit only, raised again below.
    rlimit limit{static_cast<rlim_t>(st.st_size), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<Stored> big;
    for (int i = 0; i < 200; ++i)
      big.push_back({"big" + std::to_string(i), "text", everyByte(), 2});
    if (put(*store, big))
      _exit(3);
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(put(*store, big) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::unique_ptr<SqliteValueStore> store = open();
  ASSERT_NE(store, nullptr);
  std::vector<Stored> got = all(*store);
  ASSERT_EQ(got.size(), 201u);
  EXPECT_EQ(got[0].name, "kept");
  EXPECT_EQ(got[0].bytes, std::vector<uint8_t>{7});
  EXPECT_EQ(got[200].name, "big199");
  EXPECT_EQ(got[200].bytes, everyByte());
}

// Commits leave the file to upkeep(), which checkpoints the WAL once it
// is long and the caller idle, or at once when it is longer still; a
// caller that never calls upkeep() has store() do it, later.
TEST_F(SqliteValueStoreTest, TheWalIsCheckpointedInUpkeepNotInStore) {
  std::unique_ptr<SqliteValueStore> store = open();
  auto commitUntil = [&](int frames) {
    for (long long t = 1; store->walFrames() < frames; ++t)
      ASSERT_TRUE(put(*store, {{"a", "int", {static_cast<uint8_t>(t)}, t}}));
  };
  EXPECT_EQ(store->upkeep(true), -1);
  commitUntil(SqliteValueStore::kCheckpointFrames);
  const std::string fileBefore = fileBytes(path_);
  EXPECT_EQ(store->upkeep(false), SqliteValueStore::kIdleCheckMs);
  EXPECT_GE(store->walFrames(), SqliteValueStore::kCheckpointFrames);
  EXPECT_EQ(store->upkeep(true), -1);
  EXPECT_EQ(store->walFrames(), 0);
  EXPECT_NE(fileBytes(path_), fileBefore);

  commitUntil(SqliteValueStore::kForcedCheckpointFrames);
  EXPECT_EQ(store->upkeep(false), -1);
  EXPECT_EQ(store->walFrames(), 0);

  commitUntil(SqliteValueStore::kForcedCheckpointFrames);
  // Unattended: store() checkpoints once the WAL passes its own mark.
  for (long long t = 1; store->walFrames() >= SqliteValueStore::kForcedCheckpointFrames; ++t) {
    ASSERT_LT(store->walFrames(), SqliteValueStore::kUnattendedCheckpointFrames);
    ASSERT_TRUE(put(*store, {{"a", "int", {static_cast<uint8_t>(t)}, t}}));
  }
  EXPECT_LT(store->walFrames(), SqliteValueStore::kCheckpointFrames);
}

// A commit of several pages reaches the WAL in one write, within store():
// a process that ends the moment store() returns, with no close and no
// flush, leaves every value of it in the file.
TEST_F(SqliteValueStoreTest, ACommitReachesTheFileInOneWriteBeforeStoreReturns) {
  std::vector<Stored> many;
  for (int i = 0; i < 60; ++i)
    many.push_back({"dp.E" + std::to_string(i), "text", everyByte(), i});
  {
    std::unique_ptr<SqliteValueStore> store = open();
    ASSERT_TRUE(put(*store, many));
    const int framesBefore = store->walFrames();
    const uint64_t writesBefore = walWriteCalls();
    for (Stored& v : many)
      v.bytes[0] = 1;
    ASSERT_TRUE(put(*store, many));
    EXPECT_GE(store->walFrames() - framesBefore, 4);  // pages of 4 KiB
    EXPECT_EQ(walWriteCalls() - writesBefore, 1u);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    std::unique_ptr<SqliteValueStore> store = SqliteValueStore::open(path_, {}, error);
    std::vector<Stored> last = many;
    for (Stored& v : last)
      v.bytes[0] = 2;
    _exit(store != nullptr && put(*store, last) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::unique_ptr<SqliteValueStore> store = open();
  ASSERT_NE(store, nullptr);
  std::vector<Stored> got = all(*store);
  ASSERT_EQ(got.size(), many.size());
  for (const Stored& v : got)
    EXPECT_EQ(v.bytes[0], 2) << v.name;
}

// A transaction larger than the page cache writes pages to the WAL before
// its commit and reads them back: what is gathered reaches the file before
// any read, so the transaction reads what it wrote and the file holds it.
TEST_F(SqliteValueStoreTest, ATransactionReadsBackThePagesItWroteBeforeItsCommit) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            walWriteBufferVfs()->zName),
            SQLITE_OK);
  auto one = [&db](const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::string got;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
      got = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return got;
  };
  EXPECT_EQ(one("PRAGMA journal_mode = WAL"), "wal");
  one("PRAGMA cache_size = 8");
  one("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  one("BEGIN");
  const uint64_t writesBefore = walWriteCalls();
  // 2000 rows of 400 bytes, in their order: some 200 pages through a cache of 8.
  one("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 2000) "
      "INSERT INTO t SELECT k, printf('%0400d', k) FROM n");
  EXPECT_GT(walWriteCalls(), writesBefore);  // pages went out before the commit
  EXPECT_EQ(one("SELECT sum(length(v)) FROM t"), std::to_string(2000 * 400));
  EXPECT_EQ(one("SELECT v FROM t WHERE k = 7"), std::string(399, '0') + "7");
  one("COMMIT");
  sqlite3_close(db);
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one("SELECT count(*) FROM t WHERE length(v) = 400 AND CAST(v AS INTEGER) = k"), "2000");
  sqlite3_close(db);
}

}  // namespace
