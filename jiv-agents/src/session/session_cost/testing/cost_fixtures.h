#pragma once
// Fixtures for the session cost tests: real sleeping children to stand as live
// session processes, and registry and roster files naming them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "os/census/census.h"

namespace jiv::session_cost::testing {

/// A `sleep` child, ended and reaped when it goes out of scope.
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // A child still inside its exec has no memory map to read yet: the tests
    // start from a child that already runs `sleep`.
    const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
    (void)jiv::testing::eventually([&] { return jiv::testing::read_file(comm) == "sleep\n"; });
  }
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::uint64_t start() const { return census::start_time_micros(pid_).value_or(0); }

 private:
  pid_t pid_ = -1;
};

/// A census row as the process-table report gives one.
inline census::ProcRow proc(std::uint32_t pid, std::uint32_t ppid, std::string command = "sleep 300",
                            std::uint64_t rss_kib = 1024, double cpu = 0) {
  census::ProcRow r;
  r.pid = pid;
  r.ppid = ppid;
  r.command = std::move(command);
  r.rss_kib = rss_kib;
  r.cpu_percent = cpu;
  r.state = 'S';
  return r;
}

/// A live registry row: `extra` merged over a busy codex pane agent.
inline json_text::Json registry_row(const std::string& name, const json_text::Json& extra) {
  json_text::Json r{{"name", name}, {"cwd", "/w"}, {"status", "busy"}, {"substrate", "pane"}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

/// Writes the agents home's registry with these rows.
inline void write_registry(const std::vector<json_text::Json>& rows) {
  const std::filesystem::path registry = std::filesystem::path(std::getenv("JIV_AGENTS_HOME")) / "registry.json";
  jiv::testing::write_file(registry, json_text::Json{{"schema_version", 40}, {"agents", rows}}.dump());
}

/// Writes a roster of these workers (key to worker object) and points the roster
/// reader at it; the returned directory is JIV_CLAUDE_DAEMON_DIR's value.
inline std::filesystem::path write_roster(const json_text::Json& workers) {
  const auto dir = jiv::testing::tree() / "claude-daemon";
  jiv::testing::write_file(dir / "roster.json", json_text::Json{{"workers", workers}}.dump());
  return dir;
}

}  // namespace jiv::session_cost::testing
