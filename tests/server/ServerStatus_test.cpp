#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "DpServer.h"
#include "ProjectFile.h"
#include "net/DpRemoteClient.h"
#include "net/RemoteSession.h"

namespace {

using Json = nlohmann::json;
constexpr long long kTimeoutUs = 5 * 1000 * 1000;

// Two managers in the heartbeat list (3 and 4), one datapoint of a
// heartbeat-like name that is not in it (a leading zero), one instance.
const char* kProject = R"({
  "types": { "Heartbeat": { "heart_beat": "int" },
             "Unit": { "Action": { "UpdateRegisters": { "Data": "dyn_uint" } }, "Reg": "uint" } },
  "datapoints": { "PVSS00qel_3": { "type": "Heartbeat" }, "PVSS00qel_4": { "type": "Heartbeat" },
                  "PVSS00qel_05": { "type": "Heartbeat" }, "u1": { "type": "Unit" } } })";

class ServerStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/dpserver-status-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    address_ = "unix:" + dir_ + "/s.sock";
    std::string error;
    engine_ = loadProjectText(kProject, "test.json", error);
    ASSERT_NE(engine_, nullptr) << error;
    DpServer::Options options;
    options.log = &log_;
    options.clock = [this] { return now_.load(); };
    options.version = "9.9";
    options.project = "test.json";
    server_.reset(new DpServer(*engine_, options));
    ASSERT_TRUE(server_->listen(address_, error)) << error;
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
    server_.reset();
    rmdir(dir_.c_str());
  }

  std::unique_ptr<RemoteSession> manager(int number) {
    std::string error;
    bool refused = false;
    std::unique_ptr<RemoteSession> m = RemoteSession::open(
        address_, ManagerIdentifier(API_MAN, number, 0), "PVSS00qel", error, refused);
    EXPECT_NE(m, nullptr) << error;
    return m;
  }

  // The status as the session sees it, after every frame it sent before.
  Json status(RemoteSession& session) {
    std::string json;
    EXPECT_TRUE(session.requestStatus(kTimeoutUs, json)) << session.lostReason();
    return Json::parse(json);
  }

  static const Json* connection(const Json& s, int number) {
    for (const Json& c : s["connections"]) {
      if (c["kind"] == "manager" && c["number"] == number)
        return &c;
    }
    return nullptr;
  }

  std::string dir_, address_;
  std::unique_ptr<DpEngine> engine_;
  std::unique_ptr<DpServer> server_;
  std::thread thread_;
  std::stringstream log_;
  std::atomic<long long> now_{1000};
};

TEST_F(ServerStatusTest, CountsEachConnectionsFramesWritesAndHeartbeat) {
  std::unique_ptr<RemoteSession> m = manager(3);
  ASSERT_NE(m, nullptr);
  DpIdentifier beat;
  ASSERT_EQ(m->identification().getId("PVSS00qel_3.heart_beat", beat), 1);
  ASSERT_EQ(m->writeValue(beat, IntegerVar(1)), 1);
  status(*m);  // the write is handled
  now_ += 2000;
  Json s = status(*m);
  EXPECT_EQ(s["server"]["version"], "9.9");
  EXPECT_EQ(s["server"]["project"], "test.json");
  EXPECT_EQ(s["server"]["token_required"], false);
  EXPECT_EQ(s["server"]["uptime_seconds"], 2.0);
  const Json* c = connection(s, 3);
  ASSERT_NE(c, nullptr) << s.dump();
  // Hello, the write and two status requests; out: the Welcome, the
  // notice that the server takes SingleWrites frames and the first Status.
  EXPECT_EQ((*c)["frames_in"], 4);
  EXPECT_EQ((*c)["writes"], 1);
  EXPECT_EQ((*c)["frames_out"], 3);
  EXPECT_GT((*c)["bytes_in"].get<long long>(), 4 * 8);
  EXPECT_GT((*c)["bytes_out"].get<long long>(), 8);
  EXPECT_EQ((*c)["program"], "PVSS00qel");
  EXPECT_EQ((*c)["heartbeat_age_seconds"], 2.0);
  EXPECT_EQ((*c)["heartbeat_stale"], false);
  EXPECT_NE((*c)["peer"].get<std::string>().find("uid "), std::string::npos);
  // Manager 4 is listed and absent; PVSS00qel_05 is no heartbeat datapoint.
  ASSERT_EQ(s["missing"].size(), 1u) << s.dump();
  EXPECT_EQ(s["missing"][0]["number"], 4);
  EXPECT_TRUE(s["missing"][0]["last_left"].is_null());
  ASSERT_EQ(s["instances"].size(), 1u);
  EXPECT_TRUE(s["instances"][0]["last_dump_age_seconds"].is_null());

  // Past twice the period without a beat: stale.
  now_ += kStaleHeartbeatMs - 2000;
  s = status(*m);
  EXPECT_EQ((*connection(s, 3))["heartbeat_stale"], false) << s.dump();
  now_ += 1;
  s = status(*m);
  EXPECT_EQ((*connection(s, 3))["heartbeat_stale"], true) << s.dump();
}

TEST_F(ServerStatusTest, ADumpAndALeavingManagerAreShown) {
  std::unique_ptr<RemoteSession> four = manager(4);
  ASSERT_NE(four, nullptr);
  four.reset();  // closes: the server sees the peer leave
  std::unique_ptr<RemoteSession> m = manager(3);
  ASSERT_NE(m, nullptr);
  DpIdentifier data;
  ASSERT_EQ(m->identification().getId("u1.Action.UpdateRegisters.Data", data), 1);
  DynVar dump(UINTEGER_VAR);
  dump.append(UIntegerVar(1));
  ASSERT_EQ(m->writeValue(data, dump), 1);
  status(*m);  // the write is handled
  now_ += 1500;
  Json s;
  // The close of manager 4 may come a pass after the status.
  for (int i = 0; i < 200; ++i) {
    s = status(*m);
    if (s["missing"].size() == 1 && s["missing"][0]["last_left"].is_string())
      break;
    usleep(10 * 1000);
  }
  ASSERT_EQ(s["missing"].size(), 1u) << s.dump();
  EXPECT_EQ(s["missing"][0]["number"], 4);
  EXPECT_EQ(s["missing"][0]["last_left"], "closed by the peer");
  EXPECT_EQ(s["instances"][0]["datapoint"], "u1");
  EXPECT_EQ(s["instances"][0]["last_dump_age_seconds"], 1.5);
  // No heartbeat yet, connected for less than twice the period: not stale.
  EXPECT_TRUE((*connection(s, 3))["heartbeat_age_seconds"].is_null());
  EXPECT_EQ((*connection(s, 3))["heartbeat_stale"], false);
}

TEST_F(ServerStatusTest, AnotherThreadGetsASnapshot) {
  std::unique_ptr<RemoteSession> m = manager(3);
  ASSERT_NE(m, nullptr);
  ServerSnapshot s;
  ASSERT_TRUE(server_->requestSnapshot(s, 5000));
  ASSERT_EQ(s.connections.size(), 1u);
  EXPECT_EQ(s.connections[0].number, 3);
  EXPECT_EQ(s.connections[0].counters.framesIn, 1u);
}

}  // namespace
