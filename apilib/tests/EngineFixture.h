#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ApiManager.h"
#include "DpEngine.h"
#include "DpObject.h"
#include "ElementItem.h"
#include "Manager.h"
#include "PendingWrite.h"
#include "PlatformFixture.h"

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

// A datapoint object that logs every delivery as "<tag>:<element>=<value>",
// then runs its action, which may end its subscriptions or destroy the
// object itself.
class TaggedDp : public DpObject {
 public:
  TaggedDp(std::string tag, const char* name, ApiManager* manager, std::vector<std::string>& log)
      : DpObject(name, manager), tag_(std::move(tag)), log_(log) {}
  void onValue(ElementItem* item) override {
    const Variable* v = item->getValue();
    log_.push_back(tag_ + ":" + item->getElementName() + "=" +
                   (v != nullptr ? v->formatValue() : std::string("null")));
    // A copy: the action may destroy this object and the member with it.
    std::function<void()> run = action;
    if (run)
      run();
  }

  std::function<void()> action;

 private:
  std::string tag_;
  std::vector<std::string>& log_;
};

// With "System1:" (8), ".Value.Int" (10) and ":_online.._value" (16), a
// datapoint name of this length makes a read name of exactly 255 characters.
constexpr int kLongestFittingDpLength = 255 - 8 - 10 - 16;
inline const std::string kLongestFittingDp(kLongestFittingDpLength, 'L');
inline const std::string kOneTooLongDp(kLongestFittingDpLength + 1, 'M');
// With "System1:" (8), ".Int" (4) and ":_original.._value" (18), a datapoint
// name of this length makes a write name of exactly 255 characters.
constexpr int kLongestWritableDpLength = 255 - 8 - 4 - 18;

// Datapoints of type ApiTest, whose leaves are everyKindStructures() and
//   .State.WriteError (bool), .Action.UpdateRegisters.Data (dyn unsigned):
// ApiTest1, ApiTest2, kLongestFittingDp and kOneTooLongDp.
inline void defineApiTestDatapoints(DpEngine& engine) {
  using N = DpTypeNode;
  std::vector<DpTypeNode> apiTest = everyKindStructures();
  apiTest.push_back(N::structure("State", {N::leaf("WriteError", DPEL_BOOL)}));
  apiTest.push_back(
      N::structure("Action", {N::structure("UpdateRegisters", {N::leaf("Data", DPEL_DYN_UINT)})}));
  ASSERT_NE(engine.defineType(N::structure("ApiTest", std::move(apiTest))), 0u);
  for (const std::string& name :
       {std::string("ApiTest1"), std::string("ApiTest2"), kLongestFittingDp, kOneTooLongDp}) {
    ASSERT_NE(engine.createDatapoint(name, "ApiTest"), 0u) << name;
  }
}

// For the write paths, datapoints of type WriteTest, which has a leaf of
// every kind directly below the datapoint (.Text, .DynText, .Bool, ...): W1,
// W2, and two with names of kLongestWritableDpLength 'L' and one more 'M'.
// For the enumeration walks, small trees: F1 (flat), N1 (a structure
// between leaves), B1 and D1 (a leaf of element type 18 in a set).
inline void defineWriteTestDatapoints(DpEngine& engine) {
  using N = DpTypeNode;
  ASSERT_NE(engine.defineType(N::structure(
                "WriteTest", {N::leaf("Text", DPEL_TEXT), N::leaf("DynText", DPEL_DYN_TEXT),
                              N::leaf("Bool", DPEL_BOOL), N::leaf("DynBool", DPEL_DYN_BOOL),
                              N::leaf("Bit32", DPEL_BIT32), N::leaf("DynBit32", DPEL_DYN_BIT32),
                              N::leaf("Time", DPEL_TIME), N::leaf("DynTime", DPEL_DYN_TIME),
                              N::leaf("Int", DPEL_INT), N::leaf("DynInt", DPEL_DYN_INT),
                              N::leaf("UInt", DPEL_UINT), N::leaf("DynUInt", DPEL_DYN_UINT),
                              N::leaf("Float", DPEL_FLOAT), N::leaf("DynFloat", DPEL_DYN_FLOAT),
                              N::leaf("Char", DPEL_CHAR), N::leaf("DynChar", DPEL_DYN_CHAR)})),
            0u);
  ASSERT_NE(engine.createDatapoint("W1", "WriteTest"), 0u);
  ASSERT_NE(engine.createDatapoint("W2", "WriteTest"), 0u);
  ASSERT_NE(engine.createDatapoint(std::string(kLongestWritableDpLength, 'L'), "WriteTest"), 0u);
  ASSERT_NE(engine.createDatapoint(std::string(kLongestWritableDpLength + 1, 'M'), "WriteTest"),
            0u);

  ASSERT_NE(engine.defineType(N::structure("Flat", {N::leaf("A", DPEL_INT), N::leaf("B", DPEL_TEXT),
                                                    N::leaf("C", DPEL_FLOAT)})),
            0u);
  ASSERT_NE(
      engine.defineType(N::structure(
          "Nested", {N::leaf("X", DPEL_INT),
                     N::structure("S", {N::leaf("P", DPEL_BOOL), N::leaf("Q", DPEL_DYN_TEXT)}),
                     N::leaf("Y", DPEL_UINT)})),
      0u);
  ASSERT_NE(
      engine.defineType(N::structure(
          "Blobby", {N::leaf("A", DPEL_INT), N::leaf("Z", DPEL_BLOB), N::leaf("C", DPEL_TEXT)})),
      0u);
  ASSERT_NE(engine.defineType(N::structure(
                "DeepBlob", {N::structure("S", {N::leaf("A", DPEL_INT), N::leaf("Z", DPEL_BLOB),
                                                N::leaf("B", DPEL_INT)}),
                             N::leaf("T", DPEL_INT)})),
            0u);
  ASSERT_NE(engine.createDatapoint("F1", "Flat"), 0u);
  ASSERT_NE(engine.createDatapoint("N1", "Nested"), 0u);
  ASSERT_NE(engine.createDatapoint("B1", "Blobby"), 0u);
  ASSERT_NE(engine.createDatapoint("D1", "DeepBlob"), 0u);
}

