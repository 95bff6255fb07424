// Whole-process ends of the manager: each scenario runs PVSS00qel's manager
// in a forked child that ends with a real exit, its standard output caught
// through a pipe and its exit status checked.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <regex>
#include <string>

#include "TestSupport.h"

namespace {

struct ChildEnd {
  bool exited = false;
  int status = -1;
  std::string out;
};

// Runs `body` in a child whose standard output goes into the result. The
// body must end the process; returning from it is a failure (status 99).
ChildEnd runInChild(const std::function<void()>& body) {
  std::cout.flush();
  std::fflush(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[1]);
    body();
    std::exit(99);
  }
  close(pipeFds[1]);
  ChildEnd end;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
    end.out.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int raw = 0;
  waitpid(pid, &raw, 0);
  end.exited = WIFEXITED(raw);
  end.status = end.exited ? WEXITSTATUS(raw) : -1;
  return end;
}

const char kConfig[] = "kvQELDefaultConfig";
// A stamp line: the prefix, the 24-character date, the line end and a tab.
const std::string kStamp = R"(PVSS00qel\(1\) - \w{3} \w{3} [ \d]\d \d{2}:\d{2}:\d{2} \d{4}\n\t)";
const std::string kStampZero =
    R"(PVSS00qel\(0\) - \w{3} \w{3} [ \d]\d \d{2}:\d{2}:\d{2} \d{4}\n\t)";

bool matches(const std::string& out, const std::string& pattern) {
  return std::regex_match(out, std::regex(pattern));
}

// Builds the configuration (one leaf) and the instances `first` to `last`.
void buildSystem(DpEngine& engine, int first, int last) {
  qeltest::defineConfig(engine, kConfig, {"X.Q1.R005"});
  qeltest::setRecords(engine, std::string(kConfig) + ".X.Q1.R005", {"4101,0,12,Param1,Group1,8,4"});
  qeltest::defineInstances(engine, kConfig, first, last,
                           {{"Register.Settings.Q1.R005", DPEL_BIT32},
                            {"Register.Readings.Q1.R005", DPEL_BIT32},
                            {"Parameter.Readings.Group1.Param1", DPEL_UINT}});
  engine.defineType(qeltest::typeFromLeaves("QelHeartbeat", {{"heart_beat", DPEL_INT}}));
  engine.createDatapoint("PVSS00qel_1", "QelHeartbeat");
}

// The manager's life as the entry point starts it, on `engine`; `hooks`
// installs the scenario's observers on a fresh process state.
[[noreturn]] void runHandler(DpEngine& engine, const char* first, const char* last,
                             const std::function<void()>& hooks = {}) {
  qeltest::resetProcessState();
  if (hooks) {
    hooks();
  }
  Manager::useLocalEngine(&engine);
  new QELHandler("", first, last);
  std::exit(98);  // not reached: the handler never returns
}

TEST(ProcessTest, MissingConfigurationDatapointEndsAtOnceWithStatus0) {
  const ChildEnd end = runInChild([] {
    DpEngine engine;
    runHandler(engine, "V2_01", "V2_01");
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(matches(end.out, kStamp + "\\*\\*\\* Using QEL Config DP: kvQELDefaultConfig\n"
                                        " QEL Config does not exist, exiting\\.\\.\\.\n"))
      << end.out;
}

TEST(ProcessTest, MissingInstanceDatapointEndsAfterTheReceiversBeforeIt) {
  const ChildEnd end = runInChild([] {
    DpEngine engine;
    buildSystem(engine, 1, 2);
    runHandler(engine, "V2_01", "V2_03", [] {
      // At the end, list what is subscribed, sorted.
      Manager::setExitHandler([](int) {
        auto* manager = static_cast<ApiManager*>(Manager::current());
        NamedItemTable& table = manager->getSubscriptionTable();
        std::set<std::string> names;
        for (NamedItem* n = table.first(); n != nullptr; n = table.next()) {
          names.insert(n->getItemName());
        }
        for (const auto& name : names) {
          std::cout << "subscribed " << name << "\n";
        }
        std::cout.flush();
      });
    });
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  const std::string v1 = "System1:KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01";
  const std::string v2 = "System1:KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_02";
  std::string subscribed;
  for (const std::string& dp : {v1, v2}) {
    for (const char* element : {".Action.UpdateRegisters.Data",
                                ".Action.UpdateSubscribedRegisters.Data", ".State.WriteError"}) {
      subscribed += "subscribed " + dp + element + ":_online.._value\n";
    }
  }
  // Sorted: V2_01's three, then V2_02's; nothing of V2_03, no decoder yet.
  EXPECT_EQ(end.out.substr(end.out.find(" Reception DP")),
            " Reception DP does not exist, exiting...\n" + subscribed)
      << end.out;
  EXPECT_EQ(end.out.find("Exiting... "), std::string::npos) << "no exit hook: " << end.out;
}

TEST(ProcessTest, SignalBeforeTheManagerRanLogsTheEndWithManagerNumber0) {
  const ChildEnd end = runInChild([] {
    DpEngine engine;
    buildSystem(engine, 1, 1);
    engine.holdManagerState(2);
    runHandler(engine, "V2_01", "V2_01", [] {
      static int passes = 0;
      Manager::setDispatchObserver([](long, long) {
        if (++passes == 3) {
          std::raise(SIGINT);
        }
      });
    });
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(matches(end.out, kStampZero + "Exiting\\.\\.\\. \n")) << end.out;
}

TEST(ProcessTest, SignalWhileRunningEndsAfterThePassWithTheExitLines) {
  const ChildEnd end = runInChild([] {
    DpEngine engine;
    buildSystem(engine, 1, 1);
    static DpEngine* watched = &engine;
    runHandler(engine, "V2_01", "V2_01", [] {
      static int runningPasses = 0;
      Manager::setDispatchObserver([](long sec, long usec) {
        if (Manager::current()->getManagerState() != STATE_RUNNING) {
          return;
        }
        ++runningPasses;
        if (runningPasses == 2) {
          // The first running pass is behind us.
          std::cout << "heart_beat "
                    << qeltest::valueOf<IntegerVar>(*watched, "PVSS00qel_1.heart_beat")
                    << " timeout " << sec << " " << usec << std::endl;
        }
        if (runningPasses == 5) {
          std::raise(SIGINT);
        }
      });
    });
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(matches(end.out, kStamp +
                                   "\\*\\*\\* Using QEL Config DP: kvQELDefaultConfig\n"
                                   "heart_beat 1 timeout 0 100000\n" +
                                   kStamp + "Exiting\\.\\.\\. \n"))
      << end.out;
}

}  // namespace
