#pragma once
// What agents left behind in their transcripts: a worker's last report (its
// newest "RESULT:" line or help block), read from its transcript or else through
// the bounded `agents peek` view, and the page line of the subagents the lead's
// own session finished but never stopped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "checkin/records/records.h"

namespace jiv::lead_answers {

/// How many of its newest records a worker's report is looked for in.
inline constexpr std::size_t kPeekRecords = 40;

/// The report the texts give, a later text's replacing an earlier one's: a
/// text's last line holding "RESULT:" (from there on), else its first help block;
/// on one line. None when no text holds either.
std::optional<std::string> report_of_texts(const std::vector<std::string>& texts);

/// The last report of the agent `handle`, or why there is none. The peek view
/// runs only when the transcript tail cannot be read, bounded at the view
/// runner's minute.
Result<std::string, std::string> peek_last_report(const std::string& handle);

/// The same with the peek view bounded at `limit_secs`.
Result<std::string, std::string> peek_last_report_within(const std::string& handle, std::uint64_t limit_secs);

/// The one page line of the "subagents" reading.
std::vector<std::string> subagent_lines(const std::vector<lead_checkin::Reading>& readings);

}  // namespace jiv::lead_answers
