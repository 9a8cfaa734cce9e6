// The entry points of backlog sharing: seeding an empty primary, syncing the
// replica, the `claim backlog` verb and the hook after every local write.

#include <cstdio>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "claims/store/probes.h"
#include "graph/db/graph_meta.h"
#include "graph/model/settings.h"
#include "graph/share/backlog_share_internal.h"
#include "graph/share/backlog_share_sync.h"
#include "store/store_conn/online_copy.h"

namespace jiv::backlog_share {

using backlog::DbError;
using store_conn::Conn;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A seed claim nobody refreshed for this long belongs to a seeder that died;
// another machine may take it over.
constexpr int64_t kClaimLapseMs = 10 * 60 * 1000;

DbError text_error(std::string text) { return DbError::failure(std::move(text)); }

// An empty change log gives 0, and so does a reply without a row or with a value that is no
// integer. Only a failed request is an error.
Result<int64_t, DbError> primary_head(const Remote& remote) {
  auto reply = remote.execute("SELECT COALESCE(MAX(seq), 0) FROM backlog_changes", {});
  if (!reply) return Err(text_error(reply.error().text));
  if (reply->rows.empty() || reply->rows[0].empty()) return int64_t{0};
  const int64_t* head = reply->rows[0][0].as_integer();
  return head ? *head : 0;
}

void replace_first(std::string& s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not matched again. The searched text must not be empty, or the loop would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Builds the script that gives the primary its own tables and then the shared tables with their
// indexes, each table ahead of its indexes. Triggers are not selected, so the replica's guards
// stay local. Indexes that SQLite makes by itself for a key have no SQL text and are skipped; they
// come into being with their table. A shared table that the replica lacks adds nothing.
Result<std::string, DbError> schema_script(Conn& conn) {
  std::string script(primary_tables_ddl());
  for (const auto& table : shared_tables()) {
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, conn.prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL\n"
                                                           "                 AND type IN ('table', 'index') AND "
                                                           "tbl_name = ?1\n                 ORDER BY CASE type WHEN "
                                                           "'table' THEN 0 ELSE 1 END"));
    st.bind(1, table);
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      std::string sql = st.col_text(0);
      // With IF NOT EXISTS the script can run again after a seed that stopped halfway. A stored
      // text that already has the words gets them twice, as in CREATE TABLE IF NOT EXISTS IF NOT
      // EXISTS nodes, and the last replacement folds them into one.
      replace_first(sql, "CREATE TABLE ", "CREATE TABLE IF NOT EXISTS ");
      replace_first(sql, "CREATE INDEX ", "CREATE INDEX IF NOT EXISTS ");
      replace_first(sql, "CREATE UNIQUE INDEX ", "CREATE UNIQUE INDEX IF NOT EXISTS ");
      replace_all(sql, "IF NOT EXISTS IF NOT EXISTS", "IF NOT EXISTS");
      script += sql + ";\n";
    }
  }
  return script;
}

// The seed claim: one row on the primary naming the seeder, so that two
// machines seeding at once cannot interleave their copies. Every transaction
// of the seed first refreshes the claim and fails its compare-and-swap check
// when the claim is no longer this seeder's.
struct SeedClaim {
  // Machine id and database path, joined by a colon. Two graphs on one machine are therefore two
  // seeders, while a repeated seed of the same graph finds its own claim again.
  std::string origin;

  // The update touches one row while the claim is ours and none otherwise. `changes()` puts that
  // number into backlog_cas, whose CHECK accepts only 1, so a lost claim fails the whole
  // transaction. The insert must directly follow the update, because `changes()` counts the latest
  // one. The delete leaves the scratch table empty again.
  std::vector<store_remote::Statement> hold() const {
    return {{"UPDATE backlog_seed_claim SET at = ?2 WHERE origin = ?1",
             {SqlValue::text(origin), SqlValue::integer(now_ms())}},
            {"INSERT INTO backlog_cas (n) SELECT changes()", {}},
            {"DELETE FROM backlog_cas", {}}};
  }
};

// Must equal the number of statements that `hold` returns; `send_seed` uses it to tell a lost
// claim from a failed row.
constexpr size_t kHoldStatements = 3;

