// DpServer's commit point for the stored values (Options::storeWrites):
// nothing leaves the server before the writes it follows are committed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "DpServer.h"
#include "ProjectFile.h"
#include "net/DpRemoteClient.h"

namespace {

constexpr long long kTimeoutUs = 5 * 1000 * 1000;
// Past the server's eager flush (16 KiB): the hotlink of this text leaves
// inside the write that makes it, with the engine's lock held.
constexpr size_t kLongText = 40 * 1024;

constexpr int kCommitMs = 10;

const char* kProject = R"({
  "types": { "Unit": { "Reg": "uint", "Text": "text" } },
  "datapoints": { "u1": { "type": "Unit" }, "u2": { "type": "Unit" } } })";

// Stands in for a store: numbers every value the engine stores, and
// commits everything noted so far at each storeWrites.
struct Ledger {
  std::mutex mutex;
  long long noted = 0;
  long long committed = 0;
  std::map<std::string, long long> numberOf;  // "dp.element value" -> number of its note

  static std::string key(const DpIdentifier& id, const std::string& value) {
    return std::to_string(id.getDp()) + "." + std::to_string(id.getElement()) + " " + value;
  }
  // Whether the value of the leaf was noted and committed.
  bool committedValue(const DpIdentifier& id, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = numberOf.find(key(id, value));
    return it != numberOf.end() && it->second <= committed;
  }
};

class DpServerStoreWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/dpserver-store-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    address_ = "unix:" + dir_ + "/s.sock";
    std::string error;
    engine_ = loadProjectText(kProject, "test.json", error);
    ASSERT_NE(engine_, nullptr) << error;
    engine_->setStoredValueSink([this](uint32_t dp, uint32_t element, const Variable& value) {
      std::lock_guard<std::mutex> lock(ledger_.mutex);
      ledger_.numberOf[Ledger::key(DpIdentifier(1, dp, element), value.formatValue())] =
          ++ledger_.noted;
    });
    DpServer::Options options;
    options.log = &log_;
    options.storeWrites = [this] {
      long long noted;
      {
        std::lock_guard<std::mutex> lock(ledger_.mutex);
        noted = ledger_.noted;
        if (noted == ledger_.committed)
          return;
      }
      // A commit takes its time, as a disk's does: output sent before it
      // would reach a peer well before it ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(kCommitMs));
      std::lock_guard<std::mutex> lock(ledger_.mutex);
      ledger_.committed = noted;
    };
    server_.reset(new DpServer(*engine_, options));
    ASSERT_TRUE(server_->listen(address_, error)) << error;
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
    rmdir(dir_.c_str());
  }
  std::unique_ptr<DpRemoteClient> client() {
    std::string error;
    std::unique_ptr<DpRemoteClient> c = DpRemoteClient::connect(address_, "test", error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }
  DpIdentifier leaf(DpRemoteClient& c, const char* name) {
    DpIdentifier id;
    VariableType kind;
    std::string error;
    EXPECT_TRUE(c.resolveLeaf(name, id, kind, error)) << error;
    return id;
  }

  std::string dir_;
  std::string address_;
  std::unique_ptr<DpEngine> engine_;
  std::unique_ptr<DpServer> server_;
  std::thread thread_;
  std::ostringstream log_;
  Ledger ledger_;
};

TEST_F(DpServerStoreWritesTest, HotlinksAndAnswersLeaveOnlyOnceTheirWritesAreCommitted) {
  auto watcher = client();
  auto writer = client();
  DpIdentifier reg = leaf(*watcher, "u1.Reg");
  DpIdentifier text = leaf(*watcher, "u1.Text");
  std::string error;
  ASSERT_TRUE(watcher->watch({reg, text}, kTimeoutUs, error)) << error;
  // One pass: a hotlink long enough to leave in the middle of it, then
  // many small ones.
  const std::string longText(kLongText, 'x');
  ASSERT_EQ(writer->set(text, TextVar(longText.c_str())), 1);
  constexpr unsigned int kWrites = 200;
  for (unsigned int v = 1; v <= kWrites; ++v)
    ASSERT_EQ(writer->set(reg, UIntegerVar(v)), 1);
  std::vector<std::unique_ptr<Variable>> values;
  ASSERT_TRUE(writer->get({reg}, values, kTimeoutUs, error)) << error;
  EXPECT_TRUE(ledger_.committedValue(reg, std::to_string(kWrites)));

  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen < kWrites + 1 && std::chrono::steady_clock::now() < deadline) {
    std::vector<DpRemoteClient::Change> changes;
    ASSERT_TRUE(watcher->waitChanges(100000, changes));
    for (const DpRemoteClient::Change& c : changes) {
      EXPECT_TRUE(ledger_.committedValue(c.id, c.value->formatValue()))
          << "shown before it was committed: element " << c.id.getElement() << " "
          << c.value->formatValue().substr(0, 20);
    }
    seen += changes.size();
  }
  EXPECT_EQ(seen, kWrites + 1);
}

TEST_F(DpServerStoreWritesTest, AWriteThatShowsNobodyAnythingIsCommittedInItsPass) {
  auto writer = client();
  DpIdentifier reg = leaf(*writer, "u2.Reg");
  ASSERT_EQ(writer->set(reg, UIntegerVar(77)), 1);
  ASSERT_TRUE(writer->flush(kTimeoutUs));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ledger_.committedValue(reg, "77") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ledger_.committedValue(reg, "77"));
}

}  // namespace
