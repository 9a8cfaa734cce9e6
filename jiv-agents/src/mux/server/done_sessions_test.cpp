// The sessions a restore skips: those recorded on finished backlog nodes, read
// from the graph the mux reads, and nothing when that graph cannot be read.
#include "mux/server/done_sessions.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog_view {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// The result of the parse is dereferenced unchecked, so the text passed must be valid JSON.
Json node(const char* text) { return *json_text::parse(text); }

TEST(DoneSessions, OnlyFinishedNodesGiveTheirNamedSessions) {
  // Only the first entry has both a harness and a session id that is a string. The others lack the
  // id, lack the harness, carry a number as id, or are no object, so a finished node gives just
  // codex/s1.
  const std::string sessions = R"("sessions":[{"harness":"codex","session_id":"s1","phase":"execute"},)"
                               R"({"harness":"claude"},{"session_id":"s2"},{"harness":"claude","session_id":7},)"
                               R"("junk"])";
  struct Case {
    std::string fields;
    bool finished;
  };
  // One field is enough to finish a node, but the values are matched exactly: "Done" with a
  // capital does not count, nor does an empty or null `completed_at`.
  const Case cases[] = {
      {R"("status":"done")", true},
      {R"("_status":"done")", true},
      {R"("status":"ready","_status":"done")", false},  // `status` is the one read when present
      {R"("status":"ready","merge_status":"merged")", true},
      {R"("completed_at":"2026-12-30T10:00:00Z")", true},
      {R"("completed_at":"")", false},
      {R"("completed_at":null)", false},
      {R"("status":"Done")", false},
      {R"("status":"in_progress","merge_status":"open")", false},
  };
  for (const Case& c : cases) {
    // The case's fields and the shared list are joined into one object, as in
    // {"status":"done","sessions":[...]}.
    const auto got = done_session_ids_in({node(("{" + c.fields + "," + sessions + "}").c_str())});
    EXPECT_EQ(got, (c.finished ? DoneSessions{{"codex", "s1"}} : DoneSessions{})) << c.fields;
  }
  // Several nodes: their sessions merge; a node without a session list or that is no object adds nothing.
  const auto merged = done_session_ids_in({node(R"({"status":"done","sessions":[{"harness":"codex","session_id":"a"}]})"),
                                           node(R"({"status":"done","sessions":[{"harness":"codex","session_id":"a"},)"
                                                R"({"harness":"claude","session_id":"b"}]})"),
                                           node(R"({"status":"done","sessions":{"harness":"x","session_id":"y"}})"),
                                           node(R"("done")")});
  // Session "a" stands on two nodes and comes out once, since the result is a set.
  EXPECT_EQ(merged, (DoneSessions{{"codex", "a"}, {"claude", "b"}}));
}

TEST(DoneSessions, TheGraphIsReadAndAnUnreadableOneGivesNone) {
  const fs::path graph = t::tree() / "graph" / "graph.json";
  fs::create_directories(graph.parent_path());
  // `graph_path()` follows this variable, so the scope must be in place before the path is asked
  // for and stay until the last read.
  t::EnvScope env({{"JIV_GRAPH_JSON", graph.string()}});
  EXPECT_EQ(graph_path(), graph);
  graph_store::Rows fresh{
      node(R"({"id":"n-1","title":"Shipped","status":"done","sessions":[{"harness":"codex","session_id":"s-done"}]})"),
      node(R"({"id":"n-2","title":"Open","status":"ready","sessions":[{"harness":"codex","session_id":"s-open"}]})")};
  graph_store::apply_defaults(fresh, false);
  // The rows go in through the store's own write path, so the read below meets a real store and
  // not a hand-written file.
  auto wrote = graph_store::mutate_rows(graph, std::chrono::seconds(5), std::nullopt, nullptr,
                                        [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
                                          for (auto& r : fresh) rows.push_back(r);
                                          return graph_store::StepAnswer::write;
                                        });
  ASSERT_TRUE(wrote) << wrote.error().message();
  // Node n-2 is only "ready", so its s-open stays out.
  EXPECT_EQ(done_session_ids(), (DoneSessions{{"codex", "s-done"}}));

  t::write_file(t::tree() / "not-a-graph" / "graph.json", "not a store");
  // This inner scope overrides the outer one. The file exists but holds no store, so the read
  // fails and the answer is an empty set.
  t::EnvScope broken({{"JIV_GRAPH_JSON", (t::tree() / "not-a-graph" / "graph.json").string()}});
  EXPECT_EQ(done_session_ids(), DoneSessions{});
}

}  // namespace
}  // namespace jiv::backlog_view
