#pragma once

#include <type_traits>
#include <variant>
#include <vector>

#include "Variable.h"

// The block of a dyn value of a plain element kind, for the code that
// copies dyn values in bulk (the wire codec): the element objects side by
// side, of the class of the element kind. Not part of the API that
// managers see.
class DynElements {
 public:
  // Calls `use` with the value's block (a std::vector of the element
  // class) and returns what it returns; false, without a call, for a value
  // whose elements are boxed.
  template <class Use>
  static bool withBlock(const DynVar& dyn, Use&& use) {
    return std::visit(
        [&use](const auto& items) {
          if constexpr (std::is_same_v<std::decay_t<decltype(items)>, DynVar::Boxed>) {
            return false;
          } else {
            return use(items);
          }
        },
        dyn.items_);
  }
  template <class Use>
  static bool withBlock(DynVar& dyn, Use&& use) {
    return std::visit(
        [&use](auto& items) {
          if constexpr (std::is_same_v<std::decay_t<decltype(items)>, DynVar::Boxed>) {
            return false;
          } else {
            return use(items);
          }
        },
        dyn.items_);
  }
  // Room for `count` elements, so that appending them allocates no more.
  static void reserve(DynVar& dyn, unsigned int count) {
    std::visit([count](auto& items) { items.reserve(count); }, dyn.items_);
  }
};
