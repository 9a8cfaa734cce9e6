/*
 * Checks backlog sharing from the plain change values up to the database triggers that record
 * them. The first tests build changes by hand and pin their JSON form, their order for replay, the
 * folding of chains and the SQL made from them. The fixture then opens a real SQLite database with
 * two shared tables and one unshared, registers the connection as a writer and attaches the
 * triggers. From there a test writes rows with ordinary SQL, and `outbox` decodes what the
 * triggers queued, so trigger, JSON form and decoder are checked together.
 */
#include "graph/share/backlog_share.h"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog_share {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

SqlValue I(int64_t v) { return SqlValue::integer(v); }
SqlValue T(std::string v) { return SqlValue::text(std::move(v)); }

// The three builders fix the columns to id and v, so each row given to them needs two values with
// the id first. The image that a change lacks stays empty: no old values for an insert, no new
// ones for a delete.
Change ins(std::string table, std::vector<SqlValue> row) {
  return Change{std::move(table), {"id", "v"}, {}, std::move(row), ChangeOp::Insert};
}
Change upd(std::string table, std::vector<SqlValue> from, std::vector<SqlValue> to) {
  return Change{std::move(table), {"id", "v"}, std::move(from), std::move(to), ChangeOp::Update};
}
Change del(std::string table, std::vector<SqlValue> row) {
  return Change{std::move(table), {"id", "v"}, std::move(row), {}, ChangeOp::Delete};
}

// A change as a short text, so a netted list reads as one line in a table.
std::string show(const Change& c) {
  // Takes text and integer values only. Whatever is not text is read through `as_integer` without
  // a check, so a null, real or blob must not reach `show`.
  auto img = [](const std::vector<SqlValue>& vs) {
    std::string s;
    for (const auto& v : vs)
      s += (s.empty() ? "" : ",") + (v.as_text() ? *v.as_text() : std::to_string(*v.as_integer()));
    return s;
  };
  const char* op = c.op == ChangeOp::Insert ? "i" : c.op == ChangeOp::Update ? "u" : "d";
  return std::string(op) + " " + c.table + " [" + img(c.old_values) + "]->[" + img(c.new_values) + "]";
}

std::vector<std::string> shown(const std::vector<Change>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(show(c));
  return out;
}

TEST(BacklogShareChange, JsonFormRoundTripsEveryKindOfValue) {
  Change c{"nodes", {"id", "n", "r", "b", "z"}, {}, {}, ChangeOp::Update};
  c.old_values = {T("a"), I(-7), SqlValue::real(1.5), SqlValue::blob({0, 255}), SqlValue::null()};
  c.new_values = {T("é\"b"), I(9), SqlValue::real(2.0), SqlValue::blob({}), SqlValue::null()};
  std::string text = change_text(c);
  // The first 40 characters pin the key order op, t, c and the absence of spaces. The text has to
  // stay the same for the same change, because a batch id hashes the ops text.
  EXPECT_EQ(text.substr(0, 40), R"({"op":"u","t":"nodes","c":["id","n","r",)");
  auto back = Change::from_json(Json::parse(text));
  ASSERT_OK(back);
  EXPECT_EQ(back->table, c.table);
  EXPECT_EQ(back->columns, c.columns);
  EXPECT_EQ(back->old_values, c.old_values);
  EXPECT_EQ(back->new_values, c.new_values);
  EXPECT_EQ(back->op, ChangeOp::Update);
  EXPECT_EQ(ops_json({c, c}), "[" + text + "," + text + "]");
}

