/*
 * Turns status JSON into text and looks for lines that hold certain pieces, so that spacing and
 * the order within a line may change without breaking the tests. A comparison with the empty text
 * that expects inequality means "such a line exists", and one that expects equality means "no such
 * line". Input that is not a status object must be refused with an error message.
 */
#include "StatusText.h"

#include <gtest/gtest.h>

namespace {

// One line of the text that holds every piece, or an empty text.
std::string lineWith(const std::string& text, const std::vector<std::string>& pieces) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // On a last line without a line break `end` is npos; the count is then huge and substr stops
    // at the end of the text.
    const std::string line = text.substr(start, end - start);
    bool all = true;
    for (const std::string& p : pieces)
      all = all && line.find(p) != std::string::npos;
    if (all)
      return line;
    // Needed because npos + 1 is 0, which would start the search again from the top without end.
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return "";
}

TEST(StatusText, MarksStaleAndMissingManagersAndShowsDumpAges) {
  // The durations are chosen to show the units: 3725 seconds is 1 h 2 min 5 s, shown as "1h 02m",
  // and 65 seconds is "1m 05s". A heartbeat age of 31.5 is expected as "32 s".
  const std::string json = R"({"server":{"version":"1.0.0","project":"p.json",
    "listeners":["unix:/x.sock"],"token_required":true,"uptime_seconds":3725,
    "state":{"file":"/s.db","size_bytes":4096,"values":12,"last_commit_age_seconds":0.25}},
    "connections":[
      {"kind":"manager","type":8,"number":1,"program":"PVSS00qel","peer":"uid 1 pid 2",
       "connected_seconds":65,"frames_in":5,"frames_out":6,"bytes_in":70,"bytes_out":80,
       "writes":3,"hotlinks_sent":4,"queued_output_bytes":0,"peak_queued_output_bytes":99,
       "heartbeat_age_seconds":31.5,"heartbeat_stale":true},
      {"kind":"client","type":99,"number":2,"program":"dpctl","peer":"uid 1 pid 3",
       "connected_seconds":0.1}],
    "missing":[{"number":2,"datapoint":"PVSS00qel_2","last_left":"closed by the peer"}],
    "instances":[{"datapoint":"I1","last_dump_age_seconds":2.25},
                 {"datapoint":"I2","last_dump_age_seconds":null}]})";
  std::string text, error;
  ASSERT_TRUE(statusText(json, text, error)) << error;
  EXPECT_NE(lineWith(text, {"dpserver 1.0.0", "up 1h 02m", "p.json"}), "") << text;
  EXPECT_NE(lineWith(text, {"unix:/x.sock", "token required"}), "") << text;
  EXPECT_NE(lineWith(text, {"/s.db", "4096 bytes", "12 values", "0.2 s ago", "values stored"}), "")
      << text;
  EXPECT_NE(lineWith(text, {"manager 8/1", "PVSS00qel", "1m 05s", "5/6", "70/80", "0/99",
                            "32 s ago STALE"}),
            "")
      << text;
  // The client entry has no heartbeat fields, so the mark of the stale manager must not appear on
  // its line.
  EXPECT_EQ(lineWith(text, {"client 99/2", "STALE"}), "") << text;
  EXPECT_NE(lineWith(text, {"manager 2", "MISSING", "PVSS00qel_2", "closed by the peer"}), "")
      << text;
  EXPECT_NE(lineWith(text, {"I1", "2.2 s ago"}), "") << text;
  EXPECT_NE(lineWith(text, {"I2", "none since the server started"}), "") << text;
}

TEST(StatusText, SaysWhenValuesAreNotStored) {
  // Here "stored" is false. The test above leaves the key out and expects "values stored", so a
  // missing key counts as stored.
  const std::string json = R"({"server":{"version":"1.0.0",
    "state":{"file":"/s.db","size_bytes":4096,"values":12,"last_commit_age_seconds":9,
             "stored":false}},"connections":[]})";
  std::string text, error;
  ASSERT_TRUE(statusText(json, text, error)) << error;
  EXPECT_NE(lineWith(text, {"/s.db", "values NOT STORED"}), "") << text;
  // The search is case-sensitive, so "values NOT STORED" does not match this piece.
  EXPECT_EQ(lineWith(text, {"values stored"}), "") << text;
}

TEST(StatusText, RefusesWhatIsNoStatusObject) {
  // Covers text that is not complete JSON, an array instead of an object, an object without
  // "server" and a "server" that is a number.
  for (const char* json : {"", "[]", "{\"connections\":[]}", "{\"server\":1}", "{"}) {
    std::string text, error;
    EXPECT_FALSE(statusText(json, text, error)) << json;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
