/*
 * Tests event queries in two stages: the statement text and parameters that an EventQuery builds,
 * then the rows that query_events reads from a store on disk. The store tests share QueryStore,
 * which inserts rows straight into events.db and queries them by the path of the journal beside
 * it. Seqs follow the order of the inserts, so the expected seqs and row order depend on the order
 * of the add calls. The last two tests compare reads inside a KeepOpen scope with reads outside
 * one, and count the connections the scope holds.
 */
#include "journal/event_store/query.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"
#include "journal/event_store/schema.h"

namespace jiv::event_store {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

// The last two columns are the constants 0 and NULL because build_sql(false) leaves recovery
// history out; build_sql(true) puts subqueries in the same two places, so column positions do not
// move.
constexpr const char* kQueryCols =
    "SELECT seq, event_id, ts_ms, type, source, scope, retention_class, reject_reason, line, 0, NULL FROM events";

// Each literal becomes a std::string first, the same form the mixed parameter lists below spell
// out by hand.
std::vector<SqlParam> texts(std::initializer_list<const char*> v) {
  std::vector<SqlParam> out;
  for (const char* s : v) out.emplace_back(std::string(s));
  return out;
}

struct SqlCase {
  const char* name;
  EventQuery q;
  std::string sql;
  std::vector<SqlParam> params;
};

// Starts from a default EventQuery, which leaves rejected rows out. A case that wants no
// reject_reason condition must set include_rejected, whereas of_types({}) builds none.
EventQuery with(std::function<void(EventQuery&)> f) {
  EventQuery q;
  f(q);
  return q;
}

// Placeholders are bound by position, so the parameters must come in the order of the conditions.
// Type and session filters move the conditions into an inner select on seq, while after_seq, repo
// and the rejection filter alone stay in the plain form.
TEST(EventQuerySql, BuildsTheStatementForEachFilterShape) {
  const std::string cols = kQueryCols;
  const SqlCase cases[] = {
      {"every row", EventQuery::of_types({}), cols + " ORDER BY seq", {}},
      {"one type plus the untyped rows", EventQuery::of_types({"x"}),
       cols + " WHERE seq IN (SELECT seq FROM events WHERE type IN (?, ?)) ORDER BY seq", texts({"x", ""})},
      {"accepted rows only", EventQuery{}, cols + " WHERE reject_reason IS NULL ORDER BY seq", {}},
      {"after a seq, limited: plain form",
       with([](EventQuery& q) {
         // The limit is written into the text as a number and not bound, so 10 is the one
         // parameter here.
         q.after_seq = 10;
         q.limit = 5;
         q.include_rejected = true;
       }),
       cols + " WHERE seq > ? ORDER BY seq LIMIT 5",
       {std::int64_t{10}}},
      {"a session, limited: the inner statement carries the limit", with([](EventQuery& q) {
         // The inner select must sort before it cuts, to pick the first five seqs of the session.
         // The outer ORDER BY is still needed, because membership in an IN list gives the rows no
         // order.
         q.session_id = "s1";
         q.limit = 5;
       }),
       cols +
           " WHERE seq IN (SELECT seq FROM events WHERE session_id = ? AND reject_reason IS NULL ORDER BY seq LIMIT 5) "
           "ORDER BY seq",
       texts({"s1"})},
      {"every filter in table order",
       with([](EventQuery& q) {
         // Set directly, the type list gets a single placeholder; of_types also adds an empty
         // type, which is why its cases bind one value more.
         q.types = {"a"};
         q.since_ms = 1;
         q.until_ms = 2;
         q.after_seq = 3;
         q.up_to_seq = 4;
         // A scope binds one value but also admits rows whose scope is NULL. The OR stands in
         // parentheses because AND binds tighter and would otherwise split the filter.
         q.scope = "team";
         q.session_id = "s";
         q.node_id = "n";
         q.pr_number = 5;
         q.head_sha = "h";
         q.repo = "r";
         q.source = "src";
       }),
       cols +
           " WHERE seq IN (SELECT seq FROM events WHERE type IN (?) AND ts_ms >= ? AND ts_ms <= ? AND seq > ? AND seq "
           "<= ? AND (scope = ? OR scope IS NULL) AND session_id = ? AND node_id = ? AND pr_number = ? AND head_sha = "
           "? AND repo = ? AND source = ? AND reject_reason IS NULL) ORDER BY seq",
       {std::string("a"), std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::string("team"),
        std::string("s"), std::string("n"), std::int64_t{5}, std::string("h"), std::string("r"), std::string("src")}},
      {"repo and source alone stay plain", with([](EventQuery& q) {
         q.repo = "r";
         q.include_rejected = true;
       }),
       cols + " WHERE repo = ? ORDER BY seq", texts({"r"})},
      {"both alias names bind once each", EventQuery::of_types({"agent_team_vacated", "agent_role_vacated"}),
       cols + " WHERE seq IN (SELECT seq FROM events WHERE type IN (?, ?, ?)) ORDER BY seq",
       texts({"agent_team_vacated", "agent_role_vacated", ""})},
  };
  // Text and parameters are compared apart, since a wrong parameter order would leave the text
  // unchanged.
  for (const auto& c : cases) {
    auto built = c.q.build_sql(false);
    EXPECT_EQ(built.sql, c.sql) << c.name;
    EXPECT_EQ(built.params, c.params) << c.name;
  }
}

// Both subqueries look the event up by event_id, giving 0 and NULL when it is not listed. SQLite
// must find recovery_history when it prepares this statement, so true suits only a store that has
// the table.
TEST(EventQuerySql, RecoveryHistoryFillsTheLastTwoColumns) {
  auto built = EventQuery::of_types({}).build_sql(true);
  EXPECT_EQ(built.sql,
            "SELECT seq, event_id, ts_ms, type, source, scope, retention_class, reject_reason, line, EXISTS(SELECT 1 "
            "FROM recovery_history h WHERE h.event_id = events.event_id), (SELECT batch FROM recovery_history h WHERE "
            "h.event_id = events.event_id) FROM events ORDER BY seq");
}

TEST(EventQuerySql, AliasesExpandEitherWay) {
  using V = std::vector<std::string>;
  // The name asked for comes first and its alias follows. Repeats are dropped at their later
  // places, so a, a, b becomes a, b.
  EXPECT_EQ(query_types_with_aliases({"agent_role_vacated"}), (V{"agent_role_vacated", "agent_team_vacated"}));
  EXPECT_EQ(query_types_with_aliases({"agent_team_vacated"}), (V{"agent_team_vacated", "agent_role_vacated"}));
  EXPECT_EQ(query_types_with_aliases({"a", "a", "b"}), (V{"a", "b"}));
}

// A journal's store with rows appended through the one write path.
struct QueryStore {
  fs::path dir = tree() / "proj";
  // Initialised from dir once, so a test that moves dir must set journal again, or rows would be
  // written in one directory and read from another.
  fs::path journal = dir / "events.jsonl";
  // Stores one event and returns its rowid, or -1 when the store does not open. The data must be
  // JSON object text, since it is pasted into the line as it is; the n values in the tests keep
  // the lines, and so their hashes, distinct.
  std::int64_t add(const std::string& type, const std::string& data, const std::string& ts = "2024-01-01T00:00:00Z") {
    std::string line = R"({"ts":")" + ts + R"(","type":")" + type + R"(","source":"test","data":)" + data + "}";
    auto c = open_store(dir / "events.db");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) return -1;
    RowInput row;
    auto h = sha256(line);
    // The row hash and the event id both come from the SHA-256 of the whole line, so equal lines
    // would get equal ids.
    row.row_hash.assign(h.begin(), h.end());
    row.event_id = "evt:" + hex(h);
    row.ts_ms = *parse_rfc3339_ms(ts);
    row.type = type;
    row.source = "test";
    row.line = line;
    // Finds the scope by plain text search, so data must be written without spaces around the
    // colon. The key with its quotes and colon is 9 characters: in {"scope":"team-a","n":2} it
    // starts at 1, the value at 10, and the closing quote at 16 gives a length of 6.
    if (auto at = data.find(R"("scope":")"); at != std::string::npos)
      row.scope = data.substr(at + 9, data.find('"', at + 9) - at - 9);
    EXPECT_TRUE(insert_v2_row(*c, RowTable::events, row).has_value());
    return c->last_insert_rowid();
  }
  // A failed query is reported as a test failure and gives an empty list, so the caller's
  // comparison still runs.
  std::vector<std::string> types_of(const EventQuery& q) {
    std::vector<std::string> out;
    auto rows = query_events(journal, q);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    if (rows)
      for (const auto& r : *rows) out.push_back(r.type);
    return out;
  }
};

TEST(QueryEvents, AnswersTheMatchingRowsInSeqOrder) {
  QueryStore s;
  s.add("agent_role_vacated", R"({"n":1})");
  s.add("other", R"({"scope":"team-a","n":2})");
  s.add("agent_team_vacated", R"({"n":3,"session_id":"s1"})");
  s.add("other", R"({"scope":"team-b","n":4})");
  s.add("other", R"({"n":5})");
  using V = std::vector<std::string>;
  // Asking for one name of the alias pair must also find rows stored under the other, here seqs 1
  // and 3.
  EXPECT_EQ(s.types_of(EventQuery::of_types({"agent_team_vacated"})), (V{"agent_role_vacated", "agent_team_vacated"}));
  EventQuery scoped;
  scoped.scope = "team-a";
  // Row 2 carries team-a and rows 1, 3 and 5 carry no scope, so just row 4, of team-b, is left
  // out.
  auto rows = query_events(s.journal, scoped);
  ASSERT_OK(rows);
  // The unscoped rows come with the scope's own.
  ASSERT_EQ(rows->size(), 4u);
  for (const auto& r : *rows) EXPECT_TRUE(!r.scope || *r.scope == "team-a") << r.line;
  EventQuery limited;
  // The bound is exclusive: after seq 1 with a limit of 2 come seqs 2 and 3.
  limited.after_seq = 1;
  limited.limit = 2;
  ASSERT_OK_AND_ASSIGN(auto first_two, query_events(s.journal, limited));
  ASSERT_EQ(first_two.size(), 2u);
  EXPECT_EQ(first_two[0].seq, 2);
  EXPECT_EQ(first_two[1].seq, 3);
  // Newest first with a limit keeps the last rows, typed or not.
  for (bool typed : {false, true}) {
    // The two queries take different statement forms, inner select and plain, and the limit must
    // cut from the newest end in both. Rows 5 and 4 are of type other, so the answer is the same,
    // in descending order.
    EventQuery newest = typed ? EventQuery::of_types({"other"}) : EventQuery{};
    newest.newest_first = true;
    newest.limit = 2;
    ASSERT_OK_AND_ASSIGN(auto last_two, query_events(s.journal, newest));
    ASSERT_EQ(last_two.size(), 2u) << typed;
    EXPECT_EQ(last_two[0].seq, 5) << typed;
    EXPECT_EQ(last_two[1].seq, 4) << typed;
  }
  EventQuery session;
  session.session_id = "s1";
  ASSERT_OK_AND_ASSIGN(auto one, query_events(s.journal, session));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].type, "agent_team_vacated");
  // The helper sets no retention class, so this value was chosen when the row was stored.
  EXPECT_EQ(one[0].retention_class, "durable");
  // This is the helper's default time, 2024-01-01T00:00:00Z, in milliseconds.
  EXPECT_EQ(one[0].ts_ms, 1704067200000);
  EXPECT_FALSE(one[0].history_only);
}

