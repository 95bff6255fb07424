/*
 * Loads a small project from JSON text, selects elements by pattern and checks the metrics text
 * rendered from their current values. The engine must outlive the selection step, because
 * rendering takes both the found elements and the engine that holds the values.
 */
#include <gtest/gtest.h>

#include "MetricsEndpoint.h"
#include "ProjectFile.h"

namespace {

// Both datapoints share one type, so each metric family can get a sample from each of them.
const char* kProject = R"({
  "types": { "Heartbeat": { "heart_beat": "int",
                            "Diagnostics": { "Dumps": "uint", "DecodeTimeLast": "uint",
                                             "DecodeTimeHistogram": "dyn_uint", "Note": "text" } } },
  "datapoints": { "PVSS00qel_1": { "type": "Heartbeat" }, "PVSS00qel_2": { "type": "Heartbeat" } } })";

TEST(MetricsText, ElementsGoToTheirFamiliesInSecondsWithTheirLabels) {
  std::string error;
  std::unique_ptr<DpEngine> engine = loadProjectText(kProject, "m.json", error);
  ASSERT_NE(engine, nullptr) << error;
  engine->set("PVSS00qel_1.Diagnostics.Dumps", UIntegerVar(42));
  // 1500 comes out as 0.0015 below, so the raw value counts microseconds and is divided by
  // 1,000,000.
  engine->set("PVSS00qel_1.Diagnostics.DecodeTimeLast", UIntegerVar(1500));
  // Six distinct counts make a shifted bucket visible: the last one, 6, must land in the
  // open-ended range "0.1-+Inf".
  DynVar buckets(UINTEGER_VAR);
  for (unsigned int v : {1u, 2u, 3u, 4u, 5u, 6u})
    buckets.append(UIntegerVar(v));
  engine->set("PVSS00qel_1.Diagnostics.DecodeTimeHistogram", buckets);
  MetricElements elements;
  ASSERT_TRUE(findMetricElements(engine->identification(), kDefaultMetricElements, elements, error))
      << error;
  // The text leaf is no number; both datapoints give three each.
  EXPECT_EQ(elements.leaves.size(), 6u);
  ServerSnapshot snapshot;
  // Quote, backslash and newline each need escaping in a label value; a raw newline would split
  // the sample line in two.
  snapshot.project = "a \"quoted\"\\ name\n";
  // Only PVSS00qel_1 was given values, yet PVSS00qel_2 must still appear, with 0 for its dumps.
  const std::string text = metricsText(snapshot, elements, *engine);
  for (const char* line :
       {"dpserver_info{version=\"\",project=\"a \\\"quoted\\\"\\\\ name\\n\"} 1\n",
        "# TYPE qel_dumps_total counter\n",
        "qel_dumps_total{datapoint=\"PVSS00qel_1\",element=\"Diagnostics.Dumps\"} 42\n",
        "qel_dumps_total{datapoint=\"PVSS00qel_2\",element=\"Diagnostics.Dumps\"} 0\n",
        "qel_decode_time_last_seconds{datapoint=\"PVSS00qel_1\",element=\"Diagnostics."
        "DecodeTimeLast\"} "
        "0.0015\n",
        "qel_decode_time_dumps_total{datapoint=\"PVSS00qel_1\",element=\"Diagnostics."
        "DecodeTimeHistogram\",range=\"0.1-+Inf\"} 6\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // One TYPE line per family, however many samples it has.
  size_t at = 0, types = 0;
  while ((at = text.find("# TYPE qel_dumps_total ", at)) != std::string::npos) {
    ++types;
    // Steps past the start of this match; otherwise find would return the same position forever.
    ++at;
  }
  EXPECT_EQ(types, 1u);
}

TEST(MetricsText, APatternThatMatchesNothingIsNoted) {
  std::string error;
  std::unique_ptr<DpEngine> engine = loadProjectText(kProject, "m.json", error);
  ASSERT_NE(engine, nullptr) << error;
  MetricElements elements;
  // The patterns are comma-separated. One without a match does not fail the call: it is listed in
  // unmatched while the other still yields its leaf.
  ASSERT_TRUE(findMetricElements(engine->identification(), "Nothing*,PVSS00qel_1.heart_beat",
                                 elements, error));
  ASSERT_EQ(elements.leaves.size(), 1u);
  EXPECT_EQ(elements.leaves[0].element, "heart_beat");
  EXPECT_EQ(elements.unmatched, std::vector<std::string>{"Nothing*"});
}

}  // namespace
