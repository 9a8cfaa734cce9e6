/*
 * Checks the stall report from both ends: full runs of the verb over journals written under the
 * test tree, with exit code and both streams caught, and direct calls of the steps between reading
 * and printing. The direct tests turn JSON events into rows with Row::from_event, put them in
 * order with sort_rows and pass them to fold_rows, which expects sorted input. JSON results of
 * full runs are parsed back and looked up by cause name, while the printers are compared character
 * for character on a hand-filled Folded. Fixed timestamps in 2024 with explicit bounds keep the
 * counts independent of the day the tests run.
 */
#include "feed/stalls/stalls.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "client/verbs/py_text.h"
#include "journal/event_store/append.h"

namespace jiv::stalls {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

struct Ran {
  int code;
  std::string out, err;
};

// Uses the overload that takes streams, so the verb runs inside the test process and nothing it
// prints reaches the real stdout or stderr.
Ran stalls(const std::vector<std::string>& words) {
  std::ostringstream out, err;
  const int code = run_stalls(words, out, err);
  return {code, out.str(), err.str()};
}

const std::string kUsageLine = "usage: " + std::string(kUsage) + "\n";

// An envelope with its time in `ts` and the given `data`. No session or node is set on the
// envelope, so a test that needs one puts it into `data`.
Json event(const std::string& type, const std::string& ts, Json data) {
  return Json{{"ts", ts}, {"v", 1}, {"type", type}, {"source", "daemon"}, {"data", std::move(data)}};
}

// Writes the text as it stands, without going through the store's append, so a journal can hold
// blank lines, CRLF endings and lines that are not JSON.
fs::path plain_journal(const std::string& name, const std::string& text) {
  const fs::path p = t::tree() / name;
  t::write_file(p, text);
  return p;
}

// Output that does not parse fails the test here and yields a null value; the failure is not
// fatal, so the caller goes on.
Json json_of(const Ran& r) {
  auto v = json_text::parse(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : Json();
}

// The result is a reference into `doc`, so the document must outlive it. Callers keep the parsed
// document in a local of their own and do not pass json_of's temporary directly.
const Json& cause_of(const Json& doc, std::string_view name) {
  for (const auto& c : doc["causes"])
    if (c["cause"] == name) return c;
  // Static because the function returns a reference: a plain local would be gone by the time the
  // caller compares against it.
  static const Json none;
  ADD_FAILURE() << "no cause " << name;
  return none;
}

// Exit code 2 goes with arguments that cannot be used and comes with the usage line on stderr, 1
// with a window that cannot be built, and 0 with a help request, which prints the usage on stdout.
TEST(StallsArgs, UsageErrorsAndTheirExitCodes) {
  const fs::path empty = plain_journal("empty.jsonl", "");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  const std::string missing =
      "stalls: at least one --events path is required; the Python surface resolves the journal defaults\n" +
      kUsageLine;
  // An unknown flag is reported without its inline value, so `--bogus=1` is named as "--bogus",
  // and quotes and tabs inside it are escaped. Help wins even when a journal is given.
  for (const auto& c : std::vector<Case>{
           {{}, 2, "", missing},
           {{"--json"}, 2, "", missing},
           {{"--help"}, 0, std::string(kUsage) + "\n", ""},
           {{"--events", empty.string(), "-h"}, 0, std::string(kUsage) + "\n", ""},
           {{"--bogus=1"}, 2, "", "stalls: unknown flag \"--bogus\"\n" + kUsageLine},
           {{"word"}, 2, "", "stalls: unknown flag \"word\"\n" + kUsageLine},
           {{"--a\"b\tc"}, 2, "", "stalls: unknown flag \"--a\\\"b\\tc\"\n" + kUsageLine},
           {{"--events"}, 2, "", "stalls: --events needs a path\n" + kUsageLine},
           {{"--events", empty.string(), "--since"}, 2, "", "stalls: --since needs a value\n" + kUsageLine},
           {{"--events", empty.string(), "--until"}, 2, "", "stalls: --until needs a value\n" + kUsageLine},
           {{"--events", empty.string(), "--since", "forever"}, 1, "", ""},
           {{"--events", empty.string(), "--since", "2030-01-02T00:00:00Z", "--until", "2030-01-01T00:00:00Z"}, 1,
            "", "error: --until is before --since\n"},
       }) {
    const auto r = stalls(c.words);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    // A case with exit code 1 and an empty `err` leaves the wording open: the message for
    // "forever" need only start with "error: ". The other cases pin stderr exactly, including that
    // it stays empty on success.
    if (c.code == 1 && c.err.empty())
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
}

TEST(StallsArgs, InlineAndSeparateValuesAgreeAndAnUntilThatIsNoTimeIsNow) {
  const fs::path j = plain_journal("j.jsonl", "");
  const auto a = stalls({"--events=" + j.string(), "--since=24h", "-J"});
  const auto b = stalls({"--events", j.string(), "--since", "24h", "--json"});
  ASSERT_EQ(a.code, 0) << a.err;
  // The two runs start at different moments, yet their output can be equal because the window is
  // printed as the text that was typed, not as the time it resolves to.
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(json_of(a)["since"], "24h");
  // A later --since replaces an earlier one; an --until that parses as nothing is now.
  const auto c = stalls({"--events", j.string(), "--since", "1d", "--since", "2h", "--until", "yesterday"});
  ASSERT_EQ(c.code, 0) << c.err;
  // Zero skipped lines also shows that an empty file counts as a journal without lines, not as one
  // that could not be read.
  EXPECT_EQ(c.out.substr(0, c.out.find('\n')), "stalls: window starts 2h; 0 journal line(s) skipped");
  // An end equal to the start is a window.
  const auto d = stalls({"--events", j.string(), "--since", "2024-05-01T10:00:00Z", "--until", "2024-05-01T10:00:00Z"});
  // The bounds check rejects an end before the start only; the same two flags with the end a day
  // earlier give exit code 1 in the usage test.
  EXPECT_EQ(d.code, 0) << d.err;
}

TEST(StallsRead, TheWindowGoesToTheStoreQueryWithBothBoundsInclusive) {
  const auto q = window_query(1000, 2000);
  EXPECT_EQ(q.types, (std::vector<std::string>{"loop_check", "loop_check_gh_error", "loop_check_graphql_standdown",
                                               "termination", "sandbox_denial"}));
  EXPECT_EQ(q.since_ms, 1000);
  EXPECT_EQ(q.until_ms, 2000);

  const fs::path journal = t::tree() / "events.jsonl";
  // Two events sit exactly on the bounds and two lie one millisecond outside, so an exclusive
  // bound or a bound rounded to seconds would change the count.
  for (const auto& [ts, id] : std::vector<std::pair<std::string, std::string>>{
           {"2024-05-01T09:59:59.999Z", "early"},
           {"2024-05-01T10:00:00.000Z", "at-start"},
           {"2024-05-01T11:00:00.000Z", "at-end"},
           {"2024-05-01T11:00:00.001Z", "late"}}) {
    auto done = event_store::append_envelope(
        journal, event("loop_check_gh_error", ts, {{"session_id", id}, {"outcome", "timeout"}}).dump());
    ASSERT_TRUE(done) << done.error().message();
  }
  const auto r = stalls({"--events", journal.string(), "--since", "2024-05-01T10:00:00Z", "--until",
                         "2024-05-01T11:00:00Z", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = json_of(r);
  const Json& g = cause_of(doc, "gh_timeout");
  // Of the four events, at-start and at-end remain. Dropping one bound's inclusiveness would give
  // 1, and ignoring the window would give 4.
  EXPECT_EQ(g["rows"], 2) << r.out;
  EXPECT_EQ(g["sessions"], 2);
  // Events outside the window are left out without being counted as skipped; that number is kept
  // for input that could not be used.
  EXPECT_EQ(doc["malformed_lines"], 0);
}

TEST(StallsRead, AnEventIsCountedOnceAcrossJournalsAndUnusableLinesAreSkipped) {
  const std::string ts = "2024-05-01T10:00:00Z";
  // `one` and `reordered` hold the same members in a different order, so they are one event
  // although their bytes differ. `other` differs from them in `class` alone and must stay
  // separate.
  const std::string one = R"({"ts":")" + ts + R"(","type":"sandbox_denial","data":{"harness":"codex","class":"net"}})";
  const std::string reordered = R"({"data":{"class":"net","harness":"codex"},"type":"sandbox_denial","ts":")" + ts + R"("})";
  const std::string other = R"({"ts":")" + ts + R"(","type":"sandbox_denial","data":{"harness":"codex","class":"fs"}})";
  const fs::path a = plain_journal("a.jsonl", one + "\n\n" + reordered + "\r\n[1,2]\nnot json\n");
  const fs::path b = plain_journal("b.jsonl", reordered + "\n" + other + "\n");
  // A directory with a journal's name exists but cannot be read as a file. It is passed between
  // the two good journals, so the run has to carry on to the second one after it.
  const fs::path unreadable = t::tree() / "dir.jsonl";
  fs::create_directories(unreadable);
  const auto r = stalls({"--events", a.string(), "--events", unreadable.string(), "--events", b.string(), "--since",
                         "2024-01-01T00:00:00Z", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = json_of(r);
  EXPECT_EQ(doc["malformed_lines"], 4) << "the blank line, the array, the bad line and the unreadable journal";
  const Json& codex = cause_of(doc, "codex_sandbox");
  // The net event is read three times, twice in the first journal (once with a CRLF ending) and
  // once in the second, and counts once; the fs event adds the second row. The repeats do not show
  // up in the skipped count either.
  EXPECT_EQ(codex["rows"], 2);
  EXPECT_EQ(codex["detail"], (Json{{"codex:fs", 1}, {"codex:net", 1}}));
}

// The fallbacks differ by member. A null `ts` gives way to `timestamp`, but a `ts` of another
// wrong type, such as 5, blocks it. For the session a string in `data` beats the envelope; for the
// node the envelope's `node_id` comes first, then the one in `data`, then `graph_node_id`, then a
// `key` that starts with "node:".
TEST(StallsRow, FromEventReadsTimeTypeSessionAndNode) {
  struct Case {
    Json event;
    std::optional<std::string> day, type, session, node;
  };
  const Json good = "2024-05-01T10:00:00Z";
  for (const auto& c : std::vector<Case>{
           {{{"ts", good}, {"type", "termination"}}, "2024-05-01", "termination", std::nullopt, std::nullopt},
           {{{"ts", 5}, {"timestamp", good}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           {{{"ts", nullptr}, {"timestamp", "2024-04-30T23:59:59Z"}}, "2024-04-30", std::nullopt, std::nullopt,
            std::nullopt},
           {{{"timestamp", good}, {"type", 3}}, "2024-05-01", std::nullopt, std::nullopt, std::nullopt},
           {{{"ts", "soon"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           {{{"session_id", "env"}, {"data", {{"session_id", "data"}}}}, std::nullopt, std::nullopt, "data",
            std::nullopt},
           {{{"session_id", "env"}, {"data", {{"session_id", 1}}}}, std::nullopt, std::nullopt, "env", std::nullopt},
           {{{"node_id", "n-env"}, {"data", {{"node_id", "n-data"}}}}, std::nullopt, std::nullopt, std::nullopt,
            "n-env"},
           {{{"data", {{"node_id", "n-data"}}}}, std::nullopt, std::nullopt, std::nullopt, "n-data"},
           // A non-string node_id on the envelope hides the data's; the next rule still runs.
           {{{"node_id", 7}, {"data", {{"node_id", "n-data"}, {"graph_node_id", "g-1"}}}}, std::nullopt, std::nullopt,
            std::nullopt, "g-1"},
           {{{"node_id", 7}, {"data", {{"node_id", "n-data"}}}}, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt},
           {{{"data", {{"key", "node:n-9"}}}}, std::nullopt, std::nullopt, std::nullopt, "n-9"},
           {{{"data", {{"key", "pr:12"}}}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       }) {
    const Row r = Row::from_event(c.event);
    EXPECT_EQ(r.day, c.day) << c.event.dump();
    // The day and the time point come from the same text, so a row has both or neither.
    EXPECT_EQ(r.at.has_value(), c.day.has_value()) << c.event.dump();
    EXPECT_EQ(r.type, c.type) << c.event.dump();
    EXPECT_EQ(r.session, c.session) << c.event.dump();
    EXPECT_EQ(r.node, c.node) << c.event.dump();
  }
  // Only the members of a data object count: neither an array's nor the envelope's own.
  const Row loose = Row::from_event(Json{{"data", Json::array({"NoProgress"})}, {"reason", "NoProgress"}});
  EXPECT_EQ(loose.fields, Row{}.fields);
}

TEST(StallsRow, TimedRowsFirstInTimeOrderThenTheRestAsRead) {
  std::vector<Row> rows;
  // The null times stand first and fourth, so both untimed rows have to move behind the timed
  // ones. Sessions a and b share one time to test that ties keep their reading order, c has a
  // fractional second, and far shows that even a date in 2200 precedes an untimed row.
  for (const auto& [ts, s] : std::vector<std::pair<Json, std::string>>{{nullptr, "u1"},
                                                                       {"2200-01-01T00:00:00Z", "far"},
                                                                       {"2024-05-01T10:00:00Z", "a"},
                                                                       {nullptr, "u2"},
                                                                       {"2024-05-01T10:00:00Z", "b"},
                                                                       {"2024-05-01T09:00:00.5Z", "c"}})
    rows.push_back(Row::from_event(Json{{"ts", ts}, {"session_id", s}}));
  sort_rows(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(*r.session);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "far", "u1", "u2"}));
}

TEST(StallsClassify, RedCiReadsTheVerdict) {
  EXPECT_EQ(red_ci("FAILURE:lint", std::nullopt), "lint");
  // An empty name after the colon is still a red verdict, and `red_check` does not fill it in: the
  // result is an empty string, which is not the same as no value.
  EXPECT_EQ(red_ci("FAILURE:", std::string("x")), "");
  EXPECT_EQ(red_ci("FAILURE", std::string("build")), "build");
  EXPECT_EQ(red_ci("FAILURE", std::nullopt), "unknown");
  // The match is case-sensitive, so a lower-case verdict does not count as red.
  EXPECT_EQ(red_ci("failure:lint", std::nullopt), std::nullopt);
  // A `red_check` by itself does not make CI red; it only names the check once the verdict is a
  // bare "FAILURE".
  EXPECT_EQ(red_ci("SUCCESS", std::string("build")), std::nullopt);
}

// Each case is one event folded beside the same two loop-check readings of
// session s1 (10:00 red on test, 12:00 green).
TEST(StallsClassify, EachEventLandsInItsCause) {
  struct Case {
    Json event;
    std::string cause;  ///< empty: counted nowhere
    std::string detail;
    // True when the red check was taken from the session's loop-check reading and not from the
    // termination's own `ci`.
    bool joined = false;
  };
  auto at = [](const std::string& hm) { return "2024-05-01T" + hm + ":00Z"; };
  // An argument of {} arrives as null and is replaced by an object before the reason goes in. A
  // reason given by the case is kept, which is how the "Budget" case ends up counted nowhere.
  auto term = [&](const std::string& hm, Json data) {
    if (!data.is_object()) data = Json::object();
    if (!data.contains("reason")) data["reason"] = "NoProgress";
    return Json{{"ts", at(hm)}, {"type", "termination"}, {"session_id", "s1"}, {"data", data}};
  };
  // Neither `denial` nor `gh` sets a time, so these rows sort behind the two readings and are
  // still counted.
  auto denial = [](Json data) { return Json{{"type", "sandbox_denial"}, {"data", std::move(data)}}; };
  auto gh = [](Json data) { return Json{{"type", "loop_check_gh_error"}, {"data", std::move(data)}}; };
  // A termination's own `ci` decides first: at 11:30 "SUCCESS" gives noprogress_other although the
  // session was red at 10:00. Without one, the session's latest reading by then decides: 11:00
  // finds 10:00 and is red on test, 13:00 finds the green 12:00, and 09:00 finds none. For gh
  // errors a budget refusal beats a rate limit, which beats a timeout. Harness names and the "rate
  // limit" text are matched by case.
  for (const auto& c : std::vector<Case>{
           {term("11:30", {{"ci", "FAILURE:lint"}}), "noprogress_ci_red", "lint"},
           {term("11:30", {{"ci", "FAILURE"}, {"red_check", "build"}}), "noprogress_ci_red", "build"},
           {term("11:30", {{"ci", "FAILURE"}, {"red_check", 3}}), "noprogress_ci_red", "unknown"},
           {term("11:30", {{"ci", "SUCCESS"}}), "noprogress_other", ""},
           {term("11:00", {}), "noprogress_ci_red", "test", true},
           {term("09:00", {}), "noprogress_other", ""},
           {term("13:00", {}), "noprogress_other", ""},
           {term("11:00", {{"reason", "Budget"}, {"ci", "FAILURE:lint"}}), "", ""},
           {Json{{"type", "termination"}, {"session_id", "s-none"}, {"data", {{"reason", "NoProgress"}}}},
            "noprogress_other", ""},
           {denial({{"harness", "claude"}, {"class", "model"}}), "claude_classifier", "claude:model"},
           {denial({{"harness", "Claude"}, {"class", "model"}}), "unattributed", "Claude:model"},
           {denial({{"class", "net"}}), "unattributed", "unknown:net"},
           {denial({{"harness", "codex"}}), "codex_sandbox", "codex:"},
           {gh({{"outcome", "budget_refused"}, {"stderr_tail", "rate limit"}}), "gh_budget_refusal", ""},
           {gh({{"outcome", "timeout"}, {"stderr_tail", "x gh budget: spent"}}), "gh_budget_refusal", ""},
           {gh({{"outcome", "timeout"}, {"stderr_tail", "HTTP 429"}}), "gh_secondary_limit", ""},
           {gh({{"rate_limit_class", "secondary"}}), "gh_secondary_limit", ""},
           {gh({{"stderr_tail", "HTTP 403 forbidden"}}), "gh_secondary_limit", ""},
           {gh({{"outcome", "timeout"}}), "gh_timeout", "unknown"},
           {gh({{"outcome", "timeout"}, {"waited_on", "pr view"}}), "gh_timeout", "pr view"},
           {gh({{"outcome", "error"}, {"stderr_tail", "Rate Limit"}}), "unattributed", ""},
           {Json{{"type", "loop_check_graphql_standdown"}}, "graphql_standdown", ""},
           {Json{{"type", "agent_spawned"}}, "", ""},
       }) {
    std::vector<Row> rows = {
        Row::from_event(Json{{"ts", at("10:00")}, {"type", "loop_check"}, {"session_id", "s1"},
                             {"data", {{"ci", "FAILURE:test"}}}}),
        Row::from_event(Json{{"ts", at("12:00")}, {"type", "loop_check"}, {"session_id", "s1"},
                             {"data", {{"ci", "SUCCESS"}}}}),
        Row::from_event(c.event),
    };
    // The event is appended last whatever its time, so the 09:00 termination needs this step to
    // move ahead of both readings.
    sort_rows(rows);
    const Folded f = fold_rows(rows);
    std::uint64_t total = 0;
    for (const auto& [name, agg] : f.causes) {
      total += agg.rows;
      if (name == c.cause) {
        EXPECT_EQ(agg.rows, 1u) << c.event.dump();
        // An expected empty detail means no entry at all; an entry under an empty key would print
        // as "=1". The denial without a class does get an entry, under "codex:".
        EXPECT_EQ(detail_text(agg), c.detail.empty() ? "" : c.detail + "=1") << c.event.dump();
      }
    }
    // The sum over all causes shows that the event was not counted under a second cause and that
    // the two loop-check readings add no rows of their own.
    EXPECT_EQ(total, c.cause.empty() ? 0u : 1u) << c.event.dump();
    EXPECT_EQ(f.joined, c.joined ? 1u : 0u) << c.event.dump();
    // The type is tested first because events such as the GraphQL standdown carry no `data` to
    // look into.
    const bool noprogress = c.event["type"] == "termination" && c.event["data"]["reason"] == "NoProgress";
    // The total covers NoProgress terminations under either cause, red or other, and leaves out
    // those that ended for another reason.
    EXPECT_EQ(f.noprogress_total, noprogress ? 1u : 0u) << c.event.dump();
  }
}

TEST(StallsClassify, AJoinWithoutATimeTakesTheSessionsLastReading) {
  std::vector<Row> rows = {
      Row::from_event(Json{{"ts", "2024-05-01T10:00:00Z"}, {"type", "loop_check"}, {"session_id", "s1"},
                           {"data", {{"ci", "SUCCESS"}}}}),
      Row::from_event(Json{{"type", "loop_check"}, {"session_id", "s1"}, {"data", {{"ci", "FAILURE:e2e"}}}}),
      Row::from_event(Json{{"ts", "2024-05-01T09:00:00Z"}, {"type", "termination"}, {"session_id", "s1"},
                           {"data", {{"reason", "NoProgress"}}}}),
  };
  // Sorted, the termination at 09:00 comes first and both readings follow it, the untimed one
  // last. The join can succeed only if the session's readings are gathered before the termination
  // is classified.
  sort_rows(rows);
  const Folded f = fold_rows(rows);
  // The green reading at 10:00 is later than the termination and does not qualify, which leaves
  // the untimed red one.
  EXPECT_EQ(detail_text(f.causes.at("noprogress_ci_red")), "e2e=1") << "an untimed reading always qualifies";
  EXPECT_EQ(f.joined, 1u);
}

TEST(StallsOutput, EveryCauseIsPrintedInBothForms) {
  Folded f;
  // A default Folded already holds an entry for each cause, so `at` finds it, and writes through
  // this reference change `f` itself.
  CauseRow& c = f.causes.at("gh_timeout");
  c.rows = 3;
  c.sessions = {"s1", "s2"};
  c.nodes = {"n-1", "n-2", "n-3"};
  c.first = "2024-05-01";
  c.last = "2024-05-03";
  c.detail = {{"b", 2}, {"a", 1}};
  f.noprogress_total = 4;
  f.joined = 1;
  // The JSON member `ci_red` is taken from this row count, as Folded has no counter for it;
  // `total` and `joined_from_loop_check` come from its own two fields.
  f.causes.at("noprogress_ci_red").rows = 2;
  // The table lists only the first two of the three nodes, while the JSON form below gives them
  // all. A cause without data keeps its line, with dashes for the missing values, and the details
  // come out in key order although b was set before a.
  EXPECT_EQ(print_table(f, "7d", 3),
            "stalls: window starts 7d; 3 journal line(s) skipped\n"
            "cause                  rows  sessions  first       last        nodes      detail\n"
            "gh_secondary_limit        0         0  -           -           -          -\n"
            "gh_budget_refusal         0         0  -           -           -          -\n"
            "gh_timeout                3         2  2024-05-01  2024-05-03  n-1,n-2    a=1,b=2\n"
            "graphql_standdown         0         0  -           -           -          -\n"
            "codex_sandbox             0         0  -           -           -          -\n"
            "claude_classifier         0         0  -           -           -          -\n"
            "noprogress_ci_red         2         0  -           -           -          -\n"
            "noprogress_other          0         0  -           -           -          -\n"
            "unattributed              0         0  -           -           -          -\n");
  const Json doc = table_json(f, "7d", 3);
  // Comparing the dumped text pins the order of the members as well as their values. Empty causes
  // appear with null days, an empty array and an empty object, so a reader finds the same members
  // for each cause.
  EXPECT_EQ(doc.dump(),
            R"({"since":"7d","malformed_lines":3,"noprogress":{"total":4,"ci_red":2,"joined_from_loop_check":1},"causes":[)"
            R"({"cause":"gh_secondary_limit","rows":0,"sessions":0,"first_day":null,"last_day":null,"nodes":[],"detail":{}},)"
            R"({"cause":"gh_budget_refusal","rows":0,"sessions":0,"first_day":null,"last_day":null,"nodes":[],"detail":{}},)"
            R"({"cause":"gh_timeout","rows":3,"sessions":2,"first_day":"2024-05-01","last_day":"2024-05-03","nodes":["n-1","n-2","n-3"],"detail":{"a":1,"b":2}},)"
            R"({"cause":"graphql_standdown","rows":0,"sessions":0,"first_day":null,"last_day":null,"nodes":[],"detail":{}},)"
            R"({"cause":"codex_sandbox","rows":0,"sessions":0,"first_day":null,"last_day":null,"nodes":[],"detail":{}},)"
            R"({"cause":"claude_classifier","rows":0,"sessions":0,"first_day":null,"last_day":null,"nodes":[],"detail":{}},)"
            R"({"cause":"noprogress_ci_red","rows":2,"sessions":0,"first_day":null,"last_day":null,"nodes":[],"detail":{}},)"
            R"({"cause":"noprogress_other","rows":0,"sessions":0,"first_day":null,"last_day":null,"nodes":[],"detail":{}},)"
            R"({"cause":"unattributed","rows":0,"sessions":0,"first_day":null,"last_day":null,"nodes":[],"detail":{}}]})");
}

TEST(StallsOutput, TheVerbFoldsDaysAndPrintsPrettyJson) {
  // The latest day is written first, so the first and last day cannot simply be taken from the
  // order of the lines.
  const fs::path j = plain_journal(
      "days.jsonl",
      event("sandbox_denial", "2024-05-03T10:00:00Z", {{"harness", "claude"}, {"class", "b"}, {"session_id", "s"}})
              .dump() +
          "\n" +
          event("sandbox_denial", "2024-05-01T10:00:00Z", {{"harness", "claude"}, {"class", "b"}, {"node_id", "n"}})
              .dump() +
          "\n" + event("sandbox_denial", "2024-05-02T10:00:00Z", {{"harness", "claude"}, {"class", "a"}}).dump() +
          "\n");
  const auto r = stalls({"--events", j.string(), "--since", "2024-04-01T00:00:00Z", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Finding the text at position 0 makes this a prefix check: it fixes the two-space indent and
  // the leading members without spelling out the rest.
  EXPECT_EQ(r.out.rfind("{\n  \"since\": \"2024-04-01T00:00:00Z\",\n  \"malformed_lines\": 0,\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  const Json doc = json_of(r);
  const Json& c = cause_of(doc, "claude_classifier");
  // Three rows give one session and one node, because an event that lacks either still counts as a
  // row but adds nothing to that set. Class b occurs twice and a once, hence the details 2 and 1.
  EXPECT_EQ(c, (Json{{"cause", "claude_classifier"}, {"rows", 3}, {"sessions", 1}, {"first_day", "2024-05-01"},
                     {"last_day", "2024-05-03"}, {"nodes", {"n"}}, {"detail", {{"claude:a", 1}, {"claude:b", 2}}}}));
}

}  // namespace
}  // namespace jiv::stalls
