/*
 * Checks the activity feed's projection by building small journal texts, graph rows and removal
 * receipts in memory and comparing the feed rows that come out. The one-source helpers hand
 * project a single input and leave the rest empty, so a row can only come from the source under
 * test. The expectations fix row kinds, titles, fallback texts for absent fields, the counts of
 * unusable input and the order of rows. The last test feeds all sources together to
 * project_unordered and turns its lean rows back into whole ones, first forward and then backward.
 */
#include "feed/activity/project.h"

#include <gtest/gtest.h>

namespace jiv::feed {
namespace {

using json_text::Json;

// Makes one journal line in the common envelope of ts, type and data. The dump escapes a newline
// inside a text value, so a question such as "Which?\nmore" still fills one physical line, and the
// added newline ends the record so that calls can be joined with plus.
std::string ev_line(const std::string& type, const std::string& ts, Json data) {
  return Json{{"ts", ts}, {"type", type}, {"data", std::move(data)}}.dump() + "\n";
}

// The helpers differ only in which argument they fill. The journals are neighbouring text
// parameters in the order spawns, teams, mux, main store, so a text put in the wrong place still
// compiles and merely yields no rows or the wrong ones.
Projection of_questions(const std::string& text) { return project(text, {}, {}, "", "", "", "", std::nullopt); }
// The default scope is nullopt, which leaves the graph unscoped. An engaged but empty vector means
// the opposite and keeps no graph row, so the two must not be swapped for one another.
Projection of_graph(std::vector<Json> rows, std::optional<std::vector<std::string>> scope = std::nullopt) {
  return project("", rows, {}, "", "", "", "", scope);
}
Projection of_mux(const std::string& text) { return project("", {}, {}, "", "", text, "", std::nullopt); }
Projection of_spawns(const std::string& text) { return project("", {}, {}, text, "", "", "", std::nullopt); }
Projection of_main(const std::string& text) { return project("", {}, {}, "", "", "", text, std::nullopt); }

// A session handle in UUID form. Tests use it where a field may hold either a handle or a person's
// name, because the projection sends the two to different row fields.
const std::string kUuid = "0189abcd-1234-5678-9abc-def012345678";

TEST(FeedProject, EmptyInputsGiveNothing) {
  auto p = project("", {}, {}, "", "", "", "", std::nullopt);
  EXPECT_TRUE(p.rows.empty());
  EXPECT_EQ(p.malformed_question_lines, 0u);
  EXPECT_EQ(p.graph_entries_without_id, 0u);
}

TEST(FeedProject, MalformedQuestionLinesAreCountedButNotBlankOnes) {
  // Seven lines go in: an empty one and one of spaces, which are passed over, four that are
  // counted as malformed, and one that makes a row. A journal line of a type that belongs to
  // another source counts as malformed here, whereas the mux reader drops such a line without a
  // row.
  auto p = of_questions("\n   \nplain text\n" + ev_line("agent_spawned", "2026-01-01T00:00:00Z", Json::object()) +
                        R"({"ts":"2026-01-01T00:00:00Z","type":"operator_question"})"
                        "\n" +
                        R"({"ts":"2026-01-01T00:00:00Z","type":"operator_question","data":"just a string"})"
                        "\n" +
                        R"({"ts":5,"type":"operator_question","data":{}})"
                        "\n");
  EXPECT_EQ(p.malformed_question_lines, 4u) << "plain text, another type, no data, a ts that is not text";
  ASSERT_EQ(p.rows.size(), 1u) << "a string data still makes a row";
  EXPECT_EQ(p.rows[0].kind, "question_asked");
  // With data that is a string there are no fields to read, so the title falls back to an empty
  // text and ref stays unset, while the kind and area still follow from the type of the line.
  EXPECT_EQ(p.rows[0].title, "");
  EXPECT_EQ(p.rows[0].area, "mail");
  EXPECT_FALSE(p.rows[0].ref);
}

TEST(FeedProject, QuestionRowsDecisionsClosesAndDayBoundaries) {
  // The question q1 is asked twice with different nodes, and its decision names no node of its
  // own. That makes the node on the decision row show which asking was looked up through
  // question_id. The ids qx and never have no asking at all, so their rows must end up without a
  // node.
  const std::string q = ev_line("operator_question", "2026-01-01T00:00:00Z",
                                {{"question_id", "q1"},
                                 {"node", "old"},
                                 {"session_id", "s0"},
                                 {"asker", "ann"},
                                 {"question", "Which?\nmore"}}) +
                        ev_line("operator_question", "2026-01-01T00:01:00Z", {{"question_id", "q1"}, {"node", "new"}}) +
                        ev_line("operator_decision", "2026-01-01T00:02:00Z",
                                {{"question_id", "q1"},
                                 {"decision_id", "d1"},
                                 {"subject", "Pick"},
                                 {"decision", "left\nbecause"},
                                 {"decided_by", kUuid}}) +
                        ev_line("operator_decision", "2026-01-01T00:03:00Z",
                                {{"question_id", "qx"}, {"decision", "only"}, {"subject", ""}, {"decided_by", "bob"}}) +
                        ev_line("operator_question_closed", "2026-01-01T00:04:00Z",
                                {{"question_id", "never"}, {"answer", "done"}, {"closed_by", "carol"}}) +
                        ev_line("day_boundary", "2026-01-01T00:05:00Z", {{"kind", "end"}, {"boundary_id", "b1"}});
  auto p = of_questions(q);
  EXPECT_EQ(p.malformed_question_lines, 0u);
  ASSERT_EQ(p.rows.size(), 6u);
  const FeedRow& asked = p.rows[0];
  EXPECT_EQ(asked.title, "Which?");
  // A later asking does not rewrite an earlier row: the first row keeps the node from its own
  // line, and only rows that look the question up see the newer one.
  EXPECT_EQ(asked.node, "old");
  EXPECT_EQ(asked.session_id, "s0");
  EXPECT_EQ(asked.actor, "ann");
  EXPECT_EQ(asked.ref, "q1");
  const FeedRow& decided = p.rows[2];
  EXPECT_EQ(decided.kind, "decision_recorded");
  // The title joins the subject and the first line of the decision, so "left\nbecause" gives
  // "Pick: left". An empty subject drops the colon as well, which is why the decision with subject
  // "" is titled just "only".
  EXPECT_EQ(decided.title, "Pick: left");
  EXPECT_EQ(decided.node, "new") << "the later asking of the question wins";
  // The text in decided_by lands in one of two fields by its form: a UUID becomes session_id and
  // leaves actor unset, while a plain name such as bob becomes actor and leaves session_id unset.
  EXPECT_EQ(decided.session_id, kUuid);
  EXPECT_FALSE(decided.actor);
  EXPECT_EQ(decided.ref, "d1");
  EXPECT_EQ(p.rows[3].title, "only");
  EXPECT_EQ(p.rows[3].actor, "bob");
  EXPECT_FALSE(p.rows[3].node);
  EXPECT_FALSE(p.rows[3].session_id);
  EXPECT_EQ(p.rows[4].kind, "question_closed");
  EXPECT_FALSE(p.rows[4].node) << "never asked";
  EXPECT_EQ(p.rows[4].actor, "carol");
  EXPECT_EQ(p.rows[5].title, "day end");
  EXPECT_EQ(p.rows[5].ref, "b1");
  EXPECT_EQ(p.rows[5].area, "fleet");
  // The cursor is a JSON array of the key fields in which a field the row lacks is written as an
  // empty text, not as null. The array keeps its six places that way, here with two of them empty
  // between the kind and the ref.
  EXPECT_EQ(p.rows[5].cursor, R"(["2026-01-01T00:05:00Z","day_boundary","","","b1","day end"])");
}

TEST(FeedProject, RowsSortByKeyAndEqualKeysKeepProductionOrder) {
  // Two askings equal in every key field, told apart by the asker alone, and a
  // graph row older than both that is produced after them.
  const auto asked = [](const std::string& asker) {
    return ev_line("operator_question", "2026-01-02T00:00:00Z",
                   {{"question_id", "q"}, {"question", "same"}, {"asker", asker}});
  };
  Json node{{"id", "n"}, {"created_at", "2026-01-01T00:00:00Z"}};
  // The graph row is produced after both question rows but is a day older, so it must move to the
  // front. The two askings tie and must stay in the order of their lines, which an unstable sort
  // would not promise.
  auto p = project(asked("first") + asked("second"), {node}, {}, "", "", "", "", std::nullopt);
  ASSERT_EQ(p.rows.size(), 3u);
  EXPECT_EQ(p.rows[0].kind, "node_created");
  EXPECT_EQ(p.rows[1].actor, "first");
  EXPECT_EQ(p.rows[2].actor, "second");
  // The asker is no part of the cursor, so these two different rows share one. A cursor therefore
  // marks a place in the order and does not identify a single row.
  EXPECT_EQ(p.rows[1].cursor, p.rows[2].cursor);
}

TEST(FeedProjectGraph, CountsIdlessEntriesAndAppliesTheNodeScope) {
  // The first entry has a number for its id and the second is no object, so both add to
  // graph_entries_without_id and make no row. The entries a and b make one creation row each.
  std::vector<Json> rows{Json{{"id", 7}, {"created_at", "2026-01-01T00:00:00Z"}}, Json("a string"),
                         Json{{"id", "a"}, {"created_at", "2026-01-01T00:00:00Z"}},
                         Json{{"id", "b"}, {"created_at", "2026-01-01T00:00:00Z"}}};
  auto all = of_graph(rows);
  EXPECT_EQ(all.graph_entries_without_id, 2u);
  EXPECT_EQ(all.rows.size(), 2u);
  auto one = of_graph(rows, std::vector<std::string>{"b"});
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0].node, "b");
  auto none = of_graph(rows, std::vector<std::string>{});
  EXPECT_TRUE(none.rows.empty());
  // The count is taken whether or not a scope is given: a scope that drops both usable rows still
  // reports the same two entries without an id.
  EXPECT_EQ(none.graph_entries_without_id, 2u);
}

