/*
 * Helpers for deciding whether a lead should stop and for wording the outcome: they parse its
 * manifest, hold fire counts and its term against limits, look for an unanswered stand-down turn,
 * and build the JSON bodies and messages. parse_lead_manifest yields the LeadManifest that the
 * gate and the term reading take; the gate uses its session id, the reading its term and creation
 * time. Nothing is kept between calls, and results are handed back as return values. The two
 * checks treat failure differently: a failed lookup lets the gate pass with a note on the error
 * stream, while a term that cannot be read becomes a state of its own.
 */
#include "lead/termination/lead_termination.h"

#include <chrono>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "feed/operator_turns/operator_turns.h"
#include "session/compaction/compaction.h"

namespace jiv::lead_escalation {

namespace {
// Commas in the scope become '+', so "a,b" after "reading:undelivered:" gives
// "reading:undelivered:a+b". Scopes that differ only in these two characters get the same text.
std::string with_scope(std::string_view prefix, std::string_view scope) {
  std::string s(scope);
  for (char& c : s)
    if (c == ',') c = '+';
  return std::string(prefix) + s;
}
}  // namespace

std::string reading_term_reached() { return "reading:term-reached"; }
std::string reading_term_unreadable() { return "reading:term-unreadable"; }
std::string reading_board_unreadable() { return "reading:board-unreadable"; }
std::string reading_sources_unreadable() { return "reading:sources-unreadable"; }
std::string reading_questions_unreadable() { return "reading:questions-unreadable"; }
std::string reading_stale_team_doc() { return "reading:stale-team-doc"; }
std::string reading_undelivered(std::string_view scope) { return with_scope("reading:undelivered:", scope); }
std::string reading_delivery_unreadable(std::string_view scope) {
  return with_scope("reading:delivery-unreadable:", scope);
}

}  // namespace jiv::lead_escalation

