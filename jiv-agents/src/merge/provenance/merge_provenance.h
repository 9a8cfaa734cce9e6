#pragma once
// Merge provenance: who asked for each merge, what the merge door did with it,
// and which merges happened without this system, each one decision-trace span
// in the project journal of the repository's main checkout. No writer fails
// its caller: a span that cannot be written costs one stderr line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "merge/authorized_merge/authorized_merge.h"
#include "plans/decision_trace/decision_trace.h"

namespace jiv::merge_provenance {

/// A command that merges no PR.
struct NotMerge {
  bool operator==(const NotMerge&) const = default;
};
/// A merge of the current branch's PR.
struct CurrentBranch {
  bool operator==(const CurrentBranch&) const = default;
};
/// A merge of PR `pr`.
struct MergeOf {
  std::uint64_t pr = 0;
  bool operator==(const MergeOf&) const = default;
};
using MergeCommand = std::variant<NotMerge, CurrentBranch, MergeOf>;

/// What the command words (a `gh pr merge` or a PUT to a PR's merge API,
/// after the last "gh" word) merge.
MergeCommand merge_argv(const std::vector<std::string>& words);

/// The trace of a span: no trace id, a fresh span id, the agent's handle as
/// actor (none outside an agent) and its kind for `source`, over chat.
decision_trace::Trace trace_for(const std::optional<std::string>& actor, std::string_view source);

/// Appends one span; a failure is one stderr line, never the caller's.
void write_span(const std::filesystem::path& journal, std::string_view kind, const decision_trace::Trace& trace,
                const json_text::Json& attrs);

/// Records a `merge_requested` span for a merge command (nothing for another
/// command), in the journal of `cwd`'s repository (the current directory's
/// when none is given).
void record_request(const std::vector<std::string>& words, const std::optional<std::filesystem::path>& cwd,
                    std::string_view path);

/// Records the door's merged or armed outcome (nothing for another outcome).
void record_outcome(const authorized_merge::Request& request, const authorized_merge::PrFacts& facts,
                    const authorized_merge::Outcome& outcome);

/// Records that the slug's PR merged outside this system.
void record_outside_merge(const std::filesystem::path& journal, std::uint64_t pr, const std::string& slug,
                          const std::optional<std::string>& merged_at, const std::optional<std::string>& merge_sha);

/// Whether the journal's store shows this system asked for or landed the
/// slug's PR merge; yes when the store exists but cannot be read.
bool has_record(const std::filesystem::path& journal, const std::string& slug, std::uint64_t pr);

/// The hook door: a shell command of a tool-use payload under
/// `merge_provenance.hook` recorded as a request when it succeeded;
/// {"recorded": whether it succeeded and merges}.
json_text::Json run_hook_door(const json_text::Json& request);

}  // namespace jiv::merge_provenance
