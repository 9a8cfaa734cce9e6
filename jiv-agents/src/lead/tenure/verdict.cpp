/*
 * Judges whether a lead's run is converging, stalled, degraded or unknown, and prints the evidence
 * as JSON or text. run_lead_verdict parses the flags, resolves the manifest and folds the journals
 * into VerdictReadings; coverage, check-in age, compactions, term and transcript hygiene are read
 * beside it. bound_rows sets the counts against their ceilings, and verdict weighs them and may
 * rewrite row states, so it must run before the summary and the rows are written out. Both output
 * forms come from one JSON report. Term and hygiene are reported but play no part in the verdict.
 */
#include "lead/tenure/verdict.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_drive.h"
#include "home/paths/paths.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/journal_text.h"
#include "lead/hygiene/lead_hygiene.h"
#include "lead/termination/history_scan.h"
#include "lead/termination/lead_termination.h"
#include "lead/verdict/hook_beat.h"
#include "session/compaction/compaction.h"
#include "teams/names/team_clock.h"

namespace jiv::lead_history {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using lead_verdict_inputs::Inherited;
using lead_verdict_inputs::VerdictInputs;

constexpr std::string_view kPrefix = "jiv-agents lead-history --verdict: ";
constexpr std::string_view kUsage =
    "jiv-agents lead-history --verdict: [--scope SCOPE] [--manifest PATH] --cwd DIR --events-path PATH "
    "[--events-path ...] [--json]";
// Has to equal the number of results lead_hygiene::run_checks returns. It is written even when no
// transcript could be read, so a reader can tell "0 of 5" from a report that declares no checks.
constexpr std::uint64_t kDeclaredChecks = 5;

// Gives a shared null for a missing key or a value that is no object, so lookups can be nested
// without a test at each step. The reference otherwise points into the object passed in and lasts
// no longer than that object.
const Json& member(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// A missing member and one of another type both come back as an empty string, so a caller that
// compares two ids must first rule out that the wanted id is empty.
std::string text_of(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Unlike a comparison with text_of, a missing member does not match even when the wanted text is
// empty.
bool is_text(const Json& obj, const char* key, std::string_view want) {
  const Json& v = member(obj, key);
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

// Rounds down, not toward zero, so fractions before 1970 also move to the earlier unit. Text that
// does not parse as RFC 3339 gives nullopt, which callers treat as an unknown time and not as
// zero.
std::optional<std::int64_t> epoch_ms(std::string_view ts) {
  const auto tp = time_text::parse_rfc3339(ts);
  if (!tp) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(tp->time_since_epoch()).count();
}

std::optional<std::int64_t> epoch_s(std::string_view ts) {
  const auto tp = time_text::parse_rfc3339(ts);
  if (!tp) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(tp->time_since_epoch()).count();
}

Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }
Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json opt_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// One line of a journal's text: its "\r" before the "\n" dropped, then trimmed.
void each_line(std::string_view text, auto&& fn) {
  // When the last line has no newline, its end is set to the text's size and the next start lands
  // one past it, which ends the loop after that line has been handled.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line, text::Blanks::Unicode);
    // Blank lines are not handed on, so in scan_readings they count neither as scanned nor as
    // skipped.
    if (!line.empty()) fn(line);
  }
}

std::optional<fs::path> claude_transcript(std::string_view session) {
  return claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), std::string(session));
}

// An unreadable term writes null for its numbers, so a zero here is a measured zero. The reason is
// filled in that state and null in the others.
Json term_json(const lead_term::TermReading& r) {
  using State = lead_term::TermReading::State;
  Json t = Json::object();
  t["spec"] = r.spec;
  t["declared"] = r.declared;
  t["state"] = std::string(r.state_word());
  const bool unreadable = r.state == State::unreadable;
  t["used"] = unreadable ? Json(nullptr) : Json(r.used);
  t["of"] = unreadable ? Json(nullptr) : Json(r.limit);
  t["unreadable_reason"] = unreadable ? Json(r.detail) : Json(nullptr);
  return t;
}

// Takes both integer forms because a Json built from a plain int such as 0 is held as signed. The
// unsigned test comes first: is_number_integer is true for unsigned values too, and one above the
// signed range must not be read as signed. Negative numbers and fractions, even 3.0, give nullopt.
std::optional<std::uint64_t> whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string dumped(const Json& v) { return json_text::compact_dumps(v, false); }

// Strings are shown without JSON quotes, null as the caller's placeholder, and other values as
// compact JSON.
std::string shown(const Json& v, const char* absent) {
  if (v.is_null()) return absent;
  if (v.is_string()) return v.get<std::string>();
  return dumped(v);
}

