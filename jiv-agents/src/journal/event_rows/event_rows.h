#pragma once
// Selections over stored event rows: the features that read back their own
// journaled events (distress, PR heal, scratch surgery, the advance engine,
// review findings, watch expiry, evals, stop rules) take from the rows here.
// A row whose line does not parse is skipped by every selection.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/query.h"

namespace jiv::event_rows {

using Json = nlohmann::ordered_json;
using event_store::EventRow;

/// The `line` of every row, in order.
std::vector<std::string> event_lines_of(const std::vector<EventRow>& rows);

/// Each row's line by its seq.
std::map<std::int64_t, std::string> read_evidence_since(const std::vector<EventRow>& rows);

/// The latest RFC 3339 `ts` among the rows' envelopes; nothing when none has one.
std::optional<time_text::Clock::time_point> last_stale_ts(const std::vector<EventRow>& rows);

/// The rows after `seq`, in their order.
std::vector<EventRow> eval_stop_in(const std::vector<EventRow>& rows, std::int64_t seq);

/// The help classes a "blocked" distress event names in `data.class`.
enum class HelpClass {
  stale_plan,
  missing_prereq,
  ci_red,
  stuck,
  held,
  wait,
  env_denied,
  gate_deadlock,
  gate_unsatisfiable,
  question,
  budget,
  unclassified,
};

/// The name of a help class ("stale-plan", "ci-red" ...).
std::string_view help_class_name(HelpClass c);

/// The class a name stands for, matched exactly; "unclassified" is the name of
/// a distress without a class, so it and every unknown name give none.
std::optional<HelpClass> parse_help_class(std::string_view name);

/// The "blocked" envelopes of one run and class, and of one turn when given,
/// after importing the journal; no rows when the store cannot be read.
std::vector<Json> blocked_rows_for(const std::filesystem::path& journal, std::string_view run, HelpClass cls,
                                   const std::optional<std::string>& turn);

/// True when the distress of this run and class was already journaled for the turn.
bool blocked_distress_already_emitted(const std::filesystem::path& journal, std::string_view run, HelpClass cls,
                                      std::string_view turn);

/// The rung of a new "blocked" event: how many of this run and class are journaled.
std::size_t blocked_rung(const std::filesystem::path& journal, std::string_view run, HelpClass cls);

/// The text elements of every "pr_heal_tick" row's `data.rerun_keys`, in order.
std::vector<std::string> journal_rerun_keys(const std::filesystem::path& journal);

/// Every envelope of the journal, in order, after importing it; empty when
/// the store cannot be read.
std::vector<Json> read_journal(const std::filesystem::path& journal);

/// The envelopes of the given types as stored, without importing first; the
/// store's failure is returned so the caller can read the journal itself.
Result<std::vector<Json>, event_store::StoreError> read_events_types(const std::filesystem::path& journal,
                                                                     const std::vector<std::string>& types);

}  // namespace jiv::event_rows