// An engine with the ApiTest and WriteTest datapoints and a RecordingManager
// on it, connected as far as running unless the derived fixture leaves that
// to run(). Deliveries happen only inside dispatchOnce(). Queued writes and
// an open batch go with the manager at teardown.
class EngineFixture : public ::testing::Test {
 protected:
  static constexpr const char* kSystem = "System1";

  enum class Connect { kRunning, kNot };
  explicit EngineFixture(Connect connect = Connect::kRunning) : connect_(connect) {}

  void SetUp() override {
    exitFlag = 0;
    engine_ = std::make_unique<DpEngine>(kSystem, 1);
    defineApiTestDatapoints(*engine_);
    defineWriteTestDatapoints(*engine_);
    Manager::useLocalEngine(engine_.get());
    manager_ = std::make_unique<RecordingManager>(log_);
    if (connect_ == Connect::kNot)
      return;
    ASSERT_EQ(manager_->connectToData(3, nullptr, 0), 1);
    manager_->connectToEvent(0);
    ASSERT_EQ(manager_->getManagerState(), STATE_RUNNING);
  }

  void TearDown() override {
    Manager::setDispatchObserver(nullptr);
    Manager::setExitHandler(nullptr);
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
  BatchTable& batch() { return manager_->getBatchTable(); }

  // The queued writes in walk order. Borrowed: valid until the next flush.
  std::vector<PendingWrite*> queued() {
    std::vector<PendingWrite*> entries;
    for (PendingWrite* entry = batch().first(); entry != nullptr; entry = batch().next()) {
      entries.push_back(entry);
    }
    return entries;
  }

  std::unique_ptr<Variable> stored(const char* leaf) { return engine_->get(leaf); }

  // The identifier of a name that must resolve.
  static DpIdentifier idOf(const std::string& name) {
    DpIdentifier id;
    EXPECT_NE(Manager::getId(name.c_str(), id), 0) << name;
    return id;
  }

  // Same kind and same value; a failure shows both.
  static ::testing::AssertionResult SameValue(const Variable* actual, const Variable& expected) {
    if (actual == nullptr) {
      return ::testing::AssertionFailure() << "no value, expected " << expected.formatValue();
    }
    if (actual->isA() == expected.isA() && *actual == expected) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "kind 0x" << std::hex << actual->isA() << " value " << actual->formatValue()
           << ", expected kind 0x" << expected.isA() << " value " << expected.formatValue();
  }
  static ::testing::AssertionResult SameValue(const std::unique_ptr<Variable>& actual,
                                              const Variable& expected) {
    return SameValue(actual.get(), expected);
  }

  // True when `out` is exactly one stamped log entry carrying `message`:
  // "ApiLib - ", the 24-character date, "\n\t", the message, "\n".
  static ::testing::AssertionResult IsStampedEntry(const std::string& out,
                                                   const std::string& message) {
    static const std::string kPrefix = "ApiLib - ";
    static constexpr size_t kDateLength = 24;
    std::string tail = "\n\t" + message + "\n";
    if (out.size() != kPrefix.size() + kDateLength + tail.size() ||
        out.compare(0, kPrefix.size(), kPrefix) != 0 ||
        out.compare(kPrefix.size() + kDateLength, std::string::npos, tail) != 0 ||
        out.substr(kPrefix.size(), kDateLength).find('\n') != std::string::npos) {
      return ::testing::AssertionFailure()
             << "output was [" << out << "], expected a stamp and [" << message << "]";
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> log_;
  std::unique_ptr<DpEngine> engine_;
  std::unique_ptr<RecordingManager> manager_;

 private:
  Connect connect_;
};
