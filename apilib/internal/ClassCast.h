#pragma once

#include <typeinfo>

// Internal to ApiLib: `value` as a T, or null. An object of the platform's
// own class T is recognised by its type alone, an object of a class derived
// from it by the checked cast. Readers and the hotlink routing meet T itself
// nearly always, and the type comparison costs a fraction of the cast
// (bench/apilib_overhead_bench). The fallback stays checked: any other class
// gives null (ClassCast.TakesTheClassAndItsDerivedClassesOnly).
template <typename T, typename Base>
T* classCast(Base* value) {
  if (value == nullptr)
    return nullptr;
  if (typeid(*value) == typeid(T))
    return static_cast<T*>(value);
  return dynamic_cast<T*>(value);
}
