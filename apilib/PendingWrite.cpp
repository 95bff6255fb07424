#include "PendingWrite.h"

// The item clones the value, so the writer's variable may go as soon as the
// write is queued.
PendingWrite::PendingWrite(const DpIdentifier& id, const Variable& value, int order)
    : valueItem_(id, value), order_(order) {}
