// zeroed.h - memory the system gives zeroed, for the large work spaces of a
// conversion: pages that a run never touches cost nothing, and arrays that
// must start at zero (far-plane margins) are so from the start.
#pragma once

#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace depthos {

struct Freer {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Zeroed = std::unique_ptr<T, Freer>;

// A zeroed T, freed with the pointer; throws std::bad_alloc.
template <class T>
Zeroed<T> zeroed() {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  void* p = std::calloc(1, sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return Zeroed<T>(static_cast<T*>(p));
}

}  // namespace depthos
