/*
 * Runs a StateKeeper between a DpEngine and a SQLite file in a temporary directory. Values are set
 * through the engine after attach(), written out by commit() or betweenPasses(), and then restored
 * into a fresh engine built from a project text, which stands for a server restart. Where a test
 * has to count the writes or make them fail, a CountingStore sits between the keeper and the
 * database. An injected clock lets the retry time pass without waiting, and the keeper's log lines
 * are collected in a string that some tests compare.
 */
#include "StateKeeper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "ProjectFile.h"
#include "ServerState.h"
#include "SqliteValueStore.h"
#include "ValueText.h"
#include "net/WireCodec.h"

namespace {

// One leaf of every kind.
const char* kKinds[] = {"int",       "uint",     "float",    "bool",     "bit32",     "char",
                        "text",      "time",     "dyn_int",  "dyn_uint", "dyn_float", "dyn_bool",
                        "dyn_bit32", "dyn_char", "dyn_text", "dyn_time"};

// Two datapoints share the one type, so a test can write u1 and use u2 as the untouched one. The
// leaves "A": "int" give the elements u1.A and u2.A.
std::string projectOf(const std::string& leaves) {
  return R"({"types": {"All": {)" + leaves +
         R"(}}, "datapoints": {"u1": {"type": "All"}, "u2": {"type": "All"}}})";
}

std::string allKindsProject() {
  std::string leaves;
  // Each leaf is named after its own kind, so "u1.dyn_int" is an element of kind dyn_int.
  // edgeValues() builds its element names on this.
  for (const char* kind : kKinds)
    leaves += std::string(leaves.empty() ? "" : ", ") + "\"" + kind + "\": \"" + kind + "\"";
  return projectOf(leaves);
}

// The text of every byte a text can hold (all but NUL).
std::string everyTextByte() {
  std::string text;
  // Starts at 1 because the callers pass the text on through c_str(), where a NUL would end it.
  // The bytes from 128 up follow each other in plain order, which is not valid UTF-8, so the text
  // survives only if it is stored as raw bytes.
  for (int b = 1; b < 256; ++b)
    text += static_cast<char>(b);
  return text;
}

// The wire form, which shows every bit (the sign of -0.0, a dyn's element kind).
std::vector<uint8_t> bytesOf(const Variable& v) {
  std::vector<uint8_t> bytes;
  WireWriter w(bytes);
  // EXPECT and not ASSERT, here and in the other helpers that return a value: gtest's ASSERT
  // macros return nothing and compile only in void functions.
  EXPECT_TRUE(writeVariable(w, v));
  return bytes;
}

// Goes from the kind's name to the element type, from there to the variable type, and has the text
// parsed as that. A text that is refused fails the test with the parser's own message.
std::unique_ptr<Variable> valueOf(const char* kind, const std::string& text) {
  std::string problem;
  std::unique_ptr<Variable> v =
      variableFromText(text, valueTypeOfElement(elementTypeOfKindName(kind)), problem);
  EXPECT_NE(v, nullptr) << kind << " " << text << ": " << problem;
  return v;
}

// Values at the edges of every kind, for the leaves of u1.
std::vector<std::pair<std::string, std::unique_ptr<Variable>>> edgeValues() {
  std::vector<std::pair<std::string, std::unique_ptr<Variable>>> values;
  auto add = [&values](const char* kind, std::unique_ptr<Variable> v) {
    values.emplace_back(std::string("u1.") + kind, std::move(v));
  };
  add("int", valueOf("int", "-2147483648"));
  add("uint", valueOf("uint", "4294967295"));
  // Built directly, not from text. -0.0 == 0.0 holds for doubles, so a lost sign shows only in a
  // comparison of the bytes.
  add("float", std::unique_ptr<Variable>(new FloatVar(-0.0)));
  add("bool", valueOf("bool", "true"));
  add("bit32", valueOf("bit32", "0xDEADBEEF"));
  add("char", valueOf("char", "255"));
  add("text", std::unique_ptr<Variable>(new TextVar(everyTextByte().c_str())));
  // 4102444800 is above 2147483647, so seconds cut to a signed 32-bit number would not come back.
  add("time", std::unique_ptr<Variable>(new TimeVar(PVSSTime(4102444800LL, 999))));
  add("dyn_int", valueOf("dyn_int", "-1,0,2147483647"));
  // An empty list has no element to tell its kind by, so the kind itself must come back from the
  // store.
  add("dyn_uint", valueOf("dyn_uint", "[]"));
  // The smallest positive double, one with no exact binary form and one near the lower end of the
  // range: a detour through rounded decimal text would change them.
  DynVar floats(FLOAT_VAR);
  for (double d : {std::numeric_limits<double>::denorm_min(), 0.1, -1e308})
    floats.append(FloatVar(d));
  add("dyn_float", std::unique_ptr<Variable>(floats.clone()));
  add("dyn_bool", valueOf("dyn_bool", "1,0,1"));
  add("dyn_bit32", valueOf("dyn_bit32", "0x0,0xFFFFFFFF"));
  add("dyn_char", valueOf("dyn_char", "0,65,255"));
  // An empty text, every byte, and a text with the comma, quotes and newline that could be
  // mistaken for the list's own punctuation.
  DynVar texts(TEXT_VAR);
  for (const std::string& t : {std::string(), everyTextByte(), std::string("a,\"b\"\n")})
    texts.append(TextVar(t.c_str()));
  add("dyn_text", std::unique_ptr<Variable>(texts.clone()));
  DynVar times(TIME_VAR);
  times.append(TimeVar(PVSSTime(0, 1)));
  add("dyn_time", std::unique_ptr<Variable>(times.clone()));
  return values;
}

// Counts what reaches the real store, and fails on request.
class CountingStore : public ValueStore {
 public:
  // Only a reference is kept: the wrapped store stays the caller's and must be open for as long as
  // calls go through here.
  explicit CountingStore(ValueStore& inner) : inner_(inner) {}
  bool forEach(const std::function<void(const Record&)>& each, std::string& error) override {
    return inner_.forEach(each, error);
  }
  bool store(const Record* records, size_t count, std::string& error) override {
    // Counted before the failure check, so calls includes failed attempts, while lastCount changes
    // only when records go on to the real store. A failing call never reaches the database, which
    // keeps the state of its last good commit.
    ++calls;
    if (fail) {
      error = "disk full (test)";
      return false;
    }
    lastCount = count;
    return inner_.store(records, count, error);
  }
  bool remove(const std::vector<std::string>& names, std::string& error) override {
    return inner_.remove(names, error);
  }
  Info info() const override { return inner_.info(); }

