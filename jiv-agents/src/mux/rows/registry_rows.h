#pragma once
// The agents of the registry as the mux shows them: one row per registry row,
// sorted by name, with what the mux derives that the registry does not state
// (liveness, the current work state, the newest activity, the attach id, the
// team title), and a count of the rows that could not be read whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "mux/records/records.h"

namespace jiv::agents_view {

enum class Liveness { Alive, Dead, Unmeasured };
enum class WorkState { Working, Blocked, Done };

/// The mux pane that hosts an agent.
struct MuxBinding {
  std::string session;
  uint64_t pane_id = 0;
  bool operator==(const MuxBinding&) const = default;
};

/// One agent row; times are whole seconds since the Unix epoch.
struct RegistryAgent {
  std::string name;
  std::string cwd;
  std::optional<std::string> harness, model, route, jiv_id, harness_session_id;
  std::vector<std::string> predecessor_session_ids;
  std::optional<std::string> forked_from_session_id, related_session_id;
  bool exited = false;
  bool bus_only = false;
  bool held = false;
  std::optional<WorkState> state;
  std::optional<std::string> state_reason;
  std::optional<MuxBinding> mux;
  std::optional<proto::AnswerablePrompt> answerable;
  std::optional<std::string> attach_id;
  /// The row's own short id (`short_id`, else `claude_short_id`), as written;
  /// the attach id may be cut from it.
  std::optional<std::string> short_id;
  /// A Claude background session the roster lists and the registry does not:
  /// it runs outside every mux session.
  bool external = false;
  bool roster_live = false;
  std::optional<std::string> account;
  std::optional<std::string> claude_session_uuid;
  std::optional<std::string> log_path;
  std::optional<uint64_t> last_activity_at;
  std::optional<uint32_t> role_level;
  std::optional<std::string> role_scope, team_title, spawned_by_session, lineage_kind, spawned_by_name, lineage_reason;
  Liveness liveness = Liveness::Unmeasured;
  std::optional<uint64_t> liveness_measured_at;
  std::optional<uint8_t> context_used_pct;
  std::optional<std::pair<uint64_t, uint64_t>> context_tokens;
  std::optional<uint64_t> context_measured_at;
  std::optional<std::pair<uint64_t, uint64_t>> tool_counts;
  std::optional<uint64_t> created_at;
  std::optional<uint32_t> mail_unread;
  std::optional<std::string> node, harness_title, route_provider_id;

  bool operator==(const RegistryAgent&) const = default;
};

/// The rows of one document and how many of its rows could not be read whole.
struct CountedRows {
  std::vector<RegistryAgent> rows;
  uint64_t unreadable = 0;
};

/// `registry.json` in `JIV_AGENTS_HOME` when it is set and not empty (an empty
/// value would make the registry relative to wherever the mux was started), else
/// in the home's agents directory.
std::filesystem::path registry_path();

/// The registry document as text, from the store when it owns the registry.
Result<std::string, std::string> registry_text();

/// The rows of the document `text` at `now`; none when the text is not JSON or
/// has no "agents" (else "entries") array.
std::optional<CountedRows> derive_rows_counted(std::string_view text, uint64_t now);

/// "Alive", "Dead" or "Unmeasured".
std::string_view liveness_name(Liveness l);

}  // namespace jiv::agents_view