TEST(FeedProjectGraph, CreationStartsShipsAndEnds) {
  // Of five sessions only three make a row. The review session s4 has a phase that makes none, and
  // s5 has no started_at. With the creation and the end that gives 1 + 3 + 1 = 5 rows.
  Json node{
      {"id", "n1"},
      {"title", "Build it"},
      {"cwd", "/w"},
      {"created_at", "2026-01-01T00:00:00Z"},
      {"source_session_id", "worker-name"},
      {"source_harness", "codex"},
      {"source_model", "m"},
      {"source_effort", "high"},
      {"source_team", "Lead of x"},
      {"source_parent_session", "p"},
      {"completed_at", "2026-01-03T00:00:00Z"},
      {"merge_status", "merged"},
      {"pr_number", 42},
      {"sessions",
       Json::array(
           {Json{{"phase", "execute"},
                 {"session_id", "s1"},
                 {"harness", "codex"},
                 {"started_at", "2026-01-02T00:00:00Z"},
                 {"observed_model", {{"model", "gpt"}}},
                 {"effort", "low"}},
            Json{
                {"phase", "ship"}, {"session_id", "s2"}, {"harness", "claude"}, {"started_at", "2026-01-02T05:00:00Z"}},
            Json{{"phase", "ship"}, {"session_id", "s3"}, {"harness", "pi"}, {"started_at", "2026-01-02T05:00:00Z"}},
            Json{{"phase", "review"}, {"session_id", "s4"}, {"started_at", "2026-01-09T00:00:00Z"}},
            Json{{"phase", "execute"}, {"session_id", "s5"}}})}};
  auto p = of_graph({node});
  ASSERT_EQ(p.rows.size(), 5u);
  const FeedRow& created = p.rows[0];
  EXPECT_EQ(created.kind, "node_created");
  EXPECT_EQ(created.title, "Build it");
  EXPECT_EQ(created.cwd, "/w");
  EXPECT_FALSE(created.session_id) << "a plain name is no session handle";
  EXPECT_EQ(created.harness, "codex");
  EXPECT_EQ(created.team, "Lead of x");
  EXPECT_EQ(created.parent, "p");
  const FeedRow& started = p.rows[1];
  EXPECT_EQ(started.kind, "node_started");
  // The model of a started row comes from the nested observed_model object of its session, not
  // from the source_model of the node, and the effort is likewise the session's "low" and not the
  // node's "high".
  EXPECT_EQ(started.model, "gpt");
  EXPECT_EQ(started.effort, "low");
  EXPECT_EQ(started.phase, "execute");
  // Rows 2 and 3 are the ships of s2 and s3, which started at the same moment. Only values that
  // both rows share are checked here, so the test does not depend on which of them comes first.
  EXPECT_EQ(p.rows[2].kind, "node_shipped");
  EXPECT_EQ(p.rows[2].title, "PR 42 - n1");
  // The node has no pr_url, so its id n1 takes that place both in the url field and at the end of
  // the title.
  EXPECT_EQ(p.rows[2].url, "n1");
  EXPECT_EQ(p.rows[2].ref, "42");
  const FeedRow& merged = p.rows[4];
  EXPECT_EQ(merged.kind, "pr_merged");
  EXPECT_EQ(merged.title, "PR 42 merged - n1");
  EXPECT_EQ(merged.ref, "42");
  // The end row takes its session and harness from the node's latest start. The review session s4
  // starts on 9 January, later than s3, and is still passed over, so a session of that phase does
  // not compete for the end row.
  EXPECT_EQ(merged.session_id, "s3") << "of equal start times the later session";
  EXPECT_EQ(merged.harness, "pi");
  EXPECT_EQ(merged.area, "ship");
}

