#pragma once
// The session mode of `report`: a harness session hook tells a running daemon
// which session now exists. Best effort: a report that finds no daemon waits in
// the hook spool and is replayed, oldest first, by the next report.

#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "home/paths/paths.h"

namespace jiv::report_verb {

/// Runs the session report with the words left after `--kind session`; the exit code.
int run_session_report(const std::vector<std::string>& words, const paths::AgentsHome& home);

/// The `agent.session_report` parameters of the flags, or the refusal text.
Result<json_text::Json, std::string> build_session_report_params(const std::vector<std::string>& words);

/// Appends one undelivered request (`method`, `params`) to the spool; past the
/// spool's cap the oldest requests go, and their count is journaled. A request
/// the spool cannot take is reported on standard error. The line is stamped
/// with `spooled_at` (epoch seconds, now when not given); a replay drops it
/// unsent once it is more than an hour old.
void spool_request(const paths::AgentsHome& home, const std::string& method, const json_text::Json& params,
                   std::optional<int64_t> spooled_at = std::nullopt);

/// Removes and returns the spool's first line; nothing when it is empty, locked
/// or unreadable.
std::optional<std::string> pop_spool(const paths::AgentsHome& home);

/// Puts `line` back in front of the spool's lines.
void unpop_spool(const paths::AgentsHome& home, const std::string& line);

}  // namespace jiv::report_verb
