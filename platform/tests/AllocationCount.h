#pragma once

// The allocations of this thread, counted by the test program's own
// operator new (AllocationCount.cpp, compiled into the test programs that
// pin a write path's allocations; under AddressSanitizer by its allocation
// hook instead, which counts malloc too). A write path that starts to
// allocate per value fails a unit test this way, not only a benchmark.
namespace qeltest {

// Allocations made by this thread since it started.
unsigned long long allocationCount();

// The allocations made by this thread while `run` runs.
template <typename Run>
unsigned long long allocationsOf(Run run) {
  const unsigned long long before = allocationCount();
  run();
  return allocationCount() - before;
}

}  // namespace qeltest
