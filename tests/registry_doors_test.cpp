// The registry doors as scripts and agents use them: registry-commit,
// registry-json and pending-session-row, run as the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"
#include "store/store_conn/store_conn.h"

namespace {

namespace fs = std::filesystem;
using jiv::json_text::Json;
using jiv::testing::run;

fs::path agents() { return jiv::testing::tree() / "home/.jiv/agents"; }
fs::path reg() { return agents() / "registry.json"; }

jiv::testing::ProcResult door(const std::string& verb, const Json& request,
                              const std::map<std::string, std::optional<std::string>>& env = {}) {
  jiv::testing::RunOptions o;
  o.input = jiv::json_text::compact_dumps(request);
  o.env = env;
  // A guard against a hung door, not a speed check: a commit of thousands of rows
  // waits on disk syncs, and a loaded machine can stretch that well past the default.
  o.timeout_ms = 180000;
  return run({jiv::testing::bin("jiv-agents").string(), verb}, o);
}

Json row(const std::string& name, const std::string& sid, const std::string& status = "live") {
  return Json{{"name", name},
              {"cwd", "/w"},
              {"log_path", nullptr},
              {"harness", "codex"},
              {"harness_session_id", sid},
              {"status", status}};
}

Json parse(const std::string& s) { return jiv::json_text::parse(s).value_or(Json()); }

int64_t read_revision(const fs::path& r, const std::map<std::string, std::optional<std::string>>& env = {}) {
  auto res = door("registry-commit", Json{{"path", r.string()}, {"op", "read"}}, env);
  return parse(res.out).value("revision", int64_t{-1});
}

TEST(RegistryCommit, ReadWriteAndStaleRevision) {
  auto first = door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "{\"status\":\"read\",\"document\":{\"schema_version\":40,\"agents\":[]},\"revision\":0}\n");
  auto w = door("registry-commit",
                Json{{"path", reg().string()}, {"schema_version", 40}, {"revision", 0}, {"agents", {row("a", "s1")}}});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  EXPECT_EQ(w.out, "{\"status\":\"written\",\"revision\":1,\"changed\":true}\n");
  auto stale =
      door("registry-commit",
           Json{{"path", reg().string()}, {"schema_version", 40}, {"revision", 0}, {"agents", {row("b", "s2")}}});
  EXPECT_EQ(stale.exit_code, 3);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err,
            "{\"status\":\"refused\",\"reason\":\"revision_conflict\",\"message\":\"registry changed since read. "
            "Reload before applying the mutation again.\"}\n");
  EXPECT_EQ(read_revision(reg()), 1);
  // The rows read back, sent back unchanged: nothing changes, not even writer_rev.
  Json doc = parse(door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}}).out)["document"];
  auto same = door("registry-commit",
                   Json{{"path", reg().string()}, {"schema_version", 40}, {"revision", 1}, {"agents", doc["agents"]}});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "{\"status\":\"written\",\"revision\":1,\"changed\":false}\n");
}

// Another connection holding graph.db's write lock is a busy store, said as
// such once the connection's busy wait is spent, and nothing changes.
TEST(RegistryCommit, AStoreHeldByAnotherWriterIsBusyNotAnInvariantViolation) {
  ASSERT_EQ(read_revision(reg()), 0);
  auto db = jiv::registry_read::database_path(reg());
  ASSERT_TRUE(db);
  ASSERT_OK_AND_ASSIGN(auto holder, jiv::store_conn::open_write(*db));
  ASSERT_OK(holder.exec("BEGIN IMMEDIATE"));
  auto w = door("registry-commit",
                Json{{"path", reg().string()}, {"schema_version", 40}, {"revision", 0}, {"agents", {row("a", "s1")}}});
  ASSERT_OK(holder.exec("ROLLBACK"));
  EXPECT_EQ(w.exit_code, 1);
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, "registry-commit: registry busy: registry store " + reg().string() +
                       ": database is locked after the 5 s busy wait; try again\n");
  EXPECT_EQ(read_revision(reg()), 0);
}

