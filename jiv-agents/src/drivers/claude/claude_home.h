#pragma once
// Where Claude keeps its files for this user: the default configuration
// directory under the home directory plus the others it is run with. Every
// Claude path the system needs is derived from one ClaudeHome.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drivers/claude/agents_listing.h"

namespace jiv::claude_ask {

/// What the agents listing says of one background job.
struct JobListing {
  struct Listed {
    std::optional<std::string> state;
  };
  struct NotListed {};
  /// No row, and the listing failed or warned, so absence proves nothing.
  struct Unknown {};
  std::variant<Listed, NotListed, Unknown> v;

  /// True only for a listed job whose state is present and not finished.
  bool is_running() const;
};

/// Where Claude keeps its files for this user.
struct ClaudeHome {
  std::optional<claude_roster::ClaudeAgentsSnapshot> listing;  ///< a listing read beforehand, if any
  std::filesystem::path home;                                  ///< the user's home directory
  std::vector<std::filesystem::path> config_dirs;              ///< the other configuration directories, in order

  /// HOME (even empty; "." without it), CLAUDE_CONFIG_DIR when not empty, then the
  /// isolated accounts' directories; no listing.
  static ClaudeHome from_env();

  /// home/.claude/projects.
  std::filesystem::path projects_dir() const;
  /// home/.claude/projects, then each configuration directory's projects.
  std::vector<std::filesystem::path> project_dirs() const;
  /// The sessions directories, one per canonical place, in lookup order.
  std::vector<std::filesystem::path> sessions_dirs() const;
  /// The "*.json" entries of each sessions directory, sorted within each directory.
  std::vector<std::filesystem::path> session_records() const;
  /// The job's directory: home/.claude/jobs/<id> when it exists, else the first
  /// configuration directory's that exists, else the first.
  std::filesystem::path jobs_dir_for(const std::string& short_id) const;
  /// JIV_CLAUDE_DAEMON_DIR/roster.json when that is present, else home/.claude/daemon/roster.json.
  std::filesystem::path daemon_roster_path() const;
  /// The held listing's (or a fresh listing's, run in `config`) answer for the job.
  JobListing listed_job(const std::string& short_id, const std::optional<std::filesystem::path>& config) const;
};

}  // namespace jiv::claude_ask