TEST(QueryEvents, RecoveryHistoryMarksListedEvents) {
  QueryStore s;
  s.add("a", R"({"n":1})");
  s.add("a", R"({"n":2})");
  {
    auto c = store_conn::open_write(tree() / "proj/events.db");
    ASSERT_OK(c);
    ASSERT_OK(c->exec("CREATE TABLE recovery_history (event_id TEXT, batch TEXT, source TEXT, applied_at TEXT)"));
    // Lists row 2 alone, so row 1 shows the unlisted answer: no mark and an empty batch.
    ASSERT_OK(c->exec("INSERT INTO recovery_history SELECT event_id, 'b7', 'x', 'now' FROM events WHERE seq = 2"));
  }
  ASSERT_OK_AND_ASSIGN(auto rows, query_events(s.journal, EventQuery::of_types({})));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].history_only);
  EXPECT_FALSE(rows[0].recovery_batch);
  EXPECT_TRUE(rows[1].history_only);
  EXPECT_EQ(rows[1].recovery_batch, "b7");
}

TEST(QueryEvents, FailsWithoutAStoreAndOnARowOfTheWrongKind) {
  // Nothing creates this directory; the error must name the events.db that was looked for beside
  // the journal.
  auto none = query_events(tree() / "nowhere/events.jsonl", EventQuery::of_types({}));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("events.db"), std::string::npos) << none.error().message();

  QueryStore s;
  s.add("a", R"({"n":1})");
  {
    auto c = store_conn::open_write(tree() / "proj/events.db");
    ASSERT_OK(c);
    // SQLite keeps text that is not a number as text even in an integer column, so the update
    // succeeds and the reader meets the wrong kind.
    ASSERT_OK(c->exec("UPDATE events SET ts_ms = 'soon'"));
  }
  auto bad = query_events(s.journal, EventQuery::of_types({}));
  ASSERT_FALSE(bad);
  // Columns count from 0: seq is 0, event_id 1 and ts_ms 2.
  EXPECT_NE(bad.error().message().find("index: 2"), std::string::npos) << bad.error().message();
}

