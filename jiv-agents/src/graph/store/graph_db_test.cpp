/*
 * Checks how the SQLite database behind a backlog graph path is opened: what a first open sets up,
 * what later opens skip, and which states make an open fail. The tests name a graph by its
 * graph.json anchor while the rows lie in graph.db, and they read outcomes back from the
 * graph_meta table, sqlite_master or the file system. Connections are closed by inner scopes where
 * the next open must find the state on disk. Tests that expect a missing database need a tree
 * without one at their start.
 */
#include "graph/store/graph_db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/share/backlog_share.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_v3_fixture.h"

namespace jiv::backlog {
namespace {

namespace fs = std::filesystem;

fs::path root() { return testing::tree() / "home/.jiv"; }

TEST(BacklogDb, ReadOfAMissingDatabaseCreatesAFullySetUpOne) {
  fs::path anchor = root() / "db/graph.json";
  auto c = read_connection(anchor);
  ASSERT_OK(c);
  EXPECT_TRUE(fs::exists(root() / "db/graph.db"));
  for (const char* key : {"schema_version", "open_setup_version", "open_fastpath_v1", "version", "updated_ms"}) {
    auto v = meta(*c, key);
    ASSERT_OK(v);
    EXPECT_TRUE(v->has_value()) << key;
  }
  EXPECT_EQ(*meta(*c, "schema_version"), "4");
  EXPECT_EQ(*meta(*c, "open_setup_version"), "2");
  EXPECT_EQ(*meta(*c, "version"), content_version({}));
  // This reads by path instead of through the open connection, and must agree with the stored row.
  auto v = version(anchor);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, content_version({}));
  // Later opens take the short way and the triggers stay as they are.
  auto w = open(anchor);
  ASSERT_OK(w);
  // Asked twice on one connection, because a call that finds the triggers in place must succeed as
  // well.
  EXPECT_TRUE(ensure_triggers(*w));
  EXPECT_TRUE(ensure_triggers(*w));
}

// Only a legacy graph file is ever retired into backups. Whatever else stands
// at the graph path stays there as it was, with its mode, and the open that met
// it says what it is.
TEST(BacklogDb, OnlyARegularLegacyGraphFileIsRetired) {
  // Link targets lie outside the state directories, so an open that followed a link and changed
  // its target shows up in the checks after the loop.
  fs::path outside = testing::tree() / "outside";
  fs::create_directories(outside);
  testing::write_file(outside / "legacy.json", R"({"entries":[]})");
  ASSERT_TRUE(testing::make_device_like(outside / "device"));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* kind;  // nullptr: retired
  } cases[] = {
      {"file", [](const fs::path& p) { testing::write_file(p, R"({"entries":[]})"); }, nullptr},
      {"directory",
       [](const fs::path& p) {
         fs::create_directories(p);
         testing::write_file(p / "kept", "x");
       },
       "a directory"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0646), 0); }, "a FIFO"},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(outside / "legacy.json", p); }, "a symbolic link"},
      {"link to a device", [&](const fs::path& p) { fs::create_symlink(outside / "device", p); }, "a symbolic link"},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(outside / "never-made", p); }, "a symbolic link"},
  };
  auto outside_before = testing::entry_of(outside / "device");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, state-0 to state-5, so the backup made for the first case
    // cannot be taken for one of a later case.
    fs::path state = testing::tree() / ("state-" + std::to_string(n++));
    fs::create_directories(state);
    fs::path graph = state / "graph.json";
    c.make(graph);
    // Recorded after the entry is made, so the comparison holds whatever the umask did: under 022
    // the FIFO's 0646 becomes 0644.
    auto before = testing::entry_of(graph);
    auto r = read_connection(graph);
    if (!c.kind) {
      ASSERT_OK(r);
      // symlink_status does not follow links, so even a dangling link left at the path would count
      // as still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(graph)));
      ASSERT_TRUE(fs::is_directory(state / "backups"));
      EXPECT_EQ(std::distance(fs::directory_iterator(state / "backups"), fs::directory_iterator()), 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              graph.string() + " is " + c.kind + ", not a legacy graph file; refusing to retire it");
    // A refusal must come before anything is moved: the entry is unchanged and no backups
    // directory has been made.
    EXPECT_EQ(testing::entry_of(graph), before);
    EXPECT_FALSE(fs::exists(state / "backups"));
  }
  EXPECT_EQ(testing::read_file(outside / "legacy.json"), R"({"entries":[]})");
  EXPECT_EQ(testing::entry_of(outside / "device"), outside_before);
  // An open that wrote through the dangling link would have created this target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "never-made")));
}

