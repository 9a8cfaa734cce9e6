/*
 * Runs the export against a fake primary that answers over HTTP from a SQLite file, and reads both
 * files back directly to compare them. The fixture tests call export_store and look at its counts,
 * its error text, the requests the fake recorded and what is left on disk. Request hooks, canned
 * replies and trickled bytes put a failure at a chosen point of the copy. The later tests go
 * through run_store_export with string streams, and pin its exit codes and exact output.
 */
#include "journal/store_export/store_export.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "fakes/hrana_server.h"

namespace jiv::store_export {
namespace {

namespace fs = std::filesystem;
using fakes::HranaServer;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using store_remote::Remote;
using store_remote::Row;
using store_remote::SqlValue;

Remote remote_of(const HranaServer& s) {
  auto r = Remote::parse(s.url());
  EXPECT_OK(r);
  return *r;
}

// Every row of a query on a local file, as SqlValues.
std::vector<Row> local_rows(const fs::path& db, const std::string& sql) {
  // A fatal gtest assertion needs a void function, so a failure is recorded with EXPECT_OK and the
  // early return keeps a failed result from being used.
  auto c = store_conn::open_read(db);
  EXPECT_OK(c);
  if (!c) return {};
  auto st = c->prepare(sql);
  EXPECT_OK(st);
  if (!st) return {};
  std::vector<Row> rows;
  while (true) {
    auto more = st->step();
    EXPECT_OK(more);
    // Stops at the end of the rows and also on an error, which the line above has already
    // recorded; the rows read so far are still returned.
    if (!more || !*more) break;
    Row r;
    // Both sides of a comparison come through this conversion, so a value that changed its storage
    // type in the copy can show up as a difference.
    for (int i = 0; i < st->columns(); ++i) r.push_back(SqlValue::from(*st, i));
    rows.push_back(std::move(r));
  }
  return rows;
}

// The SQL texts of the remote queries that name `table`.
std::vector<std::string> queries_of(const HranaServer& s, const std::string& fragment) {
  // The match is a plain substring test on the SQL, so a caller passes the quoted name with its
  // FROM to keep out other tables. The texts come back in the order the requests arrived, which
  // the paging checks rely on.
  std::vector<std::string> out;
  for (const auto& r : s.requests()) {
    auto body = nlohmann::json::parse(r.body);
    for (const auto& q : body["requests"])
      if (q.contains("stmt")) {
        // Entries without a statement, such as the close that ends an exchange, have no "stmt" and
        // are passed over.
        std::string sql = q["stmt"]["sql"];
        if (sql.find(fragment) != std::string::npos) out.push_back(sql);
      }
  }
  return out;
}

// Builds a whole HTTP response to one execute and its close. The columns are fixed to those of the
// schema query, so `rows_json` must be an array of rows with three typed values each: type, name
// and SQL.
std::string hrana_reply(const std::string& rows_json) {
  std::string body = R"({"baton":null,"results":[{"type":"ok","response":{"type":"execute","result":)"
                     R"({"cols":[{"name":"type"},{"name":"name"},{"name":"sql"}],"rows":)" +
                     rows_json + R"(}}},{"type":"ok","response":{"type":"close"}}]})";
  // The length is counted from the finished body, since the rows vary from test to test.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Going through the JSON library escapes quotes and backslashes in the SQL, so the result can be
// spliced into a reply as it is.
std::string text_value(const std::string& s) { return nlohmann::json{{"type", "text"}, {"value", s}}.dump(); }

class StoreExport : public ::testing::Test {
 protected:
  // The output's directory is not made here: unless a test makes it first, Staging::create has to.
  fs::path out = tree() / "copies" / "claims.db";
  HranaServer primary{tree() / "primary.db"};
};

TEST_F(StoreExport, EveryTableIsCopiedWithItsSchema) {
  // The sizes sit around the batch of 200: 450 ends in a part batch, 200 fills one exactly, 250
  // pages by offset. Ids in steps of 3 keep a rowid from passing for a row count. The trigger is
  // created after the rows, so n stays NULL here; if the export created it before copying, its
  // UPDATE would set n to 1 and the comparison below would fail.
  primary.exec(R"(
    CREATE TABLE items (id INTEGER PRIMARY KEY, r REAL, t TEXT, b BLOB, n);
    WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 450)
      INSERT INTO items SELECT i * 3, i / 7.0, 'row ' || i, randomblob(i % 5), NULL FROM k;
    CREATE TABLE exact (x);
    WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 200) INSERT INTO exact SELECT i FROM k;
    CREATE TABLE kv (k TEXT PRIMARY KEY, v) WITHOUT ROWID;
    WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 250)
      INSERT INTO kv SELECT printf('key%04d', i), i FROM k;
    CREATE TABLE "we""ird" ("a""b" TEXT);
    INSERT INTO "we""ird" VALUES ('one'), ('two'), ('three');
    CREATE INDEX items_t ON items (t);
    CREATE VIEW recent AS SELECT id FROM items WHERE id > 1000;
    CREATE TRIGGER items_stamp AFTER INSERT ON items BEGIN UPDATE items SET n = 1 WHERE id = new.id; END;
    CREATE VIRTUAL TABLE docs USING fts5(body);
    INSERT INTO docs (body) VALUES ('alpha beta'), ('gamma delta');
  )");