// The op is checked before the table, so an array or an object without an op gets the op message
// even when its table is missing too. The op must be exactly one known letter: "iu" and "insert"
// are refused although they begin with a valid one.
TEST(BacklogShareChange, DecodingRefusesWhatIsNotAChange) {
  struct Case {
    const char* json;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({"op":"I","t":"nodes"})", "change without an op"},
      {R"({"op":"insert","t":"nodes"})", "change without an op"},
      {R"({"op":"","t":"nodes"})", "change without an op"},
      {R"({"op":"iu","t":"nodes"})", "change without an op"},
      {R"({"t":"nodes"})", "change without an op"},
      {R"(["i"])", "change without an op"},
      {R"({"op":"d"})", "change without a table"},
      {R"({"op":"d","t":5})", "change without a table"},
      {R"({"op":"d","t":"nodes","o":[{"type":"integer","value":"x"}]})", "integer value without digits"},
      {R"({"op":"d","t":"nodes"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = Change::from_json(Json::parse(c.json));
    if (*c.error == 0) {
      ASSERT_OK(got);
      // Missing c, o and n lists decode as empty lists and are no error.
      EXPECT_TRUE(got->columns.empty() && got->old_values.empty() && got->new_values.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
  // A column entry that is not a string is skipped, so the three entries here give two columns.
  auto mixed = Change::from_json(Json::parse(R"({"op":"i","t":"x","c":["a",1,"b"]})"));
  ASSERT_OK(mixed);
  EXPECT_EQ(mixed->columns, (std::vector<std::string>{"a", "b"}));
  // A batch fails whole on its first bad element.
  auto batch = decode_batch(Json::parse(R"([{"op":"i","t":"a"},{"op":"d","t":"b"},{"op":"q","t":"c"}])"));
  // The third element has the unknown op q. The two good changes ahead of it are not handed back,
  // so a caller cannot apply half a batch.
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "change without an op");
  auto outbox = decode_outbox({{1, R"({"op":"i","t":"a"})"}, {2, "{not json"}});
  EXPECT_FALSE(outbox);
}

TEST(BacklogShareChange, RankFollowsTheSharedListAndPutsOthersLast) {
  // The rank gives the replay order used by `net`. Names outside the list share 19, one past edges
  // at 18, and the match is case-sensitive, which is why "Nodes" also gets 19.
  EXPECT_EQ(rank("harnesses"), 0);
  EXPECT_EQ(rank("nodes"), 3);
  EXPECT_EQ(rank("comments"), 9);
  EXPECT_EQ(rank("edges"), 18);
  EXPECT_EQ(rank("graph_meta"), 19);
  EXPECT_EQ(rank("Nodes"), 19);
}

TEST(BacklogShareChange, NettingFoldsChainsAndSortsForReplay) {
  // A, B and C are successive states of the row with id a, and X is a state of another row. Two
  // changes form a chain when the new image of the first equals the old image of the second, as in
  // A to B, then B to C.
  auto A = std::vector<SqlValue>{T("a"), I(1)}, B = std::vector<SqlValue>{T("a"), I(2)},
       C = std::vector<SqlValue>{T("a"), I(3)}, X = std::vector<SqlValue>{T("x"), I(1)};
  struct Case {
    const char* name;
    std::vector<Change> in;
    std::vector<std::string> out;
  } cases[] = {
      {"empty", {}, {}},
      {"insert then delete", {ins("nodes", A), del("nodes", A)}, {}},
      {"insert, update, delete", {ins("nodes", A), upd("nodes", A, B), del("nodes", B)}, {}},
      {"insert then two updates", {ins("nodes", A), upd("nodes", A, B), upd("nodes", B, C)}, {"i nodes []->[a,3]"}},
      {"two updates chain", {upd("nodes", A, B), upd("nodes", B, C)}, {"u nodes [a,1]->[a,3]"}},
      {"cycle", {upd("nodes", A, B), upd("nodes", B, A)}, {}},
      {"identical rewrite", {upd("nodes", A, A)}, {}},
      {"delete then identical insert", {del("nodes", A), ins("nodes", A)}, {}},
      {"delete then insert of other values",
       {del("nodes", A), ins("nodes", B)},
       {"d nodes [a,1]->[]", "i nodes []->[a,2]"}},
      {"independent updates keep order",
       {upd("nodes", X, {T("x"), I(2)}), upd("nodes", A, B)},
       {"u nodes [x,1]->[x,2]", "u nodes [a,1]->[a,2]"}},
      {"children deleted first, parents inserted first",
       {del("nodes", A), del("comments", X), ins("comments", B), ins("nodes", C), ins("graph_meta", X),
        upd("edges", X, B)},
       {"d comments [x,1]->[]", "d nodes [a,1]->[]", "u edges [x,1]->[a,2]", "i nodes []->[a,3]",
        "i comments []->[a,2]", "i graph_meta []->[x,1]"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case shows the whole order. Deletes come first with the highest rank leading
    // (comments 9, nodes 3), then the update, then inserts with the lowest rank leading (nodes 3,
    // comments 9, graph_meta 19). A child row thus goes before its parent and arrives after it.
    EXPECT_EQ(shown(net(c.in)), c.out);
  }
  // The folded change keeps the head's table and columns.
  Change head = upd("nodes", A, B);
  // The second update still names id and v, so the result shows which of the two changes supplied
  // the columns.
  head.columns = {"id", "w"};
  auto folded = net({head, upd("nodes", B, C)});
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].columns, (std::vector<std::string>{"id", "w"}));
}

TEST(BacklogShareSql, StatementBuildersQuoteNamesAndNumberParameters) {
  EXPECT_EQ(quoted({"a", "b\"c"}), R"("a", "b""c")");
  // The second argument is the number of the first parameter. Starting at 3 lets the condition
  // follow a SET list that has used ?1 and ?2.
  EXPECT_EQ(match_all({"a", "b"}, 3), R"("a" IS ?3 AND "b" IS ?4)");
  EXPECT_EQ(insert_sql("t", {"a", "b"}), R"(INSERT INTO "t" ("a", "b") VALUES (?1, ?2))");
  EXPECT_EQ(replace_sql("t", {"a"}), R"(INSERT OR REPLACE INTO "t" ("a") VALUES (?1))");
  Change u{"t", {"a", "b"}, {I(1), I(2)}, {I(3), I(4)}, ChangeOp::Update};
  auto [usql, uparams] = conditional(u);
  EXPECT_EQ(usql, R"(UPDATE "t" SET "a" = ?1, "b" = ?2 WHERE "a" IS ?3 AND "b" IS ?4)");
  // The new values come first because SET uses the lower numbers, and the old values follow for
  // the WHERE part. Binding them the other way round would look for the new row and write the old
  // one.
  EXPECT_EQ(uparams, (std::vector<SqlValue>{I(3), I(4), I(1), I(2)}));
  Change d{"t", {"a"}, {I(1)}, {}, ChangeOp::Delete};
  EXPECT_EQ(conditional(d).first, R"(DELETE FROM "t" WHERE "a" IS ?1)");
  EXPECT_EQ(capture_args({"id", "x"}, "NEW"), R"(NEW."id", NEW."x")");
}

TEST(BacklogShareSql, RowIdentityTakesKeyColumnsInPrimaryKeyOrder) {
  // Declared (b, a, v) with PRIMARY KEY (a, b): a is pk 1, b pk 2.
  std::vector<std::pair<std::string, int64_t>> info = {{"b", 2}, {"a", 1}, {"v", 0}};
  Change c{"t", {"b", "a", "v"}, {T("B"), T("A"), I(1)}, {T("B"), T("A2"), I(2)}, ChangeOp::Update};
  RowIdentity id = row_identity(c, info);
  EXPECT_EQ(id.key_columns, (std::vector<std::string>{"a", "b"}));
  // The values follow the key order and not the declared order: the change lists B before A, the
  // key lists A before B. The update moves the row from key (A, B) to (A2, B), so both keys are
  // needed to find every row it touches.
  EXPECT_EQ(id.old_key, (std::vector<SqlValue>{T("A"), T("B")}));
  EXPECT_EQ(id.new_key, (std::vector<SqlValue>{T("A2"), T("B")}));
  // Without a primary key every column identifies the row.
  RowIdentity all = row_identity(c, {{"b", 0}, {"a", 0}, {"v", 0}});
  EXPECT_EQ(all.key_columns, c.columns);
  EXPECT_EQ(all.new_key, c.new_values);
}

// A database with two shared tables (one of them keyed by two columns) and one
// unshared, opened as the program opens its write connections.
class BacklogShareCapture : public ::testing::Test {
 protected:
  // The tables must exist before `attach`, since only existing shared tables get triggers.
  // `register_writer` prepares this connection for them; the guard test shows a plain connection
  // being refused.
  void SetUp() override {
    auto c = store_conn::open_write(testing::tree() / "cap.db");
    ASSERT_TRUE(c);
    conn = std::move(*c);
    ASSERT_OK(
        conn.exec("CREATE TABLE nodes (id TEXT PRIMARY KEY, title TEXT, note TEXT);"
                  "CREATE TABLE comments (seq INTEGER, node_id TEXT, body TEXT, PRIMARY KEY (node_id, seq));"
                  "CREATE TABLE other_table (x);"));
    ASSERT_OK(register_writer(conn));
    ASSERT_OK(attach(conn));
  }

  // Reads the queue in id order, which is the order of the writes. A decoding failure is reported
  // here and gives an empty list, so the size check in the calling test fails before any element
  // is read.
  std::vector<Change> outbox() {
    std::vector<std::pair<int64_t, std::string>> rows;
    auto st = conn.prepare("SELECT id, change FROM backlog_outbox ORDER BY id");
    EXPECT_TRUE(st);
    while (*st->step()) rows.emplace_back(st->col_int(0), st->col_text(1));
    auto cs = decode_outbox(rows);
    EXPECT_TRUE(cs);
    return cs ? *cs : std::vector<Change>{};
  }

  store_conn::Conn conn;
};

TEST_F(BacklogShareCapture, EveryRowWriteOfASharedTableLeavesOneChange) {
  ASSERT_OK(
      conn.exec("INSERT INTO nodes VALUES ('n1', 'one', NULL); UPDATE nodes SET title = title;"
                "UPDATE nodes SET note = 'x' WHERE note IS NULL; DELETE FROM nodes;"
                "INSERT INTO other_table VALUES (1);"));
  auto cs = outbox();
  // Insert, rewrite of the title, change of the note and delete make four; the row in other_table
  // adds none. The DELETE has no WHERE, yet SQLite visits each row because the table has a
  // trigger.
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0].op, ChangeOp::Insert);
  EXPECT_EQ(cs[0].columns, (std::vector<std::string>{"id", "title", "note"}));
  EXPECT_EQ(cs[0].new_values, (std::vector<SqlValue>{T("n1"), T("one"), SqlValue::null()}));
  // An update that changes nothing is still one change, with equal images.
  EXPECT_EQ(cs[1].op, ChangeOp::Update);
  EXPECT_EQ(cs[1].old_values, cs[1].new_values);
  EXPECT_EQ(cs[2].old_values[2], SqlValue::null());
  EXPECT_EQ(cs[2].new_values[2], T("x"));
  EXPECT_EQ(cs[3].op, ChangeOp::Delete);
  // The delete carries the row as it stood last, with the note already x, so it links up with the
  // update before it when the list is netted.
  EXPECT_EQ(cs[3].old_values, (std::vector<SqlValue>{T("n1"), T("one"), T("x")}));
}

// The function is called directly here, as the triggers would call it. A table name that is no
// text, like 7, reads as empty, hence the two spaces in that message.
TEST_F(BacklogShareCapture, TheChangeFunctionRefusesWhatItCannotRecord) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT jiv_backlog_change('other_table', 'i', 1)", "jiv_backlog_change: unknown table other_table or op i"},
      {"SELECT jiv_backlog_change('nodes', 'x', 1)", "jiv_backlog_change: unknown table nodes or op x"},
      {"SELECT jiv_backlog_change(7, 'i', 1)", "jiv_backlog_change: unknown table  or op i"},
      {"SELECT jiv_backlog_change('nodes')", "jiv_backlog_change: a table and an op are required"},
      // Fewer (or more) than old and new image of every column would be an
      // update without a new image, that is, a replicated delete.
      {"SELECT jiv_backlog_change('nodes', 'u', 'n1', 'one', NULL)",
       "jiv_backlog_change: an update of nodes carries 3 values for its 3 columns"},
      {"SELECT jiv_backlog_change('nodes', 'u', 1, 2, 3, 4, 5, 6, 7)",
       "jiv_backlog_change: an update of nodes carries 7 values for its 3 columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = conn.exec(c.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An update carries twice as many values as the table has columns. For the three columns of
  // nodes the first three are the old image and the next three the new one.
  auto ok = conn.query_text("SELECT jiv_backlog_change('nodes', 'u', 'a', 'b', 'c', 'a', 'B', 'c')");
  ASSERT_OK(ok);
  auto c = Change::from_json(Json::parse(**ok));
  ASSERT_OK(c);
  EXPECT_EQ(c->old_values.size(), 3u);
  EXPECT_EQ(c->new_values, (std::vector<SqlValue>{T("a"), T("B"), T("c")}));
}

TEST_F(BacklogShareCapture, GuardsRefuseAnUnpreparedWriterUntilRemoved) {
  // Only shared tables that exist get guards: two tables, three triggers each.
  auto n = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'jiv_share_guard%'");
  ASSERT_OK(n);
  EXPECT_EQ(n->value_or(-1), 6);
  // A table must be both shared and present to be listed: edges is shared but was not created, and
  // other_table exists but is not shared.
  auto cols = shared_columns(conn);
  ASSERT_OK(cols);
  EXPECT_EQ(cols->size(), 2u);
  EXPECT_FALSE(cols->count("edges"));

  // Opened through plain SQLite, so `register_writer` never ran on it and the guard has to stop
  // its insert.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((testing::tree() / "cap.db").c_str(), &raw), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(raw, "INSERT INTO nodes VALUES ('z', 'z', NULL)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NE(std::string(sqlite3_errmsg(raw)).find("jiv_backlog_writer"), std::string::npos);
  ASSERT_OK(unguard(conn));
  // Counts triggers of every name, unlike the count above, so it also shows that the database file
  // holds none besides the guards. Temporary triggers would not appear in sqlite_master.
  auto left = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'");
  ASSERT_OK(left);
  EXPECT_EQ(left->value_or(-1), 0);
  // A fresh connection: one that already compiled the guard keeps it in its schema cache.
  sqlite3_close(raw);
  ASSERT_EQ(sqlite3_open((testing::tree() / "cap.db").c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO nodes VALUES ('z', 'z', NULL)", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  EXPECT_OK(unguard(conn));  // nothing left: an empty batch
}

TEST_F(BacklogShareCapture, AConditionalUpdateMatchesAStoredNullThroughIs) {
  ASSERT_OK(unguard(conn));
  ASSERT_OK(conn.exec("INSERT INTO nodes VALUES ('n1', 'one', NULL)"));
  // The old note is null. With = in place of IS the comparison would give null, the WHERE would
  // match nothing and the update would change no row.
  Change c{"nodes",
           {"id", "title", "note"},
           {T("n1"), T("one"), SqlValue::null()},
           {T("n1"), T("two"), T("x")},
           ChangeOp::Update};
  auto [sql, params] = conditional(c);
  auto st = conn.prepare(sql);
  ASSERT_OK(st);
  // SQLite numbers parameters from 1, so the value at index 0 goes to ?1. Here ?1 to ?3 are the
  // new row and ?4 to ?6 the old one.
  for (size_t i = 0; i < params.size(); ++i) params[i].bind_to(*st, static_cast<int>(i + 1));
  ASSERT_OK(st->run());
  // One changed row means that the old image still stood. Zero would be the sign of a lost
  // compare-and-swap.
  EXPECT_EQ(conn.changes(), 1);
  EXPECT_EQ(*conn.query_text("SELECT title FROM nodes"), std::optional<std::string>("two"));
}

}  // namespace
}  // namespace jiv::backlog_share
