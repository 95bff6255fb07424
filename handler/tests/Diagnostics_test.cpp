/*
 * Tests the diagnostic figures end to end: a sandboxed engine holds the heartbeat datapoint and
 * two instances, a real handler runs against them, and the tests read back what it wrote into the
 * diagnostic elements. A test defines its datapoints first, then starts the handler, feeds
 * register lists as another party would, and moves a simulated clock before each cycle, because
 * figures are written by the cycle and at exit rather than on delivery. The start already delivers
 * one empty list of each sort per instance, so the expected totals begin from those and not from
 * zero. The last test checks the time buckets alone, without a handler.
 */
#include "Diagnostics.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace {

using qeltest::Sandbox;
using qeltest::valueOf;

const char kManagerDp[] = "PVSS00qel_1";
const char kInstance1[] = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01";
const char kInstance2[] = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_02";

// The manager's uint elements, ten in all. The histogram is a dyn_uint and is therefore added
// separately wherever these names are walked, which makes eleven elements for the manager.
const char* const kCounters[] = {
    "Dumps",           "SubscribedDumps", "RecordsUnpacked", "RecordsSkipped", "RegisterWrites",
    "ParameterWrites", "RefusedWrites",   "Retries",         "DecodeTimeLast", "DecodeTimeMax"};
// The uint elements of one instance. LastDump is a time and is added separately, so an instance
// has five elements.
const char* const kInstanceCounters[] = {"Dumps", "SubscribedDumps", "RecordsUnpacked",
                                         "RecordsSkipped"};

