// The identity projection that follows a committed registry write: which rows it
// copies into the backlog's entity tables, and what lands there.

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "home/state_layout/state_layout.h"
#include "registry/state/accounting.h"
#include "registry/state/internal/process_state.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace jiv::state::inline store {
namespace {

namespace fs = std::filesystem;

// An omitted jiv stays unset, which is not the same as an empty string; the table below has a case
// for that difference. A nullopt sid makes a row that projection passes over.
RegistryEntry session_row(std::string name, std::optional<std::string> sid, std::optional<std::string> jiv = {}) {
  RegistryEntry e;
  e.name = std::move(name);
  e.cwd = "/w";
  e.harness_session_id = std::move(sid);
  e.jiv_id = std::move(jiv);
  return e;
}

// The pointers refer into rows, so the vector passed in must outlive the result.
std::vector<const RegistryEntry*> refs(const std::vector<RegistryEntry>& rows) {
  std::vector<const RegistryEntry*> out;
  for (const auto& r : rows) out.push_back(&r);
  return out;
}

// The expected numbers are positions in the after rows, not the before rows: the added row is
// reported as 3, while before ends at 2. A row is expected when it has a session and its name or
// jiv id differs from the earlier row of that session, or when no such earlier row exists.
TEST(IdentityProjection, ProjectedRows) {
  const std::vector<RegistryEntry> before = {session_row("a", "s1", "j1"), session_row("b", "s2"),
                                             session_row("c", std::nullopt)};
  auto status_only = before;
  status_only[0].status = AgentStatus::Busy;
  // Swaps a and b and leaves c out. Comparing by position would set s2 against s1 and report both
  // rows; pairing by session finds nothing changed.
  auto moved = std::vector<RegistryEntry>{before[1], before[0]};
  auto renamed = before;
  renamed[1].name = "b2";
  auto new_jiv = before;
  new_jiv[1].jiv_id = "j2";
  auto jiv_absent_vs_empty = before;
  jiv_absent_vs_empty[1].jiv_id = "";
  // Renames the row at position 2, which has no session. The same kind of change gets b reported,
  // so the empty result comes from the missing session alone.
  auto no_session = before;
  no_session[2].name = "c2";
  auto added = before;
  added.push_back(session_row("d", "s4"));
  struct Case {
    const char* label;
    std::vector<RegistryEntry> before, after;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"no rows before: every row with a session", {}, before, {0, 1}},
      {"status change only", before, status_only, {}},
      {"rows moved", before, moved, {}},
      {"renamed", before, renamed, {1}},
      {"jiv id set", before, new_jiv, {1}},
      {"absent jiv id is not an empty one", before, jiv_absent_vs_empty, {1}},
      {"a row without a session is never projected", before, no_session, {}},
      {"a new row", before, added, {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(projected_rows(refs(c.before), c.after), c.want) << c.label;
}

// Follows one session through three registry writes and reads the entity table after each: the
// first creates its row, the second renames it over the registry's own connection, and the third
// shows that this connection still works after being lent out.
TEST(IdentityProjection, CommittedWritesReachTheEntityTables) {
  fs::path root = testing::tree() / "home/.jiv";
  fs::path registry = root / "agents/registry.json";
  ASSERT_OK(update_registry_void(registry, [](Registry& reg) {
    auto row = session_row("scout", "sess-1");
    row.harness = "codex";
    reg.agents.push_back(row);
    // Has no session id, so it must leave no trace in agent_sessions; the count of 1 further down
    // checks that.
    auto quiet = session_row("quiet", std::nullopt);
    quiet.log_path = "/w/quiet.log";
    reg.agents.push_back(quiet);
  }));
  // Stays open for every later check. It is opened before the connection counter is read, so the
  // test's own open cannot disturb the comparison after the rename.
  auto conn = backlog::open(state_layout::place(root, "graph.json"));
  ASSERT_OK(conn);
  auto name = conn->query_text("SELECT display_name FROM agent_sessions WHERE id = 'sess-1'");
  ASSERT_OK(name);
  EXPECT_EQ(name->value_or("NULL"), "scout");
  auto harness = conn->query_text("SELECT harness_id FROM agent_sessions WHERE id = 'sess-1'");
  ASSERT_OK(harness);
  EXPECT_EQ(harness->value_or("NULL"), "codex");
  auto jiv = conn->query_text("SELECT jiv_id FROM agent_sessions WHERE id = 'sess-1'");
  ASSERT_OK(jiv);
  EXPECT_TRUE(jiv->has_value()) << "the write minted a jiv id and the projection carried it";
  auto count = conn->query_int("SELECT COUNT(*) FROM agent_sessions");
  ASSERT_OK(count);
  EXPECT_EQ(count->value_or(-1), 1);

  // A rename reaches the table; the stored harness is kept. The graph is set
  // up now, so the registry's own write connection carries the projection: no
  // graph connection is opened for it, and the registry gets its connection
  // back as it left it.
  const std::uint64_t opened = backlog::connections_opened();
  ASSERT_OK(update_registry_void(registry, [](Registry& reg) {
    // Position 0 is still scout, since the first write pushed it before quiet.
    reg.agents[0].name = "scout-2";
    reg.agents[0].aliases = {"scout"};
  }));
  EXPECT_EQ(backlog::connections_opened(), opened);
  auto renamed = conn->query_text("SELECT display_name FROM agent_sessions WHERE id = 'sess-1'");
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->value_or("NULL"), "scout-2");
  // Taking the connection lends it out of the keeper, so the test has to hand it back before the
  // next registry write can use it.
  auto kept = internal::kept_conn().take(backlog::database_path(state_layout::place(root, "graph.json")));
  ASSERT_TRUE(kept) << "the registry's connection went back to it";
  // SQLite holds foreign_keys per connection, so a value left at 1 would carry over into later
  // registry writes on this one.
  auto keys = kept->conn.query_int("PRAGMA foreign_keys");
  ASSERT_OK(keys);
  EXPECT_EQ(keys->value_or(-1), 0);
  internal::kept_conn().give_back(std::move(kept->conn), kept->file);
  // Writes once more after the connection has been borrowed and returned, to show that the
  // projection still reaches the table.
  ASSERT_OK(update_registry_void(registry, [](Registry& reg) { reg.agents[0].name = "scout-3"; }));
  auto again = conn->query_text("SELECT display_name FROM agent_sessions WHERE id = 'sess-1'");
  ASSERT_OK(again);
  EXPECT_EQ(again->value_or("NULL"), "scout-3");
}

TEST(IdentityProjection, RegistryWithoutStateRootIsReportedOnce) {
  // Two rows would both need projecting, so a message printed per row would appear twice and fail
  // the exact comparison of stderr below.
  std::vector<RegistryEntry> after = {session_row("a", "s1"), session_row("b", "s2")};
  ::testing::internal::CaptureStderr();
  // A bare relative file name has no directories above it from which a state root could be found.
  project_identity(fs::path("registry.json"), std::vector<RegistryEntry>{}, after);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "registry identity projection skipped: registry.json has no state root\n");
  // Nothing to project prints nothing.
  ::testing::internal::CaptureStderr();
  // Before and after are the same rows, so none is picked and the missing state root goes
  // unmentioned.
  project_identity(fs::path("registry.json"), after, after);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace jiv::state::inline store
