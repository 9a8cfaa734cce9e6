#pragma once
// The `authorized-merge` verb: the one door through which callers ask the
// merge authority, and through which they read a PR's status.

#include <cstdint>
#include <string>
#include <vector>

namespace jiv::authorized_merge::door {

/// What the verb prints and exits with.
struct Captured {
  std::string out;
  std::int32_t code = 0;
  std::string err;
};

/// The answer to the verb's arguments (after its word); never fails.
Captured run_authorized_merge_capture(const std::vector<std::string>& args);

/// The verb: the captured answer printed as it is, its code returned.
int run_authorized_merge(const std::vector<std::string>& args);

}  // namespace jiv::authorized_merge::door
