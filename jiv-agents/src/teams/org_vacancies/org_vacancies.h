#pragma once
// The vacant roles of the org chart: each space's role manifests (a lead
// manifest with a `role_scope`) that are fresh, or whose lead shows no death
// witness, at most one per territory once past the grace, never a scope the
// caller holds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "teams/team_reap/team_reap.h"

namespace jiv::claude_roster {
struct ClaudeAgentsSnapshot;
}

namespace jiv::org_vacancies {

/// One vacant role, printed with its keys in this order.
struct OrphanRole {
  std::string scope;                            ///< the manifest's `role_scope`
  std::optional<std::uint32_t> level;           ///< `role_level` when it is an unsigned decimal
  std::optional<std::string> grantor;           ///< `role_grantor`
  std::optional<std::string> manifest_session;  ///< `harness_session_id`, else the file's stem
  std::string manifest_path;

  bool operator==(const OrphanRole&) const = default;
};

/// Reads the Claude agents roster of every account.
using RosterReader = std::function<claude_roster::ClaudeAgentsSnapshot()>;

/// How long a role manifest stays listed whatever its lead: three check-in
/// intervals.
inline constexpr std::uint64_t kDefaultGraceSecs = 9900;

/// Three times `[lead] checkin_interval` as configured from `dir`, else the default.
std::uint64_t vacancy_grace_secs(const std::filesystem::path& dir);

/// The vacant roles under `root` in collection order; the roster is read at most
/// once, and only when an outlived Claude lead needs a verdict.
std::vector<OrphanRole> org_vacancies(const std::filesystem::path& root, const std::vector<std::string>& held,
                                      const RosterReader& roster, const team_reap::TranscriptAge& age,
                                      std::uint64_t grace_secs, std::chrono::system_clock::time_point now);

/// The roles as one JSON array.
std::string render_vacancies(const std::vector<OrphanRole>& roles);

/// The `org-vacancies` verb: `--root PATH [--held SCOPE]... [-J|--json]`.
int run_org_vacancies(std::span<const std::string> args);

}  // namespace jiv::org_vacancies
