#pragma once
// The whole intel fold of one run: the shared context, every transcript of the
// selected harnesses in the window folded into its row, the filters and drops,
// and the report with its node mail, totals, witness receipt, events and
// insight blocks; and the report's plain-text form.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "intel/fold/fold.h"
#include "intel/insights/insights.h"
#include "intel/records/records.h"

namespace jiv::intel {

/// What the verb resolved for one fold.
struct FoldRun {
  std::uint64_t days = 30;  ///< 0: every transcript
  std::optional<std::string> node;
  std::optional<std::string> session;
  std::optional<intel_insights::SampleRequest> sample;
  std::vector<std::string> harnesses;  ///< a sub-list of claude, codex, opencode, jivane, in that order
  std::optional<std::vector<std::filesystem::path>> roots;  ///< none: the whole machine
  std::vector<std::string> projects;
  std::filesystem::path state_dir;
  std::filesystem::path events_journal;  ///< the agents home's
};

/// Folds the run into its report, under the rollup cache's lock. What cannot be
/// read gives fewer rows, bindings or counts; the one failure is a lock file
/// that cannot be opened ("gh-budget: cannot open lock {path}: {error}"), and
/// then nothing is folded.
Result<Report, std::string> fold_all(const FoldRun& run);

/// The bindings of `ledger.json` in the state directory (first entry naming an
/// id wins), then of the worktrees' `target-state.md` files under `spaces`;
/// an id already bound keeps its binding.
std::map<std::string, SessionBinding> load_bindings(const std::filesystem::path& state_dir);

/// The harness session id and input a `target-state.md` text names, when it names both.
std::optional<std::pair<std::string, std::string>> target_state_binding(std::string_view text);

/// The first 8 bytes of an id longer than that when a character starts after
/// them; else the whole id.
std::string short_id(std::string_view id);

/// One node row per node with attended rows, by unanswered mail then node id.
std::vector<NodeRow> node_rows(const std::vector<SessionRow>& rows, const provenance::BusIndex& bus,
                               std::uint64_t now);

Totals totals_of(const std::vector<SessionRow>& rows);

/// The window's first second (0 without a lower bound).
std::uint64_t window_start_secs(std::uint64_t days, std::uint64_t now);
/// The same in milliseconds for the witness; the smallest value without a lower bound.
std::int64_t window_start_ms(std::uint64_t days, std::uint64_t now);

/// Rows with unknown turns whose session the witness never saw (each row counted).
std::uint64_t unwitnessed_rows(const std::vector<SessionRow>& rows, const operator_witness::SubmitIndex& witness);

/// Dated journal rows within [window start, now], by their type.
std::map<std::string, std::uint64_t> events_by_type(std::string_view journal_text, std::uint64_t days,
                                                    std::uint64_t now);

/// The report as plain text.
void print_report(const Report& report, std::ostream& out);
/// The same on standard output.
void print_report(const Report& report);

}  // namespace jiv::intel
