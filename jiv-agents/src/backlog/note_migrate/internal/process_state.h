#pragma once
// Process-wide state of the note migration, all in one place.

#include <functional>
#include <string>

namespace jiv::backlog::note_migrate::internal {

/// Called with the node id before each planned row's guarded write. Kept so a
/// test can let another writer change the store between the plan and the
/// write; empty in the programs.
inline std::function<void(const std::string& node)>& before_write_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace jiv::backlog::note_migrate::internal
