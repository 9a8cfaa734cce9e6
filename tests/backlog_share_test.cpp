// `claim backlog seed|sync` as the built jiv-agents runs them on two machines
// (two homes with their own state roots) that share one stand-in primary
// through their global configuration.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "base/testkit/test_env.h"
#include "fakes/share_primary.h"
#include "graph/store/graph_db.h"

namespace {

namespace fs = std::filesystem;
using jiv::fakes::SharePrimary;
using jiv::testing::bin;
using jiv::testing::run;
using jiv::testing::tree;
using jiv::testing::write_file;
using Json = nlohmann::ordered_json;

// One machine: its own home and state root, and its global configuration.
struct Machine {
  fs::path home;

  explicit Machine(const std::string& name) : home(tree() / name) {}

  void configure(const std::string& toml) const { write_file(home / ".jiv/config.toml", toml); }
  jiv::testing::ProcResult agents(std::vector<std::string> args) const {
    args.insert(args.begin(), bin("jiv-agents").string());
    jiv::testing::RunOptions o;
    o.env = {{"HOME", home.string()},
             {"JIV_STATE_DIR", (home / ".jiv").string()},
             {"JIV_AGENTS_HOME", (home / ".jiv/agents").string()}};
    return run(args, o);
  }
};

std::string shared_config(const SharePrimary& p) {
  return "[store]\nremote_url = \"" + p.url() + "\"\nshare_backlog = true\n";
}

TEST(BacklogShareCli, OneMachineSeedsAndAnotherTakesTheBacklogOnItsFirstSync) {
  SharePrimary primary(tree() / "primary.db");
  Machine a("a"), b("b");
  a.configure(shared_config(primary));
  b.configure(shared_config(primary));

  // Not seeded yet: a sync finds no change log and says so.
  auto early = b.agents({"claim", "backlog", "sync"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_TRUE(early.err.starts_with("claim backlog: remote store ")) << early.err;

  auto seeded = a.agents({"claim", "backlog", "seed"});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  Json out = Json::parse(seeded.out);
  EXPECT_EQ(out["primary"], primary.url());
  EXPECT_TRUE(out["rows"].contains("nodes"));
  EXPECT_EQ(out["cursor"], 0);
  EXPECT_TRUE(primary.seeded());
  EXPECT_TRUE(fs::exists(a.home / ".jiv/db/graph.db"));

  auto first = b.agents({"claim", "backlog", "sync"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  Json receipt = Json::parse(first.out);
  EXPECT_EQ(receipt["sent"], 0);
  EXPECT_EQ(receipt["sync"]["shared"], true);
  EXPECT_EQ(receipt["sync"]["snapshot"], true);
  EXPECT_EQ(receipt["sync"]["cursor"], 0);
  auto later = b.agents({"claim", "backlog", "sync"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(later.out, "{\"sent\":0,\"sync\":{\"shared\":true,\"snapshot\":false,\"applied\":0,\"cursor\":0}}\n");

  auto twice = b.agents({"claim", "backlog", "seed"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(twice.err, "claim backlog: the primary " + primary.url() +
                           " already holds a seeded backlog; run `jiv agents claim backlog sync` instead\n");
}

// Runs the backlog write probe as a program of machine `m`: the write goes
// through the library's own write connection (or mutation frame), in a process
// that reads the machine's configuration afresh; the exit status says whether it
// committed. It is started, not forked: the stand-in primary's server thread may
// hold a lock at the fork that the child would then wait on for ever.
int probe_as(const Machine& m, std::vector<std::string> args) {
  args.insert(args.begin(), jiv::testing::fake_bin("backlog_write_probe").string());
  jiv::testing::RunOptions o;
  o.env = {{"HOME", m.home.string()},
           {"JIV_STATE_DIR", (m.home / ".jiv").string()},
           {"JIV_AGENTS_HOME", (m.home / ".jiv/agents").string()}};
  auto r = run(args, o);
  if (r.exit_code != 0) ADD_FAILURE() << "backlog_write_probe: " << r.err;
  return r.exit_code;
}

// Writes a node through the library's own write connection.
int write_node_as(const Machine& m, const std::string& id, std::optional<fs::path> graph = std::nullopt) {
  std::vector<std::string> args = {"node", id};
  if (graph) args.push_back(graph->string());
  return probe_as(m, args);
}

// Adds a node row through the backlog's mutation frame, as a verb of that machine would.
int add_node_as(const Machine& m, const Json& row) { return probe_as(m, {"row", row.dump()}); }

std::string query_one(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out = "<none>";
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

TEST(BacklogShareCli, AWriteOnOneMachineReachesTheOtherThroughSync) {
  SharePrimary primary(tree() / "primary.db");
  Machine a("a"), b("b");
  a.configure(shared_config(primary));
  b.configure(shared_config(primary));
  ASSERT_EQ(a.agents({"claim", "backlog", "seed"}).exit_code, 0);
  ASSERT_EQ(b.agents({"claim", "backlog", "sync"}).exit_code, 0);

  ASSERT_EQ(write_node_as(a, "from-a"), 0);
  fs::path a_db = a.home / ".jiv/db/graph.db", b_db = b.home / ".jiv/db/graph.db";
  EXPECT_NE(query_one(a_db, "SELECT COUNT(*) FROM backlog_outbox"), "0");
  auto sent = a.agents({"claim", "backlog", "sync"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_GT(Json::parse(sent.out)["sent"].get<int>(), 0) << sent.out;
  EXPECT_EQ(query_one(a_db, "SELECT COUNT(*) FROM backlog_outbox"), "0");

  ASSERT_EQ(write_node_as(b, "from-b"), 0);
  auto got = b.agents({"claim", "backlog", "sync"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  ASSERT_EQ(a.agents({"claim", "backlog", "sync"}).exit_code, 0);
  for (const auto& db : {a_db, b_db}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(query_one(db, "SELECT group_concat(id || '=' || title, ',') FROM (SELECT * FROM nodes ORDER BY id)"),
              "from-a=written on a,from-b=written on b");
  }
  EXPECT_EQ(primary.rows("SELECT COUNT(*) FROM nodes")[0][0], "2");
  // Another graph on the same machine is not the shared one: nothing is queued for it.
  fs::path other = a.home / "elsewhere/graph.json";
  ASSERT_EQ(write_node_as(a, "private", other), 0);
  EXPECT_EQ(query_one(jiv::backlog::database_path(other), "SELECT COUNT(*) FROM nodes"), "1");
  EXPECT_EQ(
      query_one(jiv::backlog::database_path(other), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'backlog_outbox'"),
      "0");
  // A writer that never registered as a backlog writer is refused on a shared graph.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(b_db.c_str(), &raw), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(raw, "DELETE FROM nodes", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(query_one(b_db, "SELECT COUNT(*) FROM nodes"), "2");
}

// The priority of the node "legacy": a node row the model does not take whole
// is kept raw, so both forms are asked.
constexpr const char* kLegacyPriority =
    "SELECT priority FROM nodes WHERE id = 'legacy' UNION ALL "
    "SELECT json_extract(body, '$.priority') FROM nodes_raw WHERE id = 'legacy'";

TEST(BacklogShareCli, AWriteThroughABacklogVerbReachesThePrimaryWithoutASync) {
  Machine a("a");
  // Written before the machine shares its backlog, so that the seed carries it.
  ASSERT_EQ(add_node_as(a, Json{{"id", "legacy"}, {"title", "an old p0"}, {"status", "idea"}, {"priority", "p0"}}), 0);
  SharePrimary primary(tree() / "primary.db");
  a.configure(shared_config(primary));
  ASSERT_EQ(a.agents({"claim", "backlog", "seed"}).exit_code, 0);
  const auto logged = primary.change_log().size();
  ASSERT_EQ(primary.rows(kLegacyPriority), (std::vector<std::vector<std::string>>{{"p0"}}));

  // The re-band writes through the backlog's mutation frame, which publishes as it commits.
  auto moved = a.agents({"backlog", "migrate-priorities", "--apply"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.err, "");
  EXPECT_EQ(primary.rows(kLegacyPriority), (std::vector<std::vector<std::string>>{{"p1"}}));
  EXPECT_EQ(primary.change_log().size(), logged + 1);
  EXPECT_EQ(query_one(a.home / ".jiv/db/graph.db", "SELECT COUNT(*) FROM backlog_outbox"), "0");
}

TEST(BacklogShareCli, AWriteThePrimaryRefusesIsRedoneOnThePrimarysRows) {
  Machine a("a"), b("b");
  ASSERT_EQ(add_node_as(a, Json{{"id", "legacy"}, {"title", "an old p0"}, {"status", "idea"}, {"priority", "p0"}}), 0);
  SharePrimary primary(tree() / "primary.db");
  a.configure(shared_config(primary));
  b.configure(shared_config(primary));
  ASSERT_EQ(a.agents({"claim", "backlog", "seed"}).exit_code, 0);
  ASSERT_EQ(b.agents({"claim", "backlog", "sync"}).exit_code, 0);
  auto first = b.agents({"backlog", "migrate-priorities", "--apply"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(primary.change_log().size(), 1u);

  // Machine a still holds the p0 row b re-banded: the primary refuses a's
  // re-band, a takes the primary's rows, and the step, run again on them, finds nothing left to move.
  auto second = a.agents({"backlog", "migrate-priorities", "--apply"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out,
            "{\"already_migrated\": 1, \"legacy_p0\": 0, \"rebanded_to_p1\": 0, \"remaining_unacknowledged_p0\": 0}\n");
  EXPECT_EQ(primary.change_log().size(), 1u) << "a's refused batch never landed";
  const fs::path a_db = a.home / ".jiv/db/graph.db";
  EXPECT_EQ(query_one(a_db, "SELECT COUNT(*) FROM backlog_outbox"), "0");
  EXPECT_EQ(query_one(a_db, kLegacyPriority), "p1");
}

TEST(BacklogShareCli, WithoutSharingSyncReportsZeroesAndSeedNamesTheSettings) {
  Machine m("solo");
  m.configure("");
  auto sync = m.agents({"claim", "backlog", "sync"});
  EXPECT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_EQ(sync.out, "{\"sent\":0,\"sync\":{\"shared\":false,\"snapshot\":false,\"applied\":0,\"cursor\":0}}\n");
  auto seed = m.agents({"claim", "backlog", "seed"});
  EXPECT_EQ(seed.exit_code, 1);
  EXPECT_EQ(seed.err,
            "claim backlog: set store.remote_url and store.share_backlog = true in the global config first\n");
  auto usage = m.agents({"claim", "backlog"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err,
            "usage: jiv agents claim backlog seed|sync\n  seed  copy this machine's backlog into an empty shared "
            "primary\n  sync  send this machine's outbox, then bring its replica up to the primary\n");
}

}  // namespace