// A hook journals and then reads its journal inside one KeepOpen scope; the read
// goes through the kept write connection and must answer as a fresh reader does:
// the same rows after each append, the schema it changed itself, the same refusals.
TEST(QueryEvents, InsideAKeepOpenScopeAnswersAsAFreshReader) {
  // Runs one fixed script in the given directory and returns one string for each read, rows or
  // error, so that two runs can be compared whole.
  auto play = [](const fs::path& dir) {
    QueryStore s;
    s.dir = dir;
    s.journal = dir / "events.jsonl";
    const fs::path db = dir / "events.db";
    std::vector<std::string> out;
    auto note = [&](const EventQuery& q) {
      auto rows = query_events(s.journal, q);
      if (!rows) {
        std::string m = rows.error().message();
        // Error messages hold the store's path, which differs between the two runs, so it is
        // replaced before they are compared.
        for (auto at = m.find(dir.string()); at != std::string::npos; at = m.find(dir.string()))
          m.replace(at, dir.string().size(), "<dir>");
        out.push_back("error: " + m);
        return;
      }
      std::string line;
      for (const auto& r : *rows)
        line += std::to_string(r.seq) + ":" + r.type + (r.history_only ? "!" : "") + " ";
      out.push_back(line);
    };
    auto sql = [&](const char* text) {
      auto c = store_conn::open_write(db);
      ASSERT_OK(c);
      ASSERT_OK(c->exec(text));
    };
    s.add("a", R"({"n":1})");
    note(EventQuery::of_types({}));
    s.add("b", R"({"n":2,"session_id":"s1"})");
    s.add("a", R"({"n":3})");
    note(EventQuery::of_types({"a"}));
    EventQuery session;
    session.session_id = "s1";
    note(session);
    // The table appears after three reads without it, so a connection that stays open must notice
    // the change and mark row 3.
    sql("CREATE TABLE recovery_history (event_id TEXT, batch TEXT, source TEXT, applied_at TEXT);"
        "INSERT INTO recovery_history SELECT event_id, 'b1', 'x', 'now' FROM events WHERE seq = 3");
    note(EventQuery::of_types({}));
    // One row of the wrong kind fails the whole read, although rows 1 and 3 are unharmed.
    sql("UPDATE events SET ts_ms = 'soon' WHERE seq = 2");
    note(EventQuery::of_types({}));
    // Repairs row 2 in the same step, so the next error can come from the schema version alone.
    sql("UPDATE events SET ts_ms = 1 WHERE seq = 2; PRAGMA user_version = 3");
    note(EventQuery::of_types({}));
    // The write connection still opens at version 3, which lets the script put 2 back and check
    // that reading recovers.
    sql("PRAGMA user_version = 2");
    note(EventQuery::of_types({}));
    return out;
  };
  const auto fresh = play(tree() / "fresh");
  // The script notes seven reads: one row, one type, one session, history, a bad time, a newer
  // schema, and the repaired store.
  ASSERT_EQ(fresh.size(), 7u);
  EXPECT_EQ(fresh[0], "1:a ");
  EXPECT_EQ(fresh[3], "1:a 2:b 3:a! ");
  EXPECT_EQ(fresh[4].rfind("error: ", 0), 0u) << fresh[4];
  EXPECT_NE(fresh[5].find("newer than this build"), std::string::npos) << fresh[5];
  // Declared after the first run, so that run works without a keep-open scope and the second
  // inside one.
  store_conn::KeepOpen keep;
  EXPECT_EQ(play(tree() / "kept"), fresh);
  EXPECT_EQ(store_conn::KeepOpen::kept(), 1u) << "the reads handed the connection back";

  // The read really goes through the kept connection: a temporary view only it
  // can see hides every row from it.
  {
    auto c = store_conn::open_write(tree() / "kept/events.db");
    ASSERT_OK(c);
    // SQLite looks in the temp schema before main, so an unqualified events now means this empty
    // view. The view itself must name main.events, or it would refer to itself.
    ASSERT_OK(c->exec("CREATE TEMP VIEW events AS SELECT * FROM main.events WHERE 0"));
  }
  ASSERT_OK_AND_ASSIGN(auto hidden, query_events(tree() / "kept/events.jsonl", EventQuery::of_types({})));
  EXPECT_TRUE(hidden.empty());
}