TEST(BacklogDb, ApiVersionCountsStampsAndNeverCreates) {
  fs::path anchor = root() / "db/graph.json";
  auto zero = api_version(anchor);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);
  EXPECT_FALSE(fs::exists(root() / "db/graph.db"));
  auto c = open(anchor);
  ASSERT_OK(c);
  // The same text is stamped three times and still counts as three, so stamps are counted, not
  // distinct versions. The total of exactly 3 also shows that the set-up adds none.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stamp_version(*c, "sqlite:x"));
  EXPECT_EQ(*api_version(anchor), 3);
}

TEST(BacklogDb, VersionFloorsAndContentVersions) {
  // A leading plus is accepted: "+4" reads as 4, which is not below 4.
  EXPECT_FALSE(version_is_below(std::string("+4"), 4));
  // Text that does not parse counts as below the floor. 4294967296 is 2^32, one past the unsigned
  // 32-bit range, so it is below 4 here despite its size.
  for (const char* t : {"4294967296", "-1", "abc", "", "+"}) EXPECT_TRUE(version_is_below(std::string(t), 4)) << t;
  // A missing value is below even a floor of 0, which no parsed unsigned number could be.
  EXPECT_TRUE(version_is_below(std::nullopt, 0));
  // Pins the version of an empty row set, which a newly created database stores; a change in how
  // versions are computed fails here.
  EXPECT_EQ(content_version({}), "sqlite:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Json a = Json{{"id", "a"}, {"t", 1}}, b = Json{{"t", 1}, {"id", "a"}};
  // The two rows hold equal members in a different order, so member order is part of the version,
  // as row order is in the next check.
  EXPECT_NE(content_version({a}), content_version({b}));
  EXPECT_NE(content_version({a, b}), content_version({b, a}));
}

TEST(BacklogDb, AnchorsOfOneStateRoot) {
  fs::path want = root() / "db/graph.json";
  // Four spellings lead to one anchor: a graph file named directly in the state root is moved into
  // db/, and .db becomes .json.
  for (auto p : {root() / "graph.json", root() / "graph.db", root() / "db/graph.json", root() / "db/graph.db"})
    EXPECT_EQ(anchor_path(p), want) << p;
  // Any other name keeps its directory and changes only its extension, inside the state root or
  // elsewhere.
  EXPECT_EQ(anchor_path(root() / "db/graph-archive.db"), root() / "db/graph-archive.json");
  EXPECT_EQ(anchor_path("/some/notes.db"), "/some/notes.json");
  EXPECT_EQ(database_path(root() / "graph.json"), root() / "db/graph.db");
}

TEST(BacklogDb, StaleFenceIsRemovedAndALiveOneFailsTheOpen) {
  fs::create_directories(root() / "db");
  // The child exits at once and is reaped, which leaves a pid that no running process holds.
  // Without waitpid it would stay a zombie, which still answers a liveness probe by signal. _exit
  // keeps the child from running the test program's exit handlers.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  testing::write_file(root() / "db/.migrating", std::to_string(child) + "\n");
  ASSERT_TRUE(wait_for_fence(root()));
  EXPECT_FALSE(fs::exists(root() / "db/.migrating"));
  // A fence held by a live process: after the wait the open fails instead of going on.
  testing::write_file(root() / "db/.migrating", std::to_string(getpid()));
  auto t0 = std::chrono::steady_clock::now();
  auto c = open_connection(root() / "db/graph.json");
  ASSERT_FALSE(c);
  // The open must wait the fence out before it gives up, so this test takes at least 29 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(29));
  EXPECT_NE(c.error().message().find("state layout migration in progress"), std::string::npos) << c.error().message();
  // An open that failed on the fence must not leave a new database in a layout that is being
  // migrated.
  EXPECT_FALSE(fs::exists(root() / "db/graph.db"));
}

TEST(BacklogDb, WriteOpenDropsShareGuardsOfAnUnsharedDatabase) {
  fs::path anchor = root() / "db/graph.json";
  auto c = open(anchor);
  ASSERT_OK(c);
  // Plants a guard as sharing would leave it. Its body calls jiv_backlog_writer(), so an insert
  // into nodes fails on a connection that has no such function.
  ASSERT_TRUE(
      c->exec("CREATE TRIGGER IF NOT EXISTS main.jiv_share_guard_nodes_i BEFORE INSERT ON nodes BEGIN "
              "SELECT jiv_backlog_writer(); END;"));
  *c = store_conn::Conn();
  // The first connection has been replaced by an empty one, so this open meets the trigger as
  // something already in the file.
  auto again = open(anchor);
  ASSERT_TRUE(again);
  auto n =
      again->query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'jiv_share_guard_%'");
  ASSERT_TRUE(n);
  // A NULL count becomes -1 and fails, instead of passing as 0.
  EXPECT_EQ(n->value_or(-1), 0);
  auto cols = backlog_share::column_info(*again, "graph_meta");
  ASSERT_TRUE(cols);
  ASSERT_FALSE(cols->empty());
  EXPECT_EQ((*cols)[0], (std::pair<std::string, int64_t>{"key", 1}));
  // An unknown table gives an empty list, not an error, so callers must check for emptiness.
  EXPECT_TRUE(backlog_share::column_info(*again, "no_such_table")->empty());
}

// Every statement each connection of the process runs, while one is alive.
class StatementLog {
 public:
  // SQLite runs install for every connection opened after this call; those already open are not
  // traced. The list is static and outlives a log, hence the clearing.
  StatementLog() {
    texts().clear();
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  // Stops the hook for new connections only. One opened while the log lived keeps its trace
  // callback until it closes.
  ~StatementLog() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  /// The statements since the last call that read the set-up state of the graph.
  std::vector<std::string> take_setup_reads() {
    std::vector<std::string> out;
    // Matching is by substring, so "FROM nodes" also catches reads of nodes_raw and nodes_fts.
    for (const auto& t : texts())
      if (t.find("graph_meta") != std::string::npos || t.find("sqlite_master") != std::string::npos ||
          t.find("FROM nodes") != std::string::npos)
        out.push_back(t);
    // Statements that did not match are dropped too, so the next call sees only what ran after
    // this one.
    texts().clear();
    return out;
  }

 private:
  // Static because neither SQLite callback is given a pointer to the log.
  static std::vector<std::string>& texts() {
    static std::vector<std::string> v;
    return v;
  }
  static int on_trace(unsigned, void*, void*, void* sql) {
    const char* text = static_cast<const char*>(sql);
    if (text && std::string_view(text).rfind("--", 0) != 0) texts().emplace_back(text);  // not trigger bodies
    return 0;
  }
  // Any result other than SQLITE_OK would make the sqlite3_open call itself fail.
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_trace, nullptr);
    return SQLITE_OK;
  }
};

