#pragma once
// Which machine this is, whether a claim's process lives, when it started, and
// whether a harness's process dies with its session.

#include <cstdint>
#include <optional>
#include <string>

namespace jiv::claims {

/// What a probe of one pid found.
struct PidProbe {
  enum class Kind { Alive, Gone, AccessDenied } kind = Kind::Gone;
  std::int64_t start_ms = 0;  ///< start time of an Alive process, ms since the Unix epoch
};

/// Start times that differ by at most this much name the same process: Linux
/// derives them from the boot time, which moves when the wall clock is stepped.
std::int64_t start_time_tolerance_ms();

/// True when a process that started at `start_ms` was already running at `acquired_at`
/// (within the start-time tolerance), so it is the claim's own process and not a reuse of its pid.
bool started_by(std::int64_t start_ms, std::int64_t acquired_at);

/// This machine's host name; empty when it cannot be read.
std::string hostname();
/// This machine's identifier, read once per process; empty when unavailable.
std::string machine_id();
/// The identifier as the platform gives it (/etc/machine-id, else the D-Bus copy); empty when unavailable.
std::string platform_machine_id();
/// True when a claim with this host and machine id was made on this machine. A
/// claim carrying a machine id is never judged ours while this machine's id is unknown.
bool is_same_machine(const std::string& host, const std::optional<std::string>& machine_id);
/// The same rule against a given machine id and host name of this machine.
bool is_same_machine_as(const std::string& host, const std::optional<std::string>& machine_id,
                        const std::string& our_machine_id, const std::string& our_host);

/// Alive with its start time, Gone (also for a zombie and any pid outside 1 .. 2^31-1), or AccessDenied.
PidProbe probe_pid(std::int64_t pid);
/// The start time of a live, non-zombie process in milliseconds; none otherwise.
std::optional<std::int64_t> process_create_time_ms(std::int64_t pid);
/// False only for Codex, whose process may serve several sessions and outlive them.
bool pid_dies_with_session(const std::optional<std::string>& harness);

}  // namespace jiv::claims