TEST(RegistryCommit, RequestRefusals) {
  struct Case {
    std::string input;
    int code;
    std::string err;
  } cases[] = {
      {"", 2, "registry-commit: bad payload: "},
      {"[]", 2, "registry-commit: payload has no path"},
      {"{\"path\":\"" + reg().string() + "\",\"schema_version\":-1}", 2,
       "registry-commit: payload has no integer schema_version"},
      {"{\"path\":\"" + reg().string() + "\",\"schema_version\":40,\"agents\":[{},1]}", 2,
       "registry-commit: payload agents must be an array of objects"},
      {"{\"path\":\"" + reg().string() + "\",\"schema_version\":40,\"agents\":[],\"revision\":3.0}", 2,
       "registry-commit: read the table revision before writing"},
      {"{\"path\":\"" + reg().string() + "\",\"schema_version\":40,\"agents\":[],\"revision\":9223372036854775808}", 2,
       "registry-commit: read the table revision before writing"},
      // Only the agents home's own registry is served, for reads too.
      {"{\"path\":\"/tmp/elsewhere/registry.json\",\"op\":\"read\"}", 2, "is not this agents home's registry"},
  };
  for (const auto& c : cases) {
    jiv::testing::RunOptions o;
    o.input = c.input;
    auto r = run({jiv::testing::bin("jiv-agents").string(), "registry-commit"}, o);
    EXPECT_EQ(r.exit_code, c.code) << c.input << " " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.input << " -> " << r.err;
  }
  EXPECT_FALSE(fs::exists("/tmp/elsewhere/registry.json"));
  auto extra = run({jiv::testing::bin("jiv-agents").string(), "registry-commit", "x"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "registry-commit takes no arguments (got: x)\n");
}

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Input nested tens of thousands deep, on standard input or in a stored row, is
// the door's bad input: it never takes the reader down, and nothing is written.
TEST(RegistryDoors, DeeplyNestedInputIsBadInputAndChangesNothing) {
  ASSERT_EQ(door("registry-commit",
                 Json{{"path", reg().string()}, {"schema_version", 40}, {"revision", 0}, {"agents", {row("a", "s1")}}})
                .exit_code,
            0);
  auto before = door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}});
  ASSERT_EQ(before.exit_code, 0) << before.err;

  const std::string head = "{\"path\":\"" + reg().string() + "\",\"agents\":";
  const std::string column = std::to_string(head.size() + jiv::json_text::kMaxDepth);
  struct Case {
    std::string verb;
    std::string input;
    std::string err;
  } cases[] = {
      {"registry-commit", head + nested_arrays(50000) + "}",
       "registry-commit: bad payload: recursion limit exceeded at line 1 column " + column + "\n"},
      {"registry-commit", nested_arrays(50000),
       "registry-commit: bad payload: recursion limit exceeded at line 1 column 128\n"},
      {"pending-session-row", R"({"action":"park","name":"a","phase":)" + nested_arrays(50000) + "}",
       "pending-session-row: bad payload: recursion limit exceeded at line 1 column 163\n"},
  };
  for (const auto& c : cases) {
    jiv::testing::RunOptions o;
    o.input = c.input;
    auto r = run({jiv::testing::bin("jiv-agents").string(), c.verb}, o);
    EXPECT_EQ(r.exit_code, 2) << c.verb << " " << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}}).out, before.out);

  // A stored row nested that deep makes the registry unreadable, reported as such by every reader.
  auto db = jiv::registry_read::database_path(reg());
  ASSERT_TRUE(db);
  {
    auto c = jiv::store_conn::open_write(*db);
    ASSERT_OK(c);
    ASSERT_OK(c->exec("UPDATE registry SET payload = '{\"name\":" + nested_arrays(50000) + "}'"));
  }
  auto read = door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}});
  EXPECT_EQ(read.exit_code, 1) << read.err;
  EXPECT_NE(read.err.find("recursion limit exceeded at line 1 column 135"), std::string::npos) << read.err;
  auto listed = run({jiv::testing::bin("jiv-agents").string(), "registry-json"});
  EXPECT_LT(listed.exit_code, 128) << listed.err;
  EXPECT_NE(listed.exit_code, 0) << listed.out;
  EXPECT_NE(listed.err.find("recursion limit exceeded at line 1 column 135"), std::string::npos) << listed.err;
}

