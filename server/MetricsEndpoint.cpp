/*
 * Serves the server's figures and chosen datapoint elements over HTTP in the Prometheus text
 * format. findMetricElements resolves the patterns to leaves once, and the endpoint keeps them.
 * For a GET of /metrics, an HTTP worker asks the server's thread for a snapshot, and metricsText
 * then adds the element values, read from the engine at that moment, so these can be newer than
 * the snapshot. The calls go bind, start, stop; the listener has a thread of its own, which stop
 * joins.
 */
#include "MetricsEndpoint.h"

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "DpServer.h"
#include "net/DpRemoteClient.h"

namespace {

// The version here is that of the text format, which tells the scraper how to parse the body; it
// is not the server's.
constexpr const char* kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kDiagnostics = "Diagnostics.";
constexpr const char* kHistogramLeaf = "DecodeTimeHistogram";
// The decode times are kept in microseconds.
constexpr double kSecondsPerMicrosecond = 1e-6;
// The buckets of DecodeTimeHistogram, each counting its own range, by
// their lower bounds in seconds; the last has no upper bound.
constexpr const char* kHistogramRanges[] = {"0-1e-05",    "1e-05-0.0001", "0.0001-0.001",
                                            "0.001-0.01", "0.01-0.1",     "0.1-+Inf"};

// A diagnostic element of a known name and the family it goes to.
struct KnownElement {
  const char* leaf;
  const char* family;
  const char* type;  // "counter" or "gauge"
  const char* help;
  // Factor from the stored unit to the one in the family's name: 2500 microseconds become 0.0025
  // seconds.
  double scale;
};
// Leaves are compared whole and case-sensitively. LastDump needs no scaling because numericValue
// already turns a time into seconds. A numeric element not listed here is still shown, under the
// general family qel_element.
constexpr KnownElement kKnown[] = {
    {"Dumps", "qel_dumps_total", "counter", "Register dumps delivered.", 1},
    {"SubscribedDumps", "qel_subscribed_dumps_total", "counter", "Pair lists delivered.", 1},
    {"RecordsUnpacked", "qel_records_unpacked_total", "counter",
     "Records and pairs unpacked into a register write.", 1},
    {"RecordsSkipped", "qel_records_skipped_total", "counter",
     "Records skipped: of an unknown kind, or incomplete at the end of a list.", 1},
    {"RegisterWrites", "qel_register_writes_total", "counter", "Register writes accepted.", 1},
    {"ParameterWrites", "qel_parameter_writes_total", "counter", "Parameter writes accepted.", 1},
    {"RefusedWrites", "qel_refused_writes_total", "counter",
     "Writes given up after being refused five times.", 1},
    {"Retries", "qel_write_retries_total", "counter", "Write attempts made again after a refusal.",
     1},
    {"DecodeTimeLast", "qel_decode_time_last_seconds", "gauge",
     "Time the last dump or pair list took to unpack and write.", kSecondsPerMicrosecond},
    {"DecodeTimeMax", "qel_decode_time_max_seconds", "gauge",
     "The longest time a dump or pair list took since the manager started.",
     kSecondsPerMicrosecond},
    {"LastDump", "qel_last_dump_timestamp_seconds", "gauge",
     "When the last dump or pair list of the instance arrived, by the manager's clock.", 1},
};

// Escapes the characters that would end a quoted label value or its line. The text is walked once,
// character by character, so a backslash added for a quote is not itself escaped again.
std::string labelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Formats a sample's value; the not-a-number and infinity spellings are those of the text format,
// where printf would write "nan" and "inf".
std::string number(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // The shortest text that reads back as the same number.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  // 15 digits keep 0.1 as "0.1", but the sum 0.1 + 0.2 reads back differently and needs 17:
  // "0.30000000000000004". The longest such text has 24 characters, so the buffer has room.
  if (std::strtod(buf, nullptr) != v)
    std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Families in the order they are first named, each with its samples.
class Exposition {
 public:
  // Adds one line to a family, creating the family on first use. The type and help of that first
  // call stay; those of later calls are ignored. `labels` comes already escaped and without
  // braces. Callers may mix families freely, since each one collects its own lines.
  void sample(const std::string& family, const char* type, const char* help,
              const std::string& labels, double value) {
    auto found = index_.find(family);
    if (found == index_.end()) {
      // The size before the push_back is the index the new family gets, so this must come first.
      found = index_.emplace(family, families_.size()).first;
      families_.push_back({family, type, help, ""});
    }
    Family& f = families_[found->second];
    f.samples += family + (labels.empty() ? "" : "{" + labels + "}") + " " + number(value) + "\n";
  }
  // Each family gets one HELP and one TYPE line followed by all its samples, as the format wants
  // them: together in one group.
  std::string text() const {
    std::string out;
    for (const Family& f : families_) {
      out += "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n" +
             f.samples;
    }
    return out;
  }

 private:
  struct Family {
    std::string name, type, help, samples;
  };
  std::vector<Family> families_;
  // Holds positions in families_, not pointers, because the vector moves its elements as it grows.
  std::map<std::string, size_t> index_;
};

// A number of a value of a plain numeric kind; false for any other kind.
bool numericValue(const Variable& v, double& out) {
  // The kind reported by isA decides the cast, so each case must name the class belonging to its
  // kind. `out` is untouched when the result is false.
  switch (v.isA()) {
    case BIT_VAR:
      out = static_cast<const BitVar&>(v).getValue() ? 1 : 0;
      return true;
    case INTEGER_VAR:
      out = static_cast<const IntegerVar&>(v).getValue();
      return true;
    case UINTEGER_VAR:
      out = static_cast<const UIntegerVar&>(v).getValue();
      return true;
    case BIT32_VAR:
      out = static_cast<const Bit32Var&>(v).getValue();
      return true;
    case FLOAT_VAR:
      out = static_cast<const FloatVar&>(v).getValue();
      return true;
    case CHAR_VAR:
      // Goes through unsigned char so that a character with the high bit set gives 128 to 255 and
      // not a negative number.
      out = static_cast<unsigned char>(static_cast<const CharVar&>(v).getValue());
      return true;
    case TIME_VAR: {
      const PVSSTime& t = static_cast<const TimeVar&>(v).getValue();
      // 10 seconds and 250 milliseconds give 10.25.
      out = static_cast<double>(t.ElapsedSeconds()) + t.getMilli() / 1000.0;
      return true;
    }
    default:
      return false;
  }
}

// True when the path ends in "Diagnostics.DecodeTimeHistogram" at the start of a path component.
// The check of the character before it turns away "XDiagnostics.DecodeTimeHistogram", while the
// suffix alone, with nothing before it, is accepted.
bool isHistogram(const std::string& element) {
  const std::string suffix = std::string(kDiagnostics) + kHistogramLeaf;
  return element.size() >= suffix.size() &&
         element.compare(element.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         (element.size() == suffix.size() || element[element.size() - suffix.size() - 1] == '.');
}

// The known element an element path ends in (".Diagnostics.<leaf>"), or null.
const KnownElement* knownElement(const std::string& element) {
  // Takes the last occurrence, and only if it starts a component: at the very beginning or after a
  // dot.
  const size_t at = element.rfind(kDiagnostics);
  if (at == std::string::npos || (at > 0 && element[at - 1] != '.'))
    return nullptr;
  // Everything after the prefix counts as the leaf, so "Diagnostics.Sub.Dumps" looks for
  // "Sub.Dumps" and finds nothing.
  const std::string leaf = element.substr(at + std::string(kDiagnostics).size());
  for (const KnownElement& k : kKnown) {
    if (leaf == k.leaf)
      return &k;
  }
  return nullptr;
}

// Adds the figures of the server as a whole. Times come in milliseconds and are divided by 1000.0,
// since the families are in seconds and an integer division would lose the fraction.
void serverFamilies(const ServerSnapshot& s, Exposition& out) {
  // The value is a constant 1; the information is in the labels, which may hold any text and so
  // are escaped.
  out.sample("dpserver_info", "gauge", "The server's version and project, as labels.",
             "version=\"" + labelValue(s.version) + "\",project=\"" + labelValue(s.project) + "\"",
             1);
  out.sample("dpserver_uptime_seconds", "gauge", "Time since the server started.", "",
             s.uptimeMs / 1000.0);
  out.sample("dpserver_token_required", "gauge", "1 when every peer must give the auth token.", "",
             s.tokenRequired ? 1 : 0);
  // Starting from zero keeps these three series present when no such connection is open, so a
  // graph shows 0 and not a gap.
  std::map<std::string, int> kinds = {{"manager", 0}, {"client", 0}, {"unregistered", 0}};
  for (const ConnectionFigures& c : s.connections)
    ++kinds[c.kind];
  for (const auto& k : kinds) {
    out.sample("dpserver_connections", "gauge", "Connections open now, by kind.",
               "kind=\"" + k.first + "\"", k.second);
  }
  out.sample("dpserver_failed_hellos_total", "counter",
             "Hellos refused for their auth token (none, or a wrong one).", "", s.failedHellos);
  // One family with a `bound` label, so that the drops can be summed or told apart.
  const std::pair<const char*, unsigned long long> drops[] = {
      {"input", s.droppedForInput}, {"output", s.droppedForOutput}, {"accept", s.closedAtAccept}};
  for (const auto& d : drops) {
    out.sample("dpserver_dropped_connections_total", "counter",
               "Connections closed by the server's bounds: input room, queued output, or too "
               "many waiting for their Hello.",
               std::string("bound=\"") + d.first + "\"", d.second);
  }
  out.sample("dpserver_queued_output_bytes", "gauge", "Output queued for all peers.", "",
             s.queuedOutputTotal);
  out.sample("dpserver_input_room_bytes", "gauge", "Input room held for all peers.", "",
             s.inputRoom);
  // Without a state file its families are left out entirely, as a zero size would look like an
  // empty file.
  if (!s.stateFile.empty()) {
    out.sample("dpserver_state_file_bytes", "gauge", "Size of the state file.", "",
               s.stateFileBytes);
    out.sample("dpserver_state_stored", "gauge",
               "1 while values are stored, 0 from a failed commit to the next good one.", "",
               s.stateStored ? 1 : 0);
    // A negative age means there is no commit to measure from; the sample is omitted, not shown as
    // a negative time.
    if (s.lastCommitAgeMs >= 0) {
      out.sample("dpserver_state_last_commit_age_seconds", "gauge",
                 "Time since the state file's last commit.", "", s.lastCommitAgeMs / 1000.0);
    }
  }
}

// Adds one series per connection to each family. The connection id is among the labels because
// type and number need not be unique, for example among peers that have not registered; two
// samples with equal labels would clash.
void connectionFamilies(const ServerSnapshot& s, Exposition& out) {
  for (const ConnectionFigures& c : s.connections) {
    const std::string labels = "connection=\"" + std::to_string(c.id) + "\",kind=\"" + c.kind +
                               "\",type=\"" + std::to_string(c.type) + "\",number=\"" +
                               std::to_string(c.number) + "\",program=\"" + labelValue(c.program) +
                               "\"";
    const ConnectionCounters& n = c.counters;
    // The table is built anew for each connection because it holds that connection's values. The
    // counters are cast to double, the one type that samples take, which is exact up to 2^53.
    const struct {
      const char* name;
      const char* type;
      const char* help;
      double value;
    } figures[] = {
        {"dpserver_connection_start_time_seconds", "gauge", "When the connection was accepted.",
         n.connectedAtWallMs / 1000.0},
        {"dpserver_connection_received_frames_total", "counter", "Frames read from the peer.",
         static_cast<double>(n.framesIn)},
        {"dpserver_connection_received_bytes_total", "counter", "Bytes of the frames read.",
         static_cast<double>(n.bytesIn)},
        {"dpserver_connection_sent_frames_total", "counter", "Frames queued for the peer.",
         static_cast<double>(n.framesOut)},
        {"dpserver_connection_sent_bytes_total", "counter", "Bytes the socket took for the peer.",
         static_cast<double>(n.bytesOut)},
        {"dpserver_connection_writes_total", "counter", "Write frames handled.",
         static_cast<double>(n.writes)},
        {"dpserver_connection_refused_writes_total", "counter", "Writes the engine refused.",
         static_cast<double>(n.refusedWrites)},
        {"dpserver_connection_hotlinks_sent_total", "counter", "Hotlinks queued for the peer.",
         static_cast<double>(n.hotLinksSent)},
        {"dpserver_connection_queued_output_bytes", "gauge", "Output queued for the peer now.",
         static_cast<double>(c.queuedOutput)},
        {"dpserver_connection_queued_output_peak_bytes", "gauge",
         "The most output queued for the peer at once.", static_cast<double>(n.peakQueuedOutput)},
    };
    for (const auto& f : figures)
      out.sample(f.name, f.type, f.help, labels, f.value);
  }
}

void managerFamilies(const ServerSnapshot& s, Exposition& out) {
  // Every manager of the heartbeat list, connected or not.
  std::map<int, const ConnectionFigures*> connected;
  for (const ConnectionFigures& c : s.connections) {
    // Keyed by number: if two listed connections had the same one, the later would replace the
    // earlier, leaving one series per manager.
    if (c.heartbeatListed)
      connected[c.number] = &c;
  }
  std::map<int, double> up;
  for (const auto& c : connected)
    up[c.first] = 1;
  // Entered after the connected ones, so a number found in both lists shows 0.
  for (const ServerSnapshot::Missing& m : s.missing)
    up[m.number] = 0;
  for (const auto& u : up) {
    out.sample("dpserver_manager_connected", "gauge",
               "1 when the manager of the heartbeat list is connected, 0 when it is missing.",
               "number=\"" + std::to_string(u.first) + "\"", u.second);
  }
  // Age and staleness exist for connected managers only; a missing one has just its 0 above.
  for (const auto& c : connected) {
    const std::string labels = "number=\"" + std::to_string(c.first) + "\"";
    // Negative when no heartbeat has been seen. The age is then left out, but the stale flag below
    // is still given.
    if (c.second->heartbeatAgeMs >= 0) {
      out.sample("dpserver_manager_heartbeat_age_seconds", "gauge",
                 "Time since the manager's last heartbeat reached the server.", labels,
                 c.second->heartbeatAgeMs / 1000.0);
    }
    out.sample("dpserver_manager_heartbeat_stale", "gauge",
               "1 when the connected manager's heartbeat is older than twice its period.", labels,
               c.second->stale ? 1 : 0);
  }
  // An instance without a known dump has a negative age and gets no sample, so its series begins
  // with its first dump.
  for (const ServerSnapshot::Instance& i : s.instances) {
    if (i.lastDumpAgeMs < 0)
      continue;
    out.sample("dpserver_instance_last_dump_age_seconds", "gauge",
               "Time since the last dump into the instance reached the server.",
               "datapoint=\"" + labelValue(i.datapoint) + "\"", i.lastDumpAgeMs / 1000.0);
  }
}

// Reads each leaf's current value from the engine on the thread of the request. A leaf without a
// value is skipped for this request and tried again at the next, as `elements` is not changed.
void elementFamilies(const MetricElements& elements, const DpEngine& engine, Exposition& out) {
  for (const MetricElements::Leaf& leaf : elements.leaves) {
    std::unique_ptr<Variable> value = engine.get(leaf.id);
    if (value == nullptr)
      continue;
    const std::string labels = "datapoint=\"" + labelValue(leaf.datapoint) + "\",element=\"" +
                               labelValue(leaf.element) + "\"";
    // findMetricElements lets this kind through for the decode time histogram only, so its entries
    // can be taken as that histogram's buckets.
    if (value->isA() == DYNUINTEGER_VAR) {
      const DynVar& dyn = static_cast<const DynVar&>(*value);
      // Bounded by both lengths: a shorter array gives fewer series, and entries beyond the named
      // ranges are ignored. Entry 2 is labelled range="0.0001-0.001". The counts are passed on as
      // they are, not accumulated as in a Prometheus histogram, which is why the family is a plain
      // counter with a range label.
      for (unsigned int i = 0; i < dyn.getArrayLength() && i < std::size(kHistogramRanges); ++i) {
        double count = 0;
        if (numericValue(*dyn.getAt(i), count)) {
          out.sample("qel_decode_time_dumps_total", "counter",
                     "Dumps and pair lists by the time they took to decode, each range counting "
                     "its own (seconds).",
                     labels + ",range=\"" + kHistogramRanges[i] + "\"", count);
        }
      }
      // The array is dealt with; numericValue below would refuse it anyway.
      continue;
    }
    double v = 0;
    if (!numericValue(*value, v))
      continue;
    const KnownElement* known = knownElement(leaf.element);
    if (known != nullptr) {
      // Scaling applies to known elements alone, because the unit of others is not known here.
      out.sample(known->family, known->type, known->help, labels, v * known->scale);
    } else {
      out.sample("qel_element", "gauge", "The value of a numeric element.", labels, v);
    }
  }
}

// Decides from the element's type, before there is a value, whether it can be shown. It must agree
// with numericValue: a kind accepted here but not there would count as matched and yet never give
// a sample.
bool isMetricKind(VariableType kind, const std::string& element) {
  switch (kind) {
    case BIT_VAR:
    case INTEGER_VAR:
    case UINTEGER_VAR:
    case BIT32_VAR:
    case FLOAT_VAR:
    case CHAR_VAR:
    case TIME_VAR:
      return true;
    case DYNUINTEGER_VAR:
      return isHistogram(element);
    default:
      return false;
  }
}

}  // namespace

// Expands the comma-separated patterns into `found`, adding to what it holds. Only a wildcard
// pattern that cannot be expanded makes it fail; leaves found before that stay in `found`. A
// pattern that leads to no usable element is listed in `unmatched` for the caller to report.
bool findMetricElements(const DpIdentification& ident, const std::string& patterns,
                        MetricElements& found, std::string& error) {
  // Shared by all patterns, so that an element named by two of them is exported once; a duplicate
  // series would break the output.
  std::map<DpIdentifier, bool> seen;
  size_t start = 0;
  // With "a,b" the starts are 0 and 2, then 4, past the size of 3, which ends the loop. An empty
  // text or a trailing comma gives one empty pattern, which is skipped.
  while (start <= patterns.size()) {
    size_t end = patterns.find(',', start);
    if (end == std::string::npos)
      end = patterns.size();
    const std::string pattern = patterns.substr(start, end - start);
    start = end + 1;
    if (pattern.empty())
      continue;
    std::vector<DpIdentifier> leaves;
    std::string problem;
    const bool wild = pattern.find_first_of("*?") != std::string::npos;
    // A plain name that cannot be expanded is no error: it goes on and, with no leaves, ends up as
    // unmatched.
    if (!expandLeaves(ident, pattern, leaves, problem) && wild) {
      error = "--metrics-elements: " + problem;
      return false;
    }
    size_t matched = 0;
    for (const DpIdentifier& id : leaves) {
      std::string name;
      const DpTypeNode* node = ident.elementNode(id);
      if (node == nullptr || ident.getName(id, name) != 1)
        continue;
      // Cuts off what precedes the first colon, then splits at the first dot:
      // "Sys1:Dev.Diagnostics.Dumps" gives the datapoint "Dev" and the element
      // "Diagnostics.Dumps". Without a dot the element is empty.
      const size_t colon = name.find(':');
      const std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
      const size_t dot = local.find('.');
      const std::string datapoint = local.substr(0, dot);
      const std::string element = dot == std::string::npos ? "" : local.substr(dot + 1);
      if (!isMetricKind(valueTypeOfElement(node->type), element))
        continue;
      // Counted before the duplicate check, so a pattern whose elements were all found by an
      // earlier one is not reported as unmatched.
      ++matched;
      if (seen.emplace(id, true).second)
        found.leaves.push_back({id, datapoint, element});
    }
    if (matched == 0)
      found.unmatched.push_back(pattern);
  }
  return true;
}

// Builds the whole body in memory. The order of these calls fixes the order of the families in the
// text.
std::string metricsText(const ServerSnapshot& snapshot, const MetricElements& elements,
                        const DpEngine& engine) {
  Exposition out;
  serverFamilies(snapshot, out);
  connectionFamilies(snapshot, out);
  managerFamilies(snapshot, out);
  elementFamilies(elements, engine, out);
  return out.text();
}

// Sets up the HTTP server without opening a port. The handler captures `this` and uses the server
// by reference, so the server must outlive the endpoint.
MetricsEndpoint::MetricsEndpoint(DpServer& server, const DpEngine& engine, MetricElements elements)
    : server_(server),
      engine_(engine),
      elements_(std::move(elements)),
      http_(new httplib::Server()) {
  // A fixed number of workers; httplib takes ownership of the pool returned here.
  http_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // With so few workers, a client that stalls would keep one from the others, so reading, writing
  // and idle keep-alive are each limited in time.
  http_->set_read_timeout(kIoTimeoutSeconds, 0);
  http_->set_write_timeout(kIoTimeoutSeconds, 0);
  http_->set_keep_alive_timeout(kIoTimeoutSeconds);
  http_->set_payload_max_length(kMaxRequestBytes);
  const httplib::Server::HandlerWithResponse oneLine = [](const httplib::Request&,
                                                          httplib::Response& res) {
    // httplib calls this for error statuses. A body already set is kept, so the 503 text of the
    // handler below reaches the client.
    if (res.body.empty()) {
      res.set_content(res.status == 404
                          ? "dpserver: not found; the metrics are at /metrics\n"
                          : "dpserver: request refused (" + std::to_string(res.status) + ")\n",
                      "text/plain; charset=utf-8");
    }
    return httplib::Server::HandlerResponse::Handled;
  };
  http_->set_error_handler(oneLine);
  http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    ServerSnapshot snapshot;
    // Runs on a worker, which must not touch the server's connections itself: it waits here while
    // the server's thread makes the snapshot between passes. A server that is stopping or busy for
    // too long leads to the 503.
    if (!server_.requestSnapshot(snapshot, kSnapshotTimeoutMs)) {
      res.status = 503;
      res.set_content("dpserver: the server did not answer in time\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(metricsText(snapshot, elements_, engine_), kTextType);
  });
}

// A std::thread destroyed while still joinable ends the process, so the listener is stopped first.
MetricsEndpoint::~MetricsEndpoint() {
  stop();
}

// Takes the port before any thread exists, so that the caller learns of a failure directly. Must
// succeed before start().
bool MetricsEndpoint::bind(const std::string& host, int port, std::string& error) {
  if (port == 0) {
    // Port 0 lets the system choose; port_ then holds the port really taken. Both branches leave
    // -1 on failure, so one check serves them.
    port_ = http_->bind_to_any_port(host);
  } else {
    port_ = http_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) {
    error = "--metrics-listen: cannot listen on " + host + ":" + std::to_string(port) +
            " (the address is in use or not this host's)";
    return false;
  }
  return true;
}

void MetricsEndpoint::start() {
  // listen_after_bind blocks until the listener is stopped or fails. ended_ is set in either case,
  // so that stop() does not wait forever for a listener that has already ended.
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    ended_.store(true);
  });
}

void MetricsEndpoint::stop() {
  // Not joinable means never started or already stopped, so stop() may be called again, as the
  // destructor does.
  if (!thread_.joinable())
    return;
  // A stop before the listener runs would be lost, and the thread would
  // serve on: it is given once the listener runs (or has ended).
  while (!http_->is_running() && !ended_.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http_->stop();
  // Returns once the listener has ended and its workers have finished, so no handler uses the
  // members afterwards.
  thread_.join();
}