std::string managerElement(const std::string& name) {
  return std::string(kManagerDp) + ".Diagnostics." + name;
}
std::string instanceElement(const char* instance, const std::string& name) {
  return std::string(instance) + ".State.Diagnostics." + name;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  // The register address in the records, 4101, is 0x1005: bits 12 to 15 give Q1 and the low twelve
  // bits give R005, the same register as the leaf's path. Two records on one leaf give each
  // decoder two fields, hence two parameter writes per delivered value.
  void SetUp() override {
    qeltest::defineConfig(box.engine(), "kvQELDefaultConfig", {"X.Q1.R005"});
    qeltest::setRecords(box.engine(), "kvQELDefaultConfig.X.Q1.R005",
                        {"4101,0,12,Param1,Group1,8,4", "4101,0,6,Flag,Group1,1,15"});
    // The clock reads nowMs anew at each call, so a test moves time just by assigning it:
    // 1700000000250 gives 1700000000 seconds and 250 milliseconds.
    setTimeSource([this](long& seconds, int& milliseconds) {
      seconds = static_cast<long>(nowMs / 1000);
      milliseconds = static_cast<int>(nowMs % 1000);
    });
  }

  // The heartbeat datapoint, with the manager's diagnostic elements unless
  // `diagnostics` is false; `kinds` puts another kind in place of one.
  void defineManagerDp(bool diagnostics, const std::map<std::string, DpElementType>& kinds = {}) {
    qeltest::LeafList leaves = {{"heart_beat", DPEL_INT}};
    if (diagnostics) {
      for (const char* name : kCounters)
        leaves.emplace_back(std::string("Diagnostics.") + name, DPEL_UINT);
      leaves.emplace_back("Diagnostics.DecodeTimeHistogram", DPEL_DYN_UINT);
    }
    // The keys of `kinds` are leaf names without a leading dot, such as "Diagnostics.Dumps"; a key
    // that matches no leaf changes nothing.
    for (auto& leaf : leaves) {
      auto other = kinds.find(leaf.first);
      if (other != kinds.end())
        leaf.second = other->second;
    }
    box.define("QelHeartbeat", leaves);
    box.create(kManagerDp, "QelHeartbeat");
  }

  // Instances 1 and 2, with their diagnostic elements unless `diagnostics`
  // is false.
  void defineInstances(bool diagnostics) {
    // The register and parameter elements exist whether or not the diagnostics do, so lists are
    // unpacked and decoded alike in both cases.
    qeltest::LeafList extra = {{"Register.Readings.Q1.R005", DPEL_BIT32},
                               {"Register.Settings.Q1.R005", DPEL_BIT32},
                               {"Parameter.Readings.Group1.Param1", DPEL_UINT},
                               {"Parameter.Readings.Group1.Flag", DPEL_BOOL}};
    if (diagnostics) {
      for (const char* name : kInstanceCounters)
        extra.emplace_back(std::string("State.Diagnostics.") + name, DPEL_UINT);
      extra.emplace_back("State.Diagnostics.LastDump", DPEL_TIME);
    }
    qeltest::defineInstances(box.engine(), "kvQELDefaultConfig", 1, 2, extra);
  }

  // Call it after the datapoints are defined: the elements are looked up and those of a wrong kind
  // reported during the start, and that output is kept in startOutput.
  QELHandler& startHandler() {
    QELHandler& handler = box.startHandler("", "V2_01", "V2_02", &startOutput);
    // The leaf's records and the first values of every subscription.
    box.pump(5);
    return handler;
  }

  // Leaves the clock at `ms` afterwards. Calling it repeatedly with nowMs + 1000 therefore
  // advances one second per call.
  void cycleAt(QELHandler& handler, long long ms) {
    nowMs = ms;
    handler.onCycle();
  }

  // What another party writes, and the manager unpacks and decodes.
  void dump(const char* instance, const char* element, const std::vector<unsigned int>& values) {
    // Pumping afterwards lets the list reach its receiver, and the registers written from it reach
    // the decoders, before the caller checks anything.
    box.engine().set((std::string(instance) + element).c_str(), *qeltest::uintList(values));
    box.pump(5);
  }

  unsigned int uintOf(const std::string& name) { return valueOf<UIntegerVar>(box.engine(), name); }

  // The elements among `names` that the manager wrote while `action` ran.
  std::set<std::string> writtenDuring(const std::vector<std::string>& names,
                                      const std::function<void()>& action) {
    // The sink reports ids, not names, so the names are resolved beforehand. A name that does not
    // resolve is left out and then looks as if it had not been written.
    std::map<std::pair<uint32_t, uint32_t>, std::string> byId;
    for (const std::string& name : names) {
      DpIdentifier id;
      if (box.engine().identification().getId(name.c_str(), id) != 0)
        byId[{id.getDp(), id.getElement()}] = name;
    }
    std::set<std::string> written;
    // The sink sees stored values without their writer, so `action` should do nothing but run the
    // manager. Several writes to one element count once in the set.
    box.engine().setStoredValueSink([&](uint32_t dp, uint32_t element, const Variable&) {
      auto found = byId.find({dp, element});
      if (found != byId.end())
        written.insert(found->second);
    });
    action();
    // The sink refers to this function's local maps and must be removed before they go out of
    // scope.
    box.engine().setStoredValueSink(DpEngine::StoredValueSink());
    return written;
  }

  std::vector<std::string> allElements() {
    std::vector<std::string> names;
    for (const char* name : kCounters)
      names.push_back(managerElement(name));
    names.push_back(managerElement("DecodeTimeHistogram"));
    for (const char* instance : {kInstance1, kInstance2}) {
      for (const char* name : kInstanceCounters)
        names.push_back(instanceElement(instance, name));
      names.push_back(instanceElement(instance, "LastDump"));
    }
    return names;
  }

  Sandbox box;
  // A whole second, so that start + 250 has exactly 250 in its milliseconds part.
  long long nowMs = 1700000000000LL;
  std::string startOutput;
};

