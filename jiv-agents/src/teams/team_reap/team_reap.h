#pragma once
// The team reap: the lead manifests whose holder session is provably dead past
// the team window are vacated (the dead rows' role fields cleared, the manifest
// and its cancelled marker removed, the vacate journaled, an inheritor named),
// stale pending successions reverted and team names no live team backs pruned.
// Also what the reap and the org view read of a team's lead: the age of its
// manifest against the window, the holder verdict on its session from the
// Claude roster and the transcript's quiet, and the transcript's age itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "teams/names/team_binding.h"
#include "teams/names/team_revert.h"
#include "teams/territory/compile.h"

namespace jiv::claude_roster {
struct ClaudeAgentsSnapshot;
}
namespace jiv::events {
class EventEmitter;
}
namespace jiv::paths {
class AgentsHome;
}

namespace jiv::team_reap {

/// Where a manifest stands against its window.
enum class Window { Within, Outlived, Unknown };

/// Unknown without a `created_at` that parses as RFC 3339; outlived when more
/// whole seconds than `window_secs` passed since then; else within.
Window team_outlived_window(std::string_view manifest, std::chrono::system_clock::time_point now,
                            std::uint64_t window_secs);

/// The verdict on a lead session's holder, with its evidence text.
struct HolderVerdict {
  enum class Kind { DeathWitness, Presence, NoProof };
  Kind kind = Kind::NoProof;
  std::string evidence;
};

/// Seconds since a session's transcript was last modified; nothing without one.
using TranscriptAge = std::function<std::optional<std::uint64_t>(const std::string& session)>;

/// The roster row of the session (its first 8 bytes) dead or gone is a death
/// witness; the row present, or the session provably absent with a transcript
/// quiet no longer than `grace_secs`, is presence; anything else proves nothing.
/// A harness other than claude has no witness.
HolderVerdict holder_verdict(const std::optional<std::string>& harness, const std::string& session,
                             const claude_roster::ClaudeAgentsSnapshot& roster, const TranscriptAge& age,
                             std::uint64_t grace_secs);

/// The age of the session's transcript in the Claude projects directory.
std::optional<std::uint64_t> transcript_age_now(const std::string& session);

/// The window when `[lead] checkin_interval` gives none.
inline constexpr std::uint64_t kDefaultWindowSecs = 9900;

/// Three times `[lead] checkin_interval` as configured from `dir` (a positive
/// duration), else the default. It bounds the holder's transcript silence, the
/// team's age and the staleness of a pending succession alike.
std::uint64_t team_window_secs(const std::filesystem::path& dir);

/// A role the sweep vacated, or in a dry run would vacate.
struct VacatedRole {
  std::string scope;                   ///< `role_scope` as written
  std::optional<std::uint32_t> level;  ///< `role_level`, when it reads as one
  std::string manifest_path;           ///< for display
  std::optional<std::string> holder_session;
  std::string evidence;                ///< the holder's death evidence
  std::string inheritor;               ///< a lead row's name, or "operator"
  std::vector<std::string> cleared_rows;  ///< empty in a dry run
  bool operator==(const VacatedRole&) const = default;
};

/// A manifest looked at and left in place.
struct KeptRole {
  std::string scope;
  std::string reason;
  bool operator==(const KeptRole&) const = default;
};

/// One sweep's report.
struct TeamReap {
  std::vector<VacatedRole> vacated;
  std::vector<KeptRole> kept;
  std::optional<std::string> unread;  ///< why the live teams could not be read; then nothing was examined
  std::vector<std::string> names_pruned;
  std::vector<team_names::RevertedSuccession> successions_reverted;
  std::vector<std::string> successions_kept;
  bool registry_written = false;  ///< a vacate reached its registry step, so the rows read before may be stale
};

/// {"scope", "level", "manifest_path", "holder_session", "evidence", "inheritor", "cleared_rows"}.
json_text::Json vacated_role_json(const VacatedRole& role);
/// {"scope", "reason"}.
json_text::Json kept_role_json(const KeptRole& role);
/// {"scope", "successor_name", "predecessor_name", "predecessor_session", "evidence"}.
json_text::Json reverted_succession_json(const team_names::RevertedSuccession& reverted);
/// {"vacated", "kept", "unread", "names_pruned", "successions_reverted", "successions_kept"}; absent values null.
json_text::Json team_reap_json(const TeamReap& reap);

/// `role_level` as an unsigned 32-bit decimal, one leading "+" allowed; nothing
/// for anything else.
std::optional<std::uint32_t> parse_role_level(std::string_view text);

/// Reads the backlog graph's entries, at most once per sweep; nothing when unreadable.
using GraphReader = std::function<std::optional<territory::GraphEntries>()>;

/// Who takes over a vacated scope. Level 1: the first level-0 live team with a
/// scope piece equal to `scope`. Level 2: when the scope's node ids belong to
/// exactly one project, the level-1 live team over that project. Otherwise, and
/// when none matches, "operator". `graph` is read only for level 2.
std::string inheritor_for(std::string_view scope, std::optional<std::uint32_t> level,
                          const std::vector<territory::Team>& live, const GraphReader& graph);

/// Vacates one candidate: in one registry transaction, unless a row that is not
/// dead holds its territory, the dead rows' role fields are cleared; then under
/// the manifest's lock the manifest is re-read, refused when it names another
/// holder, and removed with its cancelled marker, and `agent_team_vacated` is
/// journaled. The names of the cleared rows, or why the vacate stopped (the
/// registry step stays committed when a later step fails).
/// `manifest` is the candidate's manifest as found (its `manifest_path` is only for display).
Result<std::vector<std::string>, std::string> vacate(const VacatedRole& candidate, const std::filesystem::path& manifest,
                                                     const std::filesystem::path& registry,
                                                     const events::EventEmitter& emitter);

/// Loads the Claude roster; called at most once per sweep, and only when a
/// manifest reaches the holder verdict.
using RosterLoader = std::function<claude_roster::ClaudeAgentsSnapshot()>;

/// The sweep over the lead manifests under `spaces_root` against the live teams
/// of `registry`; with `apply` the candidates are vacated, else only reported.
/// Leaves the name and succession lists empty.
TeamReap sweep(const std::filesystem::path& spaces_root, const std::filesystem::path& registry,
               const std::filesystem::path& cwd, const events::EventEmitter& emitter, bool apply,
               const RosterLoader& roster, const TranscriptAge& age, std::chrono::system_clock::time_point now);

/// `sweep` over the live teams the caller read from `registry` (as
/// `territory::live_teams` gives them); `registry` is still what a vacate writes.
TeamReap sweep_over(const team_names::LiveTeams& live, const std::filesystem::path& spaces_root,
                    const std::filesystem::path& registry, const std::filesystem::path& cwd,
                    const events::EventEmitter& emitter, bool apply, const RosterLoader& roster,
                    const TranscriptAge& age, std::chrono::system_clock::time_point now);

/// The sweep on the live files of `home` (the spaces root, the registry, the
/// Claude roster and transcripts, events journaled as "daemon"), then the revert
/// of stale pending successions and the prune of team names no live team backs.
/// Never fails: what cannot be done is in the report or a line on stderr.
TeamReap production_sweep(const paths::AgentsHome& home, const std::filesystem::path& cwd, bool apply);

/// `production_sweep` over the live teams the caller read from the registry of
/// `home`: the sweep and the prune of team names share them, and are read
/// again for the prune only when a vacate wrote the registry.
TeamReap production_sweep_over(const paths::AgentsHome& home, const std::filesystem::path& cwd, bool apply,
                               const team_names::LiveTeams& live);

}  // namespace jiv::team_reap
