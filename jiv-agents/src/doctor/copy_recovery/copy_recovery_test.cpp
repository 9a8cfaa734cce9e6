/*
 * Exercises the offline-copy recovery end to end against real SQLite files, plus its small helpers
 * on in-memory databases. Most cases build a fresh store under the test tree, change it through a
 * plain connection, a link or the capture hook, then call the recovery directly or through the
 * command wrapper that captures its output. A refused run is checked by its exact or partial error
 * text and by what it leaves at the output path, a successful one by its report and sometimes by
 * reopening the candidate. The account home and library version are passed in as values, so no
 * case depends on the real account, and the capture hook is process-wide state that has to be
 * cleared after use.
 */
#include "doctor/copy_recovery/copy_recovery.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/schema.h"

namespace jiv::event_cli::copy_recovery {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

// SQLite packs its version as major * 1000000 + minor * 1000 + patch, so 3.51.3 is 3 * 1000000 +
// 51 * 1000 + 3 = 3051003, the lowest number the recovery accepts.
constexpr int kFloor = 3051003;

// Places the guarded home inside the test tree, so the guard looks at `home/.jiv` there and not at
// the account running the tests.
CopyInputs inputs() { return CopyInputs{tree() / "home", kFloor}; }

// Runs statements on a store through a plain connection, with the schema writable.
void raw_sql(const fs::path& db, const std::string& sql) {
  // The error text is copied before sqlite3_free and the handle closed before the final assertion,
  // so a failing statement still releases both. An ASSERT here returns from this helper only; the
  // calling test carries on.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  const std::string text = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// A real event store with rows, a read cursor and an extra table, closed;
// `keep_wal` leaves its write-ahead log beside it.
fs::path make_store(const std::string& name, bool keep_wal = false) {
  // The name may contain slashes, since every missing directory on the way is created; the guard
  // test uses this to put a store below the operator root.
  const fs::path dir = tree() / name;
  fs::create_directories(dir);
  const fs::path store = dir / "events.db";
  {
    // The connection lives in this inner scope so that it is closed before the path is returned;
    // the recovery is meant for a store nobody holds open. The checks are EXPECT because gtest's
    // ASSERT cannot be used in a function that returns a value.
    auto c = event_store::open_store(store);
    EXPECT_TRUE(c) << c.error().text;
    for (int i = 0; i < 3; ++i) {
      event_store::RowInput r;
      r.event_id = "evt:" + std::to_string(i);
      r.line = R"({"type":"t","n":)" + std::to_string(i) + "}";
      // The stored hash is taken over the exact line text, so the line has to be final before this
      // point.
      const auto h = event_store::sha256(r.line);
      r.row_hash.assign(h.begin(), h.end());
      r.ts_ms = 1000 + i;
      r.type = "t";
      r.source = "test";
      EXPECT_TRUE(event_store::insert_v2_row(*c, event_store::RowTable::events, r));
    }
    // The cursor row gives the reset something to clear, and event_rollup stands for a table
    // beyond those the recovery insists on. The last table has a double quote in its name and
    // holds an integer, a real, a text, a blob and a NULL, so one copy exercises both identifier
    // quoting and every storage class.
    EXPECT_TRUE(c->exec("INSERT INTO ingest_cursor VALUES (1, 2, x'00', 3, 'j', 4);"
                        "CREATE TABLE event_rollup (day TEXT, n INTEGER);"
                        "INSERT INTO event_rollup VALUES ('2026-01-01', 5);"
                        "CREATE TABLE \"we\"\"ird\" (v);"
                        "INSERT INTO \"we\"\"ird\" VALUES (1), (1.0), ('1'), (x'01'), (NULL);"));
    // Leaving WAL mode makes SQLite fold the log into the main file and delete it, which gives the
    // variant with no `-wal` beside the store.
    if (!keep_wal) {
      EXPECT_TRUE(c->exec("PRAGMA journal_mode=DELETE"));
    }
  }
  return store;
}

using Ran = jiv::testing::Captured;
// Returns the exit code together with what was written to stdout and stderr, so one call can be
// checked on all three.
Ran copy_run(std::vector<std::string> words, const CopyInputs& in = inputs()) {
  return jiv::testing::captured_stdio([&] { return run(words, in); });
}

// Sorted because directory iteration has no fixed order. The iterator throws when the directory
// does not exist, so an expectation that the result is empty also proves that the directory is
// there.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Words are taken from left to right and the first decisive one wins: `--help --bogus` prints help
// with 0, while `--bogus --help` fails with 2. A trailing `--source` without a value is reported
// as a missing requirement even though an earlier one was given, and a byte that is not UTF-8 is
// echoed as U+FFFD.
TEST(CopyRecoveryRun, ArgumentTable) {
  const std::string help =
      "jiv doctor event recover --copy-store --source OFFLINE_DB --output NEW_DIRECTORY\n"
      "Copies DB and WAL into scratch, preserves all readable SQL tables and resets derived ingest cursors. "
      "Refuses live sources and existing output directories. Never installs the candidate.\n";
  const std::string required = "--source and --output are required\n";
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "", required},
      {{"--source", "a"}, 2, "", required},
      {{"--output", "o"}, 2, "", required},
      {{"--source", "a", "--output", "o", "--source"}, 2, "", required},
      {{"--source", "a", "--output", "o", "--help"}, 0, help, ""},
      {{"--help", "--bogus"}, 0, help, ""},
      {{"--bogus", "--help"}, 2, "", "unknown copy recovery argument --bogus\n"},
      {{"-h"}, 2, "", "unknown copy recovery argument -h\n"},
      {{"--source=a"}, 2, "", "unknown copy recovery argument --source=a\n"},
      {{"\xff"}, 2, "", "unknown copy recovery argument \xEF\xBF\xBD\n"},
      // An empty value is set, and is refused by the recovery itself.
      {{"--source", "", "--output", (tree() / "o").string()}, 1, "",
       "copy recovery refused: Invalid argument\n"},
  };
  for (const Case& k : cases) {
    const Ran r = copy_run(k.words);
    EXPECT_EQ(r.code, k.code) << k.err;
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
  }
  EXPECT_FALSE(fs::exists(tree() / "o"));
}

