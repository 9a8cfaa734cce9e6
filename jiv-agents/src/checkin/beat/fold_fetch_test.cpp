// The beat's board and fold: the scope's entry picked from a fold, a queue
// picked from the board, and the one-line cause of a helper's standard error.
#include "checkin/beat/fold_fetch.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "graph/store/testing/bench_graph.h"

namespace jiv::lead_checkin {
namespace {

// Flattens both outcomes into one string so a table row can state either; the "failure: " prefix
// tells a failure text from a JSON value.
std::string shown(const ValueOrError& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return "failure: " + *text;
  return json_text::compact_dumps(std::get<Json>(v), false);
}

// Covers the ways a scope's entry can be missing, failed or good. A numeric "reason" counts as no
// reason, so that row expects the default text, and an ok entry alone still yields "stuck" and
// "owned_scopes" as nulls.
TEST(CheckinFoldFetch, ScopeEntryOfTheFold) {
  const struct {
    const char* name;
    Result<Json, std::string> fold;
    const char* shown;
  } cases[] = {
      {"the fold failed", Err(std::string("graph locked")), "failure: scope fold unreadable: graph locked"},
      {"no entry for the scope", Json::parse(R"({"scope_nodes":{"b":{"status":"ok"}}})"),
       "failure: scope fold unreadable: the fold did not run"},
      {"no scope_nodes at all", Json::parse(R"({"stuck":{}})"),
       "failure: scope fold unreadable: the fold did not run"},
      {"a failed entry with its reason", Json::parse(R"({"scope_nodes":{"a":{"status":"error","reason":"no epic"}}})"),
       "failure: scope fold unreadable: no epic"},
      {"an entry without status", Json::parse(R"({"scope_nodes":{"a":{"reason":7}}})"),
       "failure: scope fold unreadable: the fold did not run"},
      {"an ok entry alone", Json::parse(R"({"scope_nodes":{"a":{"status":"ok"}}})"),
       R"({"fold":{"status":"ok"},"stuck":null,"owned_scopes":null})"},
      {"an ok entry with the fold's stuck and owner map",
       Json::parse(R"({"owned_scopes":{"p1":"b"},"scope_nodes":{"a":{"status":"ok","name":"Bo","nodes":[]}},)"
                   R"("stuck":{"blocked":[]}})"),
       R"({"fold":{"status":"ok","name":"Bo","nodes":[]},"stuck":{"blocked":[]},"owned_scopes":{"p1":"b"}})"},
  };
  // The scope asked for is "a" in every row, which is why a fold holding only an ok "b" must fail.
  for (const auto& c : cases) EXPECT_EQ(shown(fold_of_scope(c.fold, "a")), c.shown) << c.name;
}

// Runs the real fold and the real board on scratch data. The steps share one context and their
// order matters: the level is removed only after the good fold has been checked, and the manifest
// is set just before the board is read.
TEST(CheckinFoldFetch, FetchesThroughTheOrgBoard) {
  Ctx ctx;
  ctx.scope = "a";
  ctx.level = 1;
  // The team's own entry of a real fold over a scratch backlog of its project.
  ctx.graph = org_board::scope::graph_json_path();
  ctx.cwd = jiv::testing::tree();
  // One ready row in each of two projects: a total of 1 with node "a-1" shows that project "b"
  // stays out of the fold for scope "a".
  graph_store::Rows rows{Json{{"id", "a-1"}, {"title", "one"}, {"status", "ready"}, {"project", "a"}},
                         Json{{"id", "b-1"}, {"title", "two"}, {"status", "ready"}, {"project", "b"}}};
  graph_store::apply_defaults(rows, false);
  // A result that tests true stops the test here, since the fold below needs the written rows.
  ASSERT_FALSE(graph_bench::write(ctx.graph, rows));
  const ValueOrError fold = fetch_fold(ctx);
  // Must be an assertion that ends the test: std::get<Json> below would throw if the fold had come
  // back as a failure text.
  ASSERT_TRUE(std::holds_alternative<Json>(fold)) << shown(fold);
  const Json& got = std::get<Json>(fold);
  EXPECT_EQ(got["fold"]["status"], "ok");
  EXPECT_EQ(got["fold"]["total"], 1);
  EXPECT_EQ(got["fold"]["nodes"][0]["id"], "a-1");
  // "stuck" belongs to the whole fold rather than to the scope's entry, so this checks that it is
  // carried along beside "fold".
  EXPECT_EQ(got["stuck"]["threshold_minutes"], 60);
  // A team with no level cannot be folded, and the failure says why.
  ctx.level = std::nullopt;
  // The level is now null in the query, and the cause given by the fold must appear after the
  // usual prefix.
  EXPECT_EQ(shown(fetch_fold(ctx)), "failure: scope fold unreadable: the row carries no scope or no team level");
  // The board reads the lead's manifest: one without a scope is a board the lead cannot trust.
  ctx.board_state = jiv::testing::tree() / "lead.md";
  // The front matter has a name but no scope, which is what makes the "scope" queue unreadable.
  jiv::testing::write_file(*ctx.board_state, "---\nname: lead\n---\n");
  const Json board = fetch_board(ctx);
  auto scope = board_queue(board, "scope");
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error(), "scope queue unreadable: lead manifest has no scope");
}

// Most rows search one board whose queues differ in status. "held" appears twice, first with the
// number 7 and then with "unreadable"; expecting the first one back proves both that a non-text
// status passes and that the search stops at the first match.
TEST(CheckinFoldFetch, BoardQueue) {
  const char* board = R"({"queues":[{"name":"undriven_pr","count":2},{"name":"blocked_child","status":"ok"},)"
                      R"({"name":"unplanned","status":"over_budget","error":"gh slow"},)"
                      R"({"name":"undispatched","status":"unreadable"},{"name":"held","status":7},)"
                      R"({"name":"held","status":"unreadable"}]})";
  const struct {
    const char* name;
    const char* board;
    const char* queue;
    const char* shown;
  } cases[] = {
      {"no status is ok", board, "undriven_pr", R"({"name":"undriven_pr","count":2})"},
      {"status ok", board, "blocked_child", R"({"name":"blocked_child","status":"ok"})"},
      {"another status with its error", board, "unplanned", "failure: unplanned queue over_budget: gh slow"},
      {"another status without an error", board, "undispatched", "failure: undispatched queue unreadable: "},
      {"a status that is no text is ok; the first of the name decides", board, "held",
       R"({"name":"held","status":7})"},
      {"no such queue", board, "stranded", "failure: board payload names no stranded queue"},
      {"a board without queues", R"({"error":"x"})", "undriven_pr",
       "failure: board payload names no undriven_pr queue"},
      {"queues that are no array", R"({"queues":{"name":"undriven_pr"}})", "undriven_pr",
       "failure: board payload names no undriven_pr queue"},
  };
  for (const auto& c : cases) {
    // Kept in a local because board_queue returns a pointer into the document, which must still
    // exist when the queue is dumped below.
    const Json doc = Json::parse(c.board);
    auto queue = board_queue(doc, c.queue);
    // The first star opens the result and the second follows the pointer to the queue.
    EXPECT_EQ(queue ? json_text::compact_dumps(**queue, false) : "failure: " + queue.error(), c.shown) << c.name;
  }
}

// The rows expect the last non-blank line, trimmed, with "jiv config:" lines passed over unless
// nothing else is there, and a cut at 120 characters.
TEST(CheckinFoldFetch, StderrCause) {
  const std::string long_line(300, 'x');
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so this is 130 characters in 260 bytes. The expected cut
  // keeps 120 characters, or 240 bytes; counting bytes instead would keep only 60 of them.
  for (int i = 0; i < 130; ++i) wide += "é";
  const struct {
    const char* name;
    std::string text;
    std::string cause;
  } cases[] = {
      {"empty", "", "no stderr"},
      {"blank lines only", " \n\t\n  ", "no stderr"},
      {"the last non-empty line, trimmed", "first\n  second  \n\n", "second"},
      {"a config notice after the cause", "boom\njiv config: using ~/.jiv/config.toml\n", "boom"},
      {"only config notices: the last", "jiv config: a\njiv config: b", "jiv config: b"},
      {"a short word before the notice", "x\njiv config: y", "x"},
      {"cut to 120 characters", long_line, std::string(120, 'x')},
      {"cut on a character boundary", wide, [&] {
         std::string cut;
         for (int i = 0; i < 120; ++i) cut += "é";
         return cut;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_cause(c.text), c.cause) << c.name;
}

}  // namespace
}  // namespace jiv::lead_checkin