TEST(BacklogDb, OpensOfASetUpDatabaseCheckTheSetUpWithOneStatement) {
  fs::path anchor = root() / "db/graph.json";
  {
    auto c = open(anchor);
    ASSERT_OK(c);
    // One row keeps this from being the empty graph, whose write opens take a branch of their own.
    ASSERT_TRUE(c->exec("INSERT INTO nodes_raw(id, ordinal, body) VALUES ('r-1', 0, '{\"id\":\"r-1\"}')"));
  }
  StatementLog log;
  {
    auto w = open(anchor);
    ASSERT_OK(w);
  }
  EXPECT_EQ(log.take_setup_reads().size(), 1u);
  {
    auto r = read_connection(anchor);
    ASSERT_OK(r);
  }
  EXPECT_EQ(log.take_setup_reads().size(), 1u);
  // An archive that shows up later is still folded in by the next read, once.
  testing::write_file(root() / "db/graph-archive.json",
                      R"({"entries":[{"id":"n-old","title":"Old","archived_at":"2025-01-01T00:00:00Z"}]})");
  {
    auto r = read_connection(anchor);
    ASSERT_OK(r);
    // The row may land in either table, so the counts are added: 1 + 0 or 0 + 1 passes, while a
    // double import gives 2.
    auto n = r->query_int(
        "SELECT (SELECT COUNT(*) FROM nodes WHERE id = 'n-old') + (SELECT COUNT(*) FROM nodes_raw WHERE id = 'n-old')");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->value_or(0), 1);
  }
  EXPECT_GT(log.take_setup_reads().size(), 1u);
  // The first round is a write open, the second a read. Both are back to one statement, so the
  // archive is not folded in again.
  for (int i = 0; i < 2; ++i) {
    auto r = i ? read_connection(anchor) : open(anchor);
    ASSERT_OK(r);
    EXPECT_EQ(log.take_setup_reads().size(), 1u) << i;
  }
}