TEST(FeedProjectGraph, PullRequestNumberForms) {
  struct Case {
    Json pr;  // null Json with `has` false means no key
    bool has;
    std::string shipped_title, ref, end_kind, end_title;
  };
  // A ship row needs only the key pr_number to be present, and an explicit null is enough for
  // that. A pr_merged row asks for more: 42 passes, but the text "42", the floating 4.0 and
  // 18446744073709551615, the largest unsigned 64-bit value and too big for a signed one, all end
  // as node_ended despite the merged status.
  const std::vector<Case> cases{
      {Json(nullptr), true, "PR null - https://pr/1", "null", "node_ended", "done"},
      {Json("42"), true, "PR \"42\" - https://pr/1", "\"42\"", "node_ended", "done"},
      {Json(4.0), true, "PR 4.0 - https://pr/1", "4.0", "node_ended", "done"},
      {Json(42), true, "PR 42 - https://pr/1", "42", "pr_merged", "PR 42 merged - https://pr/1"},
      {Json(18446744073709551615ull), true, "PR 18446744073709551615 - https://pr/1", "18446744073709551615",
       "node_ended", "done"},
      {Json(), false, "", "", "node_ended", "done"},
  };
  for (const auto& c : cases) {
    Json node{{"id", "n"},
              {"pr_url", "https://pr/1"},
              {"merge_status", "merged"},
              {"completed_at", "2026-01-03T00:00:00Z"},
              {"sessions",
               Json::array({Json{{"phase", "ship"}, {"session_id", "s"}, {"started_at", "2026-01-02T00:00:00Z"}}})}};
    if (c.has) node["pr_number"] = c.pr;
    auto p = of_graph({node});
    const std::string label = c.has ? c.pr.dump() : "no key";
    // The node has no created_at and so no creation row. What is left is one ship row and one end
    // row when the key exists, and the end row alone when it does not.
    ASSERT_EQ(p.rows.size(), c.has ? 2u : 1u) << label;
    if (c.has) {
      EXPECT_EQ(p.rows[0].title, c.shipped_title) << label;
      // The number is shown as its JSON text, so a string keeps its quotes and 4.0 keeps its
      // fraction. The ref carries the same text, which lets it tell 42 from "42".
      EXPECT_EQ(p.rows[0].ref, c.ref) << label;
    }
    EXPECT_EQ(p.rows.back().kind, c.end_kind) << label;
    EXPECT_EQ(p.rows.back().title, c.end_title) << label;
    EXPECT_EQ(p.rows.back().session_id, "s") << label << ": a ship session competes with or without a PR";
  }
}

