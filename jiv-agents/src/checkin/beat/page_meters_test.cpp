/*
 * Checks the meter lines of the check-in page, the comparison with the last beat, the main CI
 * lines and the correction line. JSON text becomes Reading objects, which go through render into
 * render_lines_with together with the data object and the previous row, if there is one. Expected
 * lines must stand in the page as one consecutive block, so a case that includes a neighbouring
 * line also pins where a section ends. The main CI test fixes the clock first, because the ages of
 * stale runs depend on the current time.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/time_text/testing/fixed_clock.h"
#include "checkin/beat/page.h"
#include "intel/meters/correction_meter.h"
#include "merge/main_ci/main_ci.h"

namespace jiv::lead_checkin {
namespace testing_meters {

// One reading of a table case. With ok true the text is parsed as JSON, so a plain word needs its
// own quotes; with ok false it is passed on as it is.
struct R {
  const char* name;
  bool ok;
  const char* text;  // a value as JSON text, or a failure text
};

std::vector<Reading> readings_of(const std::vector<R>& rows) {
  std::vector<Reading> out;
  for (const auto& r : rows)
    out.push_back(r.ok ? Reading::of_value(r.name, Json::parse(r.text)) : Reading::failed(r.name, r.text));
  return out;
}

std::string shown(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  | " + l + "\n";
  return out;
}

// Fixes the scope to a and the change text to shipped x, so only the readings, data, previous row
// and note vary. A null previous means that there is no earlier beat.
std::vector<std::string> render(const std::vector<Reading>& readings, const Json& data, const Json* previous,
                                std::string_view note) {
  static const LineupInput lineup;
  return render_lines_with(PageInput{"a", readings, data, previous, note, "shipped x", lineup});
}

// Tells whether run stands in lines as consecutive lines. An empty run is found in any page that
// has a line, so a case must name at least one.
bool has_run(const std::vector<std::string>& lines, const std::vector<std::string>& run) {
  return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

namespace {

TEST(CheckinPageMeters, SectionForms) {
  // A case renders a page of its own, with no note. The readings and the data object are separate
  // inputs: the wake counts come from the wake_meter reading, while wake_over comes from data.
  struct Case {
    const char* what;
    std::vector<R> readings;
    const char* data;
    const char* previous;  // the previous row as JSON text, or null for none
    std::vector<std::string> run;
    std::vector<std::string> absent = {};
  };
  // Values of the wrong type or sign fall back. The text "true" does not set refusal_rate_rising,
  // so UNMEASURED shows; asks of -1 shows as 0; ages -1 and 2.5 show as a question mark. The rate
  // 0.125 prints as 12.5%, and 7 machine to 2 user wakes as 3.5. The state root list stops at five
  // names, but its tail follows the count: 7 gives one, 3 gives none although six names are
  // listed. Coverage 30 plus the two failed names that are text gives 32; the number 4 is not
  // counted.
  const Case cases[] = {
      {"prompt parked: the rows' lines, rows without a text line give none",
       {{"prompt_parked", true, R"({"rows":[{"line":"w1 parked on a prompt"},{"line":null},{"holder":"w2"}]})"}},
       "{}",
       nullptr,
       {"w1 parked on a prompt", "refusal_rate: 0.0% (-/- last - calls)"}},
      {"prompt parked: a failure",
       {{"prompt_parked", false, "registry unreadable"}},
       "{}",
       nullptr,
       {"READER FAILED prompt_parked: registry unreadable", "refusal_rate: 0.0% (-/- last - calls)"}},
      {"refusal rate: one digit after the point, RISING wins over UNMEASURED, then load-free",
       {{"refusal_rate", true, R"({"rate":0.125,"refused":1,"total":8,"window":200})"}},
       R"({"refusal_rate_rising":true,"refusal_rate_trend_unmeasured":true,"load_discounted":true})",
       nullptr,
       {"refusal_rate: 12.5% (1/8 last 200 calls) - RISING (handoff signal) (load-free: timeouts and gate refusals "
        "dropped)"}},
      {"refusal rate: the trend cannot be read yet",
       {{"refusal_rate", true, R"({"rate":1,"refused":8,"total":8,"window":200})"}},
       R"({"refusal_rate_rising":"true","refusal_rate_trend_unmeasured":true})",
       nullptr,
       {"refusal_rate: 100.0% (8/8 last 200 calls) - UNMEASURED (needs two prior beats)"}},
      {"refusal rate: unmeasured",
       {{"refusal_rate", true, R"({"unmeasured":"no transcript store reader for harness gemini"})"}},
       "{}",
       nullptr,
       {"refusal_rate: unmeasured (no transcript store reader for harness gemini)"}},
      {"refusal rate: a failure",
       {{"refusal_rate", false, "no session id resolved from the ambient environment"}},
       "{}",
       nullptr,
       {"READER FAILED refusal_rate: no session id resolved from the ambient environment"},
       {"refusal_rate:"}},
      {"pushback: routes written as a fraction are no routes",
       {{"pushback", true, R"({"routes":3.0,"overturned":1})"}},
       "{}",
       nullptr,
       {"pushback: no traced routes yet"}},
      {"pushback: the score",
       {{"pushback", true, R"({"routes":4,"overturned":1,"answered_self":2,"asks":-1,"score":0.25})"}},
       "{}",
       nullptr,
       {"pushback: 1/4 routes overturned (2 self, 0 escalate, 0 asks) = 25.0%"}},
      {"wake: a ratio, over the limit, tokens since the last beat",
       {{"wake_meter", true, R"({"machine":7,"user":2,"tokens_since":1200,"tokens_session":5000})"}},
       R"({"wake_over":true})",
       R"({"ts":"2026-01-01T00:00:00Z","data":{}})",
       {"wake_ratio: 7 machine / 2 user wakes = 3.5 to 1 - OVER 3 to 1",
        "subagent_tokens: 1200 since last beat (5000 this session)"}},
      {"wake: no user wakes, and a previous row without a text ts counts as none",
       {{"wake_meter", true, R"({"machine":3})"}},
       "{}",
       R"({"ts":5,"data":{}})",
       {"wake_ratio: 3 machine / 0 user wakes = n/a", "subagent_tokens: - since session start (- this session)"}},
      {"wake: unmeasured gives no tokens line",
       {{"wake_meter", true, R"({"unmeasured":"no transcript"})"}},
       "{}",
       nullptr,
       {"wake_ratio: unmeasured (no transcript)"},
       {"subagent_tokens:"}},
      {"drain: the data's undelivered count",
       {{"drain", true, "{}"}},
       R"({"undelivered":4})",
       nullptr,
       {"drain: undelivered 4"}},
      {"drain: a failure", {{"drain", false, "jiv hung"}}, R"({"undelivered":4})", nullptr, {"READER FAILED drain: jiv hung"},
       {"drain:"}},
      {"control plane: a heading and the attention texts",
       {},
       R"({"control_plane_attention":["arm tick overdue",3,"daemon down"]})",
       nullptr,
       {"control plane:", "  arm tick overdue", "  daemon down"}},
      {"self hold: a live clock with its end and a do-not-disturb label",
       {{"self_hold", true, R"({"clock_live":true,"clock_until":"12:00","delivery_policy":"inject"})"}},
       "{}",
       nullptr,
       {"self_hold: clock active until 12:00; delivery_policy inject", "attention: DND on"}},
      {"self hold: an idle clock with its end",
       {{"self_hold", true, R"({"clock_live":false,"clock_until":"12:00"})"}},
       "{}",
       nullptr,
       {"self_hold: clock inactive (until 12:00); delivery_policy none", "state_root_drift: clean"}},
      {"state root: seven undocumented list five and a tail",
       {{"state_root_drift", true, R"({"undocumented":7,"entries":["a","b","c","d","e","f","g"]})"}},
       "{}",
       nullptr,
       {"state_root_drift: 7 undocumented top-level entries: a, b, c, d, e, ..."}},
      {"state root: the tail follows the count, not the list",
       {{"state_root_drift", true, R"({"undocumented":3,"entries":["a","b","c","d","e","f"]})"}},
       "{}",
       nullptr,
       {"state_root_drift: 3 undocumented top-level entries: a, b, c, d, e"}},
      {"parked: rows with their remedy, missing parts shown as the rules say",
       {{"parked", true,
         R"({"rows":[{"key":"o/r#5","reason_detail":"ci red","age_hours":3,"node":"n1"},)"
         R"({"age_hours":-1},{"key":"o/r#6","age_hours":2.5}]})"}},
       "{}",
       nullptr,
       {"parked:", "  o/r#5 ci red (3h, node n1); remedy: jiv-agents pr-park unpark o/r#5",
        "  ?  (?, node -); remedy: jiv-agents pr-park unpark ?",
        "  o/r#6  (?, node -); remedy: jiv-agents pr-park unpark o/r#6"}},
      {"parked: no rows", {{"parked", true, R"({"rows":[]})"}}, "{}", nullptr, {"parked: none"}},
      {"coverage: a failed reader missing from the readings shows empty parentheses",
       {{"drain", false, "jiv hung"}},
       R"({"coverage":30,"readers_failed":["drain","ghost",4]})",
       nullptr,
       {"coverage: 30 of 32 readings ok", "failed readers: drain (jiv hung), ghost ()"}},
  };
  for (const auto& c : cases) {
    // The optional owns the parsed row while render uses a pointer to it. A null text in the case
    // leaves it empty and turns into a null pointer.
    const std::optional<Json> previous =
        c.previous == nullptr ? std::nullopt : std::optional<Json>(Json::parse(c.previous));
    const auto lines = render(readings_of(c.readings), Json::parse(c.data), previous ? &*previous : nullptr, "");
    EXPECT_TRUE(has_run(lines, c.run)) << c.what << "\n" << shown(lines);
    // rfind with position 0 can match only at the start of a line, so READER FAILED refusal_rate:
    // does not count as a line that starts with refusal_rate:.
    for (const auto& prefix : c.absent)
      for (const auto& line : lines) EXPECT_NE(line.rfind(prefix, 0), 0u) << c.what << ": " << line;
    EXPECT_EQ(lines.back(), "change: shipped x") << c.what;
  }
}

// Pins which answer wins when several fit: a note first, then a missing row, then missing keys,
// and last the list of values.
TEST(CheckinPageMeters, ComparisonWithTheLastBeat) {
  // The eleven compared keys. owned_active is null here, and a key that holds null still counts as
  // present.
  const std::string all_keys =
      R"({"open_prs":1,"free_claim_no_driver":0,"blocked":2,"escalations_open":0,"escalations_overdue":0,)"
      R"("owned_active":null,"live_workers":3,"undelivered":0,"held_open":1,"blueprint_running":1,)"
      R"("blueprint_ceiling":4})";
  const std::string without_held =
      R"({"open_prs":1,"free_claim_no_driver":0,"blocked":2,"escalations_open":0,"escalations_overdue":0,)"
      R"("owned_active":null,"live_workers":3,"undelivered":0,"blueprint_running":1,"blueprint_ceiling":4})";
  struct Case {
    const char* what;
    std::optional<std::string> previous;
    std::string note;
    std::string data;
    std::string line;
  };
  // The list of values follows the keys that the current data holds. blocked goes from the number
  // 2 to the text 2, which keeps its quotes; held_open is listed though it stays at 1;
  // free_claim_no_driver is left out because the current data lacks it. With none of the keys only
  // the head remains, and its parentheses are empty when the row has no ts.
  const Case cases[] = {
      {"a note wins over a missing row", std::nullopt, "journal unreadable", "{}",
       "vs last beat: unmeasured (journal unreadable)"},
      {"a note wins over a row", R"({"ts":"t0","data":)" + all_keys + "}", "journal unreadable", all_keys,
       "vs last beat: unmeasured (journal unreadable)"},
      {"no row", std::nullopt, "", all_keys, "vs last beat: none, this is the first canonical beat for this scope"},
      {"a row that lacks one key", R"({"ts":"t0","data":)" + without_held + "}", "", all_keys,
       "vs last beat: unmeasured (previous row lacks held_open)"},
      {"a row without data lacks every key", R"({"ts":"t0"})", "", all_keys,
       "vs last beat: unmeasured (previous row lacks open_prs, free_claim_no_driver, blocked, escalations_open, "
       "escalations_overdue, owned_active, live_workers, undelivered, held_open, blueprint_running, "
       "blueprint_ceiling)"},
      {"every key the current data holds, moved or not", R"({"ts":"t0","data":)" + all_keys + "}", "",
       R"({"open_prs":2,"blocked":"2","owned_active":5,"held_open":1})",
       R"(vs last beat (t0): open_prs 1 -> 2, blocked 2 -> "2", owned_active null -> 5, held_open 1 -> 1)"},
      {"a row without ts, and current data without any compared key", R"({"data":)" + all_keys + "}", "", "{}",
       "vs last beat (): "},
  };
  for (const auto& c : cases) {
    const std::optional<Json> previous = c.previous ? std::optional<Json>(Json::parse(*c.previous)) : std::nullopt;
    const auto lines = render({}, Json::parse(c.data), previous ? &*previous : nullptr, c.note);
    // Two lines are needed before the index below, as size() - 2 would wrap round on a shorter
    // list.
    ASSERT_GE(lines.size(), 2u);
    // The comparison is the last line but one, with the change line after it.
    EXPECT_EQ(lines[lines.size() - 2], c.line) << c.what << "\n" << shown(lines);
  }
}

// The stale runs are aged against the clock, which is the one input the page
// reads besides its arguments.
TEST(CheckinPageMeters, MainCiShowsItsVerdictAndItsStaleRunsAgedByTheClock) {
  const auto now = time_text::parse_rfc3339("2026-03-04T12:00:00Z");
  ASSERT_TRUE(now);
  // Must be in place before render runs, since the page takes the time from the clock and not from
  // PageInput.
  time_text::testing::FixedClock clock(*now);
  // From noon on 1 March to noon on 4 March is three days, hence 3d old. The second stale row has
  // neither workflow nor created_at and must still give a line.
  const Json data = Json::parse(
      R"({"main_ci":{"verdict":"red","workflow":"ci","sha":"abc1234",)"
      R"("stale":[{"workflow":"nightly","sha":"def","created_at":"2026-03-01T12:00:00Z"},{"sha":"x"}]}})");
  // The reading is an empty object: the verdict and the stale runs come from data, and the reading
  // only says that the reader worked.
  const auto lines = render(readings_of({{"main_ci", true, "{}"}}), data, nullptr, "");
  const Json& ci = data["main_ci"];
  // The expected lines come from the main_ci renderers themselves, so this comparison checks
  // place, order and clock rather than wording.
  std::vector<std::string> run = {"main ci: " + main_ci::main_ci_render(ci)};
  for (auto& l : main_ci::main_ci_stale_lines(ci["stale"], *now)) run.push_back(l);
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(run[1], "main ci stale: nightly at def (3d old)");
  EXPECT_TRUE(has_run(lines, run)) << shown(lines);

  // The data still holds the verdict, but a failed reading puts its failure line in place of the
  // whole block, directly between drain and control plane.
  const auto failed = render(readings_of({{"main_ci", false, "gh missing"}}), data, nullptr, "");
  EXPECT_TRUE(has_run(failed, {"drain: undelivered -", "READER FAILED main_ci: gh missing", "control plane: ok"}))
      << shown(failed);
}

// Covers a value, no reading and a failure. In all three the drain line must follow directly.
TEST(CheckinPageMeters, SelfCorrectionLineStandsBetweenWakeAndDrain) {
  const char* value = R"({"unmeasured":"no compaction windows"})";
  const auto lines = render(readings_of({{"correction_meter", true, value}}), Json::object(), nullptr, "");
  EXPECT_TRUE(has_run(lines, {"subagent_tokens: - since session start (- this session)",
                              correction_meter::render_line(Json::parse(value)), "drain: undelivered -"}))
      << shown(lines);
  // Without a reading the line is the one that render_line gives for JSON null.
  const auto absent = render({}, Json::object(), nullptr, "");
  EXPECT_TRUE(has_run(absent, {correction_meter::render_line(Json(nullptr)), "drain: undelivered -"})) << shown(absent);
  const auto failed = render(readings_of({{"correction_meter", false, "no transcript"}}), Json::object(), nullptr, "");
  EXPECT_TRUE(has_run(failed, {"READER FAILED correction_meter: no transcript", "drain: undelivered -"}))
      << shown(failed);
}

}  // namespace
}  // namespace testing_meters
}  // namespace jiv::lead_checkin