// A hook that journals after reading its journal says so; the read then leaves
// the write connection in the hook's keep-open scope and the append takes it
// over, with the same rows read, and a store that does not exist yet is still
// not made by a read.
TEST(QueryEvents, AReadAWriteFollowsLeavesItsWriterToTheAppend) {
  struct Case {
    const char* what;
    bool stored;
    ThenWrite then;
    size_t kept_after_read;
  };
  const Case cases[] = {
      {"a write follows", true, ThenWrite::yes, 1},
      {"nothing follows", true, ThenWrite::no, 0},
      {"a write follows a store not made yet", false, ThenWrite::yes, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QueryStore s;
    s.dir = tree() / c.what;
    s.journal = s.dir / "events.jsonl";
    const fs::path db = s.dir / "events.db";
    // The case without a store adds no rows, so the directory has to be made here.
    fs::create_directories(s.dir);
    // These inserts come before the keep-open scope, so their connections do not enter its count.
    if (c.stored) {
      s.add("a", R"({"n":1})");
      s.add("b", R"({"n":2})");
    }
    // The same read outside the scope is the yardstick; without a store it fails, and the read
    // inside must fail as well.
    auto before = query_events(s.journal, EventQuery::of_types({"a"}));
    store_conn::KeepOpen keep;
    auto read = query_events(s.journal, EventQuery::of_types({"a"}), c.then);
    EXPECT_EQ(store_conn::KeepOpen::kept(), c.kept_after_read);
    // A read must not create the database, even when it announces a write.
    EXPECT_EQ(fs::exists(db), c.stored);
    ASSERT_EQ(read.has_value(), before.has_value());
    if (read) {
      ASSERT_EQ(read->size(), before->size());
      for (size_t i = 0; i < read->size(); ++i) EXPECT_EQ((*read)[i].line, (*before)[i].line);
    }
    // The append leaves one kept connection in each case: it takes over the one the read left, or
    // opens the first, making the store if there is none.
    ASSERT_OK(append_envelope(s.journal, R"({"ts":"2024-01-02T00:00:00.000Z","type":"x","source":"test","data":{"n":3}})"));
    EXPECT_EQ(store_conn::KeepOpen::kept(), 1u) << "one connection wrote the store";
  }
}

}  // namespace
}  // namespace jiv::event_store