// A graph whose node tables are empty passes the ordinary open's second branch
// on every write open: stamps it would only renew commit nothing, and a stamp
// that is missing or stale is still written.
TEST(BacklogDb, AWriteOpenOfAnEmptyGraphCommitsOnlyWhatItChanges) {
  struct Case {
    const char* name;
    const char* before;  ///< run on the set-up database ahead of the open; nullptr: nothing
    bool commits;
  } cases[] = {
      {"stamped empty", nullptr, false},
      {"stale version", "UPDATE graph_meta SET value = 'sqlite:stale' WHERE key = 'version'", true},
      {"no version", "DELETE FROM graph_meta WHERE key = 'version'", true},
      {"no fast-path marker", "DELETE FROM graph_meta WHERE key = 'open_fastpath_v1'", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path anchor = testing::tree() / ("empty-" + std::to_string(n++)) / ".jiv/db/graph.json";
    {
      // The set-up finishes before the case's statement runs, and the scope closes the connection,
      // so the open under test starts from exactly that state.
      auto w = open(anchor);
      ASSERT_OK(w);
      if (c.before) {
        ASSERT_TRUE(w->exec(c.before));
      }
    }
    auto watch = store_conn::open_read(database_path(anchor));
    ASSERT_TRUE(watch);
    auto commits_seen = watch->query_int("PRAGMA data_version");
    ASSERT_TRUE(commits_seen);
    auto rows = [&] {
      // The update time is part of the text, so a stamp rewritten with the same value would still
      // show.
      auto t = watch->query_text("SELECT group_concat(key || '=' || value || '@' || updated_at, ' ') FROM graph_meta");
      return t && *t ? **t : std::string();
    };
    std::string meta_before = rows();
    {
      auto w = open(anchor);
      ASSERT_OK(w);
    }
    auto after = watch->query_int("PRAGMA data_version");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after != *commits_seen, c.commits);
    if (!c.commits) {
      EXPECT_EQ(rows(), meta_before);
    }
    // Whatever the case removed or spoiled must be back, whether or not the open had to commit.
    EXPECT_EQ(*meta(*watch, "version"), content_version({}));
    EXPECT_EQ(*meta(*watch, "schema_version"), "4");
    EXPECT_EQ(*meta(*watch, "open_fastpath_v1"), "2");
    EXPECT_TRUE(meta(*watch, "updated_ms")->has_value());
  }
}

