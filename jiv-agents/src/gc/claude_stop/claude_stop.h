#pragma once
// Stopping the background Claude session of a registry row, answering true only
// when Claude's own records prove its end: a row must never leave the registry
// while its process lives on unsupervised.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/supervisor_roster.h"
#include "os/census/census.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::gc_claude_stop {

/// What the stop reads and touches outside this process. `live_world` is the
/// machine's; tests replace single members (the pause, the stop ask's bound).
struct StopWorld {
  std::function<Result<claude_roster::ClaudeRoster, claude_roster::RosterError>()> roster;
  std::function<claude_roster::ClaudeAgentsSnapshot()> agents;
  /// `claude stop {short id}`: true when it finished within its bound with status 0.
  std::function<bool(const std::string& short_id)> ask_stop;
  std::function<void(std::chrono::seconds)> pause;
  std::function<std::vector<census::ProcessRow>()> process_table;
  std::function<std::optional<std::uint64_t>(std::uint32_t pid)> start_time;
  /// SIGTERM to the process that started at the given time, never to a reused pid.
  std::function<void(std::uint32_t pid, std::uint64_t start)> terminate;
  std::ostream* err = nullptr;
};

/// The machine: the default supervisor roster, `claude agents --json --all`,
/// `claude stop` bounded by `ask_bound`, real sleeps, /proc and pinned signals.
StopWorld live_world(std::chrono::seconds ask_bound = std::chrono::seconds(15));

/// What the daemon roster says of a session.
struct RosterLook {
  bool listed = false;      ///< a worker for the short id (or, failing that, the session id)
  bool unreadable = false;  ///< the roster could not be read; `listed` is then false
  bool operator==(const RosterLook&) const = default;
};

/// Whether the roster lists the short id, or, when it does not and a session id
/// is given, the session id.
RosterLook roster_lists(const StopWorld& world, const std::string& short_id,
                        const std::optional<std::string>& session_id);
RosterLook roster_lists(const std::string& short_id, const std::optional<std::string>& session_id);

/// The roster worker's recorded process start, when that worker's recorded pid is
/// `pid`; none otherwise and when the roster cannot be read.
std::optional<std::uint64_t> roster_proc_start(const StopWorld& world, const std::string& short_id,
                                               std::uint32_t pid);
std::optional<std::uint64_t> roster_proc_start(const std::string& short_id, std::uint32_t pid);

/// The agents-listing row with the short id; none also for an unknown listing.
std::optional<claude_roster::ClaudeAgentRow> agents_roster_row(const StopWorld& world, const std::string& short_id);
std::optional<claude_roster::ClaudeAgentRow> agents_roster_row(const std::string& short_id);

/// One process to end, pinned by its start time.
struct KillTarget {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const KillTarget&) const = default;
};

/// The processes below `pid` (at most 64 parent steps), each with a readable
/// start time and a pid of 2 or more.
std::vector<KillTarget> session_descendants(const StopWorld& world, std::uint32_t pid);

/// The kill list of a session: its descendants, only when the listing row of the
/// short id agrees with the registry row's session id (or either is absent),
/// reports a pid above 1, and the roster's recorded start of that pid equals its
/// live one. Empty in every other case.
std::vector<KillTarget> kill_list(const StopWorld& world, const std::string& short_id,
                                  const std::optional<std::string>& session_id);

/// Whether the row's Claude session was stopped and its end confirmed: asked to
/// stop, its children ended, and then watched until the roster no longer lists it
/// or the listing shows it finished. A false answer keeps the row for a later sweep.
bool stop_claude_confirmed(const state::RegistryEntry& row);
bool stop_claude_confirmed(const state::RegistryEntry& row, const StopWorld& world);

}  // namespace jiv::gc_claude_stop
