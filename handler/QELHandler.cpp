/*
 * Runs the process through the manager's hooks. The start hook builds the loader and then the
 * diagnostics that refer to it, each cycle gives one clock reading to both heartbeat and
 * diagnostics, and the exit hook writes out what changed. The heartbeat state is global, so it
 * belongs to the process and not to one handler.
 */
#include "QELHandler.h"

#include <cstdio>
#include <iostream>

#include "Diagnostics.h"
#include "LogStamp.h"
#include "Manager.h"
#include "QELConfig.h"

int heartbeatEnabled = 1;
long long lastBeat = 0;
int beatCount = 0;

namespace {

// "PVSS00qel_" and ".heart_beat" around a number of at most 11 characters.
constexpr size_t kHeartbeatNameRoom = 64;
constexpr long long kMillisPerSecond = 1000;

long long millisOf(long seconds, int milliseconds) {
  // Multiplied in 64 bits, as epoch seconds times 1000 overflow a 32-bit long: 1700000000 s and
  // 250 ms give 1700000000250.
  return static_cast<long long>(seconds) * kMillisPerSecond + milliseconds;
}

long long nowMs() {
  long seconds = 0;
  int milliseconds = 0;
  getCurrentTime(seconds, milliseconds);
  return millisOf(seconds, milliseconds);
}

}  // namespace

QELHandler::QELHandler(const char* configName, const char* firstIdText, const char* lastIdText)
    : QELHandler(configName, firstIdText, lastIdText, NoRun{}) {
  run();
}

QELHandler::QELHandler(const char* configName, const char* firstIdText, const char* lastIdText,
                       NoRun)
    : firstIdText_(firstIdText),
      lastIdText_(lastIdText),
      configDpName_(configName[0] == '\0' ? kDefaultConfigDp : configName),
      config_(nullptr) {}

QELHandler::~QELHandler() {
  delete diagnostics_;
}

void QELHandler::onStart() {
  managerNumber = Manager::getMyManagerId().getManNum();
  printHandlerStamp();
  std::cout << "*** Using QEL Config DP: " << configDpName_ << std::endl;
  config_ = new QELConfig(configDpName_.c_str(), this, firstIdText_, lastIdText_);
  diagnostics_ = new Diagnostics(*config_, managerNumber, nowMs());
}

void QELHandler::onCycle() {
  // onStart sets the loader before the diagnostics, so null here means neither can be used yet.
  if (config_ == nullptr) {
    return;
  }
  long seconds = 0;
  int milliseconds = 0;
  getCurrentTime(seconds, milliseconds);
  beat(seconds);
  // A lost connection refuses every write: the figures would only log.
  if (isEvConnOpen() != 0)
    diagnostics_->tick(millisOf(seconds, milliseconds));
}

void QELHandler::beat(long long now) {
  // With lastBeat at 0 the first cycle beats at once; after a beat at 100, 114 returns and 115
  // writes.
  if (heartbeatEnabled == 0 || now - lastBeat < kHeartbeatPeriodS) {
    return;
  }
  // Count and time advance before the write, so a refused write still uses up its number.
  beatCount += 1;
  lastBeat = now;
  char name[kHeartbeatNameRoom];
  std::snprintf(name, sizeof name, kHeartbeatFormat, managerNumber);
  heartbeatEnabled = config_->setInt(name, "", beatCount);
}

void QELHandler::onExit() {
  // The diagnostics are null when the exit comes before onStart has created them.
  if (diagnostics_ != nullptr && isEvConnOpen() != 0)
    diagnostics_->writeChanged();
  printHandlerStamp();
  std::cout << "Exiting... " << std::endl;
}

void QELHandler::onHotLinkDone() {}
