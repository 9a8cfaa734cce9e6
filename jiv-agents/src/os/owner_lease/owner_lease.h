#pragma once
// The owner lease: a daemon may be tied to the life of another process (a
// sandboxed session or a test run). The lease names the owner by pid and start
// time, so a reused pid never passes for the owner.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace jiv::test_run {

/// The process a daemon watches.
struct Owner {
  uint32_t pid = 0;
  uint64_t birth = 0;                  ///< start time, microseconds since the epoch
  std::optional<std::string> session;  ///< present for a JIV_OWNER_* lease
};

/// The lease from JIV_OWNER_PID, JIV_OWNER_BIRTH and JIV_OWNER_SESSION, or none.
std::optional<Owner> sandbox_owner_from_env();

/// A test run's declared owner from JIV_TEST_OWNER_PID and JIV_TEST_OWNER_BIRTH, or none.
std::optional<Owner> declared_owner_from_env();

/// The owner the daemon must watch: the lease, else (when no JIV_OWNER_* is set) the test owner.
std::optional<Owner> daemon_owner_from_env();

/// True when any JIV_OWNER_* variable is set at all.
bool any_owner_variable_set();

/// True only when a process with that pid exists now and started at `birth`.
bool owner_alive(uint32_t pid, uint64_t birth);

/// Starts a detached thread that checks the owner every 250 ms and runs `on_gone`
/// once when it has gone; false (after a line on stderr) when it cannot start.
bool spawn_owner_watchdog(uint32_t pid, uint64_t birth, const std::string& thread_name, std::function<void()> on_gone);

}  // namespace jiv::test_run