// Works on the JSON row, not on BoundRow. A value with a ceiling prints as "iterations: 3 of 10
// (within)", and a recorded block cap as "block_cap: 8 recorded (no ceiling)". A count without a
// ceiling has the state absent, so that word is printed and its value is left out.
std::string bound_line(const Json& row) {
  const Json& value = member(row, "value");
  const Json& ceiling = member(row, "ceiling");
  const std::string state = text_of(row, "state");
  std::string text;
  if (!value.is_null() && !ceiling.is_null())
    text = dumped(value) + " of " + dumped(ceiling) + " (" + state + ")";
  else if (!value.is_null() && state == "within")
    text = dumped(value) + " recorded (no ceiling)";
  else
    text = state;
  return "  " + text_of(row, "name") + ": " + text;
}

std::string term_line(const Json& term) {
  std::string prefix = text_of(term, "spec");
  // Compared with false itself, so a report that lacks the member is not labelled as a default.
  if (member(term, "declared") == Json(false)) prefix += " (default)";
  if (is_text(term, "state", "unreadable"))
    return "term: " + prefix + " unreadable: " + shown(member(term, "unreadable_reason"), "unknown");
  return "term: " + prefix + " " + shown(member(term, "used"), "?") + " of " + shown(member(term, "of"), "?") + ", " +
         text_of(term, "state");
}

}  // namespace

// Relies on scan_readings having sorted the checks by time. The result is also empty when the
// latest check carried no usable count; the search does not go back to an older one.
std::optional<std::int64_t> VerdictReadings::last_actionable() const {
  return loop_checks.empty() ? std::nullopt : loop_checks.back().actionable;
}

// Reasons b, a, b give (a, 1) and (b, 2). A reason appears once in the tally, so sorting the pairs
// orders them by reason and the counts never decide.
std::vector<std::pair<std::string, std::uint64_t>> VerdictReadings::termination_tally() const {
  std::vector<std::pair<std::string, std::uint64_t>> tally;
  for (const auto& reason : termination_reasons) {
    auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& e) { return e.first == reason; });
    if (it == tally.end())
      tally.emplace_back(reason, 1);
    else
      ++it->second;
  }
  std::sort(tally.begin(), tally.end());
  return tally;
}

// The one list behind the journal query, the row filter in scan_readings and the coverage question
// in lifetime. A type added here also needs its own branch in scan_readings, or its rows are read
// and then ignored. It is static because callers keep a reference to it.
const std::vector<std::string>& verdict_event_types() {
  static const std::vector<std::string> types = {"lead_loop_check",  "termination",       "lead_checkin",
                                                 "context_snapshot", "loop_check_config", "lead_context_nudge"};
  return types;
}

