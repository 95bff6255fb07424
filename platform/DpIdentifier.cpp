/*
 * Orders identifiers lexicographically by system, datapoint, element, config part, then attribute.
 */
#include "DpIdentifier.h"

#include <tuple>

bool DpIdentifier::operator<(const DpIdentifier& o) const {
  return std::tie(system_, dp_, element_, config_, attribute_) <
         std::tie(o.system_, o.dp_, o.element_, o.config_, o.attribute_);
}