// The read's set-up check asks the markers and the schema it has read; each
// database below still needs the set-up, and a read connection gives it.
TEST(BacklogDb, AReadSetsUpWhatTheSchemaStillLacks) {
  fs::path anchor = root() / "db/graph.json";
  fs::path db = root() / "db/graph.db";
  // A failed query or a NULL gives -1, which matches neither of the counts expected below.
  auto count = [](store_conn::Conn& c, const std::string& sql) {
    auto n = c.query_int(sql);
    EXPECT_TRUE(n) << sql;
    return n ? n->value_or(-1) : -1;
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* check;  ///< counts 1 once the set-up ran
  };
  // Returns a step that opens the database, which sets it up in full, and then damages it through
  // SQL. The connection closes when the step returns, so the read connection finds the damage on
  // disk.
  auto behind_the_back = [&](const char* sql) {
    return [&anchor, sql] {
      auto c = open(anchor);
      ASSERT_OK(c);
      ASSERT_TRUE(c->exec(sql)) << sql;
    };
  };
  // The v3 case builds its file directly, since an open would create a current database first; its
  // builder answers with an empty text on success.
  const Case cases[] = {
      {"search index dropped", behind_the_back("DROP TABLE nodes_fts"),
       "SELECT COUNT(*) FROM sqlite_master WHERE name = 'nodes_fts'"},
      {"set-up marker of an older build",
       behind_the_back("UPDATE graph_meta SET value = '1' WHERE key = 'open_setup_version'"),
       "SELECT COUNT(*) FROM graph_meta WHERE key = 'open_setup_version' AND value = '2'"},
      {"legacy entries table with rows",
       behind_the_back("CREATE TABLE entries (id TEXT, ordinal INTEGER, row TEXT);"
                       "INSERT INTO entries VALUES ('n-legacy', 0, '{\"id\":\"n-legacy\",\"title\":\"Legacy\"}');"),
       "SELECT (SELECT COUNT(*) FROM nodes WHERE id = 'n-legacy') + (SELECT COUNT(*) FROM nodes_raw WHERE id = "
       "'n-legacy')"},
      {"v3 layout", [&db] { ASSERT_EQ(graph_v3::build(db, graph_v3::node_insert(1, "Old", "v3 row")), ""); },
       "SELECT COUNT(*) FROM pragma_table_info('nodes') WHERE name = 'updated_at'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts without a database, so a repair made for one cannot satisfy the next.
    fs::remove_all(root());
    k.make();
    auto r = read_connection(anchor);
    ASSERT_OK(r);
    EXPECT_EQ(count(*r, k.check), 1);
    // For the legacy case this means the old table is dropped once its row has moved to the node
    // tables.
    EXPECT_EQ(count(*r, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'entries'"), 0);
  }
}

TEST(BacklogDb, ErrorsKeepTheirCauseAndReadAsBefore) {
  DbError table = DbError(store_conn::SqlError{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: nodes.slug"})
                      .within("archive import");
  DbError model = DbError(model::ModelError{"missing required key \"id\""});
  EXPECT_EQ(table.message(), "archive import: UNIQUE constraint failed: nodes.slug");
  EXPECT_EQ(model.message(), "missing required key \"id\"");
  EXPECT_EQ(DbError::failure("SQLite graph has no version").message(), "SQLite graph has no version");
  // The added context changes the message only; the SQL error and its extended code stay in the
  // cause, so a caller can still tell a unique constraint from other failures.
  const auto* cause = std::get_if<tables::TableError>(&table.cause);
  ASSERT_TRUE(cause && cause->sql);
  EXPECT_EQ(cause->sql->code, SQLITE_CONSTRAINT_UNIQUE);
  // The store's own error shows the carried failure after its "sqlite: " lead.
  EXPECT_EQ(graph_store::StoreError::sqlite(table).message(),
            "sqlite: archive import: UNIQUE constraint failed: nodes.slug");
}

}  // namespace
}  // namespace jiv::backlog