// Reads the journals in the order given and folds their rows into one set of counts. One
// unreadable journal ends the scan with its path as the error, and the counts gathered so far are
// discarded.
Result<VerdictReadings, fs::path> scan_readings(const std::vector<fs::path>& journals, std::string_view scope,
                                                std::string_view jiv_id, std::string_view harness_session_id,
                                                std::string_view tenure_start, std::ostream& err) {
  const auto& types = verdict_event_types();
  const auto query = event_store::EventQuery::of_types(types);
  const std::optional<std::string> scope_opt{std::string(scope)};
  VerdictReadings r;
  // Mirror copies of one event in several journals count once.
  std::set<std::string> seen;
  for (const fs::path& journal : journals) {
    auto text = event_store::journal_text_checked(journal, query);
    if (!text) return Err(journal);
    JournalRead read{journal.string(), 0, 0};
    each_line(*text, [&](std::string_view line) {
      // Valid JSON that is no object, such as [1], counts as skipped together with text that does
      // not parse, and the scan goes on.
      const auto parsed = json_text::parse(line);
      if (!parsed || !parsed->is_object()) {
        ++read.skipped;
        return;
      }
      const Json& row = *parsed;
      // Counted before the type and duplicate tests, so the scanned figure includes rows that add
      // nothing to the readings.
      ++read.scanned;
      const Json& type_value = member(row, "type");
      if (!type_value.is_string()) return;
      const std::string& type = type_value.get_ref<const std::string&>();
      if (std::find(types.begin(), types.end(), type) == types.end()) return;
      // The key is the parsed row written out again, so copies that differ only in spacing are
      // equal. The set outlives the journal loop, which catches copies across files as well as
      // within one.
      if (!seen.insert(json_text::compact_dumps(row, false)).second) {
        ++r.duplicates;
        return;
      }
      // A missing or null data member becomes an empty object, so the row goes through the same
      // tests and fails them on its missing fields.
      const Json data = member(row, "data").is_null() ? Json::object() : member(row, "data");
      const std::string session = text_of(data, "session_id");
      const Json& ts_value = member(row, "ts");
      const std::string ts = ts_value.is_string() ? ts_value.get<std::string>() : std::string();
      if (type == "termination") {
        // The session must be this lead's and the driver must be "lead". A matching row without a
        // text reason is still counted, under "unknown".
        if (session == jiv_id && is_text(data, "driver", "lead")) {
          const Json& reason = member(data, "reason");
          r.termination_reasons.push_back(reason.is_string() ? reason.get<std::string>() : std::string("unknown"));
        }
      } else if (type == "lead_checkin") {
        if (classify(row, scope_opt).matched && is_text(row, "source", "loop") && in_tenure(ts, tenure_start)) {
          ++r.checkins;
          // Journals are read one after another, so rows do not arrive in time order and the
          // maximum is kept. value_or seeds it with the first time found. A counted check-in whose
          // time does not parse leaves the field as it was.
          if (const auto s = epoch_s(ts)) r.last_checkin_s = std::max(r.last_checkin_s.value_or(*s), *s);
        }
      } else if (type == "lead_loop_check") {
        if (session == jiv_id) {
          // A fire counts even when its row has no text timestamp. Such a row cannot be placed in
          // time, so it is kept out of loop_checks and cannot become the last one.
          ++r.fires;
          if (ts_value.is_string()) // A fraction or an unsigned count past the signed range is no count at all.
          r.loop_checks.push_back({ts, json_text::i64_member(data, "actionable")});
        }
      } else if (type == "context_snapshot") {
        // The empty test matters: a row without a session id reads as an empty string and would
        // otherwise match a lead whose harness session is unknown.
        if (!harness_session_id.empty() && session == harness_session_id &&
            is_text(data, "entry_state", "post_compact") && in_tenure(ts, tenure_start))
          ++r.journal_compactions;
      } else if (type == "loop_check_config") {
        const bool ours = session == jiv_id || (!harness_session_id.empty() && session == harness_session_id);
        const Json& cap = member(data, "block_cap");
        // The number test mirrors what whole accepts, so the dereference below it cannot meet an
        // empty optional. A later matching row replaces an earlier one in reading order;
        // timestamps are not compared.
        if (ours && (cap.is_number_unsigned() || (cap.is_number_integer() && cap.get<std::int64_t>() >= 0)))
          r.block_cap = std::pair{*whole(cap), text_of(data, "block_cap_source")};
      } else if (type == "lead_context_nudge") {
        // Nudges are matched by scope alone, with no session or tenure test.
        if (is_text(data, "role_scope", scope)) ++r.nudges;
      }
    });
    // Malformed lines produce a warning and stay in the counts; they do not fail the command.
    if (read.skipped > 0)
      err << kPrefix << "warning: " << read.path << ": skipped " << read.skipped << " malformed JSON line(s)\n";
    r.scanned += read.scanned;
    r.skipped += read.skipped;
    r.journals.push_back(std::move(read));
  }
  // Timestamps are compared as text, which is time order as long as they share one format and
  // offset. Stable sorting keeps rows with equal stamps in reading order, so the last of them read
  // is the one last_actionable sees.
  std::stable_sort(r.loop_checks.begin(), r.loop_checks.end(),
                   [](const LoopCheck& a, const LoopCheck& b) { return a.ts < b.ts; });
  return r;
}

// Finds the time from which all the journals together are complete, which is the latest of their
// own start times. With journals complete since 100 and 300 ms the result is 300: a tenure begun
// at 200 is partial, one begun at 300 is not. A journal with any other coverage status ends the
// loop, leaves complete_since_ms unset and makes the lifetime partial.
Lifetime lifetime(const std::vector<fs::path>& journals, std::optional<std::int64_t> tenure_start_ms) {
  Lifetime out;
  std::int64_t since = 0;
  bool unknown = false;
  for (const fs::path& journal : journals) {
    const auto report = event_store::coverage(journal, std::nullopt, verdict_event_types());
    out.status = report.status;
    if (report.status != "complete" && report.status != "partial") {
      unknown = true;
      break;
    }
    since = std::max(since, report.complete_since_ms.value_or(0));
  }
  if (!unknown) out.complete_since_ms = since;
  // An unknown tenure start also makes the lifetime partial, since nothing shows that the journals
  // reach back to it. The test for it comes first and guards the dereference at the end.
  out.partial = !tenure_start_ms || unknown || *tenure_start_ms < since;
  return out;
}

