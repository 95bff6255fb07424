/*
 * Turns a snapshot of the server's figures into JSON, and records when heartbeat and dump elements
 * were last written. The watch scans the engine's datapoints once, at construction, and subscribes
 * to the elements it picked. From then on each hotlink leads through an index map to one list
 * entry, whose time is set. Readers get copies of those lists, taken under the mutex that guards
 * them; the JSON side works from the snapshot alone and touches neither engine nor watch.
 */
#include "ServerFigures.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

constexpr const char* kHeartbeatPrefix = "PVSS00qel_";
// The leaves begin with a dot because they are appended directly to a datapoint's name to form the
// element's full path.
constexpr const char* kHeartbeatLeaf = ".heart_beat";
constexpr const char* kDumpLeaves[] = {".Action.UpdateRegisters.Data",
                                       ".Action.UpdateSubscribedRegisters.Data"};

// Seconds, or null for none.
Json ageSeconds(long long ms) {
  // Zero is a real age, so just negative values become null: -1 gives null, 0 gives 0.0 and 1500
  // gives 1.5.
  if (ms < 0)
    return nullptr;
  return static_cast<double>(ms) / 1000.0;
}

Json textOrNull(const std::string& text) {
  if (text.empty())
    return nullptr;
  return text;
}

}  // namespace

std::string statusJson(const ServerSnapshot& s) {
  Json server = {{"version", s.version},
                 {"project", s.project},
                 {"listeners", s.listeners},
                 {"token_required", s.tokenRequired},
                 {"uptime_seconds", ageSeconds(s.uptimeMs)},
                 {"time_ms", s.wallNowMs},
                 {"failed_hellos", s.failedHellos},
                 {"dropped_for_input", s.droppedForInput},
                 {"dropped_for_output", s.droppedForOutput},
                 {"closed_at_accept", s.closedAtAccept},
                 {"queued_output_bytes", s.queuedOutputTotal},
                 {"input_room_bytes", s.inputRoom}};
  if (!s.stateFile.empty()) {
    // Without a state file the whole "state" member is absent. Both arms of the size are wrapped
    // in Json because the conditional needs one common type.
    server["state"] = {
        {"file", s.stateFile},
        {"size_bytes", s.stateFileBytes < 0 ? Json(nullptr) : Json(s.stateFileBytes)},
        {"values", s.storedValues},
        {"stored", s.stateStored},
        {"last_commit_age_seconds", ageSeconds(s.lastCommitAgeMs)}};
  }
  // Made an array explicitly, so that with no connections it prints as [] and not as null.
  Json connections = Json::array();
  for (const ConnectionFigures& c : s.connections) {
    const ConnectionCounters& n = c.counters;
    Json entry = {{"id", c.id},
                  {"kind", c.kind},
                  {"type", c.type},
                  {"number", c.number},
                  {"program", c.program},
                  {"peer", n.peer},
                  {"connected_since_ms", n.connectedAtWallMs},
                  {"connected_seconds", ageSeconds(c.connectedForMs)},
                  {"frames_in", n.framesIn},
                  {"bytes_in", n.bytesIn},
                  {"frames_out", n.framesOut},
                  {"bytes_out", n.bytesOut},
                  {"writes", n.writes},
                  {"refused_writes", n.refusedWrites},
                  {"hotlinks_sent", n.hotLinksSent},
                  {"queued_output_bytes", c.queuedOutput},
                  {"peak_queued_output_bytes", n.peakQueuedOutput},
                  {"previous_left", textOrNull(c.previousLeft)}};
    // A missing key means the number is not in the heartbeat list; a null age means it is listed
    // but no heartbeat was seen.
    if (c.heartbeatListed) {
      entry["heartbeat_age_seconds"] = ageSeconds(c.heartbeatAgeMs);
      entry["heartbeat_stale"] = c.stale;
    }
    connections.push_back(entry);
  }
  Json missing = Json::array();
  for (const ServerSnapshot::Missing& m : s.missing) {
    missing.push_back({{"number", m.number},
                       {"datapoint", m.datapoint},
                       {"heartbeat_age_seconds", ageSeconds(m.heartbeatAgeMs)},
                       {"last_left", textOrNull(m.lastLeft)}});
  }
  Json instances = Json::array();
  for (const ServerSnapshot::Instance& i : s.instances) {
    // Each inner pair starts with a string, so the JSON library builds an object from the braces,
    // not an array of arrays.
    instances.push_back(
        {{"datapoint", i.datapoint}, {"last_dump_age_seconds", ageSeconds(i.lastDumpAgeMs)}});
  }
  Json all = {{"server", server},
              {"connections", connections},
              {"missing", missing},
              {"instances", instances},
              {"heartbeat_period_seconds", kHeartbeatPeriodMs / 1000}};
  // Peer texts are escaped already; a byte that is no UTF-8 still must not
  // stop the answer.
  return all.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int ActivityWatch::heartbeatNumber(const std::string& datapoint) {
  const std::string prefix = kHeartbeatPrefix;
  // A name shorter than the prefix just compares unequal, so the substr below never starts past
  // the end.
  if (datapoint.compare(0, prefix.size(), prefix) != 0)
    return -1;
  const std::string digits = datapoint.substr(prefix.size());
  // At most three digits reach stoi, which therefore cannot overflow or throw. "PVSS00qel_0"
  // passes; "PVSS00qel_07" does not, so each number has a single spelling.
  if (digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits.size() > 1 && digits[0] == '0'))
    return -1;
  const int number = std::stoi(digits);
  // Three digits still allow 256 to 999, which end here as -1.
  return number <= kMaxManagerNumber ? number : -1;
}