TEST(FeedProjectGraph, EndTitlesAndTheLatestSession) {
  struct Case {
    Json status;
    bool has;
    std::string title;
  };
  // An empty status is still a text and gives an empty title. Only a status that is absent or not
  // a text, like the number 3, falls back to "done".
  for (const auto& c : std::vector<Case>{{Json(""), true, ""},
                                         {Json(), false, "done"},
                                         {Json(3), true, "done"},
                                         {Json("superseded"), true, "superseded"}}) {
    Json node{{"id", "n"},
              {"title", Json(5)},
              {"completed_at", "2026-01-03T00:00:00Z"},
              {"sessions",
               Json::array({Json{{"phase", "execute"}, {"session_id", "late"}, {"started_at", "2026-01-02T00:00:00Z"}},
                            Json{{"phase", "execute"}, {"session_id", "bad"}, {"started_at", "yesterday"}}})}};
    if (c.has) node["status"] = c.status;
    auto p = of_graph({node});
    // Two started rows and one end row. The session whose started_at is "yesterday" still makes
    // its row, and it sorts ahead of the end row although its time cannot be parsed.
    ASSERT_EQ(p.rows.size(), 3u);
    EXPECT_EQ(p.rows[0].title, "n") << "the id stands in for a title that is not a string";
    EXPECT_EQ(p.rows.back().kind, "node_ended");
    EXPECT_EQ(p.rows.back().title, c.title);
    EXPECT_EQ(p.rows.back().session_id, "late") << "a time that parses beats one that does not";
  }
}

TEST(FeedProjectRemovals, ReapedRowsWithActorsAndResumeDetail) {
  removals::Removal receipt;
  receipt.reaped_at = "2026-01-02T00:00:00Z";
  receipt.name = "w1";
  receipt.removed_by = "gc-sweep";
  receipt.harness = "codex";
  receipt.session_id = "s1";
  receipt.node = "n1";
  receipt.basis = "idle";
  receipt.team = "L3 n1";
  receipt.model = "m";
  receipt.receipt = "/r/codex-s1.json";
  receipt.resume = "codex resume s1";
  receipt.cwd = "/w";
  removals::Removal plain;
  plain.reaped_at = "2026-01-03T00:00:00Z";
  plain.name = "w2";
  auto p = project("", {}, {receipt, plain}, "", "", "", "", std::nullopt);
  // The first removal carries the fields a reaped row can show and the second only the time and
  // name. An unset field leaves the row's field unset, and without resume data there is no detail
  // at all, not one that holds just "trigger unknown".
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(p.rows[0].title, "w1 removed");
  EXPECT_EQ(p.rows[0].name, "w1");
  EXPECT_EQ(p.rows[0].actor, "gc-sweep");
  EXPECT_EQ(p.rows[0].reason, "idle");
  EXPECT_EQ(p.rows[0].team, "L3 n1");
  EXPECT_EQ(p.rows[0].detail, "resume: codex resume s1 - cwd /w - trigger unknown");
  EXPECT_FALSE(p.rows[0].owner) << "a reaped row with a team gets no owner";
  EXPECT_FALSE(p.rows[1].actor);
  EXPECT_FALSE(p.rows[1].detail);
  // Changing the receipt here does not touch the rows checked above, since the braced list copied
  // it for the first call. The second projection shows that the trigger replaces "unknown" and
  // leaves the rest of the detail as it was.
  receipt.removal_trigger = "unattended";
  EXPECT_EQ(project("", {}, {receipt}, "", "", "", "", std::nullopt).rows[0].detail,
            "resume: codex resume s1 - cwd /w - trigger unattended");
}

TEST(FeedProjectJournals, MuxRows) {
  const std::string ts = "2026-01-01T00:00:00Z";
  struct Case {
    std::string type;
    Json data;
    std::string kind, title;
  };
  // The number and name of a pane are put in only when usable: a missing pane and -1 both leave
  // the gap in "pane  closed", while 0 is a real pane and prints as "w (0)". A composer shell
  // instead turns -1 into "pane 0", and a pid of 1.5, being no integer, prints as 0.
  const std::vector<Case> cases{
      {"pane_closed", Json::object(), "pane_closed", "pane  closed: no reason recorded"},
      {"pane_closed", {{"pane", -1}, {"reason", "exit"}}, "pane_closed", "pane  closed: exit"},
      {"pane_closed", {{"pane", 0}, {"name", "w"}, {"reason", "exit"}}, "pane_closed", "pane w (0) closed: exit"},
      {"server_stopped", Json::object(), "server_stopped", "mux server stopped: unknown"},
      {"server_stopped", {{"cause", "signal"}}, "server_stopped", "mux server stopped: signal"},
      {"daemon_started", {{"version", "1.2"}, {"pid", 44}}, "daemon_restarted", "daemon 1.2 pid 44"},
      {"daemon_started", {{"pid", 1.5}}, "daemon_restarted", "daemon  pid 0"},
      {"composer_shell_ran",
       {{"cwd", "/w"}, {"line", "ls"}, {"pane", -1}},
       "composer_shell_ran",
       "shell in /w: ls (pane 0)"},
      {"composer_shell_refused", Json::object(), "composer_shell_refused", "shell refused: no reason recorded"},
  };
  for (const auto& c : cases) {
    auto p = of_mux(ev_line(c.type, ts, c.data));
    ASSERT_EQ(p.rows.size(), 1u) << c.type << c.data.dump();
    EXPECT_EQ(p.rows[0].kind, c.kind);
    EXPECT_EQ(p.rows[0].title, c.title) << c.data.dump();
  }
  auto closed = of_mux(ev_line("pane_closed", ts, {{"harness_session", "s"}, {"harness", "claude"}}));
  // The mux journal calls its session field harness_session, and its text is kept even when it has
  // no handle form. The spawn journal is stricter and drops a harness_session_id such as "plain".
  EXPECT_EQ(closed.rows[0].session_id, "s");
  EXPECT_EQ(closed.rows[0].harness, "claude");
  // The fallback text is stored in the reason field too, so a reader of that field sees "no reason
  // recorded" and not an unset value.
  EXPECT_EQ(closed.rows[0].reason, "no reason recorded");
  EXPECT_EQ(of_mux(ev_line("daemon_started", ts, Json::object())).rows[0].area, "fleet");
  EXPECT_EQ(of_mux(ev_line("composer_shell_refused", ts, {{"reason", "busy"}})).rows[0].reason, "busy");
  // Lines without data, without a text ts or of other types make nothing.
  EXPECT_TRUE(of_mux(R"({"ts":"x","type":"server_stopped"})"
                     "\n"
                     R"({"type":"server_stopped","data":{}})"
                     "\n" +
                     ev_line("agent_spawned", ts, Json::object()))
                  .rows.empty());
}

