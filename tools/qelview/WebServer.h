#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ViewHub.h"

namespace httplib {
class Server;
}

// qelview's HTTP side: the page and its assets, the JSON of the view
// (/api/layout, /api/state, /api/trace) and one Server-Sent Events stream
// per open page (/events). It only reads; every other path or method is a
// 404 with one line of text.
class WebServer {
 public:
  // Pages whose streams are served at once; one more is refused with 503
  // until another closes. Each open stream holds one thread.
  static constexpr int kMaxPageStreams = 64;
  // Threads for everything else (the page, its assets, the JSON), beside
  // the streams' threads, so that a page loads while the streams are full.
  static constexpr int kRequestThreads = 8;
  // A stream with nothing to send writes a comment this often: it keeps
  // proxies from closing it, and it is how a page that went away is
  // noticed, so that its thread is free again within this time.
  static constexpr long long kStreamKeepAliveMs = 3000;

  // `hub` is borrowed and must outlive the server.
  explicit WebServer(ViewHub& hub);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds to `host` and `port` (0: a free one). False with `error` set.
  bool bind(const std::string& host, int port, std::string& error);
  int port() const { return port_; }
  // Serves until stop(); call after bind.
  void run();
  // Ends run(); every open stream ends within about kStreamKeepAliveMs.
  void stop();

  // The Content-Security-Policy every answer carries: this host's own
  // scripts and styles only, nothing inline, nothing from elsewhere.
  static const char* contentSecurityPolicy();

 private:
  ViewHub& hub_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::atomic<int> streams_{0};
};
