/*
 * Counts each reported error in a process-wide atomic, then writes it to standard error as one
 * flushed line.
 */
#include "ErrHdl.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<int> reportedErrors{0};
}

void ErrHdl::error(const ErrClass& error) {
  ++reportedErrors;
  std::fprintf(stderr, "platform error %d: %s\n", error.getErrorId(), error.getErrorText());
  std::fflush(stderr);
}

int ErrHdl::errorCount() {
  return reportedErrors.load();
}
