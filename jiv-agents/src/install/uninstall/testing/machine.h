#pragma once
// A made-up machine for the uninstall tests: PATH holds only the programs a test
// names (stand-ins from tests/fakes, or the system's own pgrep), the stand-ins
// keep their state under tree()/fake, and the daemon processes it starts are
// ended when it goes.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::uninstall::testing {

/// For one scope: PATH = tree()/bin holding `programs`, JIV_FAKE_DIR = tree()/fake,
/// the mux directory inside the tree.
class Machine {
 public:
  explicit Machine(const std::vector<std::string>& programs);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  /// Starts a process whose command line is "jiv-agents-daemon 600"; with
  /// `ignore_term` it ignores SIGTERM. Its pid.
  pid_t start_daemon(bool ignore_term);

 private:
  jiv::testing::EnvScope env_;
  std::vector<pid_t> daemons_;
};

}  // namespace jiv::uninstall::testing