// Check-ins are expected from team and org leads once more than one interval has passed, and count
// as stale after two. With an interval of 600 s, a lead 601 s old is expected to check in, and one
// that has not done so is stale from 1200 s.
Checkins checkin_state(const VerdictInputs& in, std::uint64_t checkins, std::optional<std::int64_t> last_checkin_s) {
  Checkins c;
  const std::string& shape = in.manifest.shape;
  c.expected = (shape == "team" || shape == "org") && in.checkin_interval_secs < in.elapsed_secs;
  if (!c.expected) return c;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Doubling is capped at the largest signed value, so a huge interval cannot wrap round to a
  // small limit and make a fresh lead look stale.
  const std::uint64_t twice = in.checkin_interval_secs > kMax / 2 ? kMax : in.checkin_interval_secs * 2;
  if (checkins == 0) {
    c.stale = in.elapsed_secs >= twice;
  } else if (!last_checkin_s) {
    // Check-ins were counted but none had a readable time, so their age cannot be shown and the
    // state falls to stale.
    c.stale = true;
  } else {
    const std::int64_t now_s = std::chrono::floor<std::chrono::seconds>(in.now.time_since_epoch()).count();
    // A last check-in stamped after now is fresh, and a gap past the range is stale.
    std::int64_t gap = 0;
    if (__builtin_sub_overflow(now_s, *last_checkin_s, &gap)) gap = std::numeric_limits<std::int64_t>::max();
    // The sign is tested before the cast, because a negative gap turned into an unsigned number
    // would be huge and read as stale.
    c.stale = gap >= 0 && static_cast<std::uint64_t>(gap) >= twice;
  }
  return c;
}

// Prefers the count from the lead's own transcript, which is looked up for the claude harness, and
// falls back to the journal's count. The source names which one was used. A missing or unreadable
// transcript also puts its reason in the error, so the fallback shows in the report.
Compactions compactions_reading(std::string_view harness, std::string_view harness_session_id,
                                std::optional<std::int64_t> tenure_start_ms, std::uint64_t journal_compactions) {
  // scan_readings counts no compactions without a harness session, so the number returned here is
  // no measurement. bound_rows leaves the value out in the same case.
  if (harness_session_id.empty()) return {journal_compactions, "unmeasurable", std::nullopt};
  if (harness != "claude") return {journal_compactions, "journal", std::nullopt};
  const auto transcript = claude_transcript(harness_session_id);
  if (!transcript)
    return {journal_compactions, "journal",
            "transcript not found for harness session " + std::string(harness_session_id)};
  std::optional<std::int64_t> since_s;
  // Rounded down to whole seconds, so the start of the window never moves later: 1999 ms becomes 1
  // s.
  if (tenure_start_ms) since_s = std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(*tenure_start_ms)).count();
  auto counted = compaction::count_boundaries_since(*transcript, since_s);
  if (!counted) return {journal_compactions, "journal", transcript->string() + ": " + counted.error()};
  return {*counted, "transcript", std::nullopt};
}

lead_term::TermReading term_reading(const VerdictInputs& in, const lead_termination::LeadManifest& view) {
  // A compaction term is counted in the lead's own transcript, when it can be found.
  std::optional<fs::path> transcript;
  // The transcript is looked up for a compaction term of a claude lead with a known session. In
  // other cases the reading gets no path, which avoids a search whose result would not be needed.
  if (in.harness == "claude" && !in.manifest.harness_session_id.empty() && !view.term.empty() &&
      text::trim(view.term, text::Blanks::Unicode).starts_with("compactions:"))
    transcript = claude_transcript(view.harness_session_id);
  const std::int64_t now_ms = std::chrono::floor<std::chrono::milliseconds>(in.now.time_since_epoch()).count();
  return lead_term::reading(view, now_ms, transcript);
}

