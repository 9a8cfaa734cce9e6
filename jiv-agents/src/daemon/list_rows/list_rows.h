#pragma once
// The "agent.list" answer: the registry rows the caller's filters select, each
// enriched with the session truth measured for it in one batched probe, in
// attention order, with the retired sessions when asked for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/context/context.h"
#include "base/time_text/time_text.h"
#include "evidence/truth_probe/truth_probe.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_entry.h"

namespace jiv::removals {
struct Removal;
}

namespace jiv::daemon::list_rows {

/// One handle's session truth: the probe's own answer type.
using TruthProbe = truth_probe::TruthProbe;

/// The truth map and whether the probe was cut short by its deadline.
struct TruthAnswer {
  std::map<std::string, TruthProbe> truth;
  bool cut_short = false;
};

/// A batched truth probe over the truth handles of the selected rows.
using Probe = std::function<TruthAnswer(const std::vector<std::string>& handles)>;

/// The probe the daemon passes: every handle measured in this process, without a deadline.
TruthAnswer daemon_probe(const std::vector<std::string>& handles);

/// The handle a row's truth is asked under: harness_session_id, else short_id, else name.
std::string registry_truth_handle(const state::RegistryEntry& row);

/// The progress word and its basis from a row's truth (or none).
std::pair<std::string, std::string> progress_from_truth(const TruthProbe* truth, bool cut_short,
                                                        const std::string& harness,
                                                        const std::optional<std::string>& route_settings_path);

/// The `basis` cell: the truth's basis (null without one); with no truth,
/// "unmeasured" when the probe was cut short, else null.
Json basis_word_from_truth(const TruthProbe* truth, bool cut_short);

/// The `last_activity_basis` cell, by the same rule on the truth's activity basis.
Json activity_basis_from_truth(const TruthProbe* truth, bool cut_short);

/// The list facts of one row: its liveness word, truth cells and progress.
struct ListRowFacts {
  const state::RegistryEntry* entry = nullptr;
  const TruthProbe* truth = nullptr;  ///< the probe answer found under the row's handle, if any
  std::string liveness;               ///< writing, quiet, parked, orphaned, refused or unknown
  Json observed_model, reachability, basis, last_activity_age_s, last_event_at, last_message, activity_basis;
  std::string progress, progress_basis;
};

/// One `ListRowFacts` per row, in input order, from the batch's answers.
std::vector<ListRowFacts> project_rows(const std::vector<const state::RegistryEntry*>& rows, const TruthAnswer& answer);

/// The facts whose liveness and progress match the filters that are given, in order.
std::vector<const ListRowFacts*> filter_rows(const std::vector<ListRowFacts>& facts,
                                             const std::optional<std::string>& status,
                                             const std::optional<std::string>& progress);

/// A row's evidence time: an RFC 3339 string (any offset), or an integer of
/// microseconds since the epoch above 1,000,000,000,000; anything else is none.
std::optional<time_text::Clock::time_point> row_timestamp(const Json* value);

/// Whether a model name is Anthropic's: "claude-..." or exactly sonnet, haiku,
/// fable or opus, trimmed and in any ASCII case.
bool is_anthropic_model(std::string_view model);

/// Rewrites a list row whose evidence contradicts itself, in place: a terminal
/// status older than the newest event, a last message newer than the
/// transcript, a spawn that never finished; adds the liveness origin and the
/// live status basis, and removes `pid_alive` and `superseded_live_status`.
/// `exit_time` is the row's recorded exit (none for the top view).
void apply_row_contradiction(Json& row, const std::optional<std::string>& exit_time, time_text::Clock::time_point now);

/// "fresh", "stale" or "never-measured" for a liveness measured at a time.
std::string served_liveness_basis(const std::optional<std::string>& liveness,
                                  const std::optional<std::string>& measured_at, uint64_t now_secs);

/// The row's address: the jiv handle of a Codex row, else the canonical handle of its session.
std::optional<std::string> row_address(const state::RegistryEntry& row);

/// The attention key of a finished row document: (rank, age, name).
struct AttentionKey {
  uint8_t rank;
  double age;
  std::string name;
};
AttentionKey attention_sort_key(const Json& row);

/// Stable attention order: rank ascending, then age descending, then name.
void sort_by_attention(std::vector<Json>& rows);

/// Node id to its primary pull request (or none), as the backlog graph stores it.
using NodePrMap = std::map<std::string, std::optional<std::int64_t>>;

/// The primary pull request of each of the given nodes, read in one query on
/// one read connection; an empty set opens nothing. None when the graph cannot
/// be opened or queried. Only stored ids equal byte for byte to an asked one are kept.
std::optional<NodePrMap> node_primary_prs(const std::filesystem::path& graph, const std::set<std::string>& nodes);

/// A row's `pr` and `pr_basis`: "no-node", "graph-unreadable", "node" or "no-pr".
std::pair<std::optional<std::int64_t>, std::string> pr_pair(const std::optional<std::string>& node,
                                                            const std::optional<NodePrMap>& map);

/// {"requested", "observed"} when the observed model is not the requested one; nothing otherwise.
std::optional<Json> model_substitution_marker(const std::optional<std::string>& requested, const Json& observed);

/// One row per gone session, newest `reaped_at` first (an instant that does not
/// parse sorts last; ties keep the records' order).
Json retired_rows(std::vector<removals::Removal> records);

/// The backlog graph the list reads its node pull requests from.
std::filesystem::path list_graph_path(const paths::AgentsHome& home);

/// Builds the list answer with the given truth probe.
protocol::Response handle_list_with_truth(const Probe& probe, const Ctx& ctx, const protocol::Request& req);

/// The daemon's list handler (blocking; runs on the blocking pool).
protocol::Response handle_list(const Ctx& ctx, const protocol::Request& req);

/// The list answer when it needs no blocking work: the registry cache is fresh
/// and no `cwd` filter asks for directories to be resolved. Nothing otherwise.
/// Holds only while the daemon's truth probe answers from memory.
std::optional<protocol::Response> handle_list_quick(const Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::daemon::list_rows
