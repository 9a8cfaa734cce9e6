#pragma once
// The verdict on a lead's tenure: converging, stalled, degraded or unknown,
// with the four bounds and the readings that decided it. The readings are
// taken once a run, in a fixed order: the journals' own lead events, whether
// the stores cover the whole tenure, the check-in expectation, the compaction
// count, the term and the lead's hygiene.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "lead/verdict/verdict_inputs.h"

namespace jiv::lead_history {

/// A lead loop check that carried a text stamp, with its actionable count.
struct LoopCheck {
  std::string ts;
  std::optional<std::int64_t> actionable;
};

/// One journal as the scan read it.
struct JournalRead {
  std::string path;
  std::uint64_t scanned = 0, skipped = 0;
};

/// What the journal scan yields.
struct VerdictReadings {
  std::uint64_t fires = 0;
  std::vector<LoopCheck> loop_checks;  ///< sorted by stamp text after the scan
  std::uint64_t checkins = 0;
  std::optional<std::int64_t> last_checkin_s;
  std::uint64_t journal_compactions = 0;
  std::optional<std::pair<std::uint64_t, std::string>> block_cap;  ///< the cap and its source
  std::uint64_t nudges = 0;
  std::vector<std::string> termination_reasons;  ///< in the order met
  std::vector<JournalRead> journals;
  std::uint64_t scanned = 0, duplicates = 0, skipped = 0;

  /// The actionable count of the latest loop check, by stamp text.
  std::optional<std::int64_t> last_actionable() const;
  /// One (reason, count) per distinct reason, by reason then count.
  std::vector<std::pair<std::string, std::uint64_t>> termination_tally() const;
};

/// The six event types the verdict reads.
const std::vector<std::string>& verdict_event_types();

/// Scans `journals` in order for the lead's own events (of `scope`, of the lead
/// `jiv_id` and its `harness_session_id`, check-ins and compactions within the
/// tenure that began at `tenure_start`), one warning line on `err` per journal
/// with malformed lines; fails with the path of the first unreadable journal.
Result<VerdictReadings, std::filesystem::path> scan_readings(const std::vector<std::filesystem::path>& journals,
                                                             std::string_view scope, std::string_view jiv_id,
                                                             std::string_view harness_session_id,
                                                             std::string_view tenure_start, std::ostream& err);

/// Whether the journals' stores cover the tenure.
struct Lifetime {
  std::string status;                         ///< the last journal's coverage status
  std::optional<std::int64_t> complete_since_ms;  ///< none when the coverage is unknown
  bool partial = true;
};
Lifetime lifetime(const std::vector<std::filesystem::path>& journals, std::optional<std::int64_t> tenure_start_ms);

/// Whether check-ins are expected of the lead, and whether they have gone stale.
struct Checkins {
  bool expected = false, stale = false;
};
Checkins checkin_state(const lead_verdict_inputs::VerdictInputs& in, std::uint64_t checkins,
                       std::optional<std::int64_t> last_checkin_s);

/// The compaction count, where it came from ("transcript", "journal" or
/// "unmeasurable") and what went wrong reading the transcript.
struct Compactions {
  std::uint64_t count = 0;
  std::string source;
  std::optional<std::string> error;
};
Compactions compactions_reading(std::string_view harness, std::string_view harness_session_id,
                                std::optional<std::int64_t> tenure_start_ms, std::uint64_t journal_compactions);

/// The term reading of the lead `view`, counted in the lead's Claude transcript
/// when its term is a compaction term.
lead_term::TermReading term_reading(const lead_verdict_inputs::VerdictInputs& in,
                                    const lead_termination::LeadManifest& view);

/// The hygiene object: the five checks over the holder's transcript, or why
/// they could not be run, with the team's inheritance last.
json_text::Json hygiene_reading(const std::string& harness, const std::string& harness_session_id,
                                const std::string& shape, lead_verdict_inputs::Inherited inherited,
                                const std::optional<std::string>& from_session);

/// The hygiene object worded as the text output's one line.
std::string render_hygiene_line(const json_text::Json& hygiene);

enum class BoundState { exceeded, within, unmeasured, absent };
std::string_view state_word(BoundState s);

/// One bounded quantity of the tenure.
struct BoundRow {
  std::string_view name;  ///< "iterations", "respawns", "compactions" or "block_cap"
  std::optional<std::uint64_t> value, ceiling;
  BoundState state = BoundState::absent;
  json_text::Json json() const;
};

/// The four rows, in their fixed order.
std::vector<BoundRow> bound_rows(const lead_verdict_inputs::VerdictInputs& in, const VerdictReadings& readings,
                                 std::uint64_t compactions);

enum class Verdict { Converging, Stalled, Degraded, Unknown };
std::string_view verdict_word(Verdict v);

/// Applies the lifetime rule to `rows` (a partial lifetime leaves every
/// "within" row but the block cap unmeasured), then decides.
Verdict verdict(std::vector<BoundRow>& rows, bool lifetime_partial, bool checkins_stale,
                std::uint64_t inherited_undelivered, std::uint64_t inherited_closed_in_window,
                std::optional<std::int64_t> last_actionable);

/// The verdict word, with its exceeded, unmeasured and absent rows in brackets.
std::string bound_summary(Verdict v, const std::vector<BoundRow>& rows);

/// The text lines of a verdict record, each read back from it, newline-terminated.
std::string verdict_text(const json_text::Json& record);

/// `lead-history --verdict` over `args` (the words after the verb): 0 after
/// printing, 1 when an input cannot be read, 2 for a usage error.
int run_lead_verdict(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace jiv::lead_history