  ASSERT_OK_AND_ASSIGN(RowCounts counts, export_store(remote_of(primary), out));
  std::vector<std::string> names;
  for (const auto& [name, n] : counts) names.push_back(name);
  // The virtual table itself has no count; its shadow tables do, in schema order.
  EXPECT_EQ(names, (std::vector<std::string>{"docs_config", "docs_content", "docs_data", "docs_docsize", "docs_idx",
                                             "exact", "items", "kv", "we\"ird"}));
  auto count_of = [&](const std::string& t) {
    for (const auto& [name, n] : counts)
      if (name == t) return n;
    // No expected count has this value, so a table absent from the counts fails its check instead
    // of passing as zero.
    return std::uint64_t{999999};
  };
  EXPECT_EQ(count_of("items"), 450u);
  EXPECT_EQ(count_of("exact"), 200u);
  // The offset is the number of rows copied so far, so 250 rows are asked for at 0, 200 and 250,
  // not at 400.
  EXPECT_EQ(count_of("kv"), 250u);
  EXPECT_EQ(count_of("we\"ird"), 3u);
  // One row for each document. The CREATE VIRTUAL TABLE run locally has already made this table,
  // so its own CREATE is refused, that refusal is let through and the rows are copied all the
  // same.
  EXPECT_EQ(count_of("docs_content"), 2u);

  // Rowid tables page by key, 200 at a time, until an empty batch.
  EXPECT_EQ(queries_of(primary, R"(FROM "items" WHERE rowid > ?1)").size(), 4u);
  // A full batch does not prove the end, as copy_rows stops only on an empty reply: 200 rows take
  // two queries (200, 0) and 450 take four (200, 200, 50, 0).
  EXPECT_EQ(queries_of(primary, R"(FROM "exact" WHERE rowid > ?1)").size(), 2u);
  // A table without rowids fails its first rowid query and is paged by offset.
  EXPECT_EQ(queries_of(primary, R"(FROM "kv")"),
            (std::vector<std::string>{
                R"(SELECT rowid AS jiv_export_rowid, * FROM "kv" WHERE rowid > ?1 ORDER BY rowid LIMIT 200)",
                R"(SELECT * FROM "kv" LIMIT 200 OFFSET 0)", R"(SELECT * FROM "kv" LIMIT 200 OFFSET 200)",
                R"(SELECT * FROM "kv" LIMIT 200 OFFSET 250)"}));
  // A double quote inside a name is doubled, in the remote query as in the local INSERT.
  EXPECT_EQ(queries_of(primary, R"(FROM "we""ird")").front(),
            R"(SELECT rowid AS jiv_export_rowid, * FROM "we""ird" WHERE rowid > ?1 ORDER BY rowid LIMIT 200)");

