#pragma once
// The decision's memory: loop events written to the project and global
// journals, the fire rows read back, the situation fingerprint, and the run
// log's transitions with their refusals journaled.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "session/lifecycle/run_state.h"

namespace jiv::loopcheck::fire_history {

/// While one is alive on a thread, the loop events its fire emits are held and
/// written when the outermost one ends: one transaction per journal, in order.
class FireEvents {
 public:
  FireEvents();
  ~FireEvents();
  FireEvents(const FireEvents&) = delete;
  FireEvents& operator=(const FireEvents&) = delete;
};

/// A journal's rows of some types: (type, line) pairs in journal order.
using TypedLines = std::vector<std::pair<std::string, std::string>>;

/// The journal's lines of `types` (of one session's events when `session_id` is
/// given). Within a fire a journal is imported once, and a later read of types
/// already read for the same session is answered from that read, until the
/// fire writes to the journal itself. Outside a fire `fetch` runs each time.
Result<std::vector<std::string>, std::string> read_once_per_fire(
    const std::filesystem::path& journal, const std::vector<std::string>& types,
    const std::optional<std::string>& session_id,
    const std::function<Result<TypedLines, std::string>(bool import)>& fetch);

/// Appends {ts, type, source "hook", data} to one journal; failures are printed.
void append_loop_event(const std::filesystem::path& journal, std::string_view type, const nlohmann::ordered_json& data);

/// Appends to `project`, and to `global` as well when the two differ component by
/// component; failures go to standard error.
void emit_to_both(const std::filesystem::path& project, const std::filesystem::path& global, std::string_view type,
                  const nlohmann::ordered_json& data);

/// As emit_to_both, written at once, returning the failure of the global write.
Result<void, std::string> emit_to_both_checked(const std::filesystem::path& project,
                                               const std::filesystem::path& global, std::string_view type,
                                               const nlohmann::ordered_json& data);

/// "{head}|{pr_state}|{ci}|{review or none}".
std::string make_fingerprint(std::string_view head, std::string_view pr_state, std::string_view ci,
                             const std::optional<std::string>& review);

/// The session's loop_check rows in the journal, oldest first, one per line;
/// none when the journal cannot be read.
std::optional<std::string> loop_check_rows(const std::filesystem::path& journal, const std::string& session_id);

struct PriorFires {
  std::optional<std::string> last_fingerprint;
  std::uint64_t total = 0;
  std::uint64_t streak = 0;
  std::int64_t span_secs = 0;
};

/// The session's fire count and its streak of unchanged fires spaced by the gap.
PriorFires read_prior_fires(const std::optional<std::string>& rows, std::string_view session_id,
                            const std::optional<std::string>& current_fp, std::int64_t now_ms,
                            std::int64_t min_gap_secs);

/// The last row's (pr_state, ci), "none" for what it lacks.
std::pair<std::string, std::string> read_last_row_fields(const std::optional<std::string>& rows,
                                                         std::string_view session_id);

/// JIV_LOOPCHECK_MIN_FIRE_GAP_SECS, else 300.
std::int64_t min_fire_gap_secs();

/// True for a timestamped run id or a lower-case UUID.
bool is_full_run_id(std::string_view id);

/// Records `event` for `run_id` in the run log; a refusal is journaled as
/// transition_rejected in both journals. True when the transition was written.
bool observe_shadow_transition(const std::filesystem::path& run_log, std::string_view run_id,
                               run_state::RunEvent event, const std::filesystem::path& project,
                               const std::filesystem::path& global);

}  // namespace jiv::loopcheck::fire_history
