#pragma once
// The output triple the route-slot operations build before anything is printed.

#include <string>

namespace jiv::route_slot {

/// What the verb prints and returns, built before anything is written.
struct Output {
  std::string out;  ///< standard output: empty, or ending with a line feed
  int status = 0;
  std::string err;  ///< standard error: empty, or ending with a line feed
};

}  // namespace jiv::route_slot
