#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ApiManager.h"
#include "DpEngine.h"
#include "DpObject.h"
#include "ElementItem.h"
#include "Manager.h"

// A manager that writes every hook call into a shared log.
class RecordingManager : public ApiManager {
 public:
  explicit RecordingManager(std::vector<std::string>& log) : log_(log) {}
  void onStart() override { log_.push_back("start"); }
  void onCycle() override {
    log_.push_back("cycle");
    if (cycleAction)
      cycleAction();
  }
  void onExit() override { log_.push_back("exit"); }
  void onHotLinkDone() override { log_.push_back("hotlink done"); }

  // Runs inside every onCycle, after the log entry.
  std::function<void()> cycleAction;

 private:
  std::vector<std::string>& log_;
};

// A datapoint object that logs every delivery as "<element>=<value>" (the
// value's text form, or "null") and keeps the record pointers in order.
class RecordingDp : public DpObject {
 public:
  RecordingDp(const char* name, ApiManager* manager, std::vector<std::string>& log)
      : DpObject(name, manager), log_(log) {}
  void onValue(ElementItem* item) override {
    const Variable* v = item->getValue();
    log_.push_back(std::string(item->getElementName()) + "=" +
                   (v != nullptr ? v->formatValue() : std::string("null")));
    records.push_back(item);
    if (valueAction)
      valueAction(item);
  }

  // Borrowed: a record may be gone by the time a test looks.
  std::vector<ElementItem*> records;
  // Runs inside every onValue, after the log entry.
  std::function<void(ElementItem*)> valueAction;

 private:
  std::vector<std::string>& log_;
};

// Datapoints of type ApiTest, whose leaves are
//   .Value.{Int, UInt, Bit32, Float, Bool, Char, Text, Time}
//   .Dyn.{Int, UInt, Bit32, Float, Bool, Char, Text, Time}
//   .State.WriteError (bool), .Action.UpdateRegisters.Data (dyn unsigned):
// ApiTest1, ApiTest2, and two with long names around the 255-character limit
// of full names (see kLongestFittingDp).
// With "System1:" (8), ".Value.Int" (10) and ":_online.._value" (16), a
// datapoint name of this length makes a full name of exactly 255 characters.
constexpr int kLongestFittingDpLength = 255 - 8 - 10 - 16;
inline const std::string kLongestFittingDp(kLongestFittingDpLength, 'L');
inline const std::string kOneTooLongDp(kLongestFittingDpLength + 1, 'M');

inline void defineApiTestDatapoints(DpEngine& engine) {
  using N = DpTypeNode;
  const unsigned int type = engine.defineType(N::structure(
      "ApiTest",
      {N::structure("Value", {N::leaf("Int", DPEL_INT), N::leaf("UInt", DPEL_UINT),
                              N::leaf("Bit32", DPEL_BIT32), N::leaf("Float", DPEL_FLOAT),
                              N::leaf("Bool", DPEL_BOOL), N::leaf("Char", DPEL_CHAR),
                              N::leaf("Text", DPEL_TEXT), N::leaf("Time", DPEL_TIME)}),
       N::structure("Dyn", {N::leaf("Int", DPEL_DYN_INT), N::leaf("UInt", DPEL_DYN_UINT),
                            N::leaf("Bit32", DPEL_DYN_BIT32), N::leaf("Float", DPEL_DYN_FLOAT),
                            N::leaf("Bool", DPEL_DYN_BOOL), N::leaf("Char", DPEL_DYN_CHAR),
                            N::leaf("Text", DPEL_DYN_TEXT), N::leaf("Time", DPEL_DYN_TIME)}),
       N::structure("State", {N::leaf("WriteError", DPEL_BOOL)}),
       N::structure("Action",
                    {N::structure("UpdateRegisters", {N::leaf("Data", DPEL_DYN_UINT)})})}));
  ASSERT_NE(type, 0u);
  for (const std::string& name :
       {std::string("ApiTest1"), std::string("ApiTest2"), kLongestFittingDp, kOneTooLongDp}) {
    ASSERT_NE(engine.createDatapoint(name, "ApiTest"), 0u) << name;
  }
}

// An engine with the ApiTest datapoints and a RecordingManager connected to it
// and running. Deliveries happen only inside dispatchOnce().
class EngineFixture : public ::testing::Test {
 protected:
  static constexpr const char* kSystem = "System1";

  void SetUp() override {
    exitFlag = 0;
    engine_ = std::make_unique<DpEngine>(kSystem, 1);
    defineApiTestDatapoints(*engine_);
    Manager::useLocalEngine(engine_.get());
    manager_ = std::make_unique<RecordingManager>(log_);
    ASSERT_EQ(manager_->connectToData(3, nullptr, 0), 1);
    manager_->connectToEvent(0);
    ASSERT_EQ(manager_->getManagerState(), STATE_RUNNING);
  }

  void TearDown() override {
    manager_.reset();
    Manager::useLocalEngine(nullptr);
    engine_.reset();
    exitFlag = 0;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }

  // One pass of the platform's message handling, without waiting.
  void dispatchOnce() {
    long seconds = 0;
    long microseconds = 0;
    manager_->dispatch(seconds, microseconds);
  }

  // The log so far, and empties it.
  std::vector<std::string> takeLog() {
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }

  DpEngine& engine() { return *engine_; }
  RecordingManager& manager() { return *manager_; }

  std::vector<std::string> log_;
  std::unique_ptr<DpEngine> engine_;
  std::unique_ptr<RecordingManager> manager_;
};