  int calls = 0;
  size_t lastCount = 0;
  bool fail = false;

 private:
  ValueStore& inner_;
};

class StateKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so this has to be a writable array and not a pointer to
    // a literal. Each test gets a directory of its own.
    char dir[] = "/tmp/state-keeper-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/state.db";
  }
  void TearDown() override {
    // SQLite can leave its -wal and -shm files beside the database, and rmdir() removes only an
    // empty directory, so all three go first. An unlink() of a file that isn't there just fails
    // and is ignored.
    for (const char* suffix : {"", "-wal", "-shm"})
      unlink((path_ + suffix).c_str());
    rmdir(dir_.c_str());
  }

  std::unique_ptr<DpEngine> engine(const std::string& project) {
    std::string error;
    std::unique_ptr<DpEngine> e = loadProjectText(project, "test.json", error);
    EXPECT_NE(e, nullptr) << error;
    return e;
  }
  // Opens the same path on every call, so a store opened after an earlier one was closed sees what
  // that one committed.
  std::unique_ptr<SqliteValueStore> store() {
    std::string error;
    std::unique_ptr<SqliteValueStore> s = SqliteValueStore::open(path_, {}, error);
    EXPECT_NE(s, nullptr) << error;
    return s;
  }
  // Plays the start of a server: opens the file, restores into e and closes the file again on
  // return. The tests close their own store before they call this. The keeper is declared after
  // the store, so it is destroyed first and its reference stays valid to the end.
  StateKeeper::Restored restore(DpEngine& e, bool prune = false) {
    std::unique_ptr<SqliteValueStore> s = store();
    StateKeeper keeper(e, *s, &log_, [] { return 1000LL; });
    StateKeeper::Restored restored;
    std::string error;
    EXPECT_TRUE(keeper.restore(prune, restored, error)) << error;
    return restored;
  }

  std::string dir_;
  std::string path_;
  std::ostringstream log_;
};