Result<SeedClaim, DbError> take_claim(const Remote& remote, const fs::path& graph_path) {
  SeedClaim claim{claims::machine_id() + ":" + backlog::database_path(graph_path).string()};
  int64_t now = now_ms();
  // The key with its CHECK allows a single claim row. Suppose another seeder holds it: refreshed 5
  // minutes ago, it survives the delete, the upsert changes nothing since the origins differ, and
  // the select returns the other name. Refreshed 11 minutes ago, it is deleted and ours is
  // inserted. Running all this in one transaction keeps two machines from both taking the claim.
  std::vector<store_remote::Statement> stmts = {
      {"CREATE TABLE IF NOT EXISTS backlog_seed_claim (n INTEGER PRIMARY KEY CHECK (n = 1), origin TEXT NOT NULL, "
       "at INTEGER NOT NULL)",
       {}},
      {"DELETE FROM backlog_seed_claim WHERE origin <> ?1 AND at < ?2",
       {SqlValue::text(claim.origin), SqlValue::integer(now - kClaimLapseMs)}},
      {"INSERT INTO backlog_seed_claim (n, origin, at) VALUES (1, ?1, ?2) ON CONFLICT (n) DO UPDATE SET at = "
       "excluded.at WHERE origin = excluded.origin",
       {SqlValue::text(claim.origin), SqlValue::integer(now)}},
      {"SELECT origin FROM backlog_seed_claim", {}},
  };
  auto replies = remote.transaction(stmts);
  if (!replies) return Err(text_error(replies.error().text));
  const auto& rows = replies->back().rows;
  const std::string* holder = rows.empty() || rows[0].empty() ? nullptr : rows[0][0].as_text();
  // Whoever the final select names holds the claim. An answer without a readable name counts as
  // not ours, so the seed stops instead of going on without a claim.
  if (!holder || *holder != claim.origin)
    return Err(
        text_error(fmt::format("the primary {} is being seeded by {}; wait for that seed to finish (a claim "
                               "left unrefreshed for 10 minutes lapses)",
                               remote.url, holder ? *holder : std::string("another seeder"))));
  return claim;
}

// Sends one transaction that has to begin with the statements of `hold`. The list is emptied on
// success and on failure, and `copy_table` takes an empty list as the sign to begin the next
// transaction with a fresh claim check.
Result<void, DbError> send_seed(const Remote& remote, const std::string& table,
                                std::vector<store_remote::Statement>& stmts) {
  auto done = remote.transaction(stmts);
  stmts.clear();
  if (done) return {};
  // The index is that of the failing statement. Below 3 it lies in the claim check, for instance 1
  // for the insert into backlog_cas; from 3 on it is a statement of the table itself. A failure
  // without an index is reported as it came.
  if (done.error().index && *done.error().index < kHoldStatements)
    return Err(
        text_error(fmt::format("{}: the seed claim on the primary {} passed to another seeder; this seed "
                               "stopped: {}",
                               table, remote.url, done.error().text)));
  return Err(text_error(fmt::format("{}: {}", table, done.error().text)));
}

// Replaces one table on the primary in transactions of at most 200 statements besides the claim
// check. The delete counts as one, so 450 rows go out as 199, 200 and 51. The table is incomplete
// between these transactions, and only the mark set at the end of `seed_with` declares the copy
// finished.
Result<uint64_t, DbError> copy_table(const Remote& remote, Conn& conn, const SeedClaim& claim, const std::string& table,
                                     const std::vector<std::string>& cols) {
  std::vector<store_remote::Statement> stmts = claim.hold();
  stmts.push_back({fmt::format("DELETE FROM {}", ident(table)), {}});
  size_t pending = 1;  // row statements in the list, the delete included
  uint64_t count = 0;
  std::string insert = insert_sql(table, cols);
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, conn.prepare(fmt::format("SELECT {} FROM {}", quoted(cols), ident(table))));
  for (;;) {
    JIV_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    if (stmts.empty()) stmts = claim.hold();
    stmts.push_back({insert, row_values(st, static_cast<int>(cols.size()))});
    ++count;
    if (++pending == static_cast<size_t>(kPage)) {
      JIV_TRY(send_seed(remote, table, stmts));
      pending = 0;
    }
  }
  // An empty table still has its delete pending, so rows left by an earlier, unfinished seed are
  // removed. After a transaction that was filled exactly, nothing is pending and nothing is sent.
  if (pending > 0) JIV_TRY(send_seed(remote, table, stmts));
  return count;
}

using Fetched = std::vector<std::pair<std::string, std::vector<store_remote::Row>>>;