TEST(RegistryDoors, ALegacyRegistryFileNestedPastTheLimitIsUnreadable) {
  fs::create_directories(agents());
  const std::string head = R"({"schema_version":40,"agents":[{"name":"a","cwd":"/w","x":)";
  const std::string legacy = head + nested_arrays(50000) + "}]}";
  jiv::testing::write_file(reg(), legacy);
  // The document, the list and the row are three levels.
  const std::string where =
      "recursion limit exceeded at line 1 column " + std::to_string(head.size() + jiv::json_text::kMaxDepth - 2);
  auto listed = run({jiv::testing::bin("jiv-agents").string(), "registry-json"});
  EXPECT_EQ(listed.exit_code, 12);
  EXPECT_EQ(listed.err, "jiv agents registry-json: registry load failed: state json error: " + where + "\n");
  auto read = door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}});
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_EQ(read.err, "registry-commit read: state json error: " + where + "\n");
  // The unreadable file is neither imported nor set aside.
  EXPECT_EQ(jiv::testing::read_file(reg()), legacy);
}

TEST(RegistryCommit, MergeKeepsUnknownFieldsAndRefusesSkew) {
  Json stored = row("a", "s1");
  stored["model"] = "m";
  stored["codex_session_id"] = "c";
  ASSERT_EQ(door("registry-commit", Json{{"path", reg().string()},
                                         {"schema_version", 40},
                                         {"revision", 0},
                                         {"agents", {stored}},
                                         {"replace", true}})
                .exit_code,
            0);
  auto m = door("registry-commit", Json{{"path", reg().string()},
                                        {"schema_version", 40},
                                        {"revision", 1},
                                        {"agents", {Json{{"name", "b"}, {"harness_session_id", "s1"}, {"cwd", "/w"}}}},
                                        {"min_writer_version", 99},
                                        {"note", "kept"}});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  Json doc = parse(door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}}).out)["document"];
  EXPECT_EQ(doc["agents"][0]["name"], "b");
  EXPECT_EQ(doc["agents"][0]["model"], "m");
  EXPECT_FALSE(doc["agents"][0].contains("codex_session_id"));
  EXPECT_EQ(doc["min_writer_version"], 40);
  EXPECT_EQ(doc["note"], "kept");
  EXPECT_NE(doc["writer_rev"].get<std::string>().find("/registry-commit"), std::string::npos);
  // A replace whose own schema is ahead of this build is refused by the validation.
  auto ahead = door("registry-commit", Json{{"path", reg().string()},
                                            {"schema_version", 41},
                                            {"revision", 2},
                                            {"agents", doc["agents"]},
                                            {"replace", true}});
  EXPECT_EQ(ahead.exit_code, 3);
  EXPECT_NE(ahead.err.find("registry write cannot preserve every row at this writer version"), std::string::npos);
}

// A home outside the temporary directory, where the write guard is armed: the
// child's TMPDIR is a sibling directory inside this test's tree, so the home
// counts as real wherever the tree itself lies, even under /tmp.
struct GuardedHome {
  fs::path home = jiv::testing::tree() / "armed-home";
  fs::path tmp = jiv::testing::tree() / "scratch-tmp";
  GuardedHome() { fs::create_directories(tmp); }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home.string()},
            {"TMPDIR", tmp.string()},
            {"JIV_STATE_DIR", (home / ".jiv").string()},
            {"JIV_AGENTS_HOME", (home / ".jiv/agents").string()}};
  }
  fs::path reg() const { return home / ".jiv/agents/registry.json"; }
};

