#pragma once
// The planned ends of ship sessions that never stamped their own: the node's
// pull request says when the work ended (its merge commit, or its closing).

#include <cstdint>
#include <filesystem>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "graph/api/typed_api.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::phase_close {

/// A node id and the time its ship phase ended, "%Y-%m-%dT%H:%M:%SZ" in UTC.
using ShipEnd = std::pair<std::string, std::string>;
/// A node id (or "*" for the whole step) and what went wrong.
using Failure = std::pair<std::string, std::string>;
/// One planned end of a node's ship phase, with the reason recorded as its ender.
struct ShipPlan {
  std::string node_id, ended_at, reason;
};

/// True when the row's `sessions` holds a "ship" entry whose `ended_at` is
/// missing, not a string, or empty.
bool open_ship(const json_text::Json& row);

/// Ends the open ship phase of each planned node; no failures on success, else
/// the one failure ("*", "ship rows: {error}").
std::vector<Failure> end_ship(const std::filesystem::path& graph_path, const std::vector<ShipPlan>& plans);

/// Closes the open ship phases of the nodes named in `ends`, reading the graph
/// once; nodes without one (or unknown) are left alone, so a pass handed the
/// same pairs again does nothing. An empty list never opens the graph.
std::vector<Failure> close_ship_rows_at(const std::filesystem::path& graph_path, const std::vector<ShipEnd>& ends,
                                        const std::string& reason);

/// The pull request a first-parent subject names: "Merge pull request #N branch",
/// else a trailing "(#N)".
std::optional<std::uint64_t> subject_pr_number(std::string_view subject);

/// The merge stamps of a `git log --format=%cI%x09%s` text, newest first: each
/// pull request number with its commit's time in UTC, the newest commit winning.
std::map<std::uint64_t, std::string> merge_stamps_of_log(std::string_view log);

/// The merge stamps of each repository a plan meets, read from origin/main's
/// first-parent history once per `cwd` (a repository whose log cannot be read
/// has none, remembered too).
class MergeStamps {
 public:
  const std::map<std::uint64_t, std::string>* of(const std::string& cwd);

 private:
  std::map<std::string, std::optional<std::map<std::uint64_t, std::string>>> by_cwd_;
};

/// One planned end per node with an open ship session whose pull request
/// merged (the merge commit's committer time on origin/main, "merge-commit")
/// or closed unmerged (the pull request's closed_at, "pr-closed"). A node that
/// cannot be settled gives no plan; nothing fails and nothing is written.
std::vector<backlog::api::PhaseEndItem> ship_backfill_plan(const std::vector<json_text::Json>& rows);
/// The same with the merge stamps remembered in `memo`.
std::vector<backlog::api::PhaseEndItem> ship_backfill_plan(const std::vector<json_text::Json>& rows,
                                                           MergeStamps& memo);

/// Ends the open ship rows of the nodes beside the agents home whose pull request
/// settled (the plan above, written as one batch): ("*", "graph unreadable") or
/// ("*", "ship rows: {error}") on failure.
std::vector<Failure> settle_ship_rows(const paths::AgentsHome& home);

/// "owner/name" of a GitHub remote URL, only when both parts are letters,
/// digits, "-", "_" and "." (they go into an argument vector, never a shell).
std::optional<std::string> github_repo(std::string_view remote_url);

/// Closes the open "think", "blueprint" and "review" entries of the sessions of
/// rows just removed from the registry (the ids compared trimmed and in ASCII
/// lower case), ended by "reap-sweep" at each session's last activity when it
/// is known; the (node, "{phase} row: {error}") pairs of the closings that
/// failed, or ("*", "graph unreadable"). No session id opens no graph.
std::vector<Failure> close_retired_rows(const paths::AgentsHome& home, const std::vector<state::RegistryEntry>& rows);
/// The same with the last-activity stamp of a session given.
std::vector<Failure> close_retired_rows_with(const paths::AgentsHome& home,
                                             const std::vector<state::RegistryEntry>& rows,
                                             const std::function<std::optional<std::string>(std::string_view)>& stamp);

}  // namespace jiv::phase_close
