#pragma once
// Test-only: a real detached process left behind by a parent that exited. The
// test process makes itself a child subreaper, so it adopts the orphan as init
// would on a real machine, and can pass its own pid as the adopter.

#include <sys/types.h>

#include <string>
#include <vector>

namespace jiv::orphan_fixture {

/// One orphan; killed and collected when it goes out of scope.
struct Orphan {
  pid_t pid = -1;
  Orphan() = default;
  Orphan(const Orphan&) = delete;
  Orphan& operator=(const Orphan&) = delete;
  ~Orphan();
  /// The signal that ended it (-1 for a plain exit), or 0 while it runs (when not blocking).
  int ended_by(bool block);
};

/// Starts `argv` (argv[0] a path) with exactly `env` as a grandchild in its own
/// session, lets its parent exit, and returns once the program is exec'd.
/// False when any step failed.
bool leave_orphan(Orphan& o, const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace jiv::orphan_fixture
