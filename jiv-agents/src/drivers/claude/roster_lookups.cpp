/*
 * Small queries over two views of Claude's agents: the listing snapshot, which may be unknown, and
 * the supervisor's roster. The text and short id helpers return copies, while the two worker
 * filters return references into the roster passed in, so that roster must outlive their results.
 * Only the removal lookup gathers its own data, and it checks for isolated accounts first.
 */
#include "drivers/claude/roster_lookups.h"

#include "drivers/claude/config_dirs.h"

namespace jiv::claude_roster {

std::string warning_text(const ClaudeAgentsSnapshot& snap) {
  std::string out;
  for (const auto& w : snap.warnings) {
    if (!out.empty()) out += "; ";
    out += w;
  }
  return out;
}

// A success that holds no path means the default directory; a failed lookup is an error instead.
Result<std::optional<std::filesystem::path>, std::string> removal_config_dir_for_short_id(const std::string& short_id) {
  // With no isolated account every job lives in the default directory: no
  // listing is worth its fifteen seconds.
  if (isolated_account_dirs().empty()) return std::optional<std::filesystem::path>();
  return removal_config_dir(read_all_agents_union(), short_id, std::nullopt);
}

std::vector<std::string> snapshot_short_ids(const ClaudeAgentsSnapshot& snap) {
  std::vector<std::string> out;
  // Rows of an unknown snapshot are ignored even when present, so an empty answer does not prove
  // that no agent exists.
  if (snap.unknown) return out;
  for (const auto& r : snap.rows) out.push_back(r.short_id);
  return out;
}

std::vector<std::reference_wrapper<const RosterWorker>> workers_by_session_id(const ClaudeRoster& roster,
                                                                              std::string_view session_id) {
  std::vector<std::reference_wrapper<const RosterWorker>> out;
  for (const auto& [key, w] : roster.workers)
    if (w.session_id == session_id) out.emplace_back(w);
  return out;
}

std::vector<std::reference_wrapper<const RosterWorker>> workers_by_short_id(const ClaudeRoster& roster,
                                                                            std::string_view short_id) {
  std::vector<std::reference_wrapper<const RosterWorker>> out;
  for (const auto& [key, w] : roster.workers)
    if (w.short_session_id() == short_id) out.emplace_back(w);
  return out;
}

}  // namespace jiv::claude_roster