// Reads each table in pages ordered by rowid, each page starting after the last rowid seen, so
// rows added or removed meanwhile do not shift the later pages. The rowid is only the position and
// is cut off before the row is kept.
Result<Fetched, DbError> fetch_primary(const Remote& remote, const SharedColumns& cols) {
  Fetched out;
  for (const auto& [table, names] : cols) {
    std::vector<store_remote::Row> rows;
    int64_t last = 0;
    std::string sql =
        fmt::format("SELECT rowid, {} FROM {} WHERE rowid > ?1 ORDER BY rowid LIMIT ?2", quoted(names), ident(table));
    for (;;) {
      auto reply = remote.execute(sql, {SqlValue::integer(last), SqlValue::integer(kPage)});
      if (!reply) return Err(text_error(reply.error().text));
      for (auto& row : reply->rows) {
        if (row.empty()) continue;
        if (const int64_t* id = row[0].as_integer()) last = *id;
        rows.emplace_back(std::make_move_iterator(row.begin() + 1), std::make_move_iterator(row.end()));
      }
      // A page below 200 rows is the last one: 450 rows take pages of 200, 200 and 50, while 400
      // rows need a third, empty page to end.
      if (reply->rows.size() < static_cast<size_t>(kPage)) break;
    }
    out.emplace_back(table, std::move(rows));
  }
  return out;
}

// Swaps the content of all fetched tables in one transaction that also stores the cursor, so the
// rows and the log position they belong to become visible together. On an error it returns with
// the transaction still open, and the caller has to roll back.
Result<uint64_t, DbError> replace_tables(Conn& conn, const SharedColumns& cols, const Fetched& fetched, int64_t head) {
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return Err(DbError(b.error()));
  uint64_t inserted = 0;
  for (const auto& [table, rows] : fetched) {
    const auto& names = cols.at(table);
    if (auto ok = conn.exec(fmt::format("DELETE FROM {}", ident(table))); !ok)
      return Err(text_error(fmt::format("{}: {}", table, ok.error().message())));
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, conn.prepare(insert_sql(table, names)));
    for (const auto& row : rows) {
      st.reset();
      for (size_t i = 0; i < row.size(); ++i) row[i].bind_to(st, static_cast<int>(i + 1));
      if (auto ok = st.run(); !ok) return Err(text_error(fmt::format("{}: {}", table, ok.error().message())));
      ++inserted;
    }
  }
  // The position must be the one read before the fetch. A later one would make `catch_up` skip
  // changes that the fetched rows may not contain.
  JIV_TRY(backlog::stamp_meta(conn, "backlog_share_cursor", std::to_string(head)));
  JIV_TRY(guard(conn, cols));
  JIV_TRY(rebuild_search(conn));
  JIV_TRY(stamp_fresh(conn, "snapshot"));
  if (auto ok = conn.exec("COMMIT"); !ok) return Err(DbError(ok.error()));
  return inserted;
}

// A null primary leaves the lookup to `flush` and `sync`. A rejected batch is an error to the
// caller, after the replica has been synced. Any other failure, such as an unreachable primary, is
// only printed and counts as success, because the write stays in the outbox.
Result<void, DbError> after_write(const StoreAccess& store, const Remote* remote, const fs::path& graph_path) {
  auto sent = remote ? flush_with(store, *remote, graph_path) : flush(store, graph_path);
  if (sent) return {};
  std::string e = sent.error().message();
  if (rejected_by_primary(e)) {
    auto synced = remote ? sync_with(store, *remote, graph_path) : sync(store, graph_path);
    // A failed sync is only printed, so that the caller still gets the reason why its write was
    // rejected.
    if (!synced) jiv::std_streams::err() << "backlog-share: sync after a refusal: " << synced.error().message() << "\n";
    return Err(text_error(e));
  }
  jiv::std_streams::err() << e << " The write is kept and sent on the next flush.\n";
  return {};
}

}  // namespace

// The CHECK on backlog_cas turns a count other than 1 into an error, which undoes the transaction
// around it. The UNIQUE batch id keeps a batch that is sent twice from being logged twice.
// AUTOINCREMENT never hands out a seq again, so a cursor held by a replica keeps its meaning.
std::string_view primary_tables_ddl() {
  return "\nCREATE TABLE IF NOT EXISTS backlog_cas (n INTEGER NOT NULL CHECK (n = 1));\nCREATE TABLE IF NOT EXISTS "
         "backlog_changes (\n  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n  origin TEXT NOT NULL,\n  batch TEXT NOT NULL "
         "UNIQUE,\n  at INTEGER NOT NULL,\n  ops TEXT NOT NULL\n);";
}

