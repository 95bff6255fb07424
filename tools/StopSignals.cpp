#include "StopSignals.h"

#include <signal.h>

namespace {

// The first status above those of a program's own: a shell reports a
// program that signal N ended as this plus N.
constexpr int kSignalStatusBase = 128;

volatile sig_atomic_t caught = 0;

void onStopSignal(int signalNumber) {
  caught = signalNumber;
}

}  // namespace

void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void releaseStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int caughtStopSignal() {
  return caught;
}

int stopStatus() {
  return kSignalStatusBase + caught;
}