// Builds the hygiene part of the report. A transcript that cannot be found or read gives the state
// "unmeasurable" with a reason, so that its empty violation list is not taken for a good result.
// The failure stays inside this object and does not stop the command.
Json hygiene_reading(const std::string& harness, const std::string& harness_session_id, const std::string& shape,
                     Inherited inherited, const std::optional<std::string>& from_session) {
  Json h = Json::object();
  // Fills the same keys as the measured branch, so readers of the report find one shape in both
  // cases. A key added to one branch belongs in the other too.
  const auto unmeasurable = [&](std::string reason, Json transcript) {
    h["state"] = "unmeasurable";
    h["reason"] = std::move(reason);
    h["transcript"] = std::move(transcript);
    h["applicable"] = 0;
    h["declared"] = kDeclaredChecks;
    h["violations"] = Json::array();
  };
  const auto transcript = hygiene_transcript_for_holder(harness, harness_session_id);
  if (!transcript) {
    unmeasurable("transcript not found for " + harness + " session " + harness_session_id, nullptr);
  } else if (auto entries = lead_hygiene::entries_from_transcript(harness, *transcript); !entries) {
    unmeasurable(entries.error(), transcript->string());
  } else {
    const auto results =
        lead_hygiene::run_checks(*entries, shape.empty() ? std::nullopt : std::optional<std::string>(shape));
    std::uint64_t applicable = 0;
    Json violations = Json::array();
    for (const auto& c : results) {
      if (c.applicable) ++applicable;
      // Only violations are listed. The applicable count above has already taken in this check, so
      // the two figures cover different sets.
      if (c.status != "violation") continue;
      Json v = Json::object();
      v["check"] = c.check;
      v["index"] = c.index ? Json(*c.index) : Json(nullptr);
      v["detail"] = c.detail;
      violations.push_back(std::move(v));
    }
    h["state"] = "measured";
    h["reason"] = nullptr;
    h["transcript"] = transcript->string();
    h["applicable"] = applicable;
    h["declared"] = kDeclaredChecks;
    h["violations"] = std::move(violations);
  }
  Json role = Json::object();
  // Null stands for "not known" and is kept apart from false, so the rendered line says nothing
  // about inheritance in that case.
  role["inherited"] = inherited == Inherited::Unknown ? Json(nullptr) : Json(inherited == Inherited::Yes);
  role["from_session"] = opt_json(from_session);
  h["role"] = std::move(role);
  return h;
}

// Turns the hygiene object into one line, such as "hygiene: 3 of 5 checks applicable, 1 violation
// (check1_claim_before_read at call 4)". It reads the JSON and not the check results, and missing
// members fall back to defaults instead of failing.
std::string render_hygiene_line(const Json& h) {
  if (!is_text(h, "state", "measured")) {
    const Json& reason = member(h, "reason");
    return "hygiene: unmeasurable (" + (reason.is_string() ? reason.get<std::string>() : "reading unavailable") + ")";
  }
  const Json& violations = member(h, "violations");
  const std::size_t n = violations.is_array() ? violations.size() : 0;
  std::string line = "hygiene: " + std::to_string(whole(member(h, "applicable")).value_or(0)) + " of " +
                     std::to_string(whole(member(h, "declared")).value_or(kDeclaredChecks)) +
                     " checks applicable, " + std::to_string(n) + (n == 1 ? " violation" : " violations");
  if (n > 0) {
    std::vector<std::string> worded;
    for (const Json& v : violations) {
      const Json& check = member(v, "check");
      std::string w = check.is_string() ? check.get<std::string>() : std::string("unknown check");
      // The number is the entry's zero-based position in the transcript's entry list, where text
      // entries count as well as tool calls. A violation without an index is named alone.
      if (const auto index = whole(member(v, "index"))) w += " at call " + std::to_string(*index);
      worded.push_back(std::move(w));
    }
    line += " (" + text::join(worded, ", ") + ")";
  }
  const Json& role = member(h, "role");
  const Json& inherited = member(role, "inherited");
  const Json& from = member(role, "from_session");
  // Compared with true and false themselves, so a null or missing value adds no words.
  if (inherited == Json(true))
    line += from.is_string() ? "; team inherited from " + from.get<std::string>() : std::string("; team inherited");
  else if (inherited == Json(false))
    line += "; team not inherited";
  return line;
}

std::string_view state_word(BoundState s) {
  switch (s) {
    case BoundState::exceeded: return "exceeded";
    case BoundState::within: return "within";
    case BoundState::unmeasured: return "unmeasured";
    case BoundState::absent: return "absent";
  }
  // Reached if the enum holds a value outside its named states; the switch has no default, so a
  // compiler can warn when a new state has no case.
  return "absent";
}

Json BoundRow::json() const {
  Json j = Json::object();
  j["name"] = std::string(name);
  j["value"] = opt_json(value);
  j["ceiling"] = opt_json(ceiling);
  j["state"] = std::string(state_word(state));
  return j;
}