// The source is a good store, so the version, one below the floor (3.51.2), is the only ground for
// refusal, and nothing may have been created by then.
TEST(CopyRecovery, TheLibraryFloorRefusesFirst) {
  const fs::path src = make_store("src");
  auto r = recover(src.string(), (tree() / "out").string(), CopyInputs{tree() / "home", kFloor - 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recovery requires SQLite 3.51.3 or later");
  EXPECT_FALSE(fs::exists(tree() / "out"));
}

TEST(CopyRecovery, RecoversEveryTableAndResetsTheCursors) {
  for (bool wal : {false, true}) {
    const fs::path src = make_store(wal ? "wal" : "nowal", wal);
    // Checks the premise of each round first: without a real log on disk the WAL round would
    // silently repeat the plain one.
    ASSERT_EQ(fs::exists(src.string() + "-wal"), wal);
    const fs::path out = tree() / (wal ? "out-wal" : "out-nowal");
    const Ran r = copy_run({"--source", src.string(), "--output", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entries(out), (std::vector<std::string>{"events.db", "recovery.json"}));
    // The file and standard output have to carry the same bytes, including the line ending.
    EXPECT_EQ(jiv::testing::read_file(out / "recovery.json"), r.out);
    // An ordered parse keeps the keys as written, so the list comparison below pins their order as
    // well as their names.
    auto v = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "output", "wal_bytes", "sqlite", "tables", "ingest_cursor_rows",
                                              "quick_check", "integrity_check", "live_installation"}));
    EXPECT_EQ(v["source"], fs::canonical(src).string());
    EXPECT_EQ(v["output"], (out / "events.db").string());
    EXPECT_EQ(v["wal_bytes"].get<std::uint64_t>() > 0, wal);
    if (wal) {
      EXPECT_EQ(v["wal_bytes"], fs::file_size(src.string() + "-wal"));
    }
    EXPECT_EQ(v["sqlite"], sqlite3_libversion());
    EXPECT_EQ(v["ingest_cursor_rows"], 0);
    EXPECT_EQ(v["live_installation"], false);
    std::vector<std::string> tables;
    for (auto it = v["tables"].begin(); it != v["tables"].end(); ++it) tables.push_back(it.key());
    // The cursor table is reported only through ingest_cursor_rows; listing it among the copied
    // tables would claim a digest match for rows that were deliberately dropped.
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "ingest_cursor"), 0);
    EXPECT_NE(std::find(tables.begin(), tables.end(), "event_rollup"), tables.end());
    // The eight characters compared are `{"rows":`, which pins rows as the first key of a table's
    // entry.
    EXPECT_EQ(v["tables"]["events"].dump().substr(0, 8), R"({"rows":)");
    EXPECT_EQ(v["tables"]["events"]["rows"], 3);
    EXPECT_EQ(v["tables"]["events"]["equal"], true);
    EXPECT_EQ(v["tables"]["we\"ird"]["rows"], 5);
    EXPECT_EQ(v["tables"]["event_rollup"]["rows"], 1);

    // The candidate: the rows, the indexes rebuilt, the cursor empty, schema 2.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2((out / "events.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    store_conn::Conn c(h, out / "events.db");
    EXPECT_EQ(**c.query_int("SELECT count(*) FROM events"), 3);
    EXPECT_EQ(**c.query_int("SELECT count(*) FROM ingest_cursor"), 0);
    EXPECT_EQ(**c.query_int("PRAGMA user_version"), 2);
    EXPECT_EQ(**c.query_int("SELECT count(*) FROM sqlite_schema WHERE name = 'events_type_ts'"), 1);
    EXPECT_TRUE(checked(c, "PRAGMA integrity_check"));
    // The digest is computed again from the finished candidate, so the reported value is tied to
    // the rows on disk and not merely to the report's own `equal` flag.
    auto d = digest(c, "events");
    ASSERT_TRUE(d);
    EXPECT_EQ(v["tables"]["events"]["sha256"], d->second);
  }
}

