#pragma once

#include <atomic>

#include "DpIdentification.h"
#include "Manager.h"

// Internal to ApiLib: what the identifiers that ApiLib keeps (the setters'
// resolved names, the hotlink routes) were resolved under. A kept
// identifier holds while the stamp stays the same: the platform only adds
// names, so within one identification a name that resolved keeps its
// identifier, and a name that did not resolve is never kept.
//
// The identification at hand is the current manager's, fixed from its data
// connection on. It is another one when another manager is made or goes,
// and ApiLib sees every ApiManager made and every one destroyed: the stamp
// is the identification's address and the count of those, so that an
// identification made at the address of one that is gone, which comes with
// another manager, has another stamp.
struct IdentificationStamp {
  const DpIdentification* identification = nullptr;  // null: no data connection
  unsigned long long managerChanges = 0;

  // The stamp of the identification at hand. Inline: every write of a kept
  // identifier asks (apilib_overhead_bench, "typed setters, names ready").
  static IdentificationStamp now() {
    return IdentificationStamp{Manager::getDpIdentificationPtr(),
                               managersMadeOrGone.load(std::memory_order_relaxed)};
  }
  // Called by every ApiManager as it is made and as it goes.
  static void noteManagerChange() { managersMadeOrGone.fetch_add(1, std::memory_order_relaxed); }

  bool operator==(const IdentificationStamp& other) const {
    return identification == other.identification && managerChanges == other.managerChanges;
  }
  bool operator!=(const IdentificationStamp& other) const { return !(*this == other); }

 private:
  static std::atomic<unsigned long long> managersMadeOrGone;
};