// Builds the four rows in a fixed order, which the report and the summary keep. States set here
// take the counts at face value; verdict later lowers some of them when the journals miss part of
// the tenure.
std::vector<BoundRow> bound_rows(const VerdictInputs& in, const VerdictReadings& readings, std::uint64_t compactions) {
  // A ceiling of 0 in the manifest means that none is set. Without this step a first respawn would
  // already exceed it.
  const auto ceiling_of = [](std::uint64_t c) { return c == 0 ? std::nullopt : std::optional<std::uint64_t>(c); };
  const auto within_ceiling = [](const BoundRow& row) {
    if (!row.value || !row.ceiling) return BoundState::absent;
    // The ceiling itself is allowed: 3 respawns of 3 are within, 4 are exceeded.
    return *row.value <= *row.ceiling ? BoundState::within : BoundState::exceeded;
  };
  std::vector<BoundRow> rows;
  const auto& m = in.manifest;

  BoundRow iterations{"iterations", readings.fires, ceiling_of(m.budget_max_iterations), BoundState::absent};
  // The loop ends once fires + 1 reaches the ceiling, so the bound is spent one fire early.
  if (iterations.ceiling) {
    // With a ceiling of 10, 8 fires give 9 and are within, while 9 fires give 10 and are exceeded.
    // At the largest value the sum would wrap to 0 and read as within, so it is held there.
    const std::uint64_t next = readings.fires == UINT64_MAX ? UINT64_MAX : readings.fires + 1;
    iterations.state = next < *iterations.ceiling ? BoundState::within : BoundState::exceeded;
  }
  rows.push_back(iterations);

  BoundRow respawns{"respawns", m.respawn_count, ceiling_of(m.respawn_ceiling), BoundState::absent};
  respawns.state = within_ceiling(respawns);
  rows.push_back(respawns);

  BoundRow comp{"compactions", std::nullopt, ceiling_of(in.compaction_ceiling), BoundState::absent};
  // Without a harness session the count has no source, so the value stays empty and the row
  // becomes absent instead of showing a zero.
  if (!m.harness_session_id.empty()) comp.value = compactions;
  comp.state = within_ceiling(comp);
  rows.push_back(comp);

  BoundRow cap{"block_cap", std::nullopt, std::nullopt, BoundState::absent};
  if (readings.block_cap) {
    cap.value = readings.block_cap->first;
    // A recorded cap has no ceiling to be compared with, so "within" means here that the setting
    // was found. within_ceiling would call the same row absent.
    cap.state = BoundState::within;
  }
  rows.push_back(cap);
  return rows;
}

std::string_view verdict_word(Verdict v) {
  switch (v) {
    case Verdict::Converging: return "converging";
    case Verdict::Stalled: return "stalled";
    case Verdict::Degraded: return "degraded";
    case Verdict::Unknown: return "unknown";
  }
  return "unknown";
}

// Changes the rows it is given, so it must run before they are summed up or written out. The order
// of the tests is the ranking: an exceeded bound gives degraded even when check-ins are stale, and
// stale check-ins give unknown before a stall is considered.
Verdict verdict(std::vector<BoundRow>& rows, bool lifetime_partial, bool checkins_stale,
                std::uint64_t inherited_undelivered, std::uint64_t inherited_closed_in_window,
                std::optional<std::int64_t> last_actionable) {
  // Counts from stores that miss part of the tenure cannot say a bound holds;
  // the block cap is a setting read, not a count, so it stands.
  if (lifetime_partial)
    for (auto& row : rows)
      if (row.state == BoundState::within && row.name != "block_cap") row.state = BoundState::unmeasured;
  // Exceeded rows were left alone by the step above: events missing from the journals could only
  // raise a count that is already over.
  if (std::any_of(rows.begin(), rows.end(), [](const BoundRow& r) { return r.state == BoundState::exceeded; }))
    return Verdict::Degraded;
  if (checkins_stale) return Verdict::Unknown;
  // An empty optional does not equal 0, so a lead whose last loop check is missing or has no
  // usable count is not called stalled.
  if (inherited_undelivered > 0 && inherited_closed_in_window == 0 && last_actionable == std::int64_t{0})
    return Verdict::Stalled;
  return Verdict::Converging;
}

// Groups the rows that are not within, for example "degraded (exceeded: iterations 9 of 10;
// absent: compactions, block_cap)". With every row within, the verdict word stands alone. The
// states must already be those verdict has settled.
std::string bound_summary(Verdict v, const std::vector<BoundRow>& rows) {
  std::vector<std::string> exceeded, unmeasured, absent;
  for (const auto& row : rows) {
    const std::string name(row.name);
    if (row.state == BoundState::exceeded) {
      if (!row.value)
        exceeded.push_back(name + " ?");
      else if (!row.ceiling)
        exceeded.push_back(name + " " + std::to_string(*row.value));
      else
        exceeded.push_back(name + " " + std::to_string(*row.value) + " of " + std::to_string(*row.ceiling));
    } else if (row.state == BoundState::unmeasured) {
      unmeasured.push_back(name);
    } else if (row.state == BoundState::absent) {
      absent.push_back(name);
    }
  }
  std::vector<std::string> parts;
  if (!exceeded.empty()) parts.push_back("exceeded: " + text::join(exceeded, ", "));
  if (!unmeasured.empty()) parts.push_back("unmeasured: " + text::join(unmeasured, ", "));
  if (!absent.empty()) parts.push_back("absent: " + text::join(absent, ", "));
  std::string out(verdict_word(v));
  if (!parts.empty()) out += " (" + text::join(parts, "; ") + ")";
  return out;
}