namespace jiv::lead_termination {

using Json = nlohmann::ordered_json;

// The message goes out under both `reason` and `message`; the cause of an ending is
// `termination_reason`, null when none is given.
std::string lead_output(std::string_view decision, std::optional<TerminationReason> reason, std::string_view message,
                        std::int64_t actionable, std::uint64_t fires) {
  Json out = Json::object();
  out["driver"] = "lead";
  out["decision"] = std::string(decision);
  out["termination_reason"] = reason ? Json(std::string(run_outcome::name_of(*reason))) : Json(nullptr);
  out["reason"] = std::string(message);
  out["message"] = std::string(message);
  out["actionable"] = actionable;
  out["fires"] = fires;
  // -1 keeps the JSON on one line. Invalid UTF-8 in a message is replaced, where the default
  // handler would throw and lose the whole output.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The counts are those before the current fire, so one is added before comparing. The ceiling is
// tested first, and a fire that meets both limits ends as Budget.
std::optional<Breach> bound_breached(std::uint64_t fires, std::uint64_t streak, std::uint64_t ceiling,
                                     std::string_view message) {
  // Counts read from the journal: one at the top of the range must not wrap to 0.
  const auto next = [](std::uint64_t n) { return n == UINT64_MAX ? n : n + 1; };
  // With a ceiling of 10, 9 earlier fires breach and 8 do not; a ceiling of 0 breaches at once.
  // This breach carries the streak as given, the one below carries it counted up.
  if (next(fires) >= ceiling)
    return Breach{TerminationReason::Budget,
                  std::to_string(next(fires)) + " fires reached the manifest ceiling of " + std::to_string(ceiling) +
                      "; " + std::string(message),
                  streak};
  // A streak of 2 becomes 3 and breaches; a streak of 1 becomes 2 and does not.
  if (next(streak) >= 3)
    return Breach{TerminationReason::NoProgress,
                  std::to_string(next(streak)) + " fires with nothing cleared; " + std::string(message), next(streak)};
  return std::nullopt;
}

// The id list stays empty and `cleared` false whatever `actionable` is: the body gives the number
// alone.
Json lead_quiet_body(std::string_view session_id, std::int64_t actionable) {
  Json d = Json::object();
  d["session_id"] = std::string(session_id);
  d["actionable"] = actionable;
  d["actionable_ids"] = Json::array();
  d["cleared"] = false;
  return d;
}

// A delivery error takes precedence, and the count is then left out of the text.
std::string lead_quiet_message(std::uint64_t undelivered, const std::optional<std::string>& delivery_error) {
  if (delivery_error)
    return "board quiet but scope delivery is unreadable: " + *delivery_error + "; blocking completion";
  return "board quiet; " + std::to_string(undelivered) +
         " scope nodes still undelivered (drive each scope node to done or superseded to drain)";
}

// `drained` is written as `cleared`, the key that lead_quiet_body fixes at false.
Json lead_undelivered_body(std::string_view session_id, std::uint64_t undelivered, bool drained) {
  Json d = Json::object();
  d["session_id"] = std::string(session_id);
  d["actionable"] = 0;
  d["undelivered"] = undelivered;
  d["actionable_ids"] = Json::array();
  d["cleared"] = drained;
  return d;
}

// Starts with "; " so that it can be appended to a message: "a" and "b" give "; not read: a, b",
// and an empty list adds nothing.
std::string not_read_receipt(const std::vector<std::string>& not_read) {
  if (not_read.empty()) return {};
  std::string out = "; not read: ";
  for (size_t i = 0; i < not_read.size(); ++i) out += (i ? ", " : "") + not_read[i];
  return out;
}

// Fails only when there is no "---" line or no `jiv_id`; other missing keys keep their defaults.
// For a repeated key the last line counts, except where its value is unusable as described below.
std::optional<LeadManifest> parse_lead_manifest(std::string_view text) {
  // Strips every quote at either end, paired or not, so a value with one stray quote reads like a
  // quoted one.
  const auto unquote = [](std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return v;
  };
  using M = LeadManifest;
  // Pointers to members tie a key to its field, so another plain text or count key needs just one
  // more row in these tables.
  static constexpr std::pair<std::string_view, std::string M::*> kTexts[] = {
      {"jiv_id", &M::jiv_id},          {"scope", &M::scope},           {"shape", &M::shape},
      {"harness", &M::harness},        {"created_at", &M::created_at}, {"term", &M::term},
      {"term_reason", &M::term_reason}};
  static constexpr std::pair<std::string_view, std::uint64_t M::*> kCounts[] = {
      {"budget_max_iterations", &M::budget_max_iterations},
      {"respawn_count", &M::respawn_count},
      {"respawn_ceiling", &M::respawn_ceiling}};
  LeadManifest m;
  bool opened = false;
  // A hand-edited file: lines before the opening "---" count, a missing
  // closing one reads to the end, and a bad line only keeps what was there.
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line == "---") {
      // The second "---" ends the manifest, so text after it is not read for keys even if it has
      // colons.
      if (opened) break;
      opened = true;
      continue;
    }
    // Only the first colon splits the line, so `term: span:4h` keeps "span:4h" as its value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, colon));
    const std::string_view raw = line.substr(colon + 1);
    const std::string value(unquote(text::trim(raw)));
    for (const auto& [name, field] : kTexts)
      if (key == name) m.*field = value;
    // A value that is not a number leaves the count as it was, either the default or what an
    // earlier line set.
    for (const auto& [name, field] : kCounts)
      if (key == name)
        if (auto n = text::parse_decimal<std::uint64_t>(value)) m.*field = *n;
    // Set even for an empty value, to tell a harness line that is present from one that is
    // missing.
    if (key == "harness") m.has_harness = true;
    // An empty or "null" session keeps the session an earlier line named.
    if (key == "harness_session_id" && !value.empty() && value != "null") m.harness_session_id = value;
    if (key == "queue") {
      // A second `queue` line replaces the first one's items. The loop works on the raw text
      // because quotes surround single items, and it drops empty ones: `"a", , b` gives a and b.
      m.queue.clear();
      for (std::string_view items = raw;;) {
        const size_t comma = items.find(',');
        if (auto id = unquote(text::trim(items.substr(0, comma))); !id.empty()) m.queue.emplace_back(id);
        if (comma == std::string_view::npos) break;
        items.remove_prefix(comma + 1);
      }
    }
  }
  if (!opened || m.jiv_id.empty()) return std::nullopt;
  return m;
}

