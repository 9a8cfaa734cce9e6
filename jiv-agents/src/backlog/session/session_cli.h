#pragma once
// `backlog session`: the lifecycle session rows of backlog nodes (which harness
// session worked a node in which phase, from when to when), only ever added to
// or completed. `add`, `open`, `close` and `reap-open` are served here;
// `backfill` runs the session backfill over this graph after the usage and
// backend checks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::session_cli {

using json_text::Json;
using Rows = std::vector<Json>;

/// The verb with the words after `session`; the exit code.
int run(const std::vector<std::string>& words);
/// `session add` with the words after `add`; the exit code.
int run_add(const std::vector<std::string>& words);

/// `session open`: holds `node:<id>` for this session's planner (or joins a
/// spawn handover's hold); the exit code.
int run_open(const std::vector<std::string>& words);
/// `session close`: the closed blueprint row, the dispatch verb, the release.
int run_close(const std::vector<std::string>& words);
/// `session reap-open`: closes one exact session's open rows, then checks the node settled.
int run_reap_open(const std::vector<std::string>& words);

/// The spawn-handover holder this session may join or release: the handover
/// named in the environment, else the one registry row of `session_id`.
std::optional<std::string> own_handover_holder(std::string_view session_id);
/// Releases `key` under `holder` in `root`, recording the outcome in `receipt`.
void release_into(Json& receipt, std::string_view key, std::string_view holder,
                  const std::optional<std::filesystem::path>& root);

/// Every node row of the graph, or the store error's text.
Result<Rows, std::string> read_graph(const std::filesystem::path& graph_path);
/// The id of the row `reference` names (id, slug, short id, dash variants).
std::optional<std::string> resolve_exact(const Rows& rows, std::string_view reference);
/// "execute" for exactly "do", else the text unchanged.
std::string normalize_phase(std::string_view phase);
/// The harness and session id a row is recorded for: each flag trimmed when
/// given and not blank, else the ambient value as it is; none when either is missing.
std::optional<std::pair<std::string, std::string>> eff_identity(const std::optional<std::string>& harness,
                                                                const std::optional<std::string>& session_id);
/// The current UTC time, "%Y-%m-%dT%H:%M:%SZ".
std::string now_utc_stamp();
/// The node's last open row of `phase` for exactly `session_id`.
std::optional<Json> open_row_to_end(const Rows& rows, std::string_view node_id, std::string_view phase,
                                    std::string_view session_id);
/// "owner/repo" of a remote URL: its last two path pieces after the last ":"
/// (one trailing ".git" dropped), whatever the host.
std::optional<std::string> slug_of_remote(std::string_view url);
/// The slug of this checkout's `origin` (`git remote get-url origin`, bounded at
/// 10 s); none when git fails, times out or there is no such remote.
std::optional<std::string> resolve_current_repo_slug();

/// The model a session's transcript shows it ran (`kind` first, Codex and
/// Claude Code transcripts only); never fails.
Json observe_model(std::string_view harness, std::string_view session_id);
/// The observation of one transcript file at `path` for `harness`.
Json read_transcript_model(std::string_view harness, const std::filesystem::path& path);

/// The node ids a plan's front matter declares (`claims:` and `node:`), or none.
std::optional<std::set<std::string>> plan_claims(const std::filesystem::path& path);

}  // namespace jiv::backlog::session_cli
