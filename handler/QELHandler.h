#pragma once

#include <string>

#include "ApiManager.h"

class Diagnostics;
class QELConfig;

// Heartbeat state of the process.
// Heartbeats are written while this is nonzero; each stores its write's
// result here, so a heartbeat datapoint that does not exist stops them.
extern int heartbeatEnabled;
// Seconds since the epoch of the last heartbeat; 0 before the first. 64
// bits wide, so that the heartbeat goes on past 2^31 seconds (in 2038).
extern long long lastBeat;
// Value of the last heartbeat written; the first one writes 1.
extern int beatCount;

// The manager of PVSS00qel: its start hook creates the configuration loader,
// which sets up the receivers and decoders; its cycle hook writes the
// heartbeat; its exit hook logs the end.
class QELHandler : public ApiManager {
 public:
  static constexpr char kDefaultConfigDp[] = "kvQELDefaultConfig";
  // A heartbeat goes out once the clock reads this many seconds more than at
  // the previous one.
  static constexpr int kHeartbeatPeriodS = 15;
  static constexpr char kHeartbeatFormat[] = "PVSS00qel_%d.heart_beat";

  // Tag for building the manager without entering run(), so that tests and
  // tools can drive the connection and the hooks themselves.
  struct NoRun {};

  // Builds the manager and runs it; never returns, the process ends inside
  // run(). An empty `configName` selects kDefaultConfigDp. The two id texts
  // are borrowed and must live as long as the process.
  QELHandler(const char* configName, const char* firstIdText, const char* lastIdText);
  // The same, without calling run().
  QELHandler(const char* configName, const char* firstIdText, const char* lastIdText, NoRun);
  // Releases the diagnostics only; the loader stays, since the objects it
  // set up still receive values.
  ~QELHandler() override;

  // Takes the manager number, logs "*** Using QEL Config DP: " with the name
  // and creates the loader (which may end the process, see QELConfig), then
  // the diagnostics, which look up their elements.
  void onStart() override;
  // The heartbeat: when enabled and kHeartbeatPeriodS seconds have passed,
  // writes the next count to "PVSS00qel_<n>.heart_beat" through the loader.
  // Then, while the event connection stands, the diagnostics, at most once
  // a second (Diagnostics::tick). Nothing before onStart has made the loader.
  void onCycle() override;
  // Writes the diagnostics that changed once more, while the event
  // connection stands, and logs "Exiting... ".
  void onExit() override;
  void onHotLinkDone() override;

  const char* getConfigDpName() const { return configDpName_.c_str(); }
  const char* getFirstIdText() const { return firstIdText_; }
  const char* getLastIdText() const { return lastIdText_; }
  // The loader, or null before onStart. Borrowed.
  QELConfig* getConfig() const { return config_; }
  // The diagnostics, or null before onStart. Borrowed.
  Diagnostics* getDiagnostics() const { return diagnostics_; }

 private:
  // The heartbeat at `now`, whole seconds.
  void beat(long long now);

  const char* firstIdText_;
  const char* lastIdText_;
  const std::string configDpName_;  // never empty
  QELConfig* config_;
  Diagnostics* diagnostics_ = nullptr;
};
