#pragma once
// Process-wide state of the ledger store, all in one place: the lock path a
// test points into its own tree, so that it leaves nothing in the shared
// temporary directory. Production code never sets it.

#include <optional>
#include <string>

namespace jiv::ledger_axes::internal {

/// The lock path in use: the test's when one is set, else the machine's.
std::string lock_path();

/// Points the lock at `path`, or with nothing back at the machine's (tests only).
void set_lock_path(std::optional<std::string> path);

}  // namespace jiv::ledger_axes::internal
