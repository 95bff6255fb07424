#include "ViewModel.h"

#include <gtest/gtest.h>

#include <string>

#include "ViewFixture.h"

namespace {

using namespace qelview_test;

constexpr long long kT0 = 1000000;  // some wall-clock time, in ms

class ViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    source_ = openTestProject(error);
    ASSERT_NE(source_, nullptr) << error;
    model_ = testView(*source_, error);
    ASSERT_NE(model_, nullptr) << error;
    ASSERT_EQ(model_->instanceCount(), 1u);
  }

  DpIdentifier id(const std::string& element) {
    DpIdentifier out;
    EXPECT_EQ(source_->identification().getId((std::string(kInstance) + element).c_str(), out), 1)
        << element;
    return out;
  }
  void set(const std::string& element, Variable* value, long long ms) {
    ASSERT_TRUE(model_->apply(id(element), std::unique_ptr<Variable>(value), ms)) << element;
  }
  void setRegister(const char* which, unsigned int value, long long ms) {
    set(std::string(which) + ".Q1.R005", new Bit32Var(Bit32(value)), ms);
  }
  ViewModel::Json state(long long nowMs, uint64_t since = 0) {
    uint64_t seq = 0;
    return model_->stateJson(0, since, nowMs, seq);
  }
  // The row of R005's record `record` (from 1).
  ViewModel::Json row(long long nowMs, int record) {
    ViewModel::Json s = state(nowMs);
    return s["registers"][0]["f"][record - 1];
  }

  std::unique_ptr<DatapointSource> source_;
  std::unique_ptr<ViewModel> model_;
};

TEST_F(ViewModelTest, DecodesByTheManagersRulesAndMarksAgreement) {
  setRegister(".Register.Readings", 0xFFFFFFF5u, kT0);
  set(".Parameter.Readings.G.Low", new UIntegerVar(5), kT0 + 2);
  set(".Parameter.Readings.G.Neg", new IntegerVar(-11), kT0 + 2);
  EXPECT_EQ(row(kT0 + 3, 1)["d"], "5");
  EXPECT_EQ(row(kT0 + 3, 1)["m"], "ok");
  EXPECT_EQ(row(kT0 + 3, 2)["d"], "-11");  // 32 bits: bit 31 makes it negative
  EXPECT_EQ(row(kT0 + 3, 2)["m"], "ok");
}

// Why a decoded value and the element differ, told apart by the times of
// the register's and the element's last changes.
TEST_F(ViewModelTest, MarksADifferenceByItsCause) {
  struct Case {
    long long registerMs, elementMs, nowMs;
    const char* mark;
  } cases[] = {
      {kT0, kT0 + 5, kT0 + 6, "other"},                             // written after the register
      {kT0 + 5, kT0, kT0 + 6, "pending"},                           // the manager's write is due
      {kT0 + 5, kT0, kT0 + 5 + ViewModel::kStaleGraceMs, "stale"},  // and did not come
      {0, 0, kT0, "before"},                                        // both from before the start
  };
  for (const Case& c : cases) {
    SetUp();
    // The earlier of the two is applied first, as the changes arrive.
    if (c.registerMs <= c.elementMs) {
      setRegister(".Register.Readings", 0x3, c.registerMs);
      set(".Parameter.Readings.G.Low", new UIntegerVar(9), c.elementMs);
    } else {
      set(".Parameter.Readings.G.Low", new UIntegerVar(9), c.elementMs);
      setRegister(".Register.Readings", 0x3, c.registerMs);
    }
    EXPECT_EQ(row(c.nowMs, 1)["m"], c.mark) << c.mark;
    EXPECT_EQ(row(c.nowMs, 1)["s"], "9") << c.mark;
  }
}

TEST_F(ViewModelTest, MarksElementsTheWriteCannotReach) {
  setRegister(".Register.Readings", 0x1, kT0);
  EXPECT_EQ(row(kT0, 5)["m"], "refused");  // a uint into a text element
  EXPECT_EQ(row(kT0, 6)["m"], "missing");  // G.Gone does not exist
}