TEST(FeedProjectJournals, SpawnRows) {
  const std::string ts = "2026-01-01T00:00:00Z";
  // Two agent_spawned lines and the refusal make the three rows. The spawn of w2 names both a
  // harness and a provider, which shows that harness wins and that provider is only the fallback
  // used for w1. A refusal needs no name to make a row, unlike a spawn.
  auto p = of_spawns(
      ev_line("agent_spawned", ts,
              {{"name", "w1"},
               {"substrate", "pane"},
               {"node", "n1"},
               {"harness_session_id", kUuid},
               {"provider", "codex"},
               {"model", "m"},
               {"spawned_by_session", "lead"}}) +
      ev_line("agent_spawned", "2026-01-01T00:00:01Z",
              {{"name", "w2"}, {"harness_session_id", "plain"}, {"harness", "claude"}, {"provider", "codex"}}) +
      ev_line("agent_spawned", ts, {{"substrate", "pane"}}) +
      ev_line("agent_spawn_refused", "2026-01-01T00:00:02Z", {{"harness", "pi"}}));
  ASSERT_EQ(p.rows.size(), 3u) << "a spawn without a name makes no row";
  EXPECT_EQ(p.rows[0].title, "w1 spawned (pane)");
  EXPECT_EQ(p.rows[0].session_id, kUuid);
  EXPECT_EQ(p.rows[0].harness, "codex") << "from provider";
  EXPECT_EQ(p.rows[0].parent, "lead");
  EXPECT_EQ(p.rows[0].node, "n1");
  EXPECT_EQ(p.rows[1].title, "w2 spawned (unknown)");
  EXPECT_FALSE(p.rows[1].session_id);
  EXPECT_EQ(p.rows[1].harness, "claude");
  EXPECT_EQ(p.rows[2].kind, "session_spawn_refused");
  EXPECT_EQ(p.rows[2].title, "spawn refused: unknown reason");
  EXPECT_EQ(p.rows[2].harness, "pi");
}

TEST(FeedProjectJournals, MainStoreRows) {
  const std::string ts = "2026-01-01T00:00:00Z";
  struct Case {
    std::string line, kind, title;
    std::optional<std::string> reason;
  };
  // Reasons are cut to their first line, and an empty one drops the colon too. An age is printed
  // as JSON text, hence the quotes around "90". A revision is cut to eight characters and not to
  // eight bytes: nine two-byte letters leave eight, which is 16 bytes, because a cut by bytes
  // would keep only four of them.
  const std::vector<Case> cases{
      {ev_line("blocked", ts, {{"kind", "stuck"}, {"reason", "no tests\nmore"}}), "help_emitted", "stuck: no tests",
       "no tests"},
      {ev_line("blocked", ts, {{"kind", "stuck"}, {"reason", ""}}), "help_emitted", "stuck", std::nullopt},
      {ev_line("worker_silent", ts, {{"handle", "w1"}, {"age_s", 90}}), "worker_stalled", "w1 silent 90s",
       std::nullopt},
      {ev_line("worker_silent", ts, {{"handle", "w1"}, {"age_s", "90"}}), "worker_stalled", "w1 silent \"90\"s",
       std::nullopt},
      {ev_line("worker_silent", ts, Json::object()), "worker_stalled", " silent s", std::nullopt},
      {ev_line("spawn_gate_refused", ts, {{"name", "w"}}), "session_spawn_refused", "spawn refused (unknown): w",
       "unknown"},
      {ev_line("jiv_update_started", ts, {{"new_rev", "0123456789abcdef0123456789abcdef01234567"}}), "update_started",
       "jiv update started (01234567)", std::nullopt},
      {ev_line("jiv_update_installed", ts, {{"new_rev", "abc"}}), "update_finished", "jiv update installed (abc)",
       std::nullopt},
      {ev_line("jiv_update_installed", ts,
               {{"new_rev", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}}),
       "update_finished", "jiv update installed (\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9)",
       std::nullopt},
      {ev_line("jiv_update_failed", ts, Json::object()), "update_finished", "jiv update failed (failed)", "failed"},
      {ev_line("jiv_update_failed", ts, {{"reason", "disk\nfull"}}), "update_finished", "jiv update failed (disk)",
       "disk"},
  };
  for (const auto& c : cases) {
    auto p = of_main(c.line);
    ASSERT_EQ(p.rows.size(), 1u) << c.line;
    EXPECT_EQ(p.rows[0].kind, c.kind) << c.line;
    EXPECT_EQ(p.rows[0].title, c.title) << c.line;
    EXPECT_EQ(p.rows[0].reason, c.reason) << c.line;
  }
  // A blocked event's node and harness are read from the envelope, never from data.
  auto top =
      of_main(R"({"ts":"2026-01-01T00:00:00Z","type":"blocked","node":"n1","harness":"codex","data":{"kind":"k"}})");
  EXPECT_EQ(top.rows[0].node, "n1");
  EXPECT_EQ(top.rows[0].harness, "codex");
  auto inner = of_main(ev_line("blocked", ts, {{"kind", "k"}, {"node", "n1"}, {"harness", "codex"}}));
  EXPECT_FALSE(inner.rows[0].node);
  EXPECT_FALSE(inner.rows[0].harness);
  // A silent worker is read the other way round from a blocked event: its node and harness come
  // from data. Moving either reader to the other place would lose both fields without any error.
  auto silent = of_main(ev_line("worker_silent", ts, {{"node", "n2"}, {"harness", "pi"}}));
  EXPECT_EQ(silent.rows[0].node, "n2");
  EXPECT_EQ(silent.rows[0].harness, "pi");
}

}  // namespace
}  // namespace jiv::feed