// Reads nothing but the JSON report, so the text cannot disagree with the --json output. A key
// renamed in run_lead_verdict has to be renamed here too, because a missing member shows as null
// or blank and raises no error.
std::string verdict_text(const Json& r) {
  std::vector<std::string> lines;
  lines.push_back("verdict: " + text_of(r, "verdict"));
  lines.push_back("manifest: " + text_of(member(r, "manifest"), "path"));
  if (const Json& bounds = member(r, "bounds"); bounds.is_array())
    for (const Json& row : bounds) lines.push_back(bound_line(row));
  const Json& journals = member(r, "journals");
  lines.push_back("readings: " + dumped(member(r, "fires")) + " fire(s), loop check-ins " + dumped(member(r, "checkins")) +
                  " (expected: " + dumped(member(r, "checkins_expected")) + ", stale: " +
                  dumped(member(r, "checkins_stale")) + "), compactions " + dumped(member(r, "compactions")) + " (" +
                  text_of(r, "compactions_source") + "), inherited undelivered " +
                  dumped(member(r, "inherited_undelivered")) + ", closed in window " +
                  dumped(member(r, "inherited_closed_in_window")) + ", scanned " + dumped(member(r, "scanned")) +
                  " rows across " + std::to_string(journals.is_array() ? journals.size() : 0) + " journal(s)");
  if (is_text(r, "lifetime", "partial"))
    lines.push_back("lifetime partial: complete since " +
                    shown(member(member(r, "coverage"), "complete_since"), "?"));
  if (const Json& e = member(r, "compactions_error"); e.is_string())
    lines.push_back("compactions read: " + e.get<std::string>());
  lines.push_back(term_line(member(r, "term")));
  lines.push_back(render_hygiene_line(member(r, "hygiene")));
  return text::join(lines, "\n") + "\n";
}

