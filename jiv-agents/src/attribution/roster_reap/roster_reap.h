#pragma once
// The roster reap's results: one verdict per listing row and the counters of a run,
// and the report the operator or a program reads from them.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/agents_config/agents_guard_settings.h"
#include "drivers/claude/agents_listing.h"
#include "gc/sweep/graph_view.h"
#include "registry/receipt/receipt.h"
#include "registry/row/registry_entry.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::roster_reap {

/// How far the reap may reach; the configuration's own type, so there is one.
using RosterScope = agents_config::RosterScope;

/// The verdict on one listing row.
struct RosterJudgement {
  /// The row key; empty for a judgement standing for an unreadable registry or listing.
  std::string id;
  /// Why the row was kept or retired.
  std::string reason;
  /// The backlog node the judgement concerns, when there is one.
  std::optional<std::string> node;
  /// "fleet", "unmarked", "owned" or "contested".
  std::string klass;
  /// True in the retired list (a dry run too), false for kept rows.
  bool retired = false;
};

/// The result of one run.
struct RosterReapSummary {
  /// Row-stage judgements in listing order, then probe-stage ones in candidate order.
  std::vector<RosterJudgement> kept;
  /// In candidate order.
  std::vector<RosterJudgement> retired;
  /// (id, reason) of removals that did not confirm; only when applying.
  std::vector<std::pair<std::string, std::string>> refused;
  /// Listing rows, duplicates included.
  std::uint64_t visited = 0;
  /// Rows judged after de-duplication.
  std::uint64_t enumerated = 0;
  /// Candidates sent through the quiet gate.
  std::uint64_t probed = 0;
  /// Candidates whose probe measured an age.
  std::uint64_t answered = 0;
  /// Listing rows dropped as duplicates.
  std::uint64_t deduped = 0;
  /// Rows kept because a registry row owns them.
  std::uint64_t kept_owned = 0;
};

/// What one run judges: the registry's rows (or why they could not be read), the
/// harness's listing and the graph (none when it could not be read).
struct Inputs {
  std::optional<std::vector<state::RegistryEntry>> registry;
  std::string registry_error;  ///< when `registry` is none
  claude_roster::ClaudeAgentsSnapshot listing;
  std::optional<gc_sweep::GraphRead> graph;
};

/// The outside effects of a run, so a run can be judged over recorded answers.
struct Effects {
  /// Seconds since each entry's session last did anything, by probe key; one batch.
  std::function<std::map<std::string, std::optional<std::int64_t>>(const std::vector<state::RegistryEntry>&)> probe_ages;
  /// The removal from the harness's live surface.
  std::function<receipt::CascadeOutcome(const state::RegistryEntry&)> remove;
  /// What a staged receipt proves about resuming the session.
  std::function<receipt::EffectRecord(const receipt::ReapReceipt&)> resume_evidence;
};

/// The key an entry is probed by: its harness session id, else its short id, else its name.
std::string probe_key(const state::RegistryEntry& entry);

/// Whether `pid` is gone: only a pid above 0 that signal 0 answers with ESRCH.
bool pid_gone(std::uint32_t pid);

/// Judges every listing row of `in`; with `dry_run` off, retires the candidates
/// through `fx`, stages their receipts and journals them into `home`. Never fails:
/// every failure is a judgement.
RosterReapSummary judge(const paths::AgentsHome& home, Inputs in, std::uint64_t retire_grace_secs, RosterScope scope,
                        bool dry_run, const Effects& fx);

/// Reads the registry, the harness's listing and the graph of `home`.
Inputs load(const paths::AgentsHome& home);

/// The harness's listing and the graph of `home` beside registry rows already
/// read (none, with `registry_error` saying why, when they could not be).
Inputs load_over(const paths::AgentsHome& home, std::optional<std::vector<state::RegistryEntry>> registry,
                 std::string registry_error);

/// Reads the registry, listing and graph of `home`, then judges them.
RosterReapSummary roster_reap(const paths::AgentsHome& home, std::uint64_t retire_grace_secs, RosterScope scope,
                              bool dry_run, const Effects& fx);

/// The `roster-reap` verb over `args` (the words after it): 2 for any word other
/// than --json, -J and --apply; 1 when probes were sent and none measured; else 0.
int run_roster_reap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Effects& fx);

/// The report of one run: one compact JSON line, or the operator's text; always ends
/// with a line feed.
std::string render(const RosterReapSummary& summary, bool json, bool dry_run);

}  // namespace jiv::roster_reap