TEST_F(StateKeeperTest, EveryKindReadsBackExactlyAfterARestart) {
  const std::string project = allKindsProject();
  {
    // The engine, the store and the keeper all end with this block, so the file alone can carry
    // the values over to the second half.
    std::unique_ptr<DpEngine> e = engine(project);
    std::unique_ptr<SqliteValueStore> s = store();
    StateKeeper keeper(*e, *s, &log_);
    keeper.attach();
    for (auto& v : edgeValues())
      ASSERT_EQ(e->set(v.first.c_str(), *v.second), 1) << v.first;
    keeper.commit();
  }
  std::unique_ptr<DpEngine> e = engine(project);
  StateKeeper::Restored restored = restore(*e);
  // One value per kind is expected back, so a kind added to kKinds also needs an entry in
  // edgeValues().
  EXPECT_EQ(restored.restored, static_cast<long long>(sizeof(kKinds) / sizeof(kKinds[0])));
  EXPECT_TRUE(restored.unusable.empty());
  for (auto& v : edgeValues()) {
    std::unique_ptr<Variable> got = e->get(v.first.c_str());
    ASSERT_NE(got, nullptr) << v.first;
    EXPECT_EQ(got->isA(), v.second->isA()) << v.first;
    // Compared as bytes because == would take 0.0 for -0.0.
    EXPECT_EQ(bytesOf(*got), bytesOf(*v.second)) << v.first;
  }
  // u2 was never written: it keeps the project's values.
  EXPECT_EQ(*e->get("u2.int"), IntegerVar(0));
}

TEST_F(StateKeeperTest, ACommitStoresTheLastValueOfEachWrittenElementOnce) {
  std::unique_ptr<DpEngine> e = engine(allKindsProject());
  std::unique_ptr<SqliteValueStore> s = store();
  CountingStore counting(*s);
  StateKeeper keeper(*e, counting, &log_);
  keeper.attach();
  keeper.commit();
  EXPECT_EQ(counting.calls, 0);  // nothing written: no transaction
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(e->set("u1.int", IntegerVar(i)), 1);
  // One write that names u1.uint twice: within a single list, too, the later value, 7, has to win
  // over 5.
  DpIdValueList list;
  DpIdentifier a, b;
  ASSERT_EQ(e->identification().getId("u1.uint", a), 1);
  ASSERT_EQ(e->identification().getId("u2.uint", b), 1);
  list.appendItem(a, UIntegerVar(5));
  list.appendItem(b, UIntegerVar(6));
  list.appendItem(a, UIntegerVar(7));
  ASSERT_EQ(e->write(0, list), 1);
  keeper.commit();
  EXPECT_EQ(counting.calls, 1);
  // Six values were written to three elements: 1, 2, 3 to u1.int, 5 and 7 to u1.uint, 6 to
  // u2.uint. The store gets three records, with 3, 7 and 6.
  EXPECT_EQ(counting.lastCount, 3u);
  keeper.commit();
  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(keeper.storedValues(), 3);
  // Closes the database before restore() opens it. The keeper and the counting store still refer
  // to it and must not be used from here on.
  s.reset();
  // Restored from the file: the last of each.
  std::unique_ptr<DpEngine> again = engine(allKindsProject());
  EXPECT_EQ(restore(*again).restored, 3);
  EXPECT_EQ(*again->get("u1.int"), IntegerVar(3));
  EXPECT_EQ(*again->get("u1.uint"), UIntegerVar(7));
  EXPECT_EQ(*again->get("u2.uint"), UIntegerVar(6));
}

TEST_F(StateKeeperTest, ValuesOfGoneOrChangedElementsAreReportedAndKeptUntilPruned) {
  {
    std::unique_ptr<DpEngine> e = engine(projectOf(R"("A": "int", "B": "int", "C": "text")"));
    std::unique_ptr<SqliteValueStore> s = store();
    StateKeeper keeper(*e, *s, &log_);
    keeper.attach();
    ASSERT_EQ(e->set("u1.A", IntegerVar(1)), 1);
    ASSERT_EQ(e->set("u1.B", IntegerVar(2)), 1);
    ASSERT_EQ(e->set("u1.C", TextVar("c")), 1);
    keeper.commit();
  }
  // B is gone, C is an int now.
  const std::string changed = projectOf(R"("A": "int", "C": "int")");
  // The order matters: the run without pruning must leave both rows in the file, so that the
  // second run can report the same two and then remove them.
  for (bool prune : {false, true}) {
    SCOPED_TRACE(prune ? "pruned" : "kept");
    std::unique_ptr<DpEngine> e = engine(changed);
    StateKeeper::Restored restored = restore(*e, prune);
    EXPECT_EQ(restored.restored, 1);
    EXPECT_EQ(*e->get("u1.A"), IntegerVar(1));
    // The stored text "c" is not converted. The element keeps the initial value of its new kind.
    EXPECT_EQ(*e->get("u1.C"), IntegerVar(0));
    ASSERT_EQ(restored.unusable.size(), 2u);
    EXPECT_EQ(restored.unusable[0], "u1.B: no such element");
    EXPECT_EQ(restored.unusable[1], "u1.C: stored as text, now int");
    EXPECT_EQ(restored.pruned, prune);
  }
  // Pruned: the next start finds them no more; the old project no longer
  // gets them back.
  std::unique_ptr<DpEngine> e = engine(changed);
  EXPECT_TRUE(restore(*e).unusable.empty());
  std::unique_ptr<DpEngine> old = engine(projectOf(R"("A": "int", "B": "int", "C": "text")"));
  // Only u1.A is left in the file, although the old project would again have a place for B and C.
  EXPECT_EQ(restore(*old).restored, 1);
}

