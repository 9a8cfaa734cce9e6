#pragma once
// The roster reap's results: one verdict per listing row and the counters of a run,
// and the report the operator or a program reads from them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/agents_config/agents_guard_settings.h"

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

/// The report of one run: one compact JSON line, or the operator's text; always ends
/// with a line feed.
std::string render(const RosterReapSummary& summary, bool json, bool dry_run);

}  // namespace jiv::roster_reap
