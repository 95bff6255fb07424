/*
 * Serves the viewer's web page over HTTP: the built-in assets, a generated colour sheet, JSON
 * answers taken from the hub, and a long-lived event stream per open page. The constructor
 * registers the routes, so what remains is bind(), then run(), and stop() to end both hub and
 * server. Handlers run on pool threads and share the hub and the count of open streams, which caps
 * how many threads the streams can occupy.
 */
#include "WebServer.h"

#include <httplib.h>

#include <climits>
#include <cstdlib>

#include "LayoutColours.h"
#include "ParameterRecord.h"
#include "WebAssets.h"

namespace {

constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr char kJsonType[] = "application/json; charset=utf-8";
// How long the browser waits before it opens a lost stream again.
constexpr char kStreamRetry[] = "retry: 1000\n\n";

// Fills the body, so the error handler keeps this line instead of its generic one.
void notFound(httplib::Response& res, const std::string& line) {
  res.status = 404;
  res.set_content("qelview: " + line + "\n", kTextType);
}

// The colours of the shared layout code as classes of the page's
// stylesheet: the page carries no inline style.
std::string colourSheet() {
  // Each row becomes one class: {"int", 1} gives ".fw-int" with the colour typeColour(1) returns.
  const struct {
    const char* name;
    int valueType;
  } kinds[] = {{"int", 1}, {"bool", 6}, {"bit32", 8}, {"uint", 12}, {"none", 0}};
  std::string css;
  for (const auto& k : kinds) {
    css +=
        std::string(".fw-") + k.name + " { background-color: " + typeColour(k.valueType) + "; }\n";
  }
  css += std::string(".overlap-mark { background-color: ") + kOverlapColour + "; }\n";
  css += std::string(".overlaps { box-shadow: inset 0 -4px 0 ") + kOverlapColour + "; }\n";
  return css;
}

// A record number from 1, as a query gives it; 0 when it is none.
int recordNumber(const std::string& text) {
  // At most nine digits keeps atoi within int: 999999999 still fits. "007" gives 7, while "-1",
  // "2a" and an empty text give 0.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::atoi(text.c_str());
}

}  // namespace

const char* WebServer::contentSecurityPolicy() {
  // Styles may come from this server alone, which is why the colours are served as a sheet of
  // their own.
  return "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

WebServer::WebServer(ViewHub& hub) : hub_(hub), server_(new httplib::Server()) {
  // An open stream holds its pool thread until it ends, so the pool has kRequestThreads beyond the
  // stream limit to keep ordinary requests answered.
  server_->new_task_queue = [] {
    return new httplib::ThreadPool(kMaxPageStreams + kRequestThreads);
  };
  // An event goes out as soon as it is written, not after the peer's
  // acknowledgement of the one before.
  server_->set_tcp_nodelay(true);
  server_->set_default_headers({{"Content-Security-Policy", contentSecurityPolicy()},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"}});
  // Every error is one line of text; a handler's own line is kept.
  const httplib::Server::HandlerWithResponse oneLine = [](const httplib::Request&,
                                                          httplib::Response& res) {
    if (res.body.empty()) {
      res.set_content(res.status == 404
                          ? "qelview: not found\n"
                          : "qelview: request refused (" + std::to_string(res.status) + ")\n",
                      kTextType);
    }
    return httplib::Server::HandlerResponse::Handled;
  };
  server_->set_error_handler(oneLine);

  for (const WebAsset& asset : webAssets()) {
    const std::string path = asset.path;
    const std::string route = path == "/index.html" ? "/" : path;
    // Capturing by reference is sound because the asset list is static and outlives the server's
    // handlers.
    server_->Get(route, [&asset](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.contentType);
    });
  }
  const std::string colours = colourSheet();
  server_->Get("/colours.css", [colours](const httplib::Request&, httplib::Response& res) {
    res.set_content(colours, "text/css; charset=utf-8");
  });
  server_->Get("/api/layout", [this](const httplib::Request&, httplib::Response& res) {
    std::string json;
    if (!hub_.layout(json))
      return notFound(res, "no view yet: dpserver has not been reached");
    res.set_content(json, kJsonType);
  });
  server_->Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
    std::string json;
    if (!hub_.state(req.get_param_value("instance"), json))
      return notFound(res, "no such instance");
    res.set_content(json, kJsonType);
  });
  server_->Get("/api/trace", [this](const httplib::Request& req, httplib::Response& res) {
    std::string json;
    const int record = recordNumber(req.get_param_value("record"));
    // Record 0 is refused before the hub is asked, as records count from 1.
    if (record == 0 ||
        !hub_.trace(req.get_param_value("instance"), req.get_param_value("leaf"), record, json)) {
      return notFound(res, "no such instance, register or record");
    }
    res.set_content(json, kJsonType);
  });
  server_->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    // fetch_add returns the count before this stream, so the limit itself is already one too many.
    // The refused request takes its own increment back, since no releaser is set for it.
    if (streams_.fetch_add(1) >= kMaxPageStreams) {
      --streams_;
      res.status = 503;
      res.set_content("qelview: " + std::to_string(kMaxPageStreams) +
                          " pages are open already; close one and reload\n",
                      kTextType);
      return;
    }
    // The provider runs repeatedly after this handler has returned, so its state is shared rather
    // than local.
    auto stream = std::make_shared<ViewHub::Stream>();
    stream->instance = req.get_param_value("instance");
    auto started = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, started](size_t, httplib::DataSink& sink) {
          std::string events;
          if (!*started) {
            *started = true;
            events = kStreamRetry;
          }
          std::string next;
          // With no event to send, a comment line goes out, which browsers ignore; on the first
          // call the retry line serves instead. Returning false once the hub has stopped ends the
          // stream, and the releaser gives its place back.
          if (hub_.nextEvents(*stream, kStreamKeepAliveMs, next))
            events += next;
          else if (hub_.stopped())
            return false;
          else if (events.empty())
            events = ": keep-alive\n\n";
          return sink.write(events.data(), events.size());
        },
        [this](bool) { --streams_; });
  });
}

WebServer::~WebServer() = default;

bool WebServer::bind(const std::string& host, int port, std::string& error) {
  // Port 0 lets the system pick a free port, and port_ then holds the one chosen.
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else {
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) {
    error = "cannot listen on " + host + ":" + std::to_string(port) +
            " (the address is in use or not this host's)";
    return false;
  }
  return true;
}

void WebServer::run() {
  // Blocks until stop(); bind() must have succeeded first.
  server_->listen_after_bind();
}

void WebServer::stop() {
  // The hub stops first so that stream providers see stopped() and return; the server waits for
  // its pool threads before run() can return.
  hub_.stop();
  server_->stop();
}