Json drain_reserve_body(std::string_view session_id, std::string_view scope, std::uint64_t bound_ms,
                        std::uint64_t elapsed_ms, std::uint64_t remaining_budget_ms) {
  Json d = Json::object();
  d["session_id"] = std::string(session_id);
  d["scope"] = std::string(scope);
  d["bound_ms"] = bound_ms;
  d["elapsed_ms"] = elapsed_ms;
  d["remaining_budget_ms"] = remaining_budget_ms;
  return d;
}

}  // namespace jiv::lead_termination

namespace jiv::lead_termination {

// None means that nothing holds the lead, and covers four cases: no session, no capture directory,
// a failed lookup and no pending turn. The lookup is passed in, so the gate can run on other
// sources than the captured turns.
std::optional<StandDown> stand_down_gate(const LeadManifest& lead, const std::filesystem::path& transcript,
                                         const std::filesystem::path& cwd, const PendingStandDown& pending,
                                         std::ostream& err) {
  // Trimmed first, so a session made of blanks counts as none.
  const std::string session(text::trim(lead.harness_session_id));
  if (session.empty()) return std::nullopt;
  const auto dir = operator_turns::capture_dir(cwd);
  if (!dir) return std::nullopt;
  const double now_s = static_cast<double>(time_text::now_unix_ms()) / 1000.0;
  auto turns = pending(session, transcript, *dir, now_s);
  if (!turns) {
    err << "loop-check: stand-down gate skipped: " << turns.error() << "\n";
    return std::nullopt;
  }
  if (turns->empty()) return std::nullopt;
  // The first turn is reported in the order `pending` gives them; others have to wait for a later
  // call.
  const auto& [id, said] = turns->front();
  return StandDown{"operator stand-down turn " + id + " unacked",
                   "operator stand-down turn " + id + " is unacked: \"" + said +
                       "\". Answer it as a verdict on this lead, then run jiv inbox operator ack " + id +
                       " --outcome <nothing|law:<id>|node:<id>> --why \"<your verdict>\""};
}

// Runs the gate on the captured turns and the process's error stream, reducing each turn to the id
// and text the gate quotes.
std::optional<StandDown> stand_down_gate(const LeadManifest& lead, const std::filesystem::path& transcript,
                                         const std::filesystem::path& cwd) {
  const PendingStandDown captured = [](const std::string& session, const std::filesystem::path& t,
                                       const std::filesystem::path& dir, double now_s)
      -> Result<std::vector<std::pair<std::string, std::string>>, std::string> {
    auto turns = operator_turns::pending_stand_down(session, t, dir, now_s);
    if (!turns) return Err(turns.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& turn : *turns) out.emplace_back(std::move(turn.id), std::move(turn.text));
    return out;
  };
  return stand_down_gate(lead, transcript, cwd, captured, std_streams::err());
}

}  // namespace jiv::lead_termination