// Each table holds a value that a careless rendering would merge with another: 1, 1.0 and '1' look
// alike as text, x'31' is the same byte as '1', and ('ab', '') and ('a', 'b') both join to "ab".
// Every digest goes into one set, so any two that coincide fail the insert.
TEST(CopyRecovery, DigestKeepsStorageClassesApart) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
  store_conn::Conn c(h, ":memory:");
  ASSERT_TRUE(c.exec("CREATE TABLE i(v); INSERT INTO i VALUES (1); CREATE TABLE r(v); INSERT INTO r VALUES (1.0);"
                     "CREATE TABLE t(v); INSERT INTO t VALUES ('1'); CREATE TABLE b(v); INSERT INTO b VALUES (x'31');"
                     "CREATE TABLE n(v); INSERT INTO n VALUES (NULL); CREATE TABLE z(v); INSERT INTO z VALUES (-0.0);"
                     "CREATE TABLE e(v);"
                     "CREATE TABLE two(a, b); INSERT INTO two VALUES ('ab', ''); CREATE TABLE split(a, b);"
                     "INSERT INTO split VALUES ('a', 'b');"));
  std::set<std::string> seen;
  for (const char* t : {"i", "r", "t", "b", "n", "z", "e", "two", "split"}) {
    auto d = digest(c, t);
    ASSERT_TRUE(d) << t;
    // Only the table left without rows counts zero; it still has to yield a full 64-digit digest
    // that differs from the others.
    EXPECT_EQ(d->first, std::string(t) == "e" ? 0u : 1u);
    EXPECT_EQ(d->second.size(), 64u);
    EXPECT_TRUE(seen.insert(d->second).second) << t;
  }
  auto missing = digest(c, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such table: nope");
}

TEST(CopyRecovery, QuotedAndChecked) {
  EXPECT_EQ(quoted("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quoted(""), "\"\"");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
  store_conn::Conn c(h, ":memory:");
  EXPECT_TRUE(checked(c, "SELECT 'ok' UNION ALL SELECT 'ok'"));
  auto bad = checked(c, "SELECT 'ok' UNION ALL SELECT 'row 3 missing'");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "SELECT 'ok' UNION ALL SELECT 'row 3 missing': row 3 missing");
}