namespace jiv::feed {
namespace {

// Rows whose order keys tie keep the order of their lines, however a journal
// is read, in one piece or in parts.
TEST(FeedProject, RowsOfEqualKeyKeepTheOrderOfTheirLines) {
  const std::string ts = "2026-01-01T00:00:00Z";
  // One journal reader with a maker of its lines. The members are plain function pointers, which
  // the lambdas below can convert to only as long as they capture nothing.
  struct Leg {
    const char* name;
    Projection (*of)(const std::string&);
    std::string (*line)(const std::string& ts, int i);
  };
  const std::vector<Leg> legs{
      {"mux", of_mux,
       [](const std::string& t, int i) {
         // Name, pane and reason are fixed so that title, time and kind are the same for each
         // line. The harness alone changes with i and serves as the mark that tells the rows apart
         // afterwards.
         return ev_line("pane_closed", t, {{"name", "w"}, {"pane", 1}, {"reason", "exit"}, {"harness", "h" + std::to_string(i)}});
       }},
      {"spawns", of_spawns,
       [](const std::string& t, int i) {
         return ev_line("agent_spawn_refused", t, {{"reason", "full"}, {"harness", "h" + std::to_string(i)}});
       }},
      {"main store", of_main,
       [](const std::string& t, int i) {
         // Written without ev_line because a blocked event's harness is read from the envelope,
         // and ev_line can put nothing there but ts, type and data.
         return Json{{"ts", t}, {"type", "blocked"}, {"harness", "h" + std::to_string(i)},
                     {"data", {{"kind", "stuck"}, {"reason", "why"}}}}
                    .dump() +
                "\n";
       }},
  };
  for (const Leg& leg : legs) {
    SCOPED_TRACE(leg.name);
    for (int n : {1, 2, 3, 9}) {
      std::string text;
      std::vector<std::string> want;
      for (int i = 0; i < n; ++i) {
        text += leg.line(ts, i);
        want.push_back("h" + std::to_string(i));
      }
      std::vector<std::string> got;
      // The loop binds to the rows member of the returned Projection, which keeps that whole
      // temporary alive until the loop ends. A missing harness turns into "-", so it shows up as a
      // difference in the lists and is not dropped.
      for (const FeedRow& row : leg.of(text).rows) got.push_back(row.harness.value_or("-"));
      EXPECT_EQ(got, want) << n << " lines";
    }
  }
}

// The inputs of every row kind, each row with every field its kind can carry,
// including those the later passes give: a decision's node from its question,
// a harness from the spawns, owners and leads from a grant and an epic.
struct EveryKind {
  std::string questions, spawns, mux, main_store, teams;
  std::vector<Json> graph;
  std::vector<removals::Removal> removed;
};
// Each record has its own second, from 00:00:00 to 00:00:25, so the 26 expected rows have one
// possible order and none depends on a tie. A new record needs an unused second and an entry at
// the matching place in the expected list.
EveryKind every_kind() {
  // A session handle that is not a UUID. The spawn line and the removal both pair it with pi, and
  // the pane_closed line names it without a harness, so the "pi" on that row has to come from one
  // of the others.
  const std::string handle = "20260101T000000Z-pi-a1b2c3";
  const std::string spawner = "0189abcd-1234-5678-9abc-def012345679";
  EveryKind k;
  // Neither the question nor the decision states a harness. Their "claude" is found through kUuid,
  // which only the graph row pairs with one. The closing line has no session and so its row keeps
  // a null harness, though it still gets node n1 through q1.
  k.questions = ev_line("operator_question", "2026-01-01T00:00:01Z",
                        {{"question_id", "q1"}, {"node", "n1"}, {"session_id", kUuid}, {"asker", "lead"},
                         {"question", "Ship it?\nNow"}}) +
                ev_line("operator_decision", "2026-01-01T00:00:02Z",
                        {{"question_id", "q1"}, {"decision_id", "d1"}, {"decided_by", kUuid}, {"subject", "ship"},
                         {"decision", "yes"}}) +
                ev_line("operator_question_closed", "2026-01-01T00:00:03Z",
                        {{"question_id", "q1"}, {"closed_by", "ann"}, {"answer", "done\nthen"}}) +
                ev_line("day_boundary", "2026-01-01T00:00:04Z", {{"kind", "start"}, {"boundary_id", "b1"}});
  k.spawns = ev_line("agent_spawned", "2026-01-01T00:00:05Z",
                     {{"name", "w1"}, {"substrate", "pane"}, {"harness_session_id", handle}, {"provider", "pi"},
                      {"model", "m1"}, {"node", "n2"}, {"spawned_by_session", spawner}}) +
             ev_line("agent_spawn_refused", "2026-01-01T00:00:06Z", {{"reason", "full"}, {"harness", "codex"}});
  k.mux = ev_line("pane_closed", "2026-01-01T00:00:07Z",
                  {{"name", "w1"}, {"pane", 2}, {"reason", "exit"}, {"harness_session", handle}}) +
          ev_line("server_stopped", "2026-01-01T00:00:08Z", {{"cause", "signal"}}) +
          ev_line("daemon_started", "2026-01-01T00:00:09Z", {{"version", "1.2"}, {"pid", 7}}) +
          ev_line("composer_shell_ran", "2026-01-01T00:00:10Z", {{"cwd", "/w"}, {"line", "ls"}, {"pane", 1}}) +
          ev_line("composer_shell_refused", "2026-01-01T00:00:11Z", {{"reason", "busy"}});
  k.main_store =
      Json{{"ts", "2026-01-01T00:00:12Z"},
           {"type", "blocked"},
           {"node", "n1"},
           {"harness", "claude"},
           {"data", {{"kind", "stuck"}, {"reason", "why\nmore"}}}}
              .dump() +
      "\n" + ev_line("worker_silent", "2026-01-01T00:00:13Z", {{"handle", "w1"}, {"age_s", 9.5}, {"node", "n2"}}) +
      ev_line("spawn_gate_refused", "2026-01-01T00:00:14Z", {{"reason", "cap"}, {"name", "w2"}}) +
      ev_line("jiv_update_started", "2026-01-01T00:00:15Z", {{"new_rev", "abcdef0123"}}) +
      ev_line("jiv_update_installed", "2026-01-01T00:00:16Z", {{"new_rev", "abcdef0123"}}) +
      ev_line("jiv_update_failed", "2026-01-01T00:00:17Z", {{"reason", "disk\nfull"}});
  // Scope n1 and level 3 give the team name "L3 n1", from which the owner text "L3 n1 (ann)" is
  // made. The vacate at second 18 names no cause, so its title says "unknown", and the graph rows
  // from 19 to 24 still show ann as owner and lead.
  k.teams = ev_line("agent_teamed", "2026-01-01T00:00:00Z", {{"name", "ann"}, {"scope", "n1"}, {"level", 3}}) +
            ev_line("agent_team_vacated", "2026-01-01T00:00:18Z",
                    {{"holder", "ann"}, {"scope", "n1"}, {"level", 3}, {"successor", "bob"}});
  // Node n2 has no team of its own and reaches "L3 n1 (ann)" through its parent n1, as do the
  // spawn and stalled rows that name n2. Without the parent link those rows would have no owner.
  k.graph = {Json{{"id", "n1"},
                  {"title", "Build"},
                  {"created_at", "2026-01-01T00:00:19Z"},
                  {"cwd", "/w"},
                  {"source_session_id", kUuid},
                  {"source_harness", "claude"},
                  {"source_model", "m2"},
                  {"source_effort", "high"},
                  {"source_team", "L3 n1"},
                  {"source_parent_session", spawner},
                  {"pr_number", 5},
                  {"pr_url", "https://example.test/pr/5"},
                  {"merge_status", "merged"},
                  {"completed_at", "2026-01-01T00:00:23Z"},
                  {"sessions", Json::array({Json{{"phase", "execute"},
                                                 {"started_at", "2026-01-01T00:00:20Z"},
                                                 {"session_id", kUuid},
                                                 {"harness", "claude"},
                                                 {"effort", "low"},
                                                 {"observed_model", {{"model", "m3"}}}},
                                            Json{{"phase", "ship"},
                                                 {"started_at", "2026-01-01T00:00:21Z"},
                                                 {"session_id", spawner},
                                                 {"harness", "codex"}}})}},
             Json{{"id", "n2"}, {"parent", "n1"}, {"created_at", "2026-01-01T00:00:22Z"},
                  {"completed_at", "2026-01-01T00:00:24Z"}, {"status", "failed"}}};
  removals::Removal r;
  r.reaped_at = "2026-01-01T00:00:25Z";
  r.name = "w1";
  r.removed_by = "lead";
  r.harness = "pi";
  r.session_id = handle;
  r.node = "n2";
  r.basis = "idle";
  // This team differs on purpose from the one that owns n2. A reaped row that has a team keeps it
  // and gets no owner, so no trace of "L3 n1" may appear on the row.
  r.team = "L3 n9";
  r.model = "m1";
  r.receipt = "/r/1.json";
  r.resume = "pi --resume x";
  r.cwd = "/w";
  k.removed = {r};
  return k;
}

TEST(FeedProject, EveryKindIsMadeWholeFromItsLeanRow) {
  // The inputs must outlive both projections made below. A lean row of a journal holds a view of
  // its line and not a copy, and take_row goes back to that line to make the row whole.
  const EveryKind k = every_kind();
  // A fresh projection is needed for each direction because take_row moves the texts out of the
  // lean row. Taking the same row a second time from one projection would find them gone.
  const auto unordered = [&] {
    return project_unordered(k.questions, k.graph, k.removed, k.spawns, k.teams, k.mux, k.main_store, std::nullopt);
  };
  // The whole rows, as the projection made them before rows were kept lean
  // (neither area nor cursor is set yet).
  const std::vector<std::string> want{
      R"j({"ts":"2026-01-01T00:00:00Z","kind":"team_granted","node":null,"session_id":null,"harness":null,"title":"ann teamed L3 n1","ref":null,"team":"L3 n1","holder":"ann","area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:01Z","kind":"question_asked","node":"n1","session_id":"0189abcd-1234-5678-9abc-def012345678","harness":"claude","title":"Ship it?","ref":"q1","actor":"lead","owner":"L3 n1 (ann)","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:02Z","kind":"decision_recorded","node":"n1","session_id":"0189abcd-1234-5678-9abc-def012345678","harness":"claude","title":"ship: yes","ref":"d1","owner":"L3 n1 (ann)","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:03Z","kind":"question_closed","node":"n1","session_id":null,"harness":null,"title":"done","ref":"q1","actor":"ann","owner":"L3 n1 (ann)","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:04Z","kind":"day_boundary","node":null,"session_id":null,"harness":null,"title":"day start","ref":"b1","area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:05Z","kind":"session_spawned","node":"n2","session_id":"20260101T000000Z-pi-a1b2c3","harness":"pi","title":"w1 spawned (pane)","ref":null,"model":"m1","owner":"L3 n1 (ann)","parent":"0189abcd-1234-5678-9abc-def012345679","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:06Z","kind":"session_spawn_refused","node":null,"session_id":null,"harness":"codex","title":"spawn refused: full","ref":null,"area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:07Z","kind":"pane_closed","node":null,"session_id":"20260101T000000Z-pi-a1b2c3","harness":"pi","title":"pane w1 (2) closed: exit","ref":null,"reason":"exit","area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:08Z","kind":"server_stopped","node":null,"session_id":null,"harness":null,"title":"mux server stopped: signal","ref":null,"area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:09Z","kind":"daemon_restarted","node":null,"session_id":null,"harness":null,"title":"daemon 1.2 pid 7","ref":null,"area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:10Z","kind":"composer_shell_ran","node":null,"session_id":null,"harness":null,"title":"shell in /w: ls (pane 1)","ref":null,"area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:11Z","kind":"composer_shell_refused","node":null,"session_id":null,"harness":null,"title":"shell refused: busy","ref":null,"reason":"busy","area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:12Z","kind":"help_emitted","node":"n1","session_id":null,"harness":"claude","title":"stuck: why","ref":null,"reason":"why","owner":"L3 n1 (ann)","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:13Z","kind":"worker_stalled","node":"n2","session_id":null,"harness":null,"title":"w1 silent 9.5s","ref":null,"owner":"L3 n1 (ann)","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:14Z","kind":"session_spawn_refused","node":null,"session_id":null,"harness":null,"title":"spawn refused (cap): w2","ref":null,"reason":"cap","area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:15Z","kind":"update_started","node":null,"session_id":null,"harness":null,"title":"jiv update started (abcdef01)","ref":null,"area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:16Z","kind":"update_finished","node":null,"session_id":null,"harness":null,"title":"jiv update installed (abcdef01)","ref":null,"area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:17Z","kind":"update_finished","node":null,"session_id":null,"harness":null,"title":"jiv update failed (disk)","ref":null,"reason":"disk","area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:18Z","kind":"team_vacated","node":null,"session_id":null,"harness":null,"title":"ann left L3 n1: unknown -> bob","ref":null,"team":"L3 n1","holder":"ann","area":"","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:19Z","kind":"node_created","node":"n1","cwd":"/w","session_id":"0189abcd-1234-5678-9abc-def012345678","harness":"claude","title":"Build","ref":null,"model":"m2","effort":"high","team":"L3 n1","owner":"L3 n1 (ann)","parent":"0189abcd-1234-5678-9abc-def012345679","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:20Z","kind":"node_started","node":"n1","session_id":"0189abcd-1234-5678-9abc-def012345678","harness":"claude","title":"Build","ref":null,"model":"m3","effort":"low","phase":"execute","owner":"L3 n1 (ann)","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:21Z","kind":"node_shipped","node":"n1","session_id":"0189abcd-1234-5678-9abc-def012345679","harness":"codex","title":"PR 5 - https://example.test/pr/5","ref":"5","phase":"ship","owner":"L3 n1 (ann)","url":"https://example.test/pr/5","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:22Z","kind":"node_created","node":"n2","session_id":null,"harness":null,"title":"n2","ref":null,"owner":"L3 n1 (ann)","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:23Z","kind":"pr_merged","node":"n1","session_id":"0189abcd-1234-5678-9abc-def012345679","harness":"codex","title":"PR 5 merged - https://example.test/pr/5","ref":"5","owner":"L3 n1 (ann)","url":"https://example.test/pr/5","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:24Z","kind":"node_ended","node":"n2","session_id":null,"harness":null,"title":"failed","ref":null,"owner":"L3 n1 (ann)","area":"","lead":"ann","cursor":""})j",
      R"j({"ts":"2026-01-01T00:00:25Z","kind":"session_reaped","node":"n2","session_id":"20260101T000000Z-pi-a1b2c3","harness":"pi","title":"w1 removed","ref":null,"name":"w1","actor":"lead","model":"m1","detail":"resume: pi --resume x - cwd /w - trigger unknown","reason":"idle","team":"L3 n9","area":"","cursor":""})j",
  };
  // Taken in order and again from the last row back: a row made whole must not
  // depend on which rows were made before it.
  UnorderedProjection forward = unordered();
  std::vector<std::string> got;
  for (std::size_t i = 0; i < forward.order.size(); ++i) got.push_back(to_json(forward.take_row(i)));
  EXPECT_EQ(got, want);
  UnorderedProjection backward = unordered();
  // Sized beforehand and filled by index, so that the rows taken from the last one back still end
  // up in ascending order and can be compared with the forward list directly.
  std::vector<std::string> back(backward.order.size());
  // The index is unsigned, so the test and the decrement are one step: with 26 rows the body sees
  // 25 down to 0, and with none it does not run. A condition of i >= 0 would hold for ever.
  for (std::size_t i = backward.order.size(); i-- > 0;) back[i] = to_json(backward.take_row(i));
  EXPECT_EQ(back, got);
}

}  // namespace
}  // namespace jiv::feed
