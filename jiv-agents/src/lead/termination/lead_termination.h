#pragma once
// What a lead session's stop decision says: its record, when its fires are
// spent, the bodies of its quiet and undelivered beats, and its manifest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

struct LeadManifest {
  std::string jiv_id, scope, harness, harness_session_id, created_at, term;
  std::uint64_t budget_max_iterations = 40;
};

/// The lead manifest's front matter, or none without one.
std::optional<LeadManifest> parse_lead_manifest(std::string_view text);

}  // namespace jiv::lead_termination