TEST(CopyRecovery, StampsRefuseLinks) {
  const fs::path src = make_store("src");
  fs::create_symlink(src, tree() / "link.db");
  // After this the second store's file has two names and a link count of 2, so it is refused
  // although it is a regular file.
  fs::create_hard_link(make_store("second"), tree() / "second.db");
  struct Case {
    fs::path path;
    std::string err;
  };
  // The third path is a directory, covering the non-regular case. An absent source gives the bare
  // system message, without the path that the other refusals put in front.
  const std::vector<Case> cases = {
      {tree() / "link.db", (tree() / "link.db").string() + ": requires a regular offline copy, not a link"},
      {tree() / "second.db", (tree() / "second.db").string() + ": requires a regular offline copy, not a link"},
      {tree() / "src", (tree() / "src").string() + ": requires a regular offline copy, not a link"},
      {tree() / "absent.db", "No such file or directory"},
  };
  for (const Case& k : cases) {
    const fs::path out = tree() / "out";
    auto r = recover(k.path.string(), out.string(), inputs());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.err);
    EXPECT_FALSE(fs::exists(out));
  }
  // A symlink does not raise its target's link count, so the store itself still stamps although
  // `link.db` points at it.
  auto s = stamp(src);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->size, static_cast<std::int64_t>(fs::file_size(src)));
  // To the stamp, absence is a successful answer holding no value; turning it into an error is
  // left to the recovery, since a missing log is legitimate and a missing store is not.
  auto none = stamp(tree() / "absent.db");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(CopyRecovery, TheOperatorRootIsGuardedByThePasswordHome) {
  const fs::path root = tree() / "home" / ".jiv";
  fs::create_directories(root / "agents");
  const fs::path inner = make_store("home/.jiv/agents");
  const fs::path outer = make_store("elsewhere");
  fs::create_symlink(root / "agents", tree() / "to-agents");
  const std::string guard = "source and output must be offline copies outside the operator state root";
  // The state directory variable points at the outer store's directory. That store is still
  // accepted as a source below, which shows that the guard follows the password home and not this
  // variable.
  jiv::testing::EnvScope env({{"JIV_STATE_DIR", (tree() / "elsewhere").string()}});
  struct Case {
    std::string source, output;
  };
  // The root is reached directly, through `..`, and through a symlinked directory, so comparing
  // the paths as typed would not be enough. The last two rows guard the output, which does not
  // exist yet when it is judged.
  const std::vector<Case> refused = {
      {inner.string(), (tree() / "o1").string()},
      {(tree() / "elsewhere" / ".." / "home" / ".jiv" / "agents" / "events.db").string(), (tree() / "o2").string()},
      {(tree() / "to-agents" / "events.db").string(), (tree() / "o3").string()},
      {outer.string(), (root / "o4").string()},
      {outer.string(), (root / "agents" / "o5").string()},
  };
  for (const Case& k : refused) {
    auto r = recover(k.source, k.output, inputs());
    ASSERT_FALSE(r) << k.source;
    EXPECT_EQ(r.error(), guard) << k.source << " " << k.output;
    EXPECT_FALSE(fs::exists(k.output));
  }
  // A sibling whose name merely begins like the root is outside it.
  fs::create_directories(tree() / "home" / ".jivx");
  auto ok = recover(outer.string(), (tree() / "home" / ".jivx" / "o6").string(), inputs());
  EXPECT_TRUE(ok) << ok.error();
  // With no password home there is nothing to guard.
  ok = recover(inner.string(), (tree() / "o7").string(), CopyInputs{std::nullopt, kFloor});
  EXPECT_TRUE(ok) << ok.error();
}

