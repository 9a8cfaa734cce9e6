/*
 * Checks how ends of phase entries are worked out and written, from the plain text rules up to
 * whole passes over a seeded graph. The parsing tests are tables of input and expected result. The
 * planning tests use a prepared repository or canned gh replies in place of the real services, and
 * the closing tests seed a graph, run the close and read the rows back. Several tests run the same
 * close again, or count calls, to show that nothing is done twice or without need.
 */
#include "gc/phase_close/phase_close.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "gc/phase_close/testing/ship_repo.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"

namespace jiv::phase_close {
namespace {

TEST(PhaseClose, GithubRepoOfARemote) {
  struct Case {
    const char* url;
    std::optional<std::string> repo;
  };
  // The first URL ends in a newline, as git prints it. The refused ones are a third path part,
  // characters outside the allowed set, "..", another host and a local path.
  const Case cases[] = {
      {"https://github.com/acme/app.git\n", "acme/app"},
      {"git@github.com:acme/app.v2", "acme/app.v2"},
      {"ssh://git@github.com/a-b/c_d.git", "a-b/c_d"},
      {"https://github.com/acme/app/extra", std::nullopt},
      {"https://github.com/acme/$(rm)", std::nullopt},
      {"https://github.com/../app", std::nullopt},
      {"https://gitlab.com/acme/app", std::nullopt},
      {"/srv/origin.git", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(github_repo(c.url), c.repo) << c.url;
}

// The row "a" has the end "x", which is no date but still counts as ended, because open_ship asks
// only for a string that is not empty.
TEST(PhaseClose, NodesThatAreNoCandidatesGiveNoPlan) {
  using json_text::Json;
  // None of these runs a program: no open ship session, no PR number, or no settled status.
  std::vector<Json> rows = {
      Json::parse(R"({"id":"a","pr_number":1,"cwd":"/nowhere","merge_status":"merged","sessions":[{"phase":"ship","ended_at":"x"}]})"),
      Json::parse(R"({"id":"b","pr_number":0,"cwd":"/nowhere","merge_status":"merged","sessions":[{"phase":"ship"}]})"),
      Json::parse(R"({"id":"c","pr_number":1,"cwd":"/nowhere","merge_status":"open","sessions":[{"phase":"ship"}]})"),
      Json::parse(R"({"id":"d","pr_number":1,"cwd":"/nowhere","merge_status":"merged","sessions":[{"phase":"ship"}]})"),
  };
  EXPECT_TRUE(ship_backfill_plan(rows).empty());
}

// The merge close: the open ship phase (an empty end counts as open too, as the
// table below shows; the store itself keeps no empty stamp) of each named node ends at the merge
// time with the reason, once, whatever is handed in again later.
TEST(PhaseClose, TheMergedNodesOpenShipPhasesCloseOnce) {
  using json_text::Json;
  const auto g = graph_test::graph();
  graph_test::seed({
      Json::parse(R"({"id":"n-empty","title":"T","sessions":[{"phase":"execute","harness":"claude","session_id":"s1","ended_at":"2025-01-01T00:00:00Z"},{"phase":"ship","harness":"claude","session_id":"s2"}]})"),
      Json::parse(R"({"id":"n-done","title":"T","sessions":[{"phase":"ship","harness":"claude","session_id":"s3","ended_at":"2025-01-02T00:00:00Z","ended_by":"hand"}]})"),
      Json::parse(R"({"id":"n-open","title":"T","sessions":[{"phase":"ship","harness":"codex","session_id":"s4"}]})"),
      Json::parse(R"({"id":"n-other","title":"T","sessions":[{"phase":"ship","harness":"codex","session_id":"s5"}]})"),
  });
  // A fatal failure inside the seeding helper ends that helper but not this test, so it has to be
  // looked for here before the graph is used.
  if (HasFatalFailure()) return;
  // The list mixes an open node, an ended one, one named twice with different times, and an id the
  // graph does not have. The pass must come through all of these without a failure.
  const std::vector<ShipEnd> ends = {{"n-empty", "2025-03-01T10:00:00Z"},
                                     {"n-done", "2025-03-01T10:00:00Z"},
                                     {"n-open", "2025-03-01T11:00:00Z"},
                                     {"n-open", "2025-03-01T12:00:00Z"},
                                     {"n-unknown", "2025-03-01T10:00:00Z"}};
  EXPECT_TRUE(close_ship_rows_at(g, ends, "merge").empty());
  // Reads the graph anew at each call, so it sees what the last close wrote. It returns the end
  // and the ender of the ship entries, with "" for a missing one.
  auto ship_of = [&](const std::string& id) {
    auto rows = graph_store::read_rows(g);
    // ASSERT macros need a function returning void, so this lambda uses EXPECT and returns early
    // by hand.
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::pair<std::string, std::string>> out;
    if (!rows) return out;
    const Json* row = graph_store::find_row(*rows, id);
    if (!row) return out;
    for (const auto& s : row->value("sessions", Json::array()))
      if (s.value("phase", "") == "ship") out.emplace_back(s.value("ended_at", ""), s.value("ended_by", ""));
    return out;
  };
  using Ends = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ship_of("n-empty"), (Ends{{"2025-03-01T10:00:00Z", "merge"}})) << "the open ship entry beside an ended one";
  EXPECT_EQ(ship_of("n-done"), (Ends{{"2025-01-02T00:00:00Z", "hand"}})) << "an ended phase is left alone";
  EXPECT_EQ(ship_of("n-open"), (Ends{{"2025-03-01T11:00:00Z", "merge"}})) << "two pairs, one close";
  EXPECT_EQ(ship_of("n-other"), (Ends{{"", ""}})) << "a node not named stays open";
  // Handed in again, with another time: nothing is open any more.
  EXPECT_TRUE(close_ship_rows_at(g, {{"n-open", "2025-04-01T00:00:00Z"}}, "merge").empty());
  // The end is still the one from the first pass; the April time handed in later did not replace
  // it.
  EXPECT_EQ(ship_of("n-open"), (Ends{{"2025-03-01T11:00:00Z", "merge"}}));
}

TEST(PhaseClose, AnEmptyListNeverOpensTheGraphAndAnUnreadableOneIsOneFailure) {
  // The blocker is a plain file, so a path below it cannot be opened, whoever runs the test.
  const auto blocker = jiv::testing::tree() / "not-a-dir";
  jiv::testing::write_file(blocker, "x");
  const auto g = blocker / "graph.db";
  // The next call shows that this path fails, so the lack of a failure here means that the graph
  // was not touched.
  EXPECT_TRUE(close_ship_rows_at(g, {}, "merge").empty());
  const std::vector<Failure> want = {{"*", "graph unreadable"}};
  EXPECT_EQ(close_ship_rows_at(g, {{"n-1", "2025-03-01T10:00:00Z"}}, "merge"), want);
}

TEST(PhaseClose, OpenShipReadsOnlyTheShipEntries) {
  using json_text::Json;
  struct Case {
    const char* row;
    bool open;
  };
  // A missing, null, numeric or empty end leaves the entry open. An object in place of the
  // sessions array is not searched, though it names the ship phase.
  const Case cases[] = {
      {R"({"id":"a","sessions":[{"phase":"ship"}]})", true},
      {R"({"id":"a","sessions":[{"phase":"ship","ended_at":null}]})", true},
      {R"({"id":"a","sessions":[{"phase":"ship","ended_at":7}]})", true},
      {R"({"id":"a","sessions":[{"phase":"ship","ended_at":""}]})", true},
      {R"({"id":"a","sessions":[{"phase":"ship","ended_at":"2025-01-01T00:00:00Z"}]})", false},
      {R"({"id":"a","sessions":[{"phase":"execute"}]})", false},
      {R"({"id":"a","sessions":{"phase":"ship"}})", false},
      {R"({"id":"a"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(open_ship(Json::parse(c.row)), c.open) << c.row;
}

}  // namespace
}  // namespace jiv::phase_close

namespace jiv::phase_close {
namespace {

using json_text::Json;

Json phase_row(const std::string& phase, const std::string& sid, bool open = true) {
  Json r{{"phase", phase}, {"harness", "claude"}, {"session_id", sid}, {"started_at", "2026-01-01T00:00:00Z"}};
  if (!open) r["ended_at"] = "2026-01-01T01:00:00Z";
  return r;
}

// The close reads nothing but the session id from a registry row; nullopt stands for a row that
// has none.
state::RegistryEntry retired(std::optional<std::string> sid) {
  state::RegistryEntry r;
  r.name = "gone";
  r.harness_session_id = std::move(sid);
  return r;
}

// Two nodes share one session across four phases, and a second session has an open review, so the
// test shows which entries the close takes and which it must leave.
TEST(CloseRetiredRows, ARetiredSessionsOpenPlanningAndReviewRowsEnd) {
  const auto home = paths::AgentsHome::from_env();
  graph_test::seed({Json{{"id", "ab-1111"},
                         {"status", "ready"},
                         {"sessions", Json::array({phase_row("think", "sess-a"), phase_row("execute", "sess-a"),
                                                   phase_row("review", "sess-b")})}},
                    Json{{"id", "cd-2222"},
                         {"status", "ready"},
                         {"sessions", Json::array({phase_row("blueprint", "sess-a"), phase_row("ship", "sess-a")})}}});
  // Records the ids handed to the stamp, to show in which form they arrive and how often.
  std::vector<std::string> stamped;
  auto stamp = [&](std::string_view sid) -> std::optional<std::string> {
    stamped.emplace_back(sid);
    return std::string("2026-01-02T00:00:00Z");
  };
  // " SESS-A " matches the stored "sess-a" only after trimming and lowering; the row without an id
  // adds nothing.
  EXPECT_TRUE(close_retired_rows_with(home, {retired(" SESS-A "), retired(std::nullopt)}, stamp).empty());
  // The id comes twice because the think and the blueprint entry are closed separately, each with
  // its own question for the stamp.
  EXPECT_EQ(stamped, (std::vector<std::string>{"sess-a", "sess-a"})) << "the stored form is what the API gets";
  auto rows = backlog::api::rows(home.path().parent_path() / "graph.json");
  ASSERT_TRUE(rows);
  // Keyed by "node phase session", with the end and, when there is one, " by " and the ender as
  // the value. An entry still open shows up as an empty string.
  std::map<std::string, std::string> ends;
  for (const auto& node : *rows)
    for (const auto& s : node["sessions"])
      ends[node["id"].get<std::string>() + " " + s["phase"].get<std::string>() + " " + s["session_id"].get<std::string>()] =
          s.value("ended_at", "") + (s.contains("ended_by") ? " by " + s.value("ended_by", "") : "");
  EXPECT_EQ(ends["ab-1111 think sess-a"], "2026-01-02T00:00:00Z by reap-sweep");
  EXPECT_EQ(ends["cd-2222 blueprint sess-a"], "2026-01-02T00:00:00Z by reap-sweep");
  EXPECT_EQ(ends["ab-1111 execute sess-a"], "") << "work rows are not this close's";
  EXPECT_EQ(ends["cd-2222 ship sess-a"], "");
  EXPECT_EQ(ends["ab-1111 review sess-b"], "") << "another session's row stays open";
}

TEST(CloseRetiredRows, NoSessionOpensNoGraphAndAnUnreadableOneIsOnePair) {
  const auto home = paths::AgentsHome::from_env();
  // With this text in place of a database, any attempt to read the graph fails, so the first call
  // below can be clean only if it makes none.
  testing::write_file(std::filesystem::path(std::getenv("JIV_STATE_DIR")) / "graph.db", "not a database\n");
  int asked = 0;
  auto stamp = [&](std::string_view) -> std::optional<std::string> { return ++asked, std::nullopt; };
  // A missing id and a blank one both leave the set of retired sessions empty, and the close
  // returns before it looks for the graph.
  EXPECT_TRUE(close_retired_rows_with(home, {retired(std::nullopt), retired("  ")}, stamp).empty());
  EXPECT_EQ(close_retired_rows_with(home, {retired("s1")}, stamp),
            (std::vector<Failure>{{"*", "graph unreadable"}}));
  // The stamp is asked only while closings are written, so an unreadable graph must not lead to a
  // single question.
  EXPECT_EQ(asked, 0);
}

TEST(ShipPlan, TheSubjectRules) {
  // The subject that ends right after "#42" has no space to end the number and no closing
  // parenthesis, so neither form takes it. The 20-digit number is above the 64-bit limit and must
  // give nothing rather than a wrapped value.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"Merge pull request #42 from o/branch", 42},
      {"Merge pull request #+42 branch", 42},
      {"subject (#57)", 57},
      {"fix (#12) and more (#57)", 57},
      {"Merge pull request #42", std::nullopt},  // no space after the number, no parenthesis
      {"Merge pull request #x branch", std::nullopt},
      {"subject (#)", std::nullopt},
      {"subject (#+)", std::nullopt},
      {"subject (#5a)", std::nullopt},
      {"subject (#99999999999999999999)", std::nullopt},
      {"fix #12 somewhere", std::nullopt},
  };
  for (const auto& [subject, want] : cases) EXPECT_EQ(subject_pr_number(subject), want) << subject;
}

TEST(ShipPlan, TheMergeStampsOfALog) {
  // Two lines name 42 and the upper, newer one must win, with its offset turned into UTC and its
  // "\r" ignored. The lines without a tab or without a date are skipped, and the last line counts
  // although no newline follows it.
  const std::string log =
      "2025-01-02T05:00:00+02:00\tMerge pull request #42 branch\r\n"
      "2025-01-01T00:00:00Z\tolder (#42)\n"
      "no tab here (#7)\n"
      "not a date\tsubject (#8)\n"
      "2024-12-31T23:59:59.250Z\tsubject (#57)";
  const std::map<std::uint64_t, std::string> want = {{42, "2025-01-02T03:00:00Z"}, {57, "2024-12-31T23:59:59.250Z"}};
  EXPECT_EQ(merge_stamps_of_log(log), want);
}

namespace t = jiv::testing;

using phase_close_testing::ShipRepo;

// A null end leaves the key out of the entry, while "" is written as it is, so a test can tell a
// missing end from an empty one.
json_text::Json ship_node(const std::string& id, std::int64_t pr, const std::string& cwd, const std::string& status,
                          json_text::Json ended = nullptr) {
  json_text::Json ship{{"phase", "ship"}, {"harness", "codex"}, {"session_id", "s-" + id}};
  if (!ended.is_null()) ship["ended_at"] = ended;
  return json_text::Json{{"id", id}, {"pr_number", pr}, {"cwd", cwd}, {"merge_status", status},
                         {"sessions", json_text::Json::array({ship})}};
}

TEST(ShipPlan, MergedNodesAreStampedFromOneLogPerRepository) {
  ShipRepo repo;
  const std::string cwd = repo.dir.string();
  // Two of the five nodes can be settled: n-99 has no commit in the log, n-done already has an
  // end, and n-open is not merged according to its status.
  auto plan = ship_backfill_plan({ship_node("n-42", 42, cwd, "merged"), ship_node("n-57", 57, cwd, "merged", ""),
                                  ship_node("n-99", 99, cwd, "merged"), ship_node("n-done", 42, cwd, "merged", "x"),
                                  ship_node("n-open", 42, cwd, "open")});
  // The plans follow the order of the rows, which the indexes below rely on; the assertion stops
  // the test before they could run past the end.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].node_id, "n-42");
  EXPECT_EQ(plan[0].ended_at, "2025-02-01T10:00:00Z");
  EXPECT_EQ(plan[0].ended_by, "merge-commit");
  EXPECT_EQ(plan[1].node_id, "n-57") << "an empty end counts as open";
  EXPECT_EQ(plan[1].ended_at, "2025-02-02T10:00:00Z");
  // Three merged nodes with an open ship entry ask for the stamps of the same directory, and the
  // memo must answer the later two without another git log.
  EXPECT_EQ(repo.log_runs(), 1u) << t::read_file(repo.calls);
}

TEST(ShipPlan, AClosedPullRequestGitHubReportsMergedIsLeftAlone) {
  const auto fake = t::tree() / "fake";
  const auto dir = t::tree() / "checkout";
  std::map<std::string, std::optional<std::string>> env;
  ASSERT_EQ(t::gh_fixture_checkout(dir, fake, env).exit_code, 0);
  // Comes after the fixture has filled env, since the scope applies what the map holds at this
  // point.
  t::EnvScope scope(env);
  // The replies are looked up by the arguments that closed_time passes to gh, so this text has to
  // match them. The reply for 5 carries a merged_at, which must win over its closed_at.
  t::gh_answer(fake, "api repos/o/r/pulls/5", R"({"state":"closed","merged_at":"2025-03-01T00:00:00Z","closed_at":"2025-03-01T00:00:00Z"})");
  t::gh_answer(fake, "api repos/o/r/pulls/6", R"({"state":"closed","merged_at":null,"closed_at":"2025-03-02T04:05:06+02:00"})");
  t::gh_answer(fake, "api repos/o/r/pulls/7", "not json");
  // A program that exits with 1 counts as no answer, so node 8 drops out just as node 7 does with
  // its unreadable reply.
  t::gh_answer(fake, "api repos/o/r/pulls/8", "", "HTTP 404", 1);
  auto plan = ship_backfill_plan({ship_node("n-5", 5, dir.string(), "closed"), ship_node("n-6", 6, dir.string(), "closed"),
                                  ship_node("n-7", 7, dir.string(), "closed"), ship_node("n-8", 8, dir.string(), "closed")});
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].node_id, "n-6");
  // The offset of two hours is taken off: 04:05:06+02:00 is 02:05:06 in UTC.
  EXPECT_EQ(plan[0].ended_at, "2025-03-02T02:05:06Z");
  EXPECT_EQ(plan[0].ended_by, "pr-closed");
}

// Runs the whole path once: the graph is read, the plan comes from the repository's log, and the
// end is written and read back.
TEST(SettleShipRows, TheGraphsSettledShipRowsEnd) {
  ShipRepo repo;
  const auto home = paths::AgentsHome::from_env();
  graph_test::seed({json_text::Json{{"id", "ab-1111"}, {"title", "T"}, {"status", "done"}, {"cwd", repo.dir.string()},
                                    {"pr_number", 42}, {"merge_status", "merged"},
                                    {"sessions", json_text::Json::array({json_text::Json{
                                                     {"phase", "ship"}, {"harness", "codex"}, {"session_id", "s1"}}})}}});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(settle_ship_rows(home).empty());
  auto rows = backlog::api::rows(graph_test::graph());
  ASSERT_TRUE(rows);
  // Makes sure that the close changed the seeded node and added none, before its first session is
  // looked at.
  ASSERT_EQ(rows->size(), 1u);
  const auto& ship = (*rows)[0]["sessions"][0];
  EXPECT_EQ(ship.value("ended_at", ""), "2025-02-01T10:00:00Z");
  EXPECT_EQ(ship.value("ended_by", ""), "merge-commit");
  // Nothing is open any more: a second pass writes nothing and fails nothing.
  EXPECT_TRUE(settle_ship_rows(home).empty());
}

TEST(SettleShipRows, AnUnreadableGraphIsOnePair) {
  const auto home = paths::AgentsHome::from_env();
  // The unreadable graph is noticed before any plan is made, so this test needs no repository and
  // no gh replies.
  testing::write_file(std::filesystem::path(std::getenv("JIV_STATE_DIR")) / "graph.db", "not a database\n");
  EXPECT_EQ(settle_ship_rows(home), (std::vector<Failure>{{"*", "graph unreadable"}}));
}

}  // namespace
}  // namespace jiv::phase_close
