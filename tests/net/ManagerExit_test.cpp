#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DpServer.h"
#include "Manager.h"
#include "ProjectFile.h"
#include "Resources.h"
#include "WaitForAnswer.h"
#include "net/DpRemoteClient.h"

namespace {

constexpr long long kTimeoutUs = 5 * 1000 * 1000;
// Enough writes that the server is still reading them when the manager
// ends; few enough that a sanitizer build reads them well within the bound.
constexpr unsigned int kWrites = 4000;

const char* kProject = R"({
  "types": { "Unit": { "Reg": "uint" } },
  "datapoints": { "u1": { "type": "Unit" } } })";

struct ExitCalled {
  int code;
};
void throwOnExit(int code) {
  throw ExitCalled{code};
}

class IgnoredAnswer : public WaitForAnswer {
  void callBack(DpMsgAnswer&) override {}
};

// A manager connected to a dpserver in this process, over a Unix socket or
// TCP (the parameter).
class ManagerExitTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/manager-exit-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string error;
    engine_ = loadProjectText(kProject, "test.json", error);
    ASSERT_NE(engine_, nullptr) << error;
    DpServer::Options options;
    options.log = &log_;
    server_.reset(new DpServer(*engine_, options));
    ASSERT_TRUE(
        server_->listen(GetParam() == "unix" ? "unix:" + dir_ + "/s.sock" : "tcp::0", error))
        << error;
    address_ = server_->boundAddress();
    thread_ = std::thread([this] { server_->run(); });

    std::vector<std::string> args = {"test", "-event", address_};
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    Resources::init(argc, argv.data());
    Manager::setExitHandler(throwOnExit);

    manager_.reset(new Manager(ManagerIdentifier(API_MAN, 1, 0)));
    ASSERT_EQ(manager_->connectToData(0, nullptr, 0), 1);
    ASSERT_EQ(manager_->connectToEvent(0), 1);
    ASSERT_EQ(Manager::getId("u1.Reg", reg_), 1);
  }

  void TearDown() override {
    manager_.reset();
    Manager::setExitHandler(nullptr);
    Resources::reset();
    stopServer();
    rmdir(dir_.c_str());
  }

  void stopServer() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  // Manager::exit, which ends in the handler that throws.
  static int exitCode() {
    try {
      Manager::exit(0);
    } catch (const ExitCalled& e) {
      return e.code;
    }
    return -1;
  }

  std::string dir_;
  std::string address_;
  std::unique_ptr<DpEngine> engine_;
  std::unique_ptr<DpServer> server_;
  std::thread thread_;
  std::ostringstream log_;
  std::unique_ptr<Manager> manager_;
  DpIdentifier reg_;
};

TEST_P(ManagerExitTest, EveryAcceptedWriteReachesTheServerBeforeTheEnd) {
  // The hotlinks of its own writes lie unread in the manager's socket as it
  // ends, which makes a TCP close reset the connection.
  ASSERT_EQ(Manager::dpConnect(reg_, new IgnoredAnswer, 1), 1);
  for (unsigned int i = 1; i <= kWrites; ++i)
    ASSERT_EQ(Manager::dpSet(reg_, UIntegerVar(i), Manager::eventId), 1);
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(manager_->isEvConnOpen(), 0);  // the session ends with the flush

  std::string error;
  std::unique_ptr<DpRemoteClient> reader = DpRemoteClient::connect(address_, "reader", error);
  ASSERT_NE(reader, nullptr) << error;
  std::vector<std::unique_ptr<Variable>> values;
  ASSERT_TRUE(reader->get({reg_}, values, kTimeoutUs, error)) << error;
  EXPECT_TRUE(*values[0] == UIntegerVar(kWrites)) << values[0]->formatValue();
}

TEST_P(ManagerExitTest, LostConnectionEndsWithoutAFlush) {
  ASSERT_EQ(Manager::dpSet(reg_, UIntegerVar(1), Manager::eventId), 1);
  stopServer();
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(manager_->isEvConnOpen(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transport, ManagerExitTest, testing::Values("unix", "tcp"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
