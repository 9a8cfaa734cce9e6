#pragma once
// `jiv mux workspace prune [-J|--json] [--dry-run] [--tabs-only] [--dead-only]
// [--include-named] [--include-used-shells]`: closes the live tabs nothing uses,
// takes dead members and dead-origin workspaces out of `squads.json` on the
// evidence it gathers itself, and tells every server it asked to reload the
// store. It changes no workspace record while some server could not be asked.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mux/cli/tab_prune.h"
#include "mux/store/member_evidence.h"

namespace jiv::mux_cli::prune_sync {

struct PruneArgs {
  bool json = false, dry_run = false, tabs_only = false, dead_only = false, include_named = false,
       include_used_shells = false;
};
/// The words after `prune`; the whole stderr line of a refusal (exit 2) otherwise.
std::variant<PruneArgs, std::string> parse_prune_args(std::span<const std::string> words);

/// What telling the servers to reload gave.
struct ReloadOutcome {
  std::vector<std::pair<std::string, uint64_t>> refreshed;  ///< (session, members it reported)
  std::vector<std::string> reload_failed;
  bool attempted = false;
};

/// Asks each session's server to reload its members from the store, one after
/// another; the refused ones are named on stderr.
ReloadOutcome reload_live_sessions(bool enabled, const std::vector<std::string>& sessions);

/// Everything one run gathered, for the printers.
struct PruneReport {
  std::string verb;  ///< "pruned" or "would prune"
  bool dry_run = false, include_named = false;
  squad_store::PruneOutcome outcome;
  tab_prune::TabPruneOutcome tabs;
  uint64_t sessions_reachable = 0, sessions_probed = 0;
  std::vector<std::string> unreachable;
  std::optional<std::string> notice;
  ReloadOutcome reload;
};

/// The receipt other programs read: one compact JSON object and a line feed.
std::string render_prune_json(const PruneReport& r);
/// The per-workspace lines, the closing line and the summary, as printed on stdout.
std::string render_prune_text(const PruneReport& r);

/// The verb, asking `agents_bin node-route` about undecided members: 0 on every
/// completed run, 1 when the store rewrite fails, 2 on a bad word.
int workspace_prune(std::span<const std::string> words, const std::string& agents_bin);

}  // namespace jiv::mux_cli::prune_sync
