#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ApiManager.h"
#include "DpEngine.h"
#include "DpObject.h"
#include "Manager.h"
#include "PendingWrite.h"

// An engine with one datapoint type that has a leaf of every kind (W1, W2),
// a few small trees for enumeration, and a running ApiManager connected to
// it. The batch table is emptied and the batch closed before the manager
// goes, so that no queued write outlives a test.
class WriteFixture : public ::testing::Test {
 protected:
  // Longest datapoint name whose own-element name of ".Int" still fits the
  // 255 characters: "System1:" + name + ".Int" + ":_original.._value".
  static constexpr int kLongestFittingDpName = 255 - 8 - 4 - 18;

  void SetUp() override {
    exitFlag = 0;
    engine_.reset(new DpEngine());
    defineTypes();
    Manager::useLocalEngine(engine_.get());
    manager_.reset(new ApiManager());
    ASSERT_EQ(manager_->connectToData(3, nullptr, 0), 1);
    manager_->connectToEvent(0);
    ASSERT_EQ(manager_->getManagerState(), STATE_RUNNING);
  }

  void TearDown() override {
    dropQueuedWrites();
    if (manager_->isBatchOpen()) {
      // Only a flush that sends something closes a batch.
      DpIdentifier id;
      Manager::getId("W1.Int:_original.._value", id);
      manager_->queueSet(id, IntegerVar(0), "W1.Int:_original.._value");
      manager_->dpSetMultiple();
      dropQueuedWrites();
    }
    manager_.reset();
    Manager::useLocalEngine(nullptr);
    engine_.reset();
  }

  DpEngine& engine() { return *engine_; }
  ApiManager& manager() { return *manager_; }
  NamedItemTable& batch() { return manager_->getBatchTable(); }

  // The queued writes in walk order. Borrowed: valid until the next flush.
  std::vector<PendingWrite*> queued() {
    std::vector<PendingWrite*> entries;
    for (NamedItem* item = batch().first(); item != nullptr; item = batch().next()) {
      entries.push_back(static_cast<PendingWrite*>(item));
    }
    return entries;
  }

  std::unique_ptr<Variable> stored(const char* leaf) { return engine_->get(leaf); }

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

 private:
  void defineTypes() {
    using N = DpTypeNode;
    ASSERT_NE(engine_->defineType(N::structure(
                  "WriteTest", {N::leaf("Text", DPEL_TEXT), N::leaf("DynText", DPEL_DYN_TEXT),
                                N::leaf("Bool", DPEL_BOOL), N::leaf("DynBool", DPEL_DYN_BOOL),
                                N::leaf("Bit32", DPEL_BIT32), N::leaf("DynBit32", DPEL_DYN_BIT32),
                                N::leaf("Time", DPEL_TIME), N::leaf("DynTime", DPEL_DYN_TIME),
                                N::leaf("Int", DPEL_INT), N::leaf("DynInt", DPEL_DYN_INT),
                                N::leaf("UInt", DPEL_UINT), N::leaf("DynUInt", DPEL_DYN_UINT),
                                N::leaf("Float", DPEL_FLOAT), N::leaf("DynFloat", DPEL_DYN_FLOAT),
                                N::leaf("Char", DPEL_CHAR), N::leaf("DynChar", DPEL_DYN_CHAR)})),
              0u);
    ASSERT_NE(engine_->createDatapoint("W1", "WriteTest"), 0u);
    ASSERT_NE(engine_->createDatapoint("W2", "WriteTest"), 0u);
    ASSERT_NE(engine_->createDatapoint(std::string(kLongestFittingDpName, 'L'), "WriteTest"), 0u);
    ASSERT_NE(engine_->createDatapoint(std::string(kLongestFittingDpName + 1, 'M'), "WriteTest"),
              0u);

    // Trees for the enumeration walks.
    ASSERT_NE(
        engine_->defineType(N::structure(
            "Flat", {N::leaf("A", DPEL_INT), N::leaf("B", DPEL_TEXT), N::leaf("C", DPEL_FLOAT)})),
        0u);
    ASSERT_NE(
        engine_->defineType(N::structure(
            "Nested", {N::leaf("X", DPEL_INT),
                       N::structure("S", {N::leaf("P", DPEL_BOOL), N::leaf("Q", DPEL_DYN_TEXT)}),
                       N::leaf("Y", DPEL_UINT)})),
        0u);
    ASSERT_NE(
        engine_->defineType(N::structure(
            "Blobby", {N::leaf("A", DPEL_INT), N::leaf("Z", DPEL_BLOB), N::leaf("C", DPEL_TEXT)})),
        0u);
    ASSERT_NE(engine_->defineType(N::structure(
                  "DeepBlob", {N::structure("S", {N::leaf("A", DPEL_INT), N::leaf("Z", DPEL_BLOB),
                                                  N::leaf("B", DPEL_INT)}),
                               N::leaf("T", DPEL_INT)})),
              0u);
    ASSERT_NE(engine_->createDatapoint("F1", "Flat"), 0u);
    ASSERT_NE(engine_->createDatapoint("N1", "Nested"), 0u);
    ASSERT_NE(engine_->createDatapoint("B1", "Blobby"), 0u);
    ASSERT_NE(engine_->createDatapoint("D1", "DeepBlob"), 0u);
  }

  void dropQueuedWrites() {
    NamedItemTable& table = batch();
    NamedItem* item = table.first();
    while (item != nullptr) {
      int bucket = table.currentBucket();
      NamedItem* next = table.next();
      table.removeAt(bucket, item);
      delete static_cast<PendingWrite*>(item);
      item = next;
    }
  }

  std::unique_ptr<DpEngine> engine_;
  std::unique_ptr<ApiManager> manager_;
};