TEST(CopyRecovery, RefusalsLeaveTheOutputAndNoScratch) {
  const fs::path out = tree() / "out";
  struct Case {
    const char* name;
    std::string damage;  // run on the source
    std::string err;
  };
  // The schema edits store text that SQLite would not have written itself. An appended statement
  // must be refused before it can run, while a definition whose name or kind disagrees with its
  // entry is already rejected by SQLite, hence the "malformed database schema" wording.
  const std::vector<Case> cases = {
      {"v1", "PRAGMA user_version = 1", "unsupported event schema 1"},
      {"v3", "PRAGMA user_version = 3", "unsupported event schema 3"},
      {"events", "DROP TABLE events", "missing event-store table events"},
      {"events_meta", "DROP TABLE events_meta", "missing event-store table events_meta"},
      {"ingest_cursor", "DROP TABLE ingest_cursor", "missing event-store table ingest_cursor"},
      {"state", "DROP TABLE event_observation_state", "missing event-store table event_observation_state"},
      {"pending", "DROP TABLE event_observation_pending", "missing event-store table event_observation_pending"},
      {"second statement",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE TABLE event_rollup (day TEXT, n INTEGER); "
       "DROP TABLE events' WHERE name = 'event_rollup'",
       "event_rollup: unsupported schema statement"},
      {"attach",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE TABLE event_rollup (day TEXT, n INTEGER); "
       "ATTACH ''" + (tree() / "attached.db").string() + "'' AS x' WHERE name = 'event_rollup'",
       "event_rollup: unsupported schema statement"},
      {"another name",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE TABLE other (day TEXT, n INTEGER)' "
       "WHERE name = 'event_rollup'",
       "malformed database schema (event_rollup)"},
      {"another kind",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE VIEW event_rollup AS SELECT 1' "
       "WHERE name = 'event_rollup'",
       "malformed database schema (event_rollup)"},
  };
  for (const Case& k : cases) {
    const fs::path src = make_store(std::string("bad-") + k.name);
    raw_sql(src, k.damage);
    // An existing output is itself a ground for refusal, so the directory left by the previous
    // round has to go before the next one. The last round's directory stays and serves the
    // existing-output check below.
    fs::remove_all(out);
    auto r = recover(src.string(), out.string(), inputs());
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.err) << k.name;
    // The output directory has been created by the time these refusals happen; it stays behind,
    // with no candidate, report or scratch in it.
    EXPECT_TRUE(entries(out).empty()) << k.name;
  }
  EXPECT_FALSE(fs::exists(tree() / "attached.db"));

  // An output that already exists is refused as it was named.
  const fs::path src = make_store("good");
  auto r = recover(src.string(), out.string(), inputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), out.string() + ": File exists");
  // A missing parent is refused, not created.
  r = recover(src.string(), (tree() / "no-parent" / "o").string(), inputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(CopyRecovery, TheCaptureMustBeQuiescent) {
  const std::string changed = "source or WAL changed during capture; supply a quiescent offline copy";
  struct Case {
    const char* name;
    bool wal;
    std::function<void(const fs::path&)> change;
    std::string err;
  };
  // Append mode creates a missing file, so the same helper makes a log appear and makes an
  // existing one grow by one byte.
  auto append = [](const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "ab");
    std::fputc('x', f);
    std::fclose(f);
  };
  auto retime = [](const fs::path& p) {
    // Only the modification time is set, to 12345 s and 678 ns; size and content stay the same, so
    // nothing but the time comparison can catch this change.
    struct timespec t[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  };
  // A second hard link is caught by the stamp's own refusal, not by comparing stamps, so it has
  // its own message. The last row changes nothing and shows that installing a hook does not by
  // itself cause a refusal.
  const std::vector<Case> cases = {
      {"a log appears", false, [&](const fs::path& s) { append(s.string() + "-wal"); }, changed},
      {"the log goes", true, [](const fs::path& s) { fs::remove(s.string() + "-wal"); }, changed},
      {"the log grows", true, [&](const fs::path& s) { append(s.string() + "-wal"); }, changed},
      {"the store grows", false, append, changed},
      {"the store's time", false, retime, changed},
      {"the store goes", false, [](const fs::path& s) { fs::remove(s); }, changed},
      {"a second link", false, [](const fs::path& s) { fs::create_hard_link(s, s.string() + ".2"); },
       "requires a regular offline copy, not a link"},
      {"nothing changes", true, [](const fs::path&) {}, ""},
  };
  for (const Case& k : cases) {
    const fs::path src = make_store(std::string("q-") + k.name, k.wal);
    const fs::path out = tree() / (std::string("out-") + k.name);
    set_capture_hook([&] { k.change(src); });
    auto r = recover(src.string(), out.string(), inputs());
    // The hook holds references to this round's variables, so it is cleared before any assertion
    // can leave the test with it still installed.
    set_capture_hook(nullptr);
    if (k.err.empty()) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r) << k.name;
    // Matched as a substring because the link refusal starts with the path.
    EXPECT_NE(r.error().find(k.err), std::string::npos) << k.name << ": " << r.error();
    EXPECT_TRUE(entries(out).empty()) << k.name;
  }
}

// Rows are read from the table, not through the index, so an index that disagrees with them is no
// reason to refuse; the reported integrity check passes because the candidate's indexes are built
// anew.
TEST(CopyRecovery, ACorruptIndexDoesNotReachTheRows) {
  const fs::path src = make_store("src");
  // The index's stored entries no longer match its definition.
  raw_sql(src,
          "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX events_type_ts ON "
          "events(source, ts_ms)' WHERE name = 'events_type_ts'");
  const fs::path out = tree() / "out";
  auto r = recover(src.string(), out.string(), inputs());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["tables"]["events"]["rows"], 3);
  EXPECT_EQ((*r)["integrity_check"], "ok");
}

}  // namespace
}  // namespace jiv::event_cli::copy_recovery
