#pragma once
// What the daemon's stop, removal and convert handlers ask of Claude's own views
// of its agents: the listing's warnings as one line, where a removal must run,
// the listing's short ids, and the roster workers that name a target.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/supervisor_roster.h"

namespace jiv::claude_roster {

/// The snapshot's warnings in order, joined by "; "; empty without any.
std::string warning_text(const ClaudeAgentsSnapshot& snap);

/// The configuration directory `claude rm` must run in for `short_id`: none (the
/// default one) when no isolated account is configured, without running any
/// listing; else as `removal_config_dir` over the union listing, with no fallback.
Result<std::optional<std::filesystem::path>, std::string> removal_config_dir_for_short_id(const std::string& short_id);

/// The short ids of a known snapshot, in row order; none for an unknown one.
std::vector<std::string> snapshot_short_ids(const ClaudeAgentsSnapshot& snap);

/// The workers whose `sessionId` is `session_id` exactly, in roster key order.
std::vector<std::reference_wrapper<const RosterWorker>> workers_by_session_id(const ClaudeRoster& roster,
                                                                              std::string_view session_id);

/// The workers whose `sessionId` before its first "-" (all of it without one) is `short_id`.
std::vector<std::reference_wrapper<const RosterWorker>> workers_by_short_id(const ClaudeRoster& roster,
                                                                            std::string_view short_id);

}  // namespace jiv::claude_roster