TEST_F(DiagnosticsTest, FiguresAppearAfterOneSecondAndNotBefore) {
  defineManagerDp(true);
  defineInstances(true);
  QELHandler& handler = startHandler();
  const long long start = nowMs;
  // Ten counters and the histogram for the manager, then four counters and LastDump for each of
  // the two instances: 21.
  ASSERT_EQ(handler.getDiagnostics()->getElementCount(), 11 + 2 * 5);

  // Two records, one of kind 3, and a ninth value that makes no record.
  nowMs = start + 250;
  // The first record writes 0xA5F0 into Q1.R005. The kind 3 record and the incomplete one at the
  // end write nothing.
  dump(kInstance1, ".Action.UpdateRegisters.Data", {1, 0x1005, 0xA5F0, 0, 3, 0x1005, 1, 0, 9});
  // Puts the clock back from start + 250 to start. The delivery has its time by then, and the next
  // two cycles stand on either side of the one-second limit.
  cycleAt(handler, start);
  cycleAt(handler, start + 999);
  EXPECT_EQ(uintOf(managerElement("Dumps")), 0u) << "not before 1 s";
  EXPECT_EQ(uintOf(instanceElement(kInstance1, "Dumps")), 0u);

  cycleAt(handler, start + 1000);
  // Each instance unpacked the empty lists that stood there at start too.
  EXPECT_EQ(uintOf(managerElement("Dumps")), 3u);
  // Only the empty pair lists from the start, one per instance; the dump above counts under Dumps
  // alone.
  EXPECT_EQ(uintOf(managerElement("SubscribedDumps")), 2u);
  EXPECT_EQ(uintOf(managerElement("RecordsUnpacked")), 1u);
  // The kind 3 record counts one and the lone ninth value another.
  EXPECT_EQ(uintOf(managerElement("RecordsSkipped")), 2u);
  EXPECT_EQ(uintOf(managerElement("RegisterWrites")), 1u);
  // Two fields, decoded from the first settings and readings values of
  // both instances (two subscriptions of each per record) and the dump.
  const unsigned int decodes = handler.getConfig()->getDecoder(0)->getDecodeCount() +
                               handler.getConfig()->getDecoder(1)->getDecodeCount();
  EXPECT_EQ(uintOf(managerElement("ParameterWrites")), 2 * decodes);
  EXPECT_EQ(uintOf(managerElement("RefusedWrites")), 0u);
  EXPECT_EQ(uintOf(managerElement("Retries")), 0u);
  EXPECT_LE(uintOf(managerElement("DecodeTimeLast")), uintOf(managerElement("DecodeTimeMax")));
  std::unique_ptr<Variable> histogram =
      box.engine().get(managerElement("DecodeTimeHistogram").c_str());
  ASSERT_NE(histogram, nullptr);
  const DynVar& buckets = static_cast<const DynVar&>(*histogram);
  ASSERT_EQ(buckets.getArrayLength(), static_cast<unsigned int>(DecodeTimes::kBucketCount));
  unsigned int inBuckets = 0;
  for (unsigned int i = 0; i < buckets.getArrayLength(); ++i)
    inBuckets += static_cast<const UIntegerVar*>(buckets.getAt(i))->getValue();
  // Three dumps and two pair lists, the empty ones included.
  EXPECT_EQ(inBuckets, 5u) << "one time per list delivered";

  EXPECT_EQ(uintOf(instanceElement(kInstance1, "Dumps")), 2u);
  EXPECT_EQ(uintOf(instanceElement(kInstance1, "SubscribedDumps")), 1u);
  EXPECT_EQ(uintOf(instanceElement(kInstance1, "RecordsUnpacked")), 1u);
  EXPECT_EQ(uintOf(instanceElement(kInstance1, "RecordsSkipped")), 2u);
  EXPECT_EQ(uintOf(instanceElement(kInstance2, "Dumps")), 1u);
  // The time is that of the delivery, start + 250, not that of the cycle at start + 1000 that
  // wrote it.
  const PVSSTime last = valueOf<TimeVar>(box.engine(), instanceElement(kInstance1, "LastDump"));
  EXPECT_EQ(last.ElapsedSeconds(), (start + 250) / 1000);
  EXPECT_EQ(last.getMilli(), static_cast<int>((start + 250) % 1000));
}