ActivityWatch::ActivityWatch(DpEngine& engine, Clock clock)
    : engine_(engine), clock_(std::move(clock)) {
  const DpIdentification& ident = engine_.identification();
  std::vector<DpIdentifier> watched;
  std::vector<Heartbeat> heartbeats;
  std::vector<Dumps> dumps;
  for (const DpIdentification::DpInfo& dp : ident.datapoints()) {
    DpIdentifier id;
    const int number = heartbeatNumber(dp.name);
    if (number >= 0 && ident.getId((dp.name + kHeartbeatLeaf).c_str(), id) == 1 &&
        ident.elementNode(id) != nullptr && !isStructureElement(ident.elementNode(id)->type)) {
      // The index is taken before the push, so it is the position the new entry gets.
      heartbeatOf_[id.elementOnly()] = heartbeats.size();
      heartbeats.push_back(Heartbeat{number, dp.name, -1});
      watched.push_back(id.elementOnly());
    }
    bool instance = false;
    for (const char* leaf : kDumpLeaves) {
      if (ident.getId((dp.name + leaf).c_str(), id) != 1)
        continue;
      // A datapoint with both dump leaves gets one entry that both elements point to: if it is the
      // first, both map to index 0, and a write to either refreshes the same time.
      if (!instance) {
        dumps.push_back(Dumps{dp.name, -1});
        instance = true;
      }
      dumpsOf_[id.elementOnly()] = dumps.size() - 1;
      watched.push_back(id.elementOnly());
    }
  }
  {
    MutexLock lock(mutex_);
    heartbeats_ = std::move(heartbeats);
    dumps_ = std::move(dumps);
  }
  // With nothing to watch no session is opened, and session_ stays 0, which the destructor checks.
  if (watched.empty())
    return;
  // A client of its own: its number is 0, which no remote client keeps.
  session_ = engine_.openSession(ManagerIdentifier(CLIENT_MAN, 0), [](std::unique_ptr<DpMsg>) {});
  if (session_ == 0)
    return;
  // Set before the first subscription, so that hotlinks find it in place. It captures this, so the
  // session must not outlive the watch.
  engine_.setHotLinkSink(session_, [this](const DpEngine::HotLinkItem* items, size_t count) {
    for (size_t i = 0; i < count; ++i)
      seen(items[i].id);
  });
  for (const DpIdentifier& id : watched)
    engine_.requestValue(session_, 0, id, true);
}

ActivityWatch::~ActivityWatch() {
  if (session_ != 0)
    engine_.closeSession(session_);
}

void ActivityWatch::seen(const DpIdentifier& id) {
  // The time is when the hotlink arrives, by the watch's own clock; the written value is not
  // looked at.
  const long long now = clock_();
  MutexLock lock(mutex_);
  auto beat = heartbeatOf_.find(id.elementOnly());
  if (beat != heartbeatOf_.end()) {
    heartbeats_[beat->second].lastMs = now;
    return;
  }
  auto dump = dumpsOf_.find(id.elementOnly());
  if (dump != dumpsOf_.end())
    dumps_[dump->second].lastMs = now;
}

std::vector<ActivityWatch::Heartbeat> ActivityWatch::heartbeats() const {
  MutexLock lock(mutex_);
  // Returned by value: the copy is made while the lock is held, and the caller can use it after
  // the lock is gone.
  return heartbeats_;
}

std::vector<ActivityWatch::Dumps> ActivityWatch::dumps() const {
  MutexLock lock(mutex_);
  return dumps_;
}