namespace jiv::lead_term {

Result<TermSpec, std::string> parse_spec(std::string_view spec) {
  auto bad = [&] {
    return Err("bad term spec " + text::debug_quoted(spec) + "; legal forms: span:<N>[smhd], compactions:<N>");
  };
  const std::string_view t = text::trim(spec, text::Blanks::Unicode);
  // Zero is refused like a bad number: reading() tests used >= limit, so a limit of 0 would be
  // reached at once.
  auto count = [](std::string_view digits) -> std::optional<std::uint64_t> {
    auto n = text::parse_decimal<std::uint64_t>(digits);
    if (!n || *n == 0) return std::nullopt;
    return n;
  };
  constexpr std::string_view kSpan = "span:", kCompactions = "compactions:";
  // The size test keeps `rest` non-empty, which back() needs to read the unit letter.
  if (t.starts_with(kSpan) && t.size() > kSpan.size()) {
    const std::string_view rest = t.substr(kSpan.size());
    const auto unit = time_text::unit_seconds(rest.back());
    if (!unit) return bad();
    auto n = count(rest.substr(0, rest.size() - 1));
    std::uint64_t seconds = 0;
    // A product that wrapped around would turn a huge span into a short one, so overflow makes the
    // spec bad. `n` is tested first because the multiplication reads it.
    if (!n || __builtin_mul_overflow(*n, *unit, &seconds)) return bad();
    return TermSpec{TermSpec::Kind::span, seconds};
  }
  if (t.starts_with(kCompactions) && t.size() > kCompactions.size()) {
    if (auto n = count(t.substr(kCompactions.size()))) return TermSpec{TermSpec::Kind::compactions, *n};
    return bad();
  }
  return bad();
}

// `within` leaves the switch for the final return, which also answers for a value outside the
// enum.
std::string_view TermReading::state_word() const {
  switch (state) {
    case State::reached:
      return "reached";
    case State::unreadable:
      return "unreadable";
    case State::within:
      break;
  }
  return "within";
}

// Failures come back as the unreadable state with the cause in `detail`. `declared` and `spec` are
// filled before anything can fail, so such a reading still tells which term was meant.
TermReading reading(const lead_termination::LeadManifest& lead, std::int64_t now_ms,
                    const std::optional<std::filesystem::path>& transcript) {
  TermReading r;
  std::string_view declared = text::trim(lead.term);
  r.declared = !declared.empty();
  // A blank term falls back to the default, and `declared` stays false to show that the manifest
  // did not choose it.
  r.spec = r.declared ? std::string(declared) : std::string(kDefaultTerm);
  const auto unreadable = [&](std::string why) {
    r.state = TermReading::State::unreadable;
    r.detail = std::move(why);
    return r;
  };
  auto spec = parse_spec(r.spec);
  if (!spec) return unreadable(spec.error());
  const auto created = time_text::parse_rfc3339(lead.created_at);
  // Needed for both kinds: a span is measured from this time, and compactions are counted from it.
  if (!created) return unreadable("manifest carries no readable created_at");
  std::uint64_t used = 0;
  if (spec->kind == TermSpec::Kind::span) {
    const std::int64_t created_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(created->time_since_epoch()).count();
    // Truncated toward zero; a created_at in the future has used nothing.
    const std::int64_t elapsed = (now_ms - created_ms) / 1000;
    used = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    // Whole hours are for display; the test below compares seconds. 7,100 of 7,200 seconds shows
    // "1h of 2h" and is still within, and a span under an hour shows "0h".
    r.used = std::to_string(used / 3600) + "h";
    r.limit = std::to_string(spec->value / 3600) + "h";
  } else {
    if (!transcript) return unreadable("no transcript available for a compactions term");
    // floor rounds down on both sides of 1970, so a creation time with a fraction is counted from
    // the start of its second.
    const std::int64_t created_s = std::chrono::floor<std::chrono::seconds>(created->time_since_epoch()).count();
    auto count = compaction::count_boundaries_since(*transcript, created_s);
    if (!count) return unreadable(transcript->string() + ": " + count.error());
    used = *count;
    r.used = std::to_string(used);
    r.limit = std::to_string(spec->value);
  }
  // Meeting the limit exactly counts as reached: a third compaction ends "compactions:3".
  r.state = used >= spec->value ? TermReading::State::reached : TermReading::State::within;
  r.detail = r.used + " of " + r.limit;
  return r;
}

}  // namespace jiv::lead_term