// Two records of R005 write Shared; the later one's value stays, so the
// earlier one is marked as overwritten, not as stale. Once R006 changes,
// its decoder writes Shared last.
TEST_F(ViewModelTest, AnElementWrittenByAnotherRecordIsMarkedOverwritten) {
  setRegister(".Register.Readings", 0x210, kT0);
  set(".Parameter.Readings.G.Shared", new UIntegerVar(2), kT0 + 1);  // record 4: bits 11..8
  EXPECT_EQ(row(kT0 + 2, 3)["m"], "shadowed");
  EXPECT_NE(row(kT0 + 2, 3)["t"].get<std::string>().find("record 4 of X.Q1.R005"),
            std::string::npos);
  EXPECT_EQ(row(kT0 + 2, 4)["m"], "ok");
  set(".Register.Readings.Q1.R006", new Bit32Var(Bit32(0x7)), kT0 + 3);
  set(".Parameter.Readings.G.Shared", new UIntegerVar(7), kT0 + 4);
  EXPECT_EQ(row(kT0 + 5, 4)["m"], "shadowed");
  EXPECT_NE(row(kT0 + 5, 4)["t"].get<std::string>().find("record 1 of X.Q1.R006"),
            std::string::npos);
}

// The decoder decodes whichever of settings and readings it got last.
TEST_F(ViewModelTest, DecodesTheRegisterElementThatChangedLast) {
  setRegister(".Register.Settings", 0x4, 0);
  setRegister(".Register.Readings", 0x3, 0);  // first values: readings come last
  EXPECT_EQ(state(kT0)["registers"][0]["src"], "readings");
  EXPECT_EQ(row(kT0, 1)["d"], "3");
  setRegister(".Register.Settings", 0x6, kT0);
  EXPECT_EQ(state(kT0)["registers"][0]["src"], "settings");
  EXPECT_EQ(row(kT0, 1)["d"], "6");
}

TEST_F(ViewModelTest, AStateSinceASequenceNumberHoldsOnlyWhatChanged) {
  uint64_t seq = 0;
  model_->stateJson(0, 0, kT0, seq);
  set(".Register.Readings.Q1.R006", new Bit32Var(Bit32(0x7)), kT0);
  uint64_t next = 0;
  ViewModel::Json delta = model_->stateJson(0, seq, kT0, next);
  ASSERT_EQ(delta["registers"].size(), 1u);
  EXPECT_EQ(delta["registers"][0]["i"], 1);
  EXPECT_GT(next, seq);
  EXPECT_EQ(model_->stateJson(0, next, kT0, next)["registers"].size(), 0u);
  // An element that two registers write brings both along.
  set(".Parameter.Readings.G.Shared", new UIntegerVar(7), kT0 + 1);
  EXPECT_EQ(model_->stateJson(0, next, kT0, next)["registers"].size(), 2u);
}

TEST_F(ViewModelTest, TraceGivesEveryStepOfTheDecoding) {
  setRegister(".Register.Readings", 0xAF0u, kT0);
  ViewModel::Json t = model_->traceJson(0, "X.Q1.R005", 4);
  ASSERT_FALSE(t.is_null());
  EXPECT_EQ(t["text"], "1,0,12,Shared,G,4,8");
  EXPECT_EQ(t["reading"], "0x00000AF0");
  EXPECT_EQ(t["shift"], 8);
  EXPECT_EQ(t["mask"], "0x0000000F");
  EXPECT_EQ(t["shifted"], "0x0000000A");
  EXPECT_EQ(t["bits"], "0x0000000A");
  EXPECT_EQ(t["written"], "10");
  EXPECT_EQ(t["kind"], "uint");
  EXPECT_TRUE(model_->traceJson(0, "X.Q1.R005", 7).is_null());
  EXPECT_TRUE(model_->traceJson(0, "X.Q9.R005", 1).is_null());
}

}  // namespace
