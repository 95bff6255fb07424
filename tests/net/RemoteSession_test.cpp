/*
 * Runs a DpServer on a thread of the test process, behind a Unix socket in a temporary directory,
 * and checks that a client's request fails promptly once the server has gone. The server listens
 * before its thread starts, so a test can connect as soon as SetUp returns.
 */
#include "net/RemoteSession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "DpServer.h"
#include "ProjectFile.h"
#include "net/DpRemoteClient.h"

namespace {

// Far longer than any test may take: a wait that runs to it has failed.
constexpr long long kLongTimeoutUs = 60LL * 1000 * 1000;

class RemoteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/remote-session-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    address_ = "unix:" + dir_ + "/s.sock";
    std::string error;
    engine_ = loadProjectText(R"({ "types": { "T": { "a": "int" } },
                                   "datapoints": { "dp": { "type": "T" } } })",
                              "test.json", error);
    ASSERT_NE(engine_, nullptr) << error;
    DpServer::Options options;
    options.log = &log_;
    server_.reset(new DpServer(*engine_, options));
    ASSERT_TRUE(server_->listen(address_, error)) << error;
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    stopServer();
    rmdir(dir_.c_str());
  }
  // The joinable check lets a test stop the server itself and TearDown call this again without
  // effect.
  void stopServer() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  std::string dir_;
  std::string address_;
  std::ostringstream log_;
  std::unique_ptr<DpEngine> engine_;
  std::unique_ptr<DpServer> server_;
  std::thread thread_;
};

TEST_F(RemoteSessionTest, RequestEndsAsSoonAsTheServerCloses) {
  std::string error;
  std::unique_ptr<DpRemoteClient> client = DpRemoteClient::connect(address_, "test", "", error);
  ASSERT_NE(client, nullptr) << error;
  DpIdentifier id;
  VariableType kind = NO_VAR;
  // Resolved while the server still runs: it supplies the id for the later get and shows that the
  // connection worked.
  ASSERT_TRUE(client->resolveLeaf("dp.a", id, kind, error)) << error;
  stopServer();  // closes every connection
  std::vector<std::unique_ptr<Variable>> values;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->get({id}, values, kLongTimeoutUs, error));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_NE(error.find("connection to dpserver lost"), std::string::npos) << error;
  // Half the timeout, 30 s of 60, tells a request ended by the close from one that waited its time
  // out.
  EXPECT_LT(waited, std::chrono::microseconds(kLongTimeoutUs / 2));
}

}  // namespace
