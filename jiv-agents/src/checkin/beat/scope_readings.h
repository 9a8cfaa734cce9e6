#pragma once
// The readings of the lead's scope of work taken from the beat's board and
// fold (the board, the blocked children, the organisation fold), the
// escalations waiting on the operator, the registry's territory rows, and the
// mail hold of the lead's own session.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "checkin/records/records.h"
#include "needs/escalation/escalation.h"

namespace jiv::lead_checkin {

/// The open pull requests of the repository of the working directory, or the
/// listing's failure text.
using OpenPrCount = std::function<Result<std::uint64_t, std::string>()>;

/// `gh api` over the open pull requests of the current directory, page by page.
Result<std::uint64_t, std::string> gh_open_prs();

ValueOrError r_board(const Beat& beat, const OpenPrCount& open_prs);
ValueOrError r_blocked_child(const Beat& beat);
ValueOrError r_org(const Beat& beat);

/// The open escalations of the scope among `pages` at `now`.
ValueOrError escalations_of(const Result<std::vector<escalation::Escalation>, std::string>& pages, const Beat& beat,
                            std::chrono::system_clock::time_point now);
/// The same over the escalation vault of the current directory.
ValueOrError r_escalations(const Beat& beat);

/// The territory rows, or why attribution could not be read.
ValueOrError territory_of(json_text::Json rows);
ValueOrError r_territory(const Ctx& ctx);

/// The hold status of the session the identity names.
ValueOrError self_hold_of(const std::optional<std::string>& session_id);
ValueOrError r_self_hold();

}  // namespace jiv::lead_checkin
