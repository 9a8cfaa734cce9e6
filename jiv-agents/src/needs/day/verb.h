#pragma once
// `jiv-agents day --kind start|end [--now TS] [--events-path J]... [--commit]
// [--json]`: the day's inputs gathered from the state root, folded into the day
// report, printed, and with --commit journaled as one `day_boundary` row.

#include <iosfwd>
#include <span>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "home/paths/paths.h"

namespace jiv::day {

/// The verb; 0 success, 1 a store or write failure, 2 usage or a fold refusal.
int run_day(std::span<const std::string> words, const paths::AgentsHome& home);
/// The verb printing to the streams given.
int run_day(std::span<const std::string> words, const paths::AgentsHome& home, std::ostream& out, std::ostream& err);

/// The seven-line text rundown of a day report (no final newline).
std::string render(const json_text::Json& report);

/// The boundary row's "data": the report's provenance keys, the optional
/// ones only when valid.
json_text::Json provenance(const json_text::Json& report);

/// Journals the boundary of `report` to the project journal (unless it is
/// already there) and then to the questions journal.
Result<void, std::string> commit(const json_text::Json& report, const std::filesystem::path& project_journal,
                                 const std::filesystem::path& questions_journal);

}  // namespace jiv::day
