#pragma once
// How a plan ships: the stamp that records a shipping session and its pull-request
// URLs and moves the plan to review, and the graduation that closes a plan in
// review once it holds every URL it expects. Each decision is journaled as one
// `plan_stamped` or `plan_graduated` event when the caller names a journal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "plans/plan_doc/codec.h"

namespace jiv::plan_doc::stamp {

/// An exit code (0 for a change, a decided no-op or a dry run; 1 when the plan
/// could not be locked, read or written; 2 for a usage error) and its message.
struct CmdResult {
  int code = 0;
  std::string output;
};

/// Stamps `plan` as shipped by `session_id` with `urls`, under the plan lock.
CmdResult cmd_stamp(const std::filesystem::path& plan, std::string_view session_id,
                    const std::vector<std::string>& urls, std::optional<std::uint64_t> expected_url_count,
                    bool dry_run, const std::optional<std::filesystem::path>& events);

/// Graduates `plan` to done when it is in review and holds the URLs it requires.
CmdResult cmd_graduate(const std::filesystem::path& plan, bool dry_run,
                       const std::optional<std::filesystem::path>& events);

/// Appends the `{ts, type, source, data}` envelope to `events`; a failure only warns on stderr.
/// Sets a plan's expected pull-request count under the plan lock. Exit codes:
/// 2 for a zero count (the file is not read), 1 for a busy lock, an unparseable
/// plan or a failed write, 3 for a plan that does not exist or cannot be read.
CmdResult cmd_set_expected(const std::filesystem::path& plan, std::uint32_t count, bool dry_run);

void emit_plan_event(const std::optional<std::filesystem::path>& events, std::string_view type,
                     const json_text::Json& data);

/// The event data of a stamp or graduation decision, its keys in their fixed order.
json_text::Json stamp_event_data(const std::filesystem::path& plan, std::string_view session_id,
                                 std::string_view outcome, const codec::Fields& fields,
                                 const std::optional<std::string>& status_from,
                                 const std::optional<std::string>& reason);

/// The plan's pull-request URLs: the items of a list, a non-empty scalar as one.
std::vector<std::string> plan_urls(const codec::Fields& fields);

/// The plan's `expected_url_count` when it is an integer above 0.
std::optional<std::int64_t> plan_expected_url_count(const codec::Fields& fields);

/// True while the plan holds fewer URLs than it requires, when it requires two or more.
bool unshipped_waves(const codec::Fields& fields, const std::filesystem::path& plan);

/// A signed 64-bit integer from trimmed text with an optional sign; nothing otherwise.
std::optional<std::int64_t> parse_count(std::string_view text);

}  // namespace jiv::plan_doc::stamp