TEST(RegistryCommit, ReplaceIsGuardedAgainstTheStoredDocument) {
  GuardedHome g;
  auto env = g.env();
  Json rows = Json::array();
  for (int i = 0; i < 4; ++i) rows.push_back(row("r" + std::to_string(i), "sess-" + std::to_string(i)));
  auto w = door(
      "registry-commit",
      Json{{"path", g.reg().string()}, {"schema_version", 40}, {"revision", 0}, {"agents", rows}, {"replace", true}},
      env);
  ASSERT_EQ(w.exit_code, 0) << w.err;
  // An empty list would wipe every live row: refused, nothing written.
  auto wipe = door("registry-commit",
                   Json{{"path", g.reg().string()},
                        {"schema_version", 40},
                        {"revision", 1},
                        {"agents", Json::array()},
                        {"replace", true}},
                   env);
  EXPECT_EQ(wipe.exit_code, 3);
  EXPECT_NE(wipe.err.find("registry write guard: refusing a write of the shared registry at"), std::string::npos)
      << wipe.err;
  EXPECT_NE(wipe.err.find("drops live rows from 4 to 0"), std::string::npos);
  EXPECT_EQ(read_revision(g.reg(), env), 1);
  // Lifted by the operator: written, and the lost rows are journaled with their receipts.
  auto allowed_env = env;
  allowed_env["JIV_REGISTRY_ALLOW_ROW_LOSS"] = "1";
  auto ok = door("registry-commit",
                 Json{{"path", g.reg().string()},
                      {"schema_version", 40},
                      {"revision", 1},
                      {"agents", Json::array()},
                      {"replace", true}},
                 allowed_env);
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  auto c = jiv::store_conn::open_read(g.home / ".jiv/agents/events.db");
  ASSERT_OK(c);
  auto lost = c->query_text("SELECT line FROM events WHERE type = 'registry_rows_lost'");
  ASSERT_TRUE(lost && *lost);
  Json ev = parse(**lost);
  EXPECT_EQ(ev["data"]["lost"].size(), 4u);
  EXPECT_EQ(ev["data"]["verb"], "jiv-agents registry-commit");
  // A faulty or outside write keeps the harness session: receipt yes, retirement no.
  auto removed = c->query_text("SELECT line FROM events WHERE type = 'registry_row_removed'");
  ASSERT_TRUE(removed && *removed);
  Json rm = parse(**removed);
  EXPECT_EQ(rm["data"]["receipt_staged"], true);
  EXPECT_TRUE(rm["data"]["active_surface"].is_null());
  EXPECT_TRUE(fs::exists(g.home / ".jiv/agents/reap-receipts/codex-sess-0.json"));
}

Json many_rows(int n, const std::string& tag) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i)
    rows.push_back(row("agent-" + tag + std::to_string(i), tag + "-" + std::to_string(i) + "-aaaa-4aaa-8aaa"));
  return rows;
}

// Thousands of rows in one write: a replace and a merge are answered as for a
// few rows, a collision at the far end is still refused, and a refused write
// leaves the stored rows and revision as they were.
TEST(RegistryCommit, ThousandsOfRowsAreCheckedWhole) {
  const int n = 6000;
  auto put = [&](int64_t revision, const Json& rows, bool replace) {
    Json req{{"path", reg().string()}, {"schema_version", 40}, {"revision", revision}, {"agents", rows}};
    if (replace) req["replace"] = true;
    return door("registry-commit", req);
  };
  auto first = put(0, many_rows(n, "a"), true);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "{\"status\":\"written\",\"revision\":1,\"changed\":true}\n");

  // The last row takes the first row's name under a new session.
  Json clash = many_rows(n, "b");
  clash[n - 1]["name"] = "agent-b0";
  auto refused = put(1, clash, true);
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "registry-commit: registry invariant violation: registry identity \"agent-b0\" for new or changed row "
            "\"agent-b0\" collides with row "
            "\"agent-b0\"; use a different name or the full session id\n");

  // The refused write left the revision where it was: a merge at revision 1 is
  // accepted. It renames every stored row, found by session id, and keeps the
  // stored fields the request leaves out.
  Json renamed = Json::array();
  for (int i = 0; i < n; ++i)
    renamed.push_back(Json{{"name", "renamed-" + std::to_string(i)},
                           {"harness_session_id", "a-" + std::to_string(i) + "-aaaa-4aaa-8aaa"}});
  auto merged = put(1, renamed, false);
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(merged.out, "{\"status\":\"written\",\"revision\":2,\"changed\":true}\n");
  Json doc = parse(door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}}).out)["document"];
  ASSERT_EQ(doc["agents"].size(), static_cast<size_t>(n));
  for (int i : {0, n / 2, n - 1}) {
    EXPECT_EQ(doc["agents"][i]["name"], "renamed-" + std::to_string(i));
    EXPECT_EQ(doc["agents"][i]["cwd"], "/w");
    EXPECT_EQ(doc["agents"][i]["status"], "live");
  }
}

