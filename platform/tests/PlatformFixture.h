#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DpEngine.h"
#include "Manager.h"

// Thrown by the exit handler that tests install, so that Manager::exit
// returns to the test instead of ending the process.
struct ExitCalled : std::runtime_error {
  explicit ExitCalled(int exitCode) : std::runtime_error("Manager::exit"), code(exitCode) {}
  int code;
};
[[noreturn]] inline void throwOnExit(int code) {
  throw ExitCalled(code);
}

// The structures "Value", with a leaf of every plain kind, and "Dyn", with
// the dyn kind of each; the test types of the platform and of ApiLib begin
// with them:
//   .Value.{Int, UInt, Bit32, Float, Bool, Char, Text, Time}
//   .Dyn.{Int, UInt, Bit32, Float, Bool, Char, Text, Time}
inline std::vector<DpTypeNode> everyKindStructures() {
  using N = DpTypeNode;
  return {N::structure("Value", {N::leaf("Int", DPEL_INT), N::leaf("UInt", DPEL_UINT),
                                 N::leaf("Bit32", DPEL_BIT32), N::leaf("Float", DPEL_FLOAT),
                                 N::leaf("Bool", DPEL_BOOL), N::leaf("Char", DPEL_CHAR),
                                 N::leaf("Text", DPEL_TEXT), N::leaf("Time", DPEL_TIME)}),
          N::structure("Dyn", {N::leaf("Int", DPEL_DYN_INT), N::leaf("UInt", DPEL_DYN_UINT),
                               N::leaf("Bit32", DPEL_DYN_BIT32), N::leaf("Float", DPEL_DYN_FLOAT),
                               N::leaf("Bool", DPEL_DYN_BOOL), N::leaf("Char", DPEL_DYN_CHAR),
                               N::leaf("Text", DPEL_DYN_TEXT), N::leaf("Time", DPEL_DYN_TIME)})};
}

// Defines the type "Plant" and the datapoints Plant1, Plant2 and
// "Area/Plant3" of it: everyKindStructures(), then
//   .Blob (element type 18), .Level (int)
inline void definePlantDatapoints(DpEngine& engine) {
  std::vector<DpTypeNode> plant = everyKindStructures();
  plant.push_back(DpTypeNode::leaf("Blob", DPEL_BLOB));
  plant.push_back(DpTypeNode::leaf("Level", DPEL_INT));
  ASSERT_NE(engine.defineType(DpTypeNode::structure("Plant", std::move(plant))), 0u);
  ASSERT_NE(engine.createDatapoint("Plant1", "Plant"), 0u);
  ASSERT_NE(engine.createDatapoint("Plant2", "Plant"), 0u);
  ASSERT_NE(engine.createDatapoint("Area/Plant3", "Plant"), 0u);
}

// A manager that keeps every message handed to doReceive, as the element
// names and values of its items ("System1:Plant1.Level:_online.._value=5").
class RecordingPlatformManager : public Manager {
 public:
  explicit RecordingPlatformManager(int number = 1)
      : Manager(ManagerIdentifier(API_MAN, number, 0)) {}
  void doReceive(DpMsg& msg) override {
    if (msg.isA() == DP_MSG_HOTLINK) {
      DpMsgHotLink& hotlink = static_cast<DpMsgHotLink&>(msg);
      std::vector<std::string> items;
      for (DpIdValueList* g = hotlink.getFirstGroup(); g != nullptr; g = hotlink.getNextGroup()) {
        for (DpVCItem* item = g->getFirstItem(); item != nullptr; item = g->getNextItem()) {
          char* name = nullptr;
          Manager::getName(item->getDpIdentifier(), name);
          items.push_back(std::string(name != nullptr ? name : "?") + "=" +
                          item->getValuePtr()->formatValue());
          delete[] name;
        }
      }
      hotlinks.push_back(items);
      groups.push_back(hotlink.getNrOfGroups());
    }
    Manager::doReceive(msg);
  }

  std::vector<std::vector<std::string>> hotlinks;  // one entry per message
  std::vector<unsigned int> groups;                // groups per message
};

// An answer object that logs "<answer>:<value or error>" into a shared log
// and counts its own destruction.
class LoggingAnswer : public WaitForAnswer {
 public:
  LoggingAnswer(std::vector<std::string>& log, std::string tag, int* destroyed = nullptr)
      : log_(log), tag_(std::move(tag)), destroyed_(destroyed) {}
  ~LoggingAnswer() override {
    if (destroyed_ != nullptr)
      ++*destroyed_;
  }
  void callBack(DpMsgAnswer& answer) override {
    for (AnswerGroup* g = answer.getFirstGroup(); g != nullptr; g = answer.getNextGroup()) {
      if (g->getError() != nullptr) {
        log_.push_back(tag_ + ":error " + g->getError()->getErrorText());
        continue;
      }
      for (AnswerItem* item = g->getFirstItem(); item != nullptr; item = g->getNextItem()) {
        log_.push_back(tag_ + ":" +
                       (item->getValuePtr() != nullptr ? item->getValuePtr()->formatValue()
                                                       : std::string("null")));
      }
    }
  }

 private:
  std::vector<std::string>& log_;
  std::string tag_;
  int* destroyed_;
};

// An engine with the Plant datapoints and a manager connected to it and
// running; deliveries happen only inside dispatchOnce().
class PlatformFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.reset(new DpEngine());
    definePlantDatapoints(*engine_);
    Manager::useLocalEngine(engine_.get());
    manager_.reset(new RecordingPlatformManager());
    ASSERT_EQ(manager_->connectToData(3, nullptr, 0), 1);
    ASSERT_EQ(manager_->connectToEvent(0), 1);
    ASSERT_EQ(manager_->getManagerState(), STATE_RUNNING);
  }

  void TearDown() override {
    manager_.reset();
    Manager::useLocalEngine(nullptr);
    Manager::setExitHandler(nullptr);
    Manager::setDispatchObserver(nullptr);
    engine_.reset();
  }

  void dispatchOnce(long seconds = 0, long microseconds = 0) {
    manager_->dispatch(seconds, microseconds);
  }

  static DpIdentifier id(const char* name) {
    DpIdentifier result;
    EXPECT_EQ(Manager::getId(name, result), 1) << name;
    return result;
  }

  std::vector<std::string> takeLog() {
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }

  std::vector<std::string> log_;
  std::unique_ptr<DpEngine> engine_;
  std::unique_ptr<RecordingPlatformManager> manager_;
};