// The new extension takes the place of db, and the path library adds the dot: graph.db at time
// 1700000000000 becomes graph.pre-share-1700000000000.db.
Result<fs::path, DbError> snapshot(Conn& conn, const fs::path& graph_path) {
  fs::path snap = backlog::database_path(graph_path).replace_extension(fmt::format("pre-share-{}.db", now_ms()));
  if (auto copied = store_conn::copy_to_file(conn, snap); !copied)
    return Err(text_error(fmt::format("backup {}: {}", snap.string(), copied.error().message())));
  return snap;
}

Result<Json, DbError> seed_with(const StoreAccess& store, const Remote& remote, const fs::path& graph_path) {
  auto seeded = remote.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'backlog_seed'", {});
  if (!seeded) return Err(text_error(seeded.error().text));
  if (!seeded->rows.empty())
    return Err(text_error(fmt::format(
        "the primary {} already holds a seeded backlog; run `jiv agents claim backlog sync` instead", remote.url)));
  JIV_ASSIGN_OR_RETURN(std::shared_ptr<void> lock, share_lock(store, graph_path));
  JIV_ASSIGN_OR_RETURN(Conn conn, replica(store, graph_path));
  // Taken before the first row is read, so changes up to this id are already in the rows that get
  // copied. If it is 12 and a local write queues 13 during the copy, the delete at the end leaves
  // 13 for the next flush.
  JIV_ASSIGN_OR_RETURN(std::optional<int64_t> hwm, conn.query_int("SELECT COALESCE(MAX(id), 0) FROM backlog_outbox"));
  JIV_ASSIGN_OR_RETURN(SeedClaim claim, take_claim(remote, graph_path));
  JIV_ASSIGN_OR_RETURN(std::string script, schema_script(conn));
  // Has to run before the first `copy_table`: the claim check writes to backlog_cas, and the copy
  // needs its target tables.
  if (auto ok = remote.script(script); !ok) return Err(text_error(ok.error().text));

  JIV_ASSIGN_OR_RETURN(SharedColumns cols, shared_columns(conn));
  Json rows = Json::object();
  for (const auto& table : shared_tables()) {
    auto it = cols.find(table);
    if (it == cols.end()) continue;
    JIV_ASSIGN_OR_RETURN(uint64_t n, copy_table(remote, conn, claim, table, it->second));
    rows[table] = n;
  }
  // Marked seeded only while the claim is still this seeder's, and the claim
  // goes with the mark.
  std::vector<store_remote::Statement> mark = claim.hold();
  // Without IF NOT EXISTS on purpose of the check: a mark that already stands fails this
  // transaction. The table's existence is the mark that the test at the top looks for; the value
  // in it is not read there.
  mark.push_back({"CREATE TABLE backlog_seed (at INTEGER NOT NULL)", {}});
  mark.push_back({"INSERT INTO backlog_seed (at) VALUES (0)", {}});
  mark.push_back({"DELETE FROM backlog_seed_claim", {}});
  JIV_TRY(send_seed(remote, "backlog_seed", mark));

  // Stored as the cursor, this makes the next `sync_with` read the change log from here instead of
  // copying all tables back. The outbox is cleared only after the mark has landed, so a seed that
  // fails earlier loses no queued change.
  JIV_ASSIGN_OR_RETURN(int64_t head, primary_head(remote));
  JIV_TRY(backlog::stamp_meta(conn, "backlog_share_cursor", std::to_string(head)));
  JIV_TRY(guard(conn, cols));
  JIV_TRY(
      conn.exec(fmt::format("DELETE FROM backlog_outbox WHERE id <= {};\n             DELETE FROM graph_meta "
                            "WHERE key = '{}';",
                            hwm.value_or(0), "backlog_share_sending")));
  Json out = Json::object();
  out["primary"] = remote.url;
  out["rows"] = std::move(rows);
  out["cursor"] = head;
  return out;
}

Result<Json, DbError> seed(const StoreAccess& store, const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(std::optional<Remote> remote, primary_for(graph_path));
  // Seeding without a configured primary is an error, whereas `sync` treats the same case as
  // nothing to do.
  if (!remote) return Err(text_error("set store.remote_url and store.share_backlog = true in the global config first"));
  return seed_with(store, *remote, graph_path);
}