// After a failed commit the server serves on; the commit is tried again
// once kRetryMs have passed, by a pass or between passes, and the first
// that goes through stores every value that changed since the last good one.
TEST_F(StateKeeperTest, AFailedCommitIsTriedAgainAtABoundedRateAndThenStoresAllThatChanged) {
  std::unique_ptr<DpEngine> e = engine(allKindsProject());
  std::unique_ptr<SqliteValueStore> s = store();
  CountingStore counting(*s);
  long long now = 1000;
  // The clock reads now by reference, so each change of now below is the time the keeper sees
  // next.
  StateKeeper keeper(*e, counting, &log_, [&now] { return now; });
  keeper.attach();
  ASSERT_EQ(e->set("u1.int", IntegerVar(1)), 1);
  ASSERT_EQ(e->set("u1.uint", UIntegerVar(1)), 1);
  // This commit succeeds and puts u1.int and u1.uint, both 1, in the file. u1.uint isn't written
  // again and so must be missing from the later commit.
  keeper.commit();
  counting.fail = true;
  ASSERT_EQ(e->set("u1.int", IntegerVar(2)), 1);
  ASSERT_EQ(e->set("u1.text", TextVar("while failing")), 1);
  keeper.commit();
  EXPECT_FALSE(keeper.storing());
  EXPECT_EQ(counting.calls, 2);
  // Not before kRetryMs: neither a pass nor the time between passes tries.
  now += StateKeeper::kRetryMs - 1;
  ASSERT_EQ(e->set("u1.bool", BitVar(true)), 1);
  keeper.commit();
  // The result is the number of milliseconds until the next attempt is due: kRetryMs - 1 of
  // kRetryMs have passed, so 1 is left.
  EXPECT_EQ(keeper.betweenPasses(true), 1);
  EXPECT_EQ(counting.calls, 2);
  now += 1;
  // The attempt is due now and fails again, which starts a full new wait.
  EXPECT_EQ(keeper.betweenPasses(true), StateKeeper::kRetryMs);
  EXPECT_EQ(counting.calls, 3);
  counting.fail = false;
  now += StateKeeper::kRetryMs;
  ASSERT_EQ(e->set("u1.int", IntegerVar(3)), 1);
  keeper.commit();
  EXPECT_TRUE(keeper.storing());
  EXPECT_EQ(counting.calls, 4);
  // u1.int, u1.text and u1.bool: the values of the failed commits and the one noted during the
  // wait, with u1.int once, as 3.
  EXPECT_EQ(counting.lastCount, 3u);
  // Two attempts failed, but there is one warning: the log tells of the change to failing and the
  // change back, not of each try.
  EXPECT_EQ(log_.str(),
            "dpserver: warning: values are no longer stored: disk full (test); serving on with "
            "the values in memory, trying again every 5 s; the state file keeps those of its "
            "last commit until then\n"
            "dpserver: values are stored again in " +
                path_ + " (3 values that changed since its last commit)\n");
  s.reset();
  std::unique_ptr<DpEngine> again = engine(allKindsProject());
  restore(*again);
  EXPECT_EQ(*again->get("u1.int"), IntegerVar(3));
  EXPECT_EQ(*again->get("u1.uint"), UIntegerVar(1));
  EXPECT_EQ(*again->get("u1.text"), TextVar("while failing"));
  EXPECT_EQ(*again->get("u1.bool"), BitVar(true));
}

