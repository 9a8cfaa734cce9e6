#pragma once
// A running `claude daemon run` of the claude stand-in for one test: started in
// the test's tree, waited for until its roster is there, and stopped and reaped
// when the value goes, so no supervisor outlives its test.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace jiv::claude_testing {

/// The stand-in supervisor serving `daemon_dir` (JIV_CLAUDE_DAEMON_DIR of the child).
class FakeSupervisor {
 public:
  /// Starts it with the current environment plus `env`; waits up to 10 s for roster.json.
  explicit FakeSupervisor(std::filesystem::path daemon_dir, std::map<std::string, std::string> env = {});
  ~FakeSupervisor();
  FakeSupervisor(const FakeSupervisor&) = delete;
  FakeSupervisor& operator=(const FakeSupervisor&) = delete;
  /// True once the roster appeared.
  bool up() const { return up_; }
  pid_t pid() const { return pid_; }
  /// Kills it now (SIGKILL) and reaps it: a supervisor that crashed.
  void kill_now();
  /// Runs `claude --bg --name <name> -- <prompt>` against it; the short id, or nothing.
  std::optional<std::string> launch(const std::string& name, const std::string& prompt) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace jiv::claude_testing