// Returns 2 for bad arguments, 1 when the inputs cannot be resolved or a journal cannot be read,
// and 0 once a report is printed. A degraded or stalled lead also gives 0, so a caller must read
// the verdict and not the exit code.
int run_lead_verdict(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::optional<fs::path> cwd, manifest;
  std::optional<std::string> scope;
  std::vector<fs::path> journals;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--verdict") continue;
    if (a == "--json" || a == "-J") {
      json = true;
      continue;
    }
    const bool takes_value = a == "--cwd" || a == "--events-path" || a == "--scope" || a == "--manifest";
    // A value flag that stands last, with nothing after it, is refused by the same message as an
    // unknown flag.
    if (!takes_value || i + 1 >= args.size()) {
      err << kPrefix << "unknown flag " << a << "\n" << kUsage << "\n";
      return 2;
    }
    // The next argument is taken as the value whatever it looks like, even if it starts with
    // dashes. A repeated --events-path adds a journal, while for the other flags the last one
    // wins.
    const std::string& value = args[++i];
    if (a == "--cwd")
      cwd = value;
    else if (a == "--events-path")
      journals.emplace_back(value);
    else if (a == "--scope")
      scope = value;
    else
      manifest = value;
  }
  if (!cwd || journals.empty()) {
    err << kPrefix << "--cwd and --events-path are required\n";
    return 2;
  }

  auto resolved = lead_verdict_inputs::resolve_verdict_inputs(*cwd, scope, manifest,
                                                              paths::AgentsHome::from_env().registry_json());
  if (!resolved) {
    err << kPrefix << resolved.error() << "\n";
    return 1;
  }
  const VerdictInputs& in = *resolved;
  const auto& m = in.manifest;
  const lead_termination::LeadManifest view = team_names::lead_view(m);
  // A start time that does not parse gives nullopt. The command goes on, but the lifetime then
  // counts as partial.
  const std::optional<std::int64_t> tenure_start_ms = epoch_ms(view.created_at);

  auto scanned = scan_readings(journals, in.scope, m.jiv_id, m.harness_session_id, view.created_at, err);
  if (!scanned) {
    err << kPrefix << scanned.error().string() << ": unreadable journal\n";
    return 1;
  }
  const VerdictReadings& readings = *scanned;
  const Lifetime life = lifetime(journals, tenure_start_ms);
  const Checkins checkins = checkin_state(in, readings.checkins, readings.last_checkin_s);
  const Compactions comp =
      compactions_reading(in.harness, view.harness_session_id, tenure_start_ms, readings.journal_compactions);

  const lead_term::TermReading term = term_reading(in, view);
  Json hygiene = hygiene_reading(in.harness, m.harness_session_id, m.shape, in.inherited, in.from_session);

  // Takes the settled compaction count and not the journal's own, so the bound and the reported
  // source agree.
  std::vector<BoundRow> rows = bound_rows(in, readings, comp.count);
  // From here on the rows hold their final states, which the summary and the bounds array below
  // both depend on.
  const Verdict v = verdict(rows, life.partial, checkins.stale, in.inherited_undelivered,
                            in.inherited_closed_in_window, readings.last_actionable());
  // Goes to the error stream so that the JSON on the output stream stays parseable; the report
  // carries the same text under harness_disagreement.
  if (in.harness_disagreement) err << "lead-history --verdict: harness disagreement: " << *in.harness_disagreement << "\n";

  Json r = Json::object();
  r["scope"] = in.scope;
  r["verdict"] = std::string(verdict_word(v));
  r["summary"] = bound_summary(v, rows);
  r["bounds"] = Json::array();
  for (const auto& row : rows) r["bounds"].push_back(row.json());
  r["lifetime"] = life.partial ? "partial" : "measured";
  r["harness"] = in.harness;
  r["harness_source"] = in.harness_source;
  r["harness_disagreement"] = opt_json(in.harness_disagreement);
  Json coverage = Json::object();
  coverage["status"] = life.status;
  coverage["complete_since"] = coverage_time(life.complete_since_ms);
  r["coverage"] = std::move(coverage);
  r["inherited_undelivered"] = in.inherited_undelivered;
  r["filed_undelivered"] = in.filed_undelivered;
  r["inherited_closed_in_window"] = in.inherited_closed_in_window;
  r["generation_start"] = in.generation_start;
  r["generation_start_source"] = in.generation_start_source;
  r["hygiene"] = std::move(hygiene);
  r["window"] = in.window;
  r["fires"] = readings.fires;
  const auto last = readings.last_actionable();
  // Null means that no usable count was found, which differs from a last check that found 0
  // actionable items.
  r["last_actionable"] = last ? Json(*last) : Json(nullptr);
  r["compactions"] = comp.count;
  r["compactions_source"] = comp.source;
  r["compactions_error"] = opt_json(comp.error);
  r["checkins"] = readings.checkins;
  r["checkins_expected"] = checkins.expected;
  r["checkins_stale"] = checkins.stale;
  r["nudges"] = readings.nudges;
  r["terminations"] = Json::array();
  for (const auto& [reason, count] : readings.termination_tally()) {
    Json t = Json::object();
    t["reason"] = reason;
    t["count"] = count;
    r["terminations"].push_back(std::move(t));
  }
  if (readings.block_cap) {
    Json cap = Json::object();
    cap["value"] = readings.block_cap->first;
    cap["source"] = readings.block_cap->second;
    r["block_cap"] = std::move(cap);
  } else {
    r["block_cap"] = nullptr;
  }
  // Taken from the lead view, the same start the scan and the coverage test used, while the
  // manifest object below records the manifest's own created_at.
  r["lead_started_at"] = text_or_null(view.created_at);
  r["term"] = term_json(term);
  Json man = Json::object();
  man["path"] = paths::display_lossy(in.manifest_path);
  man["jiv_id"] = m.jiv_id;
  man["created_at"] = text_or_null(m.created_at);
  man["max_iterations"] = m.budget_max_iterations;
  man["respawn_count"] = m.respawn_count;
  man["respawn_ceiling"] = m.respawn_ceiling;
  r["manifest"] = std::move(man);
  r["scanned"] = readings.scanned;
  r["duplicates"] = readings.duplicates;
  r["skipped"] = readings.skipped;
  r["journals"] = Json::array();
  for (const auto& j : readings.journals) {
    Json e = Json::object();
    e["path"] = j.path;
    e["scanned"] = j.scanned;
    e["skipped"] = j.skipped;
    r["journals"].push_back(std::move(e));
  }

  if (json)
    out << json_text::indented_dumps(r, 2, false) << "\n";
  else
    out << verdict_text(r);
  return 0;
}

}  // namespace jiv::lead_history