// The integrity warnings about the registry store in the agents journal.
std::vector<Json> store_resets() {
  std::vector<Json> out;
  auto c = jiv::store_conn::open_read(agents() / "events.db");
  if (!c) return out;
  auto st = c->prepare("SELECT line FROM events ORDER BY seq");
  if (!st) return out;
  while (*st->step())
    if (auto v = jiv::json_text::parse(st->col_text(0)))
      if ((*v)["type"] == "integrity_warning" && (*v)["data"]["kind"] == "registry_store_reset") out.push_back(*v);
  return out;
}

// graph.db cut to nothing or deleted after the store held rows: the store comes
// back from the old legacy copy, and every door that reads it says so in one
// line, while the rows the snapshot holds are missing; one integrity warning is
// journaled; writing the rows back ends it.
TEST(RegistryStore, AStoreThatCameBackWithoutItsRowsSaysSoUntilTheyAreBack) {
  struct Case {
    const char* what;
    int legacy_rows;  // how many of the rows the legacy file imported first held
    bool deleted;     // graph.db removed rather than cut to zero bytes
  } cases[] = {
      {"zero-byte store", 0, false},
      {"deleted store", 0, true},
      {"deleted store, stale legacy copy", 1, true},
      {"deleted store, legacy copy of every row", 3, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(jiv::testing::tree() / "home/.jiv");
    Json rows = Json::array({row("a", "s-a"), row("b", "s-b"), row("c", "s-c")});
    const int missing = 3 - c.legacy_rows;
    if (c.legacy_rows > 0) {
      Json legacy = Json::array();
      for (int i = 0; i < c.legacy_rows; ++i) legacy.push_back(rows[i]);
      jiv::testing::write_file(reg(), jiv::json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", legacy}}));
    }
    auto put = [&](int64_t revision, Json agents) {
      return door("registry-commit", Json{{"path", reg().string()},
                                          {"schema_version", 40},
                                          {"revision", revision},
                                          {"replace", true},
                                          {"agents", std::move(agents)}});
    };
    ASSERT_EQ(put(0, rows).exit_code, 0) << c.what;
    // Snapshots are kept at most every ten minutes: the ones there are made old,
    // so that the next write keeps one of the three rows.
    for (const auto& e : fs::directory_iterator(agents() / "registry-snapshots"))
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    rows[0]["status"] = "idle";
    auto second = put(read_revision(reg()), rows);
    ASSERT_EQ(second.exit_code, 0) << c.what << second.err;
    EXPECT_EQ(second.err, "") << c.what;

    fs::path db = jiv::testing::tree() / "home/.jiv/db/graph.db";
    for (const char* tail : {"-wal", "-shm"}) fs::remove(db.string() + tail);
    if (c.deleted)
      fs::remove(db);
    else
      fs::resize_file(db, 0);

    // A legacy copy that holds every row the snapshot holds brings the store back whole: nothing to say.
    const std::string warning = missing == 0 ? ""
                                             : "jiv agents: registry store " + db.string() + " came up without " +
                                                   std::to_string(missing) + " of the 3 rows its snapshot ";
    const long lines = missing == 0 ? 0 : 1;
    for (int round = 0; round < 2; ++round) {
      auto read = door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}});
      EXPECT_EQ(read.exit_code, 0) << c.what;
      EXPECT_EQ(parse(read.out)["document"]["agents"].size(), static_cast<size_t>(c.legacy_rows)) << c.what;
      EXPECT_EQ(read.err.rfind(warning, 0), 0u) << c.what << ": " << read.err;
      EXPECT_EQ(std::count(read.err.begin(), read.err.end(), '\n'), lines) << c.what << ": " << read.err;
      auto listed = run({jiv::testing::bin("jiv-agents").string(), "registry-json"});
      EXPECT_EQ(listed.exit_code, 0) << c.what;
      EXPECT_EQ(listed.err.rfind(warning, 0), 0u) << c.what << ": " << listed.err;
      EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), lines) << c.what << ": " << listed.err;
    }
    auto resets = store_resets();
    ASSERT_EQ(resets.size(), static_cast<size_t>(lines)) << c.what;
    if (missing == 0) continue;
    EXPECT_EQ(resets[0]["data"]["missing"], missing) << c.what;
    EXPECT_EQ(resets[0]["data"]["snapshot_rows"], 3) << c.what;
    EXPECT_EQ(resets[0]["data"]["rows"], c.legacy_rows) << c.what;

    // Writing back what the snapshot holds ends the warning.
    auto restored = put(0, rows);
    ASSERT_EQ(restored.exit_code, 0) << c.what << restored.err;
    auto after = door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}});
    EXPECT_EQ(after.err, "") << c.what;
    EXPECT_EQ(parse(after.out)["document"]["agents"].size(), 3u) << c.what;
    EXPECT_EQ(store_resets().size(), 1u) << c.what;
  }
}

