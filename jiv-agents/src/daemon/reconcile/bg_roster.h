#pragma once
// The pass's view of Claude sessions the Claude daemon runs in the background:
// its union agent listing (Claude's own state word per session) and its worker
// roster, read once per pass. The listing settles the liveness word of planned
// changes for background rows on which the system has no evidence of its own.

#include <optional>
#include <vector>

#include "daemon/reconcile/plan.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/supervisor_roster.h"

namespace jiv::reconcile {

/// The listing and the roster of one pass.
struct BgRoster {
  claude_roster::ClaudeAgentsSnapshot snapshot;
  std::optional<claude_roster::ClaudeRoster> roster;
  bool roster_loaded = false;

  /// Reads the union listing and the default roster; never fails.
  static BgRoster load();
  /// Rewrites the liveness word of changes that concern background Claude rows.
  void serve_listing(const std::vector<state::RegistryEntry>& rows, std::vector<ReconcileChange>& changes) const;
};

}  // namespace jiv::reconcile
