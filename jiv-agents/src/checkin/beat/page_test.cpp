/*
 * Checks the check-in page section by section, then as a whole. JSON text in the tables becomes
 * Reading objects, and render passes them with the data object, the previous row and the lineup to
 * render_lines_with; the lines that come back are searched for blocks that must stand together.
 * Later tests render a page with no input at all, pages with lineup failures, and one where every
 * reading but user_notes has failed, which checks the order of the sections and the coverage count
 * of 32.
 */
#include "checkin/beat/page.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "checkin/beat/collect.h"

namespace jiv::lead_checkin {
namespace testing_page {

// One reading of a table case: a value given as JSON text, or a failure text.
struct R {
  const char* name;
  bool ok;
  const char* text;
};

// Keeps order and duplicates, since one case gives user_notes twice and expects the first to
// decide.
std::vector<Reading> readings_of(const std::vector<R>& rows) {
  std::vector<Reading> out;
  for (const auto& r : rows)
    out.push_back(r.ok ? Reading::of_value(r.name, Json::parse(r.text)) : Reading::failed(r.name, r.text));
  return out;
}

// The defaults stand for no earlier beat, no note and an empty lineup. The default lineup is a
// temporary that lives until the calling expression ends, which is enough because the page comes
// back as strings of its own.
std::vector<std::string> render(const std::vector<Reading>& readings, const Json& data,
                                const Json* previous = nullptr, std::string_view note = "",
                                const LineupInput& lineup = {}) {
  return render_lines_with(PageInput{"a", readings, data, previous, note, "x", lineup});
}

// Whether `run` stands in `lines` as consecutive lines.
bool has_run(const std::vector<std::string>& lines, const std::vector<std::string>& run) {
  return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

std::string shown(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  | " + l + "\n";
  return out;
}

namespace {

// Renders a page for each case. Where a run includes the first line of the next section, it also
// proves that the section under test gives no further line.
TEST(CheckinPage, SectionForms) {
  struct Case {
    const char* what;
    std::vector<R> readings;
    // The data object, read apart from the readings. The board line takes its numbers from here
    // and its list of blocked nodes from the board reading.
    const char* data;
    std::vector<std::string> run;          // lines that must stand together, in order
    std::vector<std::string> absent = {};  // prefixes no line may start with
  };
  // Seven epics are two above the five that the line shows, so the tail reads +2 more. e2 has no
  // open_children and counts as 0, and the id 3 is a number, which shows as a question mark.
  const std::string seven_epics =
      R"([{"id":"e1","open_children":1,"full":true},{"id":"e2"},{"id":3,"open_children":2},{"id":"e4"},)"
      R"({"id":"e5"},{"id":"e6"},{"id":"e7"}])";
  // The same thirty rows test three different limits: territory shows 25 and a cut line,
  // escalations show 25 and no cut line, and blueprint shows all its starts.
  const std::string thirty = [] {
    std::string rows = "[";
    for (int i = 0; i < 30; ++i) rows += std::string(i ? "," : "") + R"({"scope":"s)" + std::to_string(i) + R"("})";
    return rows + "]";
  }();
  // R holds bare pointers, so these strings must outlive the table, and keep must not change after
  // the cases have taken c_str() from it.
  static std::vector<std::string> keep;  // the JSON texts the cases point into
  // The cases use these by index: 0 and 1 are org readings with a cap of 3 and of -1, 2 is the
  // bare array for territory, 3 wraps it as rows for escalations and 4 as starts for blueprint.
  keep = {R"({"epics":)" + seven_epics + R"(,"epic_cap":3})", R"({"epics":)" + seven_epics + R"(,"epic_cap":-1})",
          thirty, R"({"rows":)" + thirty + "}", R"({"starts":)" + thirty + "}"};
  std::vector<std::string> thirty_starts, twenty_five_territory, twenty_five_escalations;
  // A start that is an object rather than a text is printed as its compact JSON.
  for (int i = 0; i < 30; ++i) thirty_starts.push_back("  start /jiv:blueprint subagent {\"scope\":\"s" + std::to_string(i) + "\"}");
  for (int i = 0; i < 25; ++i) twenty_five_territory.push_back("  s" + std::to_string(i) + " rung - mission - live -/-");
  twenty_five_territory.push_back("  ... 5 more rows cut");
  for (int i = 0; i < 25; ++i) twenty_five_escalations.push_back("  - (-), deadline -, -");
  // The reading holds rows but no counts, so the head line says 0 and 0 above 25 rows.
  twenty_five_escalations.insert(twenty_five_escalations.begin(), "escalations: open 0, overdue 0");
  // The next section must follow the 25th row directly, which proves that no cut line is written.
  twenty_five_escalations.push_back("blocked_child: 0");

  // A missing or unusable value has its own display rule in each section. An epic cap of 3 gives
  // e1 1/3, while -1 is not accepted and gives 1/- with cap unset at the end. Escalations keep a
  // signed open count of -2 but read 1.0 as 0. owned_active 0 is a measured zero, and null or a
  // missing key is unmeasured. Flags need a JSON true: the text "true" sets neither leadless nor
  // capacity_disagree. In blocked children an empty reason still prints its parentheses, and the
  // number 3 prints none.
  const Case cases[] = {
      {"notes: trailing line feeds dropped, an inner empty line kept, carriage returns kept",
       {{"user_notes", true, R"("one\r\n\nthree\n\n\n")"}},
       "{}",
       {"User notes:", "one\r", "", "three", "board: open_prs null, free_claim_no_driver null, blocked null"}},
      {"notes: the empty text is one empty line",
       {{"user_notes", true, R"("")"}},
       "{}",
       {"User notes:", "", "board: open_prs null, free_claim_no_driver null, blocked null"}},
      {"notes: null shows nothing",
       {{"user_notes", true, "null"}},
       "{}",
       {"board: open_prs null, free_claim_no_driver null, blocked null"},
       {"User notes:"}},
      {"notes: the first reading decides",
       {{"user_notes", false, "no canon handoff doc for scope a"}, {"user_notes", true, R"("later")"}},
       "{}",
       {"READER FAILED user_notes: no canon handoff doc for scope a"},
       {"User notes:"}},
      {"board: the data's numbers and the reading's on-list",
       {{"board", true, R"({"blocked_on":["n1 on n2", 7, "n3 on "]})"}},
       R"({"open_prs":2,"free_claim_no_driver":0,"blocked":"x"})",
       {R"(board: open_prs 2, free_claim_no_driver 0, blocked "x" (on: n1 on n2; n3 on ))"}},
      {"board: failed shows only its failure",
       {{"board", false, "fold failed"}},
       R"({"open_prs":2})",
       {"READER FAILED board: fold failed", "blueprint: running - of - (-); plans ready - / slots -"},
       {"board:"}},
      {"blueprint: fields, starts, target-ready and skips",
       {{"blueprint", true,
         R"({"running":1,"ceiling":4,"ceiling_source":"config","plans_ready":2,"slots":3,)"
         R"("starts":["p1"],"target_ready":["t1",null],"skips":[{"id":"k1","reason":"busy"},{}]})"}},
       "{}",
       {"blueprint: running 1 of 4 (config); plans ready 2 / slots 3", "  start /jiv:blueprint subagent p1",
        "  target-ready: /jiv:target t1", "  target-ready: /jiv:target -", "  skip k1 : busy", "  skip - : -"}},
      {"blueprint: thirty starts are never cut", {{"blueprint", true, keep[4].c_str()}}, "{}", thirty_starts},
      {"escalations: counts and rows, the rows after the 25th dropped without a word",
       {{"escalations", true, keep[3].c_str()}},
       "{}",
       twenty_five_escalations},
      {"escalations: signed counts",
       {{"escalations", true,
         R"({"open":-2,"overdue":1.0,"rows":[{"title":"t","class":"c","deadline":"d","state":"s"}]})"}},
       "{}",
       {"escalations: open -2, overdue 0", "  t (c), deadline d, s"}},
      {"blocked children: rows from the data, reason parentheses only for a string",
       {{"blocked_child", true, "null"}},
       R"({"blocked_children":[{"node":"n1","session":"s1","age_minutes":5,"reason":""},)"
       R"({"node":"n2","age_minutes":7,"reason":3}]})",
       {"blocked_child: 2", "  n1, session s1, age 5m ()", "  n2, session -, age 7m"}},
      {"org: owned active 0 is measured",
       {{"org", true, R"({"active_nodes":4,"total_nodes":9,"epics":[]})"}},
       R"({"owned_active":0})",
       {"a: 0 owned active of 4 active, 9 nodes", "epics: none in scope holds an open child"}},
      {"org: owned active null is unmeasured, with the reading's reason",
       {{"org", true, R"({"active_nodes":4,"owned_reason":"no owner map"})"}},
       R"({"owned_active":null})",
       {"a: owned unmeasured (no owner map), 4 active, - nodes", "epics: unmeasured"}},
      {"org: an empty reason is left out",
       {{"org", true, R"({"owned_reason":""})"}},
       "{}",
       {"a: owned unmeasured, null active, - nodes"}},
      {"org: seven epics under a cap fold to five and a tail",
       {{"org", true, keep[0].c_str()}},
       "{}",
       {"epics: e1 1/3 full, e2 0/3, ? 2/3, e4 0/3, e5 0/3, +2 more"}},
      {"org: seven epics without an unsigned cap",
       {{"org", true, keep[1].c_str()}},
       "{}",
       {"epics: e1 1/-, e2 0/-, ? 2/-, e4 0/-, e5 0/-, +2 more (cap unset)"}},
      {"org: a failed reading hides the owned, epics and lineup lines",
       {{"org", false, "fold failed"}},
       "{}",
       {"READER FAILED org: fold failed", "quiet: none in scope", "territory: 0 scopes"},
       {"a: ", "epics:", "READER FAILED lineup"}},
      {"territory: 25 rows and the cut line", {{"territory", true, keep[2].c_str()}}, "{}", twenty_five_territory},
      {"territory: leadless and unreadable rows",
       {{"territory", true,
         R"([{"scope":"a","rung":1,"mission":"m","live":2,"cap":3,"leadless":true,"membership":"unknown","reason":"r"},)"
         R"({"scope":"b","leadless":"true","membership":"unknown","reason":4}])"}},
       "{}",
       {"territory: 2 scopes", "  a rung 1 mission m live 2/3 leadless unreadable (r)",
        "  b rung - mission - live -/- unreadable"}},
      {"capacity: every part",
       {{"capacity", true, "{}"}},
       R"({"capacity_footprint":3,"capacity_gate":4,"capacity_gate_axis":"cpu","capacity_gate_cpu":"55%",)"
       R"("capacity_disagree":true,"unparsed_lines":-2,"capacity_lanes":["x 1/2 q"]})",
       {"capacity: footprint 3 / gate 4 on cpu, cpu 55% DISAGREE (floor: -2 ps row(s) unparsed, their CPU missing, "
        "so this admits permissively; jiv doctor footprint --json, read .unparsed_samples) | lanes [\"x 1/2 q\"]"}},
      {"capacity: an axis that is no text and a fractional floor count show nothing",
       {},
       R"({"capacity_gate_axis":1,"unparsed_lines":2.0,"capacity_disagree":"true"})",
       {"capacity: footprint - / gate -, cpu - | lanes -"}},
      {"watch expiry: its failure line spells its name with a space",
       {{"watch_expiry", false, "no watches"}},
       "{}",
       {"READER FAILED watch expiry: no watches"}},
      {"workers: a failure gives two lines with the same text",
       {{"workers", false, "top failed"}},
       R"({"live_workers":3})",
       {"READER FAILED workers: top failed", "worker activity unmeasured: top failed"},
       {"workers:"}},
      {"workers: the data's counts",
       {{"workers", true, "{}"}},
       R"({"live_workers":3,"oldest_worker_seen":"5m","live_subagents":0})",
       {"workers: live 3, oldest activity 5m, subagents active 0"}},
      {"team: counts and every anomaly",
       {{"team", true,
         R"({"total":2,"double_ruled":0,"stale_teamed":1,"splits":0,"disagreements":0,)"
         R"("anomalies":["plain",{"scope":"p1"},{"other":1},5]})"}},
       "{}",
       {"team: 2 teams, double-ruled 0, stale-teamed 1, manifest-splits 0, disagreements 0", "  plain", "  p1",
        "  {\"other\":1}", "  5"}},
      {"peer blocked: the rows' own lines",
       {{"peer_blocked", true, R"([{"line":"peer w1 blocked"},{"line":3},{}])"}},
       "{}",
       {"peer w1 blocked", "refusal_rate: 0.0% (-/- last - calls)"}},
      {"answered and held questions: their readers' lines",
       {{"answered", true, R"({"rows":[{"node":"x-1","question_id":"q1","answer":"go"}]})"},
        {"held", false, "items.json is 700s old; the attention arm is not beating"}},
       "{}",
       {"answered: 1 user decision(s) in scope", "  x-1 (q1): go",
        "READER FAILED held: items.json is 700s old; the attention arm is not beating"}},
      {"quiet workers and subagents: their readers' lines",
       {{"quiet_workers", true, R"({"quiet":1,"read":1,"rows":[{"worker":"w1","node":"x-1","line":"RESULT: ok"}]})"},
        {"subagents", true, R"({"held_idle":1,"held":[{"id":"t1","name":"scout","idle_secs":700}]})"}},
       R"({"live_workers":3,"oldest_worker_seen":"5s w1","live_subagents":0})",
       {"quiet: 1 worker(s) in scope", "  w1 (x-1): RESULT: ok"}},
      {"the org reading's rows are the lineup's work in flight",
       {{"org", true, R"({"rows":[{"id":"x-1","status":"in_progress","pr_number":4}]})"}},
       "{}",
       {"lineup:", "| node | title | difficulty | PR | harness/model | status |", "|---|---|---|---|---|---|",
        "| x-1 | - | - | 4 | - | in_progress |", "quiet: none in scope"}},
      {"skill drift stands between the repeated asks and the org lines",
       {{"repeated_asks", false, "r"}, {"skill_drift", false, "s"}},
       "{}",
       {"READER FAILED repeated_asks: r", "READER FAILED skill_drift: s", "a: owned unmeasured, null active, - nodes"}},
      {"telemetry: off",
       {{"telemetry", true, R"({"status":"off"})"}},
       "{}",
       {"telemetry: off", "board: open_prs null, free_claim_no_driver null, blocked null"}},
  };
  for (const auto& c : cases) {
    const auto lines = render(readings_of(c.readings), Json::parse(c.data));
    EXPECT_TRUE(has_run(lines, c.run)) << c.what << "\n" << shown(lines);
    // Searches at position 0 only, so the line READER FAILED board: fold failed is allowed where
    // board: is banned.
    for (const auto& prefix : c.absent)
      for (const auto& line : lines) EXPECT_NE(line.rfind(prefix, 0), 0u) << c.what << ": " << line;
  }
}

// Missing counts show as null, a dash or 0, depending on the section. The correction line, which
// stands between subagent_tokens and drain, is in neither of the two long runs.
TEST(CheckinPage, NoReadingsAndNoDataFallBackToTheDisplayRules) {
  const auto lines = render({}, Json::object());
  // Compared with the very start of the page, so a line added above the board line breaks this
  // test.
  const std::vector<std::string> first = {
      "board: open_prs null, free_claim_no_driver null, blocked null",
      "blueprint: running - of - (-); plans ready - / slots -",
      "escalations: open 0, overdue 0",
      "blocked_child: 0",
  };
  // std::equal reads as many lines from the page as first holds, so a shorter page must stop the
  // test here.
  ASSERT_GE(lines.size(), first.size()) << shown(lines);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), lines.begin())) << shown(lines);
  EXPECT_TRUE(has_run(lines, {"a: owned unmeasured, null active, - nodes", "epics: unmeasured",
                              "lineup:", "| node | title | difficulty | PR | harness/model | status |",
                              "|---|---|---|---|---|---|", "quiet: none in scope", "territory: 0 scopes",
                              "capacity: footprint - / gate -, cpu - | lanes -",
                              "workers: live -, oldest activity -, subagents active -",
                              "subagents: this session holds none finished",
                              "team: - teams, double-ruled -, stale-teamed -, manifest-splits -, disagreements -",
                              "refusal_rate: 0.0% (-/- last - calls)", "pushback: no traced routes yet",
                              "wake_ratio: 0 machine / 0 user wakes = n/a",
                              "subagent_tokens: - since session start (- this session)"}))
      << shown(lines);
  // Reaches from drain to the end of the page. Coverage reads 0 of 0 because the data holds
  // neither coverage nor readers_failed.
  EXPECT_TRUE(has_run(lines, {"drain: undelivered -", "main ci: -", "control plane: ok",
                              "self_hold: clock inactive; delivery_policy none", "state_root_drift: clean",
                              "parked: none", "coverage: 0 of 0 readings ok",
                              "vs last beat: none, this is the first canonical beat for this scope", "change: x"}))
      << shown(lines);
  EXPECT_EQ(lines.back(), "change: x");
}

// Separates a lineup that could not be built from one built in part: the first shows only its
// failure line, the second its failure line and then the table.
TEST(CheckinPage, LineupFailuresStandUnderTheEpicsLine) {
  struct Case {
    LineupInput lineup;
    std::vector<std::string> run;
  };
  LineupInput failed;
  failed.failure = "graph unreadable";
  // With both texts set, failure wins: partial is not shown and neither is the table.
  failed.partial = "ignored";
  LineupInput partial;
  partial.partial = "registry unreadable";
  const Case cases[] = {
      {failed, {"epics: unmeasured", "READER FAILED lineup: graph unreadable", "quiet: none in scope"}},
      {partial,
       {"epics: unmeasured", "READER FAILED lineup: registry unreadable", "lineup:",
        "| node | title | difficulty | PR | harness/model | status |", "|---|---|---|---|---|---|",
        "quiet: none in scope"}},
  };
  for (const auto& c : cases) {
    const auto lines = render({}, Json::object(), nullptr, "", c.lineup);
    EXPECT_TRUE(has_run(lines, c.run)) << shown(lines);
  }
}

// The readings as the collector files them while most readers are not built:
// every section still shows its reading's failure, and the closing lines count
// all 32.
TEST(CheckinPage, EveryFailedReadingShowsAndTheCoverageCountsAllThirtyTwo) {
  std::vector<Reading> readings;
  Json failed_names = Json::array();
  for (auto name : kReadingNames) {
    // The one reading that works, so the page has both kinds. The final line feed of its text is
    // dropped.
    if (name == "user_notes") {
      readings.push_back(Reading::of_value(name, Json("remember X\n")));
    } else {
      // The failure text starts with the reading's own name, so a failure shown under another
      // reading's name would not match the lines expected below.
      readings.push_back(Reading::failed(name, std::string(name) + " " + std::string(kReaderNotBuilt)));
      failed_names.push_back(std::string(name));
    }
  }
  Json data = Json::object();
  // 1 working reader plus the 31 names in readers_failed gives the 32 in the coverage line.
  data["coverage"] = 1;
  data["readers_failed"] = failed_names;
  const auto lines = render(readings, data);
  // Page order, which is not collection order; a failed org hides the lineup.
  const char* page_order[] = {"machine",       "telemetry",        "board",         "blueprint",     "escalations",
                              "blocked_child", "answered",         "held",          "repeated_asks", "skill_drift",
                              "org",           "quiet_workers",    "territory",     "capacity",      "watch_expiry",
                              "workers",       "subagents",        "team",          "posture",       "peer_blocked",
                              "prompt_parked", "refusal_rate",     "pushback",      "wake_meter",    "correction_meter",
                              "drain",         "main_ci",          "control_plane", "self_hold",     "state_root_drift",
                              "parked"};
  std::vector<std::string> expected;
  // watch_expiry is spelled with a space after READER FAILED, but the text behind the colon keeps
  // the underscore: READER FAILED watch expiry: watch_expiry not built into this jiv-agents yet.
  for (std::string name : page_order)
    expected.push_back("READER FAILED " + (name == "watch_expiry" ? std::string("watch expiry") : name) + ": " +
                       name + " " + std::string(kReaderNotBuilt));
  // The 31 names in page_order plus user_notes make up kReadingNames. A name added there and not
  // here stops the test at this point.
  ASSERT_EQ(expected.size() + 1, kReadingNames.size());
  std::vector<std::string> failures;
  // Collects just the lines with this prefix, so the second line of a failed workers reading,
  // worker activity unmeasured, is left out.
  for (const auto& line : lines)
    if (line.rfind("READER FAILED ", 0) == 0) failures.push_back(line);
  // Comparing whole lists checks the order and finds missing and doubled lines alike.
  EXPECT_EQ(failures, expected) << shown(lines);
  EXPECT_TRUE(has_run(lines, {"User notes:", "remember X"})) << shown(lines);
  EXPECT_TRUE(has_run(lines, {"READER FAILED workers: workers not built into this jiv-agents yet",
                              "worker activity unmeasured: workers not built into this jiv-agents yet"}));
  const auto coverage = std::find(lines.begin(), lines.end(), "coverage: 1 of 32 readings ok");
  ASSERT_NE(coverage, lines.end()) << shown(lines);
  // The index goes up to coverage[3], which needs four lines counted from the coverage line
  // itself.
  ASSERT_GE(lines.end() - coverage, 4);
  // Only the start of the line is compared. It names board first, as the readers_failed list does,
  // while the page shows machine first.
  EXPECT_EQ(coverage[1].rfind("failed readers: board (board not built into this jiv-agents yet), blueprint (", 0), 0u)
      << coverage[1];
  EXPECT_EQ(coverage[2], "vs last beat: none, this is the first canonical beat for this scope");
  EXPECT_EQ(coverage[3], "change: x");
  EXPECT_EQ(lines.back(), "change: x");
  // A failed section must not print its normal line as well. The failure lines do not count here,
  // since the search is at position 0.
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("board:", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("workers:", 0), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace testing_page
}  // namespace jiv::lead_checkin