TEST_F(DiagnosticsTest, OnlyFiguresThatChangedAreWritten) {
  defineManagerDp(true);
  defineInstances(true);
  QELHandler& handler = startHandler();
  const long long start = nowMs;
  const std::vector<std::string> names = allElements();
  EXPECT_EQ(writtenDuring(names, [&] { cycleAt(handler, start + 1000); }).size(), names.size())
      << "the first writing writes them all";

  // The count covers every write in the engine, so this also shows that the cycle writes no
  // heartbeat here.
  const int writes = box.engine().writeCount();
  cycleAt(handler, start + 2500);
  EXPECT_EQ(box.engine().writeCount(), writes) << "nothing changed";

  nowMs = start + 2600;
  // Only (0x1005, 7) forms a pair; 0x1006 has no value after it and is skipped, which is what
  // moves RecordsSkipped.
  dump(kInstance2, ".Action.UpdateSubscribedRegisters.Data", {0x1005, 7, 0x1006});
  const std::set<std::string> written =
      writtenDuring(names, [&] { cycleAt(handler, start + 3500); });
  EXPECT_EQ(written.count(managerElement("Dumps")), 0u);
  EXPECT_EQ(written.count(managerElement("SubscribedDumps")), 1u);
  EXPECT_EQ(written.count(managerElement("RecordsSkipped")), 1u);
  EXPECT_EQ(written.count(managerElement("DecodeTimeHistogram")), 1u);
  EXPECT_EQ(written.count(instanceElement(kInstance2, "SubscribedDumps")), 1u);
  EXPECT_EQ(written.count(instanceElement(kInstance2, "LastDump")), 1u);
  for (const char* name : kInstanceCounters)
    EXPECT_EQ(written.count(instanceElement(kInstance1, name)), 0u) << name;
  EXPECT_EQ(written.count(instanceElement(kInstance1, "LastDump")), 0u);
  EXPECT_EQ(uintOf(instanceElement(kInstance2, "RecordsSkipped")), 1u) << "the odd value";
}

TEST_F(DiagnosticsTest, ProjectWithoutTheElementsSeesNoWriteAndNoLine) {
  defineManagerDp(false);
  defineInstances(false);
  QELHandler& handler = startHandler();
  EXPECT_EQ(handler.getDiagnostics()->getElementCount(), 0);
  EXPECT_EQ(startOutput.find("Diagnostic"), std::string::npos) << startOutput;
  // Gets the first heartbeat out of the way, so that the write count taken below can stay exact
  // over the next five seconds.
  cycleAt(handler, nowMs);  // the first heartbeat
  dump(kInstance1, ".Action.UpdateRegisters.Data", {1, 0x1005, 5, 0});
  const int writes = box.engine().writeCount();
  const std::string out = qeltest::coutOf([&] {
    for (int second = 1; second <= 5; ++second)
      cycleAt(handler, nowMs + 1000);
    handler.onExit();
  });
  EXPECT_EQ(box.engine().writeCount(), writes);
  // A stamped line begins with a line break and a tab, so counting that pair counts the log lines.
  EXPECT_EQ(qeltest::occurrences(out, "\n\t"), 1) << "only the exit line:\n" << out;
}