  // Each query has an ORDER BY so that both files give their rows in one order; kv has no rowid to
  // sort by and uses its key. The last query compares the stored SQL of tables, indexes, views and
  // triggers. Rowids are not selected: the export uses them for paging and does not insert them
  // under their own name.
  for (const char* q : {"SELECT * FROM items ORDER BY id", "SELECT * FROM exact ORDER BY rowid",
                        "SELECT * FROM kv ORDER BY k", "SELECT * FROM \"we\"\"ird\" ORDER BY rowid",
                        "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(local_rows(out, q), local_rows(primary.db(), q));
  }
  // The copied index of the full-text table answers a search.
  EXPECT_EQ(local_rows(out, "SELECT body FROM docs WHERE docs MATCH 'gamma'"),
            (std::vector<Row>{{SqlValue::text("gamma delta")}}));

  // One self-contained file, and nothing left beside it.
  EXPECT_EQ(local_rows(out, "PRAGMA journal_mode"), (std::vector<Row>{{SqlValue::text("delete")}}));
  // The export leaves WAL mode before it renames the file, so neither a WAL side file nor the
  // staging name may remain.
  for (const auto& e : fs::directory_iterator(out.parent_path()))
    EXPECT_EQ(e.path().filename(), "claims.db") << "left beside the copy: " << e.path();
}

TEST_F(StoreExport, AnEmptyPrimaryGivesAnEmptyValidStore) {
  ASSERT_OK_AND_ASSIGN(RowCounts counts, export_store(remote_of(primary), out));
  EXPECT_TRUE(counts.empty());
  // With no schema rows nothing is copied, yet the transaction is still committed and the file
  // published.
  EXPECT_EQ(local_rows(out, "SELECT count(*) FROM sqlite_master"), (std::vector<Row>{{SqlValue::integer(0)}}));
}

TEST_F(StoreExport, AnExistingOutputIsRefusedBeforeAnythingHappens) {
  primary.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  write_file(out, "precious");
  auto r = export_store(remote_of(primary), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, out.string() + " exists; choose a new file");
  EXPECT_EQ(read_file(out), "precious");
  // The check on the output comes before both the staging file and the schema query, so neither
  // may have happened.
  EXPECT_TRUE(primary.requests().empty());
  EXPECT_FALSE(fs::exists(staging_path(out)));
}

TEST_F(StoreExport, AnOutputThatAppearsDuringTheCopyIsNotReplaced) {
  primary.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  // The first request is sent after export_store has found the name free, so the file appears in
  // the gap that only the no-replace step in publish can catch.
  primary.on_request([this](const fakes::HranaRequest&) {
    if (!fs::exists(out)) write_file(out, "written meanwhile");
  });
  auto r = export_store(remote_of(primary), out);
  ASSERT_FALSE(r);
  // Only the path is pinned, because what follows it is the system's own error text.
  EXPECT_TRUE(r.error().text.starts_with(out.string() + ": ")) << r.error().text;
  EXPECT_EQ(read_file(out), "written meanwhile");
}

TEST_F(StoreExport, AFailedCopyLeavesNoOutputAndTheNextOneStartsAfresh) {
  primary.exec(R"(
    CREATE TABLE t (x);
    WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 500) INSERT INTO t SELECT i FROM k;
  )");
  int seen = 0;
  // The schema and two batches are answered; the primary then goes away.
  primary.on_request([&](const fakes::HranaRequest&) {
    // 500 rows need four row queries (200, 200, 100, 0) after the schema query, so a change at the
    // third request always falls in the middle of the copy.
    if (++seen == 3) primary.answer_status(503, "gone");
  });
  auto r = export_store(remote_of(primary), out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(store_remote::is_unreachable(r.error().text)) << r.error().text;
  EXPECT_FALSE(fs::exists(out));
  // The staging file was this export's own: the failure takes it away, so the
  // "nothing was written locally" of the text holds.
  EXPECT_FALSE(fs::exists(staging_path(out)));

  primary.on_request(nullptr);
  primary.serve();
  // The same output name must work again: a staging file left by the failure would make
  // Staging::create refuse this run.
  ASSERT_OK_AND_ASSIGN(RowCounts counts, export_store(remote_of(primary), out));
  // All 500 rows are counted, so the second run did not resume from where the first one stopped.
  EXPECT_EQ(counts, (RowCounts{{"t", 500}}));
  EXPECT_FALSE(fs::exists(staging_path(out)));
}

// A staging name already in use is someone else's: refused before the primary
// is asked, and left exactly as it was, whatever it is.
TEST_F(StoreExport, AStagingFileItDidNotCreateIsNeverTouched) {
  primary.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  const fs::path staging = staging_path(out);
  const fs::path elsewhere = tree() / "elsewhere.txt";
  // O_CREAT with O_EXCL fails with EEXIST on any name in use and does not follow a link, even a
  // dangling one, so the three cases give the same refusal.
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"file", [&] { write_file(staging, "precious"); }},
      {"link to a file", [&] { fs::create_symlink(elsewhere, staging); }},
      {"dangling link", [&] { fs::create_symlink(tree() / "nowhere" / "x", staging); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(out.parent_path());
    write_file(elsewhere, "outside");
    c.make();
    // symlink_status looks at the link itself; following it would report the target's type, or not
    // found for the dangling one.
    const auto before = fs::symlink_status(staging).type();
    auto r = export_store(remote_of(primary), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, staging.string() + " exists; remove it or choose a new file");
    EXPECT_TRUE(primary.requests().empty());
    EXPECT_EQ(fs::symlink_status(staging).type(), before);
    // Only the plain file has contents of its own. For the links, the target file and the absent
    // directory are checked instead.
    if (before == fs::file_type::regular) {
      EXPECT_EQ(read_file(staging), "precious");
    }
    EXPECT_EQ(read_file(elsewhere), "outside");
    EXPECT_FALSE(fs::exists(tree() / "nowhere"));
    EXPECT_FALSE(fs::exists(out));
    // Removes the link and not its target, and frees the name, as create_symlink throws if it is
    // taken.
    fs::remove(staging);
  }
}

// Each step of an exchange has its own bound; a primary that keeps every step
// short by sending a byte at a time is stopped by the export's own budget.
TEST_F(StoreExport, APrimaryThatTricklesIsStoppedByTheDeadline) {
  primary.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  primary.trickle(std::chrono::milliseconds(50));
  // At 50 ms a step, a budget of 300 ms runs out after a handful of steps, long before a reply is
  // complete.
  auto r = export_store(remote_of(primary), out, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(store_remote::is_unreachable(r.error().text)) << r.error().text;
  // This wording belongs to the overall deadline, so a timeout of a single step would not satisfy
  // the test.
  EXPECT_NE(r.error().text.find(": timed out: the overall deadline passed. Nothing was written locally."),
            std::string::npos)
      << r.error().text;
  // The schema query is the one request: the expired budget ends the export, with no retry.
  EXPECT_EQ(primary.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(staging_path(out)));
}

// The schema comes from the remote: only one CREATE statement per row runs, and
// nothing in it can reach another file.
TEST_F(StoreExport, SchemaTextBeyondOneCreateIsRefused) {
  // ATTACH would create this file, so its absence after each case shows that none took effect.
  fs::path live = tree() / "live.db";
  std::string attach = "ATTACH DATABASE '" + live.string() + "' AS live";
  struct Case {
    std::string sql;
    std::string error;
  } cases[] = {
      {attach, "evil: only a single CREATE statement is accepted from the primary"},
      {"CREATE TABLE evil (x); " + attach, "evil: more than one statement"},
      {"CREATE TABLE evil (x); PRAGMA writable_schema=ON", "evil: more than one statement"},
      {"PRAGMA journal_mode=OFF", "evil: only a single CREATE statement is accepted from the primary"},
      {"CREATE TABLE evil AS SELECT * FROM pragma_database_list", "evil: not authorized"},
      {"CREATED TABLE evil (x)", "evil: only a single CREATE statement is accepted from the primary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // One canned reply is enough, as the refusal comes while the schema runs, before a row is
    // asked for.
    primary.answer_raw(
        hrana_reply("[[" + text_value("table") + "," + text_value("evil") + "," + text_value(c.sql) + "]]"));
    auto r = export_store(remote_of(primary), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_FALSE(fs::exists(live));
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(StoreExport, ARowidThatIsNotAnIntegerEndsTheCopy) {
  // The same reply answers the schema query and the first batch, whose first
  // value is then the text "table".
  primary.answer_raw(hrana_reply("[[" + text_value("table") + "," + text_value("t") + "," +
                                 text_value("CREATE TABLE t (a, b)") + "]]"));
  auto r = export_store(remote_of(primary), out);
  ASSERT_FALSE(r);
  // Without an integer there is no bound for the next query, so copy_rows gives up before it
  // inserts the batch.
  EXPECT_EQ(r.error().text, "rowid is not an integer");
  EXPECT_FALSE(fs::exists(out));
}

TEST(StoreExportStaging, TheExtensionIsReplacedByPartial) {
  EXPECT_EQ(staging_path("/x/claims.db"), fs::path("/x/claims.partial"));
  // Only the last extension is replaced, and a name without one gains it. Outputs that differ only
  // in their extension therefore share a staging name, and the second is refused while the first
  // is being built.
  EXPECT_EQ(staging_path("/x/claims"), fs::path("/x/claims.partial"));
  EXPECT_EQ(staging_path("rel/a.tar.gz"), fs::path("rel/a.tar.partial"));
}

// ---- the verb ----

struct VerbRun {
  int code;
  std::string out, err;
};

VerbRun verb(std::vector<std::string> args) {
  std::ostringstream out, err;
  // The overload with streams is used so that the text can be compared and nothing reaches the
  // process's own output.
  int code = run_store_export(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(StoreExportVerb, ArgumentsAreRefusedWithTheParsersText) {
  const std::string tail = "\n\nUsage: claim export --out <OUT> [--url <URL>]\n\nFor more information, try '--help'.\n";
  // In the fourth case "--url" is not taken as the value of --out: a following word longer than
  // one character that starts with a dash counts as a flag.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "error: the following required arguments were not provided:\n  --out <OUT>" + tail},
      {{"--url", "http://h"}, "error: the following required arguments were not provided:\n  --out <OUT>" + tail},
      {{"--out"}, "error: a value is required for '--out <OUT>' but none was supplied" + tail},
      {{"--out", "--url", "http://h"}, "error: a value is required for '--out <OUT>' but none was supplied" + tail},
      {{"--out", "a", "--out", "b"}, "error: the argument '--out <OUT>' cannot be used multiple times" + tail},
      {{"--out", "a", "extra"}, "error: unexpected argument 'extra' found" + tail},
  };
  for (const auto& c : cases) {
    VerbRun r = verb(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Help is answered as soon as the word is met, so the missing --out is not reported.
  VerbRun help = verb({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Copy the shared primary into a local store file\n")) << help.out;
  EXPECT_NE(help.out.find("--out <OUT>  The file to write. It must not exist\n"), std::string::npos);
  EXPECT_NE(help.out.find("--url <URL>  The primary's URL. Defaults to store.remote_url\n"), std::string::npos);
}

TEST(StoreExportVerb, FailuresAreOneLineAndExitOne) {
  fs::path out = tree() / "o.db";
  // The first case needs a test environment with no configured remote. All three fail before
  // export_store is called, so no output or staging file is made.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--out", out.string()}, "claim export: store.remote_url is unset; pass --url\n"},
      {{"--out", out.string(), "--url", "https://db.lan"},
       "claim export: store.remote_url = \"https://db.lan\": only http:// URLs on a private network are supported\n"},
      {{"--out", out.string(), "--url", "http://db.lan:99999"},
       "claim export: store.remote_url = \"http://db.lan:99999\": bad port \"99999\"\n"},
  };
  for (const auto& c : cases) {
    VerbRun r = verb(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST(StoreExportVerb, TheOutcomeIsOneCompactLine) {
  HranaServer primary(tree() / "primary.db");
  // b is created first but reported second, and the empty a is still listed, with a count of 0.
  primary.exec("CREATE TABLE b (x); INSERT INTO b VALUES (1), (2); CREATE TABLE a (y);");
  fs::path out = tree() / "copy.db";
  // Covers the "--flag=value" form. The slash added to the URL is gone from the reported "from",
  // which prints the parsed remote's URL and not the argument.
  VerbRun r = verb({"--out=" + out.string(), "--url=" + primary.url() + "/"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"out":")" + out.string() + R"(","from":")" + primary.url() + R"(","rows":{"a":0,"b":2}})" + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(StoreExportVerb, AnUnreachablePrimaryIsReportedWhole) {
  HranaServer primary(tree() / "primary.db");
  primary.answer_status(503, "busy");
  VerbRun r = verb({"--out", (tree() / "x.db").string(), "--url", primary.url()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "claim export: remote store " + primary.url() +
                       " (store.remote_url) is unreachable: HTTP 503: busy. Nothing was written locally. A request "
                       "that timed out can still have reached the primary. Unset store.remote_url in the global "
                       "config to use the local store.\n");
}

// The URL is the user's and the rest the primary's: neither reaches the
// terminal with its control characters, and the failure stays one line.
TEST(StoreExportVerb, TheFailureLineShowsControlCharactersAsEscapes) {
  HranaServer primary(tree() / "primary.db");
  // Holds an escape sequence that sets a terminal's title, a bell and a line break; the URL below
  // adds one that clears the screen. Each must come out as visible text (\x1b, \x07, \n), leaving
  // the newline that ends the message as the only real one.
  primary.answer_status(503, "\x1b]0;owned\adown\nsecond line");
  VerbRun r = verb({"--out", (tree() / "x.db").string(), "--url", primary.url() + "/\x1b[2J"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "claim export: remote store " + primary.url() +
                       "/\\x1b[2J (store.remote_url) is unreachable: HTTP 503: \\x1b]0;owned\\x07down\\nsecond line. "
                       "Nothing was written locally. A request that timed out can still have reached the primary. "
                       "Unset store.remote_url in the global config to use the local store.\n");
}

}  // namespace
}  // namespace jiv::store_export