// A replica with a numeric cursor only reads the change log. One without a cursor, or with one
// that is no number, gets the full copy.
Result<Receipt, DbError> sync_with(const StoreAccess& store, const Remote& remote, const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(Conn conn, replica(store, graph_path));
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> cursor, backlog::meta(conn, "backlog_share_cursor"));
  if (cursor)
    if (std::optional<int64_t> at = parse_i64(*cursor)) return catch_up(remote, conn, *at);

  // Must be read before the tables. With a head of 40, a change 41 that lands during the fetch may
  // be missing from the copied rows, but `catch_up` starts after 40 and brings it in. Read
  // afterwards, the head would be 41 and that change would be passed over.
  JIV_ASSIGN_OR_RETURN(int64_t head, primary_head(remote));
  JIV_ASSIGN_OR_RETURN(SharedColumns cols, shared_columns(conn));
  JIV_ASSIGN_OR_RETURN(Fetched fetched, fetch_primary(remote, cols));
  // Asked again because the fetch takes time and another process may have stored a cursor
  // meanwhile. The backup is taken only while there is none, and it must come before the tables
  // are replaced.
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> again, backlog::meta(conn, "backlog_share_cursor"));
  if (!again) JIV_TRY(snapshot(conn, graph_path));
  auto inserted = replace_tables(conn, cols, fetched, head);
  if (!inserted) {
    // Autocommit is off while a transaction is open, so the rollback is skipped when BEGIN itself
    // failed.
    if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
    return Err(inserted.error());
  }
  JIV_ASSIGN_OR_RETURN(Receipt caught, catch_up(remote, conn, head));
  Receipt out;
  out.shared = true;
  out.snapshot = true;
  // Counts the copied rows plus those applied from the log since: 500 copied and 3 caught up give
  // 503.
  out.applied = *inserted + caught.applied;
  out.cursor = std::max(head, caught.cursor);
  return out;
}

Result<Receipt, DbError> sync(const StoreAccess& store, const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(std::optional<Remote> remote, primary_for(graph_path));
  // The default receipt says shared = false, which tells the caller that no primary applies to
  // this graph.
  if (!remote) return Receipt{};
  return sync_with(store, *remote, graph_path);
}

Result<void, DbError> publish_after_write(const StoreAccess& store, const fs::path& graph_path) {
  return after_write(store, nullptr, graph_path);
}

Result<void, DbError> publish_after_write_with(const StoreAccess& store, const Remote& remote,
                                               const fs::path& graph_path) {
  return after_write(store, &remote, graph_path);
}

// Returns 0 on success, 1 when the operation failed and 2 for a missing or unknown word. The
// result goes to standard output as one line of JSON and messages go to the error stream, so a
// script can read the output directly.
int run(const StoreAccess& store, std::span<const std::string> words) {
  fs::path graph = backlog::settings::graph_path();
  std::string first = words.empty() ? std::string() : words[0];
  if (first == "seed") {
    auto out = seed(store, graph);
    if (!out) {
      jiv::std_streams::err() << "claim backlog: " << out.error().message() << "\n";
      return 1;
    }
    jiv::std_streams::out() << json_text::compact_dumps(*out, false) << "\n";
    return 0;
  }
  if (first == "sync") {
    // The outbox goes first, so the sync that follows already sees these changes on the primary.
    // If sending fails, the command ends here without syncing.
    auto sent = flush(store, graph);
    if (!sent) {
      jiv::std_streams::err() << "claim backlog: " << sent.error().message() << "\n";
      return 1;
    }
    auto receipt = sync(store, graph);
    if (!receipt) {
      jiv::std_streams::err() << "claim backlog: " << receipt.error().message() << "\n";
      return 1;
    }
    Json out = Json::object();
    out["sent"] = *sent;
    out["sync"] = receipt->to_json();
    jiv::std_streams::out() << json_text::compact_dumps(out, false) << "\n";
    return 0;
  }
  jiv::std_streams::err()
      << "usage: jiv agents claim backlog seed|sync\n  seed  copy this machine's backlog into an empty shared "
         "primary\n  sync  send this machine's outbox, then bring its replica up to the primary\n";
  return 2;
}

}  // namespace jiv::backlog_share
