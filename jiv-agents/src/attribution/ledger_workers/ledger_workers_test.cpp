// The rundown's worker rows: the roster read through `jiv agents list --json`,
// the value formatters, one worker's row and a node's former sessions.
#include "attribution/ledger_workers/ledger_workers.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::ledger_workers {
namespace {

namespace t = jiv::testing;

// A fixed page time, so the expected ages are constants.
constexpr const char* kNow = "2026-01-01T00:01:00Z";

// Flattens the result into one comparable line: nodes in map order with their workers' names, then
// the live pairs. "live:" is always written, so an empty roster gives just that word.
std::string shown(const Workers& w) {
  std::string out;
  for (const auto& [node, rows] : w.by_node) {
    out += node + ":";
    for (const auto& r : rows) out += " " + r["name"].get<std::string>();
    out += "; ";
  }
  out += "live:";
  for (const auto& [harness, id] : w.live_ids) out += " " + harness + "/" + id;
  return out;
}

// Folds success and failure into one string, so a single table can expect either.
std::string shown(const Result<Workers, std::string>& r) { return r ? shown(*r) : "failure: " + r.error(); }

// Two workers on n1 stand out of name order, the first with an empty short_id. One row has exited
// by status and one by stored_status. Next come a lead and a row with only a role_scope, then a
// worker whose node must come from its name, and last one with no node at all.
constexpr const char* kRoster =
    R"([{"name":"w-b","node":"n1","harness":"claude","harness_session_id":"s-b","short_id":""},)"
    R"({"name":"B-w","node":"n1","harness":"codex","session_id":"s-B"},)"
    R"({"name":"a","node":"n1","status":"exited","harness":"claude","harness_session_id":"s-gone"},)"
    R"({"name":"old","node":"n1","stored_status":"exited","harness":"claude","short_id":"s-old"},)"
    R"({"name":"lead","role":"lead","node":"n1","harness":"claude","harness_session_id":"s-lead"},)"
    R"({"name":"scoped","role_scope":"alpha","role":null,"harness":"claude","short_id":"s-scoped"},)"
    R"({"name":"pilot-x-ab12cd","role":null,"role_scope":null,"session_id":"s-x"},)"
    R"({"name":"drifter","node":""}])";

// The exited ids s-gone and s-old are absent, while the lead and the scoped row appear only in the
// live part. pilot-x-ab12cd is filed under x-ab12cd, and having no harness its id is kept as
// unmeasured/s-x. drifter has neither node nor id and leaves no trace.
TEST(LedgerWorkers, TheRosterFilesEachLiveWorkerUnderItsNode) {
  const std::string want =
      "n1: B-w w-b; x-ab12cd: pilot-x-ab12cd; live: claude/s-b claude/s-lead claude/s-scoped codex/s-B "
      "unmeasured/s-x";
  EXPECT_EQ(shown(from_roster(kRoster)), want);
  EXPECT_EQ(shown(from_roster(std::string("\n {\"agents\":") + kRoster + "}\n")), want);
}

TEST(LedgerWorkers, ARosterThatCannotBeReadIsOneMessage) {
  // One bad row fails the whole roster even after a good one, and a bare 7 is reported as a row
  // without a name. An empty array is not a failure.
  const struct {
    const char* printed;
    const char* want;
  } cases[] = {
      {R"({"rows":[]})", "failure: roster has no agents array"},
      {R"({"agents":{}})", "failure: roster has no agents array"},
      {R"([{"name":"a"},{"name":""}])", "failure: roster contains a row without a name"},
      {R"([{"name":"a"},7])", "failure: roster contains a row without a name"},
      {"[]", "live:"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(from_roster(c.printed)), c.want) << c.printed;
  const std::string bad = shown(from_roster("not json"));
  EXPECT_EQ(bad.rfind("failure: roster JSON unreadable: ", 0), 0u) << bad;
}

TEST(LedgerWorkers, ReadAsksTheJivProgram) {
  t::write_file(t::tree() / "fake" / "answers" / "agents-list", std::string("{\"agents\":") + kRoster + "}");
  {
    t::JivStandIn fake;
    // The first 16 characters are enough to show that the answer file went through from_roster.
    EXPECT_EQ(shown(read()).substr(0, 16), "n1: B-w w-b; x-a");
  }
  {
    t::JivStandIn fake({{"FAKE_JIV_LIST_EXIT", "3"}, {"FAKE_JIV_LIST_STDERR", "  list failed\n"}});
    // The blanks around the error output are trimmed, which keeps the message to one line.
    EXPECT_EQ(shown(read()), "failure: jiv exited 3: list failed");
  }
  {
    t::JivStandIn fake(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_LIST_GARBAGE", "<html>"}});
    // The program ran without error but printed no JSON, so the failure comes from the parser.
    EXPECT_EQ(shown(read()).rfind("failure: roster JSON unreadable: ", 0), 0u);
  }
}

TEST(LedgerWorkers, TheValueFormatters) {
  const Json row = Json::parse(
      R"({"empty":"","word":"hi","n":42,"obj":{"a":[1,"b"]},"nul":null,"status":"working","basis":"hook",)"
      R"("model":"opus","model_basis":null})");
  const std::pair<const char*, const char*> texts[] = {
      {"absent", "unmeasured"}, {"nul", "unmeasured"}, {"empty", "\"\""},
      {"word", "hi"},           {"n", "42"},           {"obj", R"({"a":[1,"b"]})"}};
  for (const auto& [key, want] : texts) EXPECT_EQ(text(row, key), want) << key;
  EXPECT_EQ(text(Json::array(), "x"), "unmeasured");

  // The pairs sit on the edges of each unit: 23:01:01 is 3599 seconds before kNow and gives 59m,
  // while 23:01:00 is 3600 and gives 1h. Half a second past midnight leaves 59.5 seconds, cut to
  // 59s. 02:00 at +02:00 is midnight UTC, hence 1m, and a stamp in the future gives 0s.
  const std::pair<const char*, const char*> ages[] = {
      {"2026-01-01T00:00:01Z", "59s"},     {"2026-01-01T00:00:00Z", "1m"}, {"2025-12-31T23:01:01Z", "59m"},
      {"2025-12-31T23:01:00Z", "1h"},      {"2026-01-01T00:00:00.5Z", "59s"}, {"2026-01-01T01:00:00Z", "0s"},
      {"2026-01-01T02:00:00+02:00", "1m"}, {"yesterday", "unmeasured"},    {"", "unmeasured"}};
  for (const auto& [stamp, want] : ages) EXPECT_EQ(age(stamp, kNow), want) << stamp;
  EXPECT_EQ(age("2026-01-01T00:00:00Z", "later"), "unmeasured");

  // A status without its own basis member borrows `basis`; any other key has only its twin.
  EXPECT_EQ(based(row, "status"), "working (hook)");
  EXPECT_EQ(based(Json::parse(R"({"status":"idle","status_basis":null,"basis":"hook"})"), "status"),
            "idle (unmeasured)");
  EXPECT_EQ(based(row, "model"), "opus (unmeasured)");
  EXPECT_EQ(based(row, "progress"), "unmeasured (unmeasured)");

  // 999 and 1000 stand on either side of the first comma. Negative, fractional and quoted numbers
  // are treated as not measured, while 0 is a real count.
  const std::pair<Json, const char*> counts[] = {{Json(1000000), "1,000,000"}, {Json(999), "999"},
                                                 {Json(1000), "1,000"},       {Json(0), "0"},
                                                 {Json(-5), "unmeasured"},    {Json(2.5), "unmeasured"},
                                                 {Json("7"), "unmeasured"},   {Json(), "unmeasured"}};
  for (const auto& [value, want] : counts) EXPECT_EQ(tokens(value), want) << value.dump();
}

TEST(LedgerWorkers, AWorkerRowShowsItsMeterAndEscapesEveryText) {
  const Json row = Json::parse(
      R"({"name":"w-x-ab12","harness":"claude","observed_model":{"model":"opus","kind":"hook"},)"
      R"("context_used_pct":150,"context_used_tokens":1234567,"context_window_tokens":200000,)"
      R"("context_measured_at":"2026-01-01T00:00:00Z","created_at":"2025-12-31T21:00:00Z","status":"working",)"
      R"("basis":"hook","progress":"awaiting-operator","progress_basis":"report","last_message":"ship <it> & go",)"
      R"("mail_unread":3,"last_event_at":"2026-01-01T00:00:30Z","last_activity_age_s":30,"last_activity_basis":"hook"})");
  // The reading of 150 stays in the text while the meter stops at 100. Created at 21:00 the
  // evening before, the worker has been up three hours and one minute, shown as 3h. The message
  // fills Needs-you because progress is awaiting-operator.
  EXPECT_EQ(worker_row(row, kNow),
            R"(<tr class="worker-row"><td colspan="5"><details class="worker"><summary>)"
            "w-x-ab12 · claude · opus (hook) · ctx 150% (1m old) · working (hook) · up 3h · unread 3 · "
            "ship &lt;it&gt; &amp; go</summary>"
            R"(<p> <meter min="0" max="100" value="100" aria-label="context used"></meter> 150% used · )"
            "1,234,567 of 200,000 tokens · measured 2026-01-01T00:00:00Z (1m old)</p>"
            "<p>Activity: working (hook); last activity: 2026-01-01T00:00:30Z · 30 seconds old (hook); "
            "progress: awaiting-operator (report)</p><p>Runtime: up 3h · Queue: 3 unread</p>"
            "<p>Needs-you: ship &lt;it&gt; &amp; go</p></details></td></tr>");

  // Nothing measured: a fractional percentage has no meter; the model falls back to its based text.
  const Json bare = Json::parse(
      R"({"name":"a&b","context_used_pct":42.5,"observed_model":{"kind":"x"},"model":"<m>","progress":"working",)"
      R"("last_message":")" + std::string(130, 'z') + R"("})");
  // The 130 letters are cut to 120 in the summary. The message appears nowhere else, since
  // progress is working and Needs-you says nothing.
  EXPECT_EQ(worker_row(bare, kNow),
            R"(<tr class="worker-row"><td colspan="5"><details class="worker"><summary>)"
            "a&amp;b · unmeasured · &lt;m&gt; (unmeasured) · ctx - (unmeasured) (unmeasured old) · "
            "unmeasured (unmeasured) · up unmeasured · unread unmeasured · " +
                std::string(120, 'z') +
                "</summary><p> - (unmeasured) used · unmeasured of unmeasured tokens · measured unmeasured "
                "(unmeasured old)</p><p>Activity: unmeasured (unmeasured); last activity: unmeasured · unmeasured "
                "seconds old (unmeasured); progress: working (unmeasured)</p><p>Runtime: up unmeasured · Queue: "
                "unmeasured unread</p><p>Needs-you: nothing</p></details></td></tr>");
  // An observed model without its kind says it was observed.
  const Json observed = Json::parse(R"({"name":"o","observed_model":{"model":"sonnet"}})");
  EXPECT_NE(worker_row(observed, kNow).find("o · unmeasured · sonnet (observed) · "), std::string::npos);
}

TEST(LedgerWorkers, ANodeShowsItsWorkersThenItsFormerSessions) {
  auto w = from_roster(kRoster);
  ASSERT_TRUE(w) << w.error();
  // Of the eight entries three are live and dropped: s-lead, s-x, and the s-B without a harness,
  // which matches codex/s-B by id alone. The s-B under claude stays, because the live one belongs
  // to codex. s-old stays because its roster row has exited. The last two have no id: one gives
  // its model as a plain string, and the bare 7 shows as unmeasured throughout.
  const Json graph = Json::parse(
      R"({"sessions":[{"phase":"execute","harness":"claude","session_id":"s-gone-1234567","model":"opus",)"
      R"("ended_at":"2025-12-31T10:00:00Z"},{"phase":"ship","harness":"claude","session_id":"s-lead"},)"
      R"({"phase":"plan","session_id":"s-B"},{"phase":"plan","harness":"claude","session_id":"s-B"},)"
      R"("s-old","s-x",{"phase":"<p>","observed_model":"gpt"},7]})");
  const std::string rows = node_rows(Json::parse(R"({"id":"n1","sessions":["ignored"]})"), graph, *w, kNow);
  // The two workers in name order, then one folded row.
  const auto former = rows.find(R"(<tr class="former-row">)");
  ASSERT_NE(former, std::string::npos) << rows;
  // Equal positions mean that the first summary on the page is B-w's.
  EXPECT_EQ(rows.find("<summary>B-w · codex"), rows.find("<summary>")) << rows;
  EXPECT_LT(rows.find("<summary>B-w"), rows.find("<summary>w-b"));
  EXPECT_EQ(rows.substr(former),
            R"(<tr class="former-row"><td colspan="5"><details><summary>former sessions</summary><ul>)"
            "<li>execute · claude · s-gone-1 · opus · ended 2025-12-31T10:00:00Z</li>"
            "<li>plan · claude · s-B · unmeasured · ended unmeasured</li>"
            "<li>unmeasured · unmeasured · s-old · unmeasured · ended unmeasured</li>"
            "<li>&lt;p&gt; · unmeasured · unmeasured · gpt · ended unmeasured</li>"
            "<li>unmeasured · unmeasured · unmeasured · unmeasured · ended unmeasured</li>"
            "</ul></details></td></tr>");

  // A graph record whose sessions is not an array lists none, whatever the node holds.
  EXPECT_EQ(node_rows(Json::parse(R"({"id":"n9","sessions":["s-z"]})"), Json::parse(R"({"sessions":{}})"), *w, kNow),
            "");
  // Without a graph record the node's own sessions are read.
  EXPECT_NE(node_rows(Json::parse(R"({"id":"n9","sessions":["s-z"]})"), Json(), *w, kNow).find("<li>"),
            std::string::npos);
  // An id that is not a string matches no worker here, and with no sessions in either record there
  // is no former row, so the result is empty.
  EXPECT_EQ(node_rows(Json::parse(R"({"id":5})"), Json::object(), *w, kNow), "");
}

}  // namespace
}  // namespace jiv::ledger_workers