// Under systemd every line of the state file takes the journal's level
// prefix, as dpserver's other lines do: the lines of opening it and those
// of a commit that fails and one that works again.
TEST_F(StateKeeperTest, StateLinesTakeTheFormAndLevelOfTheServersLines) {
  {
    std::unique_ptr<DpEngine> e = engine(projectOf(R"("A": "int", "B": "int")"));
    std::unique_ptr<SqliteValueStore> s = store();
    CountingStore counting(*s);
    long long now = 1000;
    StateKeeper keeper(
        *e, counting, &log_, [&now] { return now; }, LogForm::Journal);
    keeper.attach();
    ASSERT_EQ(e->set("u1.B", IntegerVar(1)), 1);
    counting.fail = true;
    keeper.commit();
    counting.fail = false;
    now += StateKeeper::kRetryMs;
    // The retry that succeeds comes from betweenPasses() here, with no further write or commit()
    // needed.
    keeper.betweenPasses(true);
    ASSERT_TRUE(keeper.storing());
  }
  // Without B in the project, the stored u1.B has no element to go to, which makes open() log the
  // last two lines expected below.
  std::unique_ptr<DpEngine> e = engine(projectOf(R"("A": "int")"));
  ServerStateOptions options;
  options.file = path_;
  options.verbose = true;
  options.logForm = LogForm::Journal;
  ServerState state;
  std::string error;
  ASSERT_TRUE(state.open(options, *e, error, &log_)) << error;
  // <4> and <6> are the journal's prefixes for warning and info. Only the beginnings are compared,
  // so the rest of each line may be reworded.
  const std::vector<std::string> begins = {
      "<4>dpserver: warning: values are no longer stored: disk full (test);",
      "<6>dpserver: values are stored again in " + path_ + " (1 value ",
      "<4>dpserver: the state file " + path_ + " holds 1 stored value of an element ",
      "<4>dpserver:   not restored: u1.B: no such element"};
  std::istringstream read(log_.str());
  std::vector<std::string> lines;
  for (std::string line; std::getline(read, line);)
    lines.push_back(line);
  // Must hold before the loop below, which indexes both lists with the same i.
  ASSERT_EQ(lines.size(), begins.size()) << log_.str();
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, begins[i].size()), begins[i]);
}

// While commits fail, the values noted since the last good one are kept
// in memory, each element's last once: a value written again and again
// holds its own bytes and no more than so many older ones.
TEST_F(StateKeeperTest, WhileCommitsFailTheBytesHeldStayBoundedByThePendingValues) {
  std::unique_ptr<DpEngine> e = engine(allKindsProject());
  std::unique_ptr<SqliteValueStore> s = store();
  CountingStore counting(*s);
  long long now = 1000;
  StateKeeper keeper(*e, counting, &log_, [&now] { return now; });
  keeper.attach();
  counting.fail = true;
  const std::string longText(1000, 'x');
  // Noted once, behind a value that grows, before every cut: it keeps its
  // bytes through them.
  ASSERT_EQ(e->set("u1.text", TextVar(longText.c_str())), 1);
  ASSERT_EQ(e->set("u1.uint", UIntegerVar(77)), 1);
  // 5000 passes of 10 ms are 50 s. With a retry every 5 s, attempts fall on passes 1, 501 and so
  // on up to 4501, ten in all.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(e->set("u1.text", TextVar((longText + std::to_string(i)).c_str())), 1);
    ASSERT_EQ(e->set("u1.int", IntegerVar(i)), 1);
    now += 10;  // a retry every 500 passes
    keeper.commit();
    // The pending text is a little over 1000 bytes and the numbers are small, so 2000 is a
    // generous size for one set of pending values, and twice that leaves room for as many outdated
    // ones. Keeping every text would take more than 5 MB by the end.
    ASSERT_LE(keeper.notedBytes(), 2 * 2000 + StateKeeper::kNotedSlack) << "pass " << i;
  }
  EXPECT_GT(counting.calls, 5);
  counting.fail = false;
  now += StateKeeper::kRetryMs;
  keeper.commit();
  EXPECT_TRUE(keeper.storing());
  EXPECT_EQ(keeper.notedBytes(), 0u);
  s.reset();
  std::unique_ptr<DpEngine> again = engine(allKindsProject());
  restore(*again);
  EXPECT_EQ(*again->get("u1.text"), TextVar((longText + "4999").c_str()));
  EXPECT_EQ(*again->get("u1.int"), IntegerVar(4999));
  // Written once before the loop, so it is there only if dropping outdated bytes never dropped or
  // mixed up a value still pending.
  EXPECT_EQ(*again->get("u1.uint"), UIntegerVar(77));
}

}  // namespace