TEST_F(DiagnosticsTest, ElementOfAnotherKindIsReportedOnceAndPassedOver) {
  defineManagerDp(
      true, {{"Diagnostics.Dumps", DPEL_TEXT}, {"Diagnostics.DecodeTimeHistogram", DPEL_UINT}});
  defineInstances(false);
  QELHandler& handler = startHandler();
  EXPECT_EQ(qeltest::occurrences(startOutput, "*** Diagnostic element "), 2) << startOutput;
  EXPECT_NE(startOutput.find("\n\t*** Diagnostic element PVSS00qel_1.Diagnostics.Dumps is not a "
                             "uint, not written\n"),
            std::string::npos)
      << startOutput;
  EXPECT_NE(startOutput.find("PVSS00qel_1.Diagnostics.DecodeTimeHistogram is not a dyn_uint"),
            std::string::npos)
      << startOutput;
  // Eleven manager elements less the two of a wrong kind; the instances have none here.
  EXPECT_EQ(handler.getDiagnostics()->getElementCount(), 9);
  const std::string out = qeltest::coutOf([&] {
    for (int second = 1; second <= 3; ++second)
      cycleAt(handler, nowMs + 1000);
  });
  EXPECT_EQ(out, "");
  const std::unique_ptr<Variable> text = box.engine().get(managerElement("Dumps").c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(static_cast<const TextVar&>(*text).getValue(), std::string()) << "never written";
  EXPECT_EQ(uintOf(managerElement("SubscribedDumps")), 2u) << "the others are";
}

TEST_F(DiagnosticsTest, RetriesAndRefusedWritesComeFromApiLib) {
  defineManagerDp(true);
  defineInstances(false);
  QELHandler& handler = startHandler();
  // Both refusals have to fall on the manager's own writes for Retries to reach 2. A write that
  // succeeds in the end adds nothing to RefusedWrites.
  box.engine().refuseWrites(2);
  dump(kInstance1, ".Action.UpdateRegisters.Data", {1, 0x1005, 5, 0});
  cycleAt(handler, nowMs + 1000);
  EXPECT_EQ(uintOf(managerElement("Retries")), 2u);
  EXPECT_EQ(uintOf(managerElement("RefusedWrites")), 0u);
  EXPECT_EQ(uintOf(managerElement("RegisterWrites")), 1u) << "accepted at the third attempt";
}

TEST_F(DiagnosticsTest, LostConnectionWritesNothing) {
  defineManagerDp(true);
  defineInstances(true);
  QELHandler& handler = startHandler();
  cycleAt(handler, nowMs);  // the first heartbeat, which the next cycle does not repeat
  box.engine().loseEventConnections();
  const std::string out = qeltest::coutOf([&] {
    cycleAt(handler, nowMs + 1000);
    handler.onExit();
  });
  EXPECT_EQ(out.find("PVSS_FALSE"), std::string::npos) << out;
  // Two empty pair lists were unpacked at the start, so a figure that got through would read 2.
  EXPECT_EQ(uintOf(managerElement("SubscribedDumps")), 0u);
}

TEST_F(DiagnosticsTest, ExitWritesWhatChangedSinceTheLastSecond) {
  defineManagerDp(true);
  defineInstances(false);
  QELHandler& handler = startHandler();
  cycleAt(handler, nowMs + 1000);
  EXPECT_EQ(uintOf(managerElement("Dumps")), 2u);
  dump(kInstance1, ".Action.UpdateRegisters.Data", {1, 0x1005, 5, 0});
  // Only 200 ms after the last writing and with no cycle in between, so the third dump can reach
  // the element through onExit alone.
  nowMs += 200;
  qeltest::coutOf([&] { handler.onExit(); });
  EXPECT_EQ(uintOf(managerElement("Dumps")), 3u);
}

TEST(DecodeTimesTest, TimesFallInDecadeBuckets) {
  // Each pair of cases stands on the two ends of a decade. The last bucket is open: 100000 us and
  // everything above it, up to values beyond the signed 32-bit range, fall into bucket 5.
  const struct {
    unsigned int us;
    int bucket;
  } cases[] = {{0, 0},    {9, 0},    {10, 1},    {99, 1},    {100, 2},    {999, 2},
               {1000, 3}, {9999, 3}, {10000, 4}, {99999, 4}, {100000, 5}, {4000000000u, 5}};
  for (const auto& c : cases)
    EXPECT_EQ(DecodeTimes::bucketOf(c.us), c.bucket) << c.us;
  DecodeTimes times;
  times.note(50);
  times.note(20000);
  // The shortest time comes last, so that the last and the longest time differ: 50 goes to bucket
  // 1, 20000 to bucket 4 and 7 to bucket 0.
  times.note(7);
  EXPECT_EQ(times.lastUs, 7u);
  EXPECT_EQ(times.maxUs, 20000u);
  const unsigned int expected[DecodeTimes::kBucketCount] = {1, 1, 0, 0, 1, 0};
  for (int i = 0; i < DecodeTimes::kBucketCount; ++i)
    EXPECT_EQ(times.buckets[i], expected[i]) << i;
}

}  // namespace