TEST(RegistryJson, ReducedRowsInPythonLayout) {
  auto empty = run({jiv::testing::bin("jiv-agents").string(), "registry-json"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\"agents\": []}\n");
  Json claude =
      Json{{"name", "Élan"},      {"cwd", "/w"},  {"log_path", nullptr}, {"harness", "claude"}, {"short_id", "bg7"},
           {"harness_session_id", "c-1"}, {"role_level", 2}, {"status", "idle"}};
  Json codex = Json{{"name", "x"},         {"cwd", "/w"}, {"log_path", "/l"},
                    {"harness", "codex"},  {"harness_session_id", "x-1"},
                    {"liveness", "alive"}, {"liveness_measured_at", "2020-01-01T00:00:00Z"}};
  // Seeded through the store itself, as another writer would leave it.
  auto w = jiv::registry_store::begin(reg());
  ASSERT_OK(w);
  ASSERT_TRUE(std::move(*w).commit(Json{{"schema_version", 40}, {"agents", {claude, codex}}}));
  auto r = run({jiv::testing::bin("jiv-agents").string(), "registry-json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\"agents\": [{\"name\": \"Élan\", \"session_id\": \"bg7\", \"harness_session_id\": \"c-1\", \"status\": "
      "\"idle\", \"role_level\": 2, \"role_scope\": null, \"spawned_by_session\": null, \"spawned_by_harness\": null, "
      "\"lineage_reason\": null, \"origin\": null, \"liveness\": null, \"liveness_basis\": \"never-measured\"}, "
      "{\"name\": \"x\", \"session_id\": \"x-1\", \"harness_session_id\": \"x-1\", \"status\": \"live\", "
      "\"role_level\": null, \"role_scope\": null, \"spawned_by_session\": null, \"spawned_by_harness\": null, "
      "\"lineage_reason\": null, \"origin\": null, \"liveness\": null, \"liveness_basis\": \"stale\"}]}\n");
  auto extra = run({jiv::testing::bin("jiv-agents").string(), "registry-json", "x"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "jiv-agents: registry-json takes no arguments (got: x)\n");

  // A row the loader cannot vouch for stops the verb rather than being shown.
  claude["status"] = "";
  auto w2 = jiv::registry_store::begin(reg());
  ASSERT_OK(w2);
  ASSERT_TRUE(std::move(*w2).commit(Json{{"schema_version", 40}, {"agents", {claude, codex}}}));
  auto refused = run({jiv::testing::bin("jiv-agents").string(), "registry-json"});
  EXPECT_EQ(refused.exit_code, 12);
  EXPECT_EQ(refused.err, "jiv agents registry-json: registry load failed: registry row 0 has status=\"\"\n");
  EXPECT_EQ(refused.out, "");
}

TEST(PendingSessionRow, ParkTwiceOpenWithoutNodeAndRefusals) {
  ASSERT_EQ(door("registry-commit", Json{{"path", reg().string()},
                                         {"schema_version", 40},
                                         {"revision", 0},
                                         {"agents", {row("a", "s1")}},
                                         {"replace", true}})
                .exit_code,
            0);
  auto p1 = door("pending-session-row", Json{{"action", "park"}, {"name", "a"}, {"phase", "think"}});
  ASSERT_EQ(p1.exit_code, 0) << p1.err;
  EXPECT_EQ(p1.out, "{\"parked\":true}\n");
  auto p2 = door("pending-session-row", Json{{"action", "park"}, {"name", "a"}, {"phase", "review"}});
  EXPECT_EQ(p2.out, "{\"parked\":false}\n");
  auto none = door("pending-session-row", Json{{"action", "park"}, {"name", "zz"}, {"phase", "think"}});
  EXPECT_EQ(none.out, "{\"parked\":false}\n");
  Json doc = parse(door("registry-commit", Json{{"path", reg().string()}, {"op", "read"}}).out)["document"];
  Json rec = doc["agents"][0]["pending_session_row"];
  EXPECT_EQ(rec["phase"], "think");
  EXPECT_TRUE(rec["merge_grant"].is_null());
  auto op = door("pending-session-row", Json{{"action", "open"}, {"name", "a"}, {"session_id", "s1"}});
  ASSERT_EQ(op.exit_code, 0) << op.err;
  EXPECT_EQ(op.out, "{\"opened\":false,\"cleared\":true,\"reason\":\"no node on row\"}\n");
  auto again = door("pending-session-row", Json{{"action", "open"}, {"name", "a"}, {"session_id", "s1"}});
  EXPECT_EQ(again.out, "{\"opened\":false,\"reason\":\"nothing parked\"}\n");
  auto unknown = door("pending-session-row", Json{{"action", "open"}, {"name", "q"}, {"session_id", "s1"}});
  EXPECT_EQ(unknown.out, "{\"opened\":false,\"reason\":\"no row\"}\n");

  struct Case {
    Json request;
    int code;
    std::string err;
  } cases[] = {
      {Json{{"action", "park"}, {"name", "a"}, {"phase", "do"}}, 1,
       "pending-session-row: park failed: park phase \"do\" is not in the vocabulary\n"},
      {Json{{"action", "park"}, {"phase", "think"}}, 1,
       "pending-session-row: park failed: park payload carries no name\n"},
      {Json{{"action", "open"}, {"name", "a"}}, 1,
       "pending-session-row: open failed: open payload carries no session_id\n"},
      {Json::array(), 2, "pending-session-row: unknown action None\n"},
      {Json{{"action", "Park"}}, 2, "pending-session-row: unknown action Some(\"Park\")\n"},
      // Paths named by the request stay inside the state root.
      {Json{{"action", "park"}, {"name", "a"}, {"phase", "think"}, {"registry", "/tmp/other/registry.json"}}, 1,
       "lies outside the state root"},
  };
  for (const auto& c : cases) {
    auto r = door("pending-session-row", c.request);
    EXPECT_EQ(r.exit_code, c.code) << c.request.dump();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.request.dump() << " -> " << r.err;
  }
  EXPECT_FALSE(fs::exists("/tmp/other/registry.json"));
  jiv::testing::RunOptions o;
  auto bad = run({jiv::testing::bin("jiv-agents").string(), "pending-session-row"}, o);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err.rfind("pending-session-row: bad payload: ", 0), 0u);
  auto extra = run({jiv::testing::bin("jiv-agents").string(), "pending-session-row", "x"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "jiv-agents: pending-session-row takes no arguments (got: x)\n");
}

}  // namespace
