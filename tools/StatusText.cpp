/*
 * Lays out the server's JSON status as text for a terminal. statusText() first checks that there
 * is a "server" object, then writes the lines about the server, a table of connections followed by
 * missing managers, and a table of instances if there are some. field() and ageText() turn single
 * JSON values into cells, with "-" for what is absent, and table() aligns the collected rows. An
 * absent list is treated as an empty one, so a status with fewer fields still gives a text.
 */
#include "StatusText.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

using Json = nlohmann::json;

// "0.4 s", "12 s", "5m 02s", "3h 07m", "2d 04h".
std::string ageText(const Json& seconds) {
  // Also covers an absent field, which callers pass as a null Json.
  if (!seconds.is_number())
    return "-";
  const double s = seconds.get<double>();
  char buf[48];
  if (s < 10) {
    // A negative age is shown as 0.0 s.
    std::snprintf(buf, sizeof buf, "%.1f s", s < 0 ? 0.0 : s);
  } else if (s < 60) {
    std::snprintf(buf, sizeof buf, "%.0f s", s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%dm %02ds", static_cast<int>(s / 60), static_cast<int>(s) % 60);
  } else if (s < 86400) {
    // Whole minutes first, then the rest of the hour: 11220 s is 3 h, and 187 minutes % 60 leaves
    // 7, so "3h 07m".
    std::snprintf(buf, sizeof buf, "%dh %02dm", static_cast<int>(s / 3600),
                  static_cast<int>(s / 60) % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lldd %02dh", static_cast<long long>(s / 86400),
                  static_cast<int>(s / 3600) % 24);
  }
  return buf;
}

std::string field(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key))
    return "-";
  // The object is const, so operator[] must not be given an absent key; the contains() test above
  // has to come first.
  const Json& v = object[key];
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_null())
    return "-";
  // Numbers, bools and nested values appear as compact JSON; strings were returned above without
  // their quotes.
  return v.dump();
}

// Rows of cells, laid out in columns two blanks apart.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Grows to the longest row and never shrinks, so rows may differ in length; new columns start
    // at width 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      // The last cell of a row gets no padding, so that lines do not end in blanks.
      line += row[i];
      if (i + 1 < row.size())
        line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

bool statusText(const std::string& json, std::string& text, std::string& error) {
  // With exceptions switched off, malformed JSON gives a discarded value, which is no object, so
  // the check below refuses it too. `text` is left untouched in that case.
  const Json status = Json::parse(json, nullptr, false);
  if (!status.is_object() || !status.contains("server") || !status["server"].is_object()) {
    error = "the server's status is not a status object";
    return false;
  }
  const Json& server = status["server"];
  text = "dpserver " + field(server, "version") + ", up " +
         ageText(server.value("uptime_seconds", Json())) + ", project " + field(server, "project") +
         "\n";
  std::string listeners;
  if (server.contains("listeners") && server["listeners"].is_array()) {
    for (const Json& l : server["listeners"])
      listeners +=
          (listeners.empty() ? "" : ", ") + (l.is_string() ? l.get<std::string>() : l.dump());
  }
  text += "listening at " + (listeners.empty() ? std::string("-") : listeners) + "; token " +
          (server.value("token_required", false) ? "required" : "not required") + "\n";
  if (server.contains("state") && server["state"].is_object()) {
    const Json& state = server["state"];
    text += "state file " + field(state, "file") + ", " + field(state, "size_bytes") + " bytes, " +
            field(state, "values") + " values, last commit " +
            (state.value("last_commit_age_seconds", Json()).is_number()
                 ? ageText(state["last_commit_age_seconds"]) + " ago"
                 : std::string("none yet")) +
            (state.value("stored", true) ? std::string(", values stored")
                                         : std::string(", values NOT STORED (a commit failed; "
                                                       "trying again)")) +
            "\n";
  }
  std::vector<std::vector<std::string>> rows = {{"PEER", "PROGRAM", "ADDRESS", "CONNECTED",
                                                 "FRAMES IN/OUT", "BYTES IN/OUT", "WRITES",
                                                 "HOTLINKS", "QUEUED/MAX", "HEARTBEAT"}};
  // A named array, not a temporary, so that the references below can bind to either the status's
  // own list or this one without a copy, and stay valid to the end of the function.
  const Json empty = Json::array();
  const Json& connections = status.contains("connections") && status["connections"].is_array()
                                ? status["connections"]
                                : empty;
  for (const Json& c : connections) {
    if (!c.is_object())
      continue;
    // Three cases: no such key gives "-", a key without a number "none yet", and a number its age,
    // with STALE added if the server says so. The server judges staleness; no period is compared
    // here.
    std::string heartbeat = "-";
    if (c.contains("heartbeat_age_seconds")) {
      heartbeat = c["heartbeat_age_seconds"].is_number()
                      ? ageText(c["heartbeat_age_seconds"]) + " ago"
                      : std::string("none yet");
      if (c.value("heartbeat_stale", false))
        heartbeat += " STALE";
    }
    const std::string kind = field(c, "kind");
    rows.push_back({kind + " " + field(c, "type") + "/" + field(c, "number"), field(c, "program"),
                    field(c, "peer"), ageText(c.value("connected_seconds", Json())),
                    field(c, "frames_in") + "/" + field(c, "frames_out"),
                    field(c, "bytes_in") + "/" + field(c, "bytes_out"), field(c, "writes"),
                    field(c, "hotlinks_sent"),
                    field(c, "queued_output_bytes") + "/" + field(c, "peak_queued_output_bytes"),
                    heartbeat});
  }
  const Json& missing =
      status.contains("missing") && status["missing"].is_array() ? status["missing"] : empty;
  // Missing managers go into the same table, so each row needs the ten cells of the header. The
  // datapoint stands under ADDRESS, and the time the manager left under HEARTBEAT.
  for (const Json& m : missing) {
    if (!m.is_object())
      continue;
    std::string last = m.contains("last_left") && m["last_left"].is_string()
                           ? "last left: " + m["last_left"].get<std::string>()
                           : std::string("not connected since the server started");
    rows.push_back({"manager " + field(m, "number"), "MISSING", field(m, "datapoint"), "-", "-",
                    "-", "-", "-", "-", last});
  }
  text += "\n" + table(rows);
  const Json& instances =
      status.contains("instances") && status["instances"].is_array() ? status["instances"] : empty;
  // Without instances the whole table is left out, whereas the connection table is printed even
  // with its header alone.
  if (!instances.empty()) {
    std::vector<std::vector<std::string>> lines = {{"INSTANCE", "LAST DUMP"}};
    for (const Json& i : instances) {
      if (!i.is_object())
        continue;
      const Json age = i.value("last_dump_age_seconds", Json());
      lines.push_back({field(i, "datapoint"), age.is_number()
                                                  ? ageText(age) + " ago"
                                                  : std::string("none since the server started")});
    }
    text += "\n" + table(lines);
  }
  return true;
}
