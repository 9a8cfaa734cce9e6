#pragma once
// What a lead session's stop decision says: its record, when its fires are
// spent, the bodies of its quiet and undelivered beats, and its manifest.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "session/lifecycle/run_outcome.h"

namespace jiv::lead_escalation {
std::string reading_term_reached();
std::string reading_term_unreadable();
std::string reading_board_unreadable();
std::string reading_sources_unreadable();
std::string reading_questions_unreadable();
/// "reading:undelivered:{scope}" with every "," of the scope as "+".
std::string reading_undelivered(std::string_view scope);
std::string reading_delivery_unreadable(std::string_view scope);
std::string reading_stale_team_doc();
}  // namespace jiv::lead_escalation

namespace jiv::lead_termination {

using run_outcome::TerminationReason;

/// {driver "lead", decision, termination_reason, reason, message, actionable, fires}.
std::string lead_output(std::string_view decision, std::optional<TerminationReason> reason, std::string_view message,
                        std::int64_t actionable, std::uint64_t fires);

struct Breach {
  TerminationReason reason;
  std::string message;
  std::uint64_t fires;
};

/// Budget once F + 1 reaches the ceiling, else NoProgress past a streak of two.
std::optional<Breach> bound_breached(std::uint64_t fires, std::uint64_t streak, std::uint64_t ceiling,
                                     std::string_view message);

nlohmann::ordered_json lead_quiet_body(std::string_view session_id, std::int64_t actionable);
std::string lead_quiet_message(std::uint64_t undelivered, const std::optional<std::string>& delivery_error);
nlohmann::ordered_json lead_undelivered_body(std::string_view session_id, std::uint64_t undelivered, bool drained);

/// "; not read: a, b", or the empty text.
std::string not_read_receipt(const std::vector<std::string>& not_read);

/// {session_id, scope, bound_ms, elapsed_ms, remaining_budget_ms}: what a drain
/// cut short by the stop hook's read budget had left.
nlohmann::ordered_json drain_reserve_body(std::string_view session_id, std::string_view scope, std::uint64_t bound_ms,
                                          std::uint64_t elapsed_ms, std::uint64_t remaining_budget_ms);

struct LeadManifest {
  std::string jiv_id;  ///< never empty
  std::string scope, shape, harness, created_at, term, term_reason;
  std::string harness_session_id;  ///< empty when absent or "null"
  bool has_harness = false;        ///< a `harness` line is present, whatever its value
  std::vector<std::string> queue;
  std::uint64_t budget_max_iterations = 40;
  std::uint64_t respawn_count = 0;
  std::uint64_t respawn_ceiling = 4;
};

/// The lead manifest's front matter, or none without one or without a `jiv_id`.
std::optional<LeadManifest> parse_lead_manifest(std::string_view text);

/// An operator stand-down turn the lead has not acknowledged: the short text
/// handed to escalation and the message that keeps the lead working.
struct StandDown {
  std::string reading, message;
};

/// The lead's unacknowledged operator stand-down turn, the first one queued for
/// its `harness_session_id` in the operator capture of `cwd`. A capture that
/// cannot be read prints "loop-check: stand-down gate skipped: {error}" and
/// gives none, as does a lead with no session.
std::optional<StandDown> stand_down_gate(const LeadManifest& lead, const std::filesystem::path& transcript,
                                         const std::filesystem::path& cwd);

/// The operator turns pending for a session, as `operator_turns::pending_stand_down` answers them.
using PendingStandDown = std::function<Result<std::vector<std::pair<std::string, std::string>>, std::string>(
    const std::string& session, const std::filesystem::path& transcript, const std::filesystem::path& capture_dir,
    double now_s)>;
std::optional<StandDown> stand_down_gate(const LeadManifest& lead, const std::filesystem::path& transcript,
                                         const std::filesystem::path& cwd, const PendingStandDown& pending,
                                         std::ostream& err);

}  // namespace jiv::lead_termination

namespace jiv::lead_term {

/// A parsed term: a span of seconds or a number of compactions.
struct TermSpec {
  enum class Kind { span, compactions } kind = Kind::span;
  std::uint64_t value = 0;  ///< seconds for a span, a count for compactions
  bool operator==(const TermSpec&) const = default;
};

/// The spec, trimmed: "span:" with a positive count and a unit s, m, h or d, or
/// "compactions:" with a positive count (each count a decimal with at most one
/// leading "+"); else "bad term spec \"{spec}\"; legal forms: span:<N>[smhd],
/// compactions:<N>", the spec shown as given.
Result<TermSpec, std::string> parse_spec(std::string_view spec);

/// How much of the lead's term is used.
struct TermReading {
  enum class State { within, reached, unreadable } state = State::within;
  std::string spec;       ///< the manifest's term, else the default
  bool declared = false;  ///< whether the manifest declared the term
  /// Within or reached: "{used} of {limit}"; unreadable: why.
  std::string detail;
  /// Within or reached: whole hours ("{n}h") for a span, counts for compactions.
  std::string used, limit;
  std::string_view state_word() const;
};

/// The default term of a lead that declares none.
inline constexpr std::string_view kDefaultTerm = "span:96h";

/// The lead's term reading, measured from the manifest's `created_at`: the
/// time since then for a span, the compaction boundaries of `transcript` since
/// then for a compaction term. Never fails: a bad spec, a `created_at` that is
/// missing or has no offset, or a compaction term without a readable transcript
/// reads as unreadable.
TermReading reading(const lead_termination::LeadManifest& lead, std::int64_t now_ms,
                    const std::optional<std::filesystem::path>& transcript);

}  // namespace jiv::lead_term

