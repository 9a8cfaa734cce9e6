// The sending side of backlog sharing: one batch of the outbox, folded, goes to
// the primary as one transaction with a compare-and-swap check on every row.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/digest/short_hash.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/probes.h"
#include "graph/db/graph_meta.h"
#include "graph/share/backlog_share_internal.h"
#include "graph/share/backlog_share_sync.h"

namespace jiv::backlog_share {

using backlog::DbError;
using store_conn::Conn;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRefused = "backlog write refused by the shared primary";
constexpr std::string_view kUnseeded = "no such table: backlog_seed";
constexpr std::string_view kConflict = "changed on the primary after this machine read it";
constexpr std::string_view kTookBack = "This machine took the primary's rows back; retry the write.";

// A failed publish: its text, and whether the primary refused a row of the
// batch itself (the only refusal after which its rows are taken back).
struct Refusal {
  std::string text;
  bool rejected = false;

  std::string message() const { return text; }
};

Result<void, Refusal> publish_batch(const Remote& remote, std::string_view origin, std::string_view batch,
                                    const std::vector<Change>& changes) {
  std::vector<store_remote::Statement> stmts;
  stmts.reserve(2 * changes.size() + 3);
  stmts.push_back({"SELECT 1 FROM backlog_seed", {}});
  for (const auto& c : changes) {
    auto [sql, params] = conditional(c);
    stmts.push_back({std::move(sql), std::move(params)});
    stmts.push_back({"INSERT INTO backlog_cas (n) SELECT changes()", {}});
  }
  stmts.push_back({"DELETE FROM backlog_cas", {}});
  stmts.push_back({"INSERT INTO backlog_changes (origin, batch, at, ops) VALUES (?1, ?2, ?3, ?4)",
                   {SqlValue::text(std::string(origin)), SqlValue::text(std::string(batch)),
                    SqlValue::integer(now_ms()), SqlValue::text(ops_json(changes))}});
  auto done = remote.transaction(stmts);
  if (done) return {};
  const std::string& r = done.error().text;
  std::optional<size_t> change;
  if (auto i = done.error().index; i && *i >= 1 && *i <= 2 * changes.size()) change = (*i - 1) / 2;
  std::string detail;
  bool rejected = false;
  bool unseeded = r.find(kUnseeded) != std::string::npos;
  if (unseeded) {
    detail = " The primary holds no seeded backlog: run `jiv agents claim backlog seed` on one machine first.";
  } else if (change && !store_remote::is_unreachable(r) && !landed_before(r) &&
             r.find("constraint failed") != std::string::npos) {
    // Only a constraint of the row statement or of its compare-and-swap check
    // is the primary's verdict on the batch. A busy primary, a refused
    // request or a failing exchange said nothing about the rows, so the batch
    // is kept and nothing local is taken back.
    rejected = true;
    detail = fmt::format(" The {} row {}. {}", changes[*change].table, kConflict, kTookBack);
  }
  return Err(Refusal{fmt::format("{}: {}.{}", kRefused, r, detail), rejected});
}

// The bound of this batch from the sending key; the largest id when there is none.
Result<int64_t, DbError> batch_bound(Conn& conn) {
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> key, backlog::meta(conn, "backlog_share_sending"));
  if (!key) return kNone;
  std::optional<int64_t> bound = parse_i64(*key);
  if (!bound) return kNone;
  JIV_ASSIGN_OR_RETURN(std::optional<int64_t> remains,
                       conn.query_int("SELECT EXISTS (SELECT 1 FROM backlog_outbox WHERE id <= ?1)", *bound));
  if (remains.value_or(0) != 0) return *bound;
  JIV_TRY(conn.run("DELETE FROM graph_meta WHERE key = ?1", "backlog_share_sending"));
  return kNone;
}

// True when the primary's change log holds the batch. A failed query ends the
// flush with the batch still queued: nothing is taken back on a guess.
Result<bool, DbError> batch_logged(const Remote& remote, const std::string& batch) {
  auto reply = remote.execute("SELECT 1 FROM backlog_changes WHERE batch = ?1", {SqlValue::text(batch)});
  if (!reply) return Err(DbError::failure(reply.error().text));
  return !reply->rows.empty();
}

Result<void, DbError> settle(Conn& conn, int64_t last_id) {
  JIV_TRY(
      conn.exec(fmt::format("DELETE FROM backlog_outbox WHERE id <= {};\n                 DELETE FROM graph_meta "
                            "WHERE key = '{}';",
                            last_id, "backlog_share_sending")));
  return {};
}

}  // namespace

int64_t now_ms() { return std::max<int64_t>(0, time_text::now_unix_ms()); }

std::optional<int64_t> parse_i64(std::string_view s) {
  return text::parse_decimal<int64_t>(s, text::DecimalForm{.plus = true, .minus = true});
}

Result<std::shared_ptr<void>, DbError> share_lock(const StoreAccess& store, const fs::path& graph_path) {
  fs::path lock = backlog::database_path(graph_path).replace_extension("share");
  return store.lock(lock, std::chrono::seconds(30));
}

std::string batch_id(std::string_view origin, const fs::path& db, int64_t last_id, std::string_view ops) {
  return fmt::format("{}:{}:{}:{:016x}", origin, db.string(), last_id, digest::fnv1a64(ops));
}

Result<void, DbError> publish(const Remote& remote, std::string_view origin, std::string_view batch,
                              const std::vector<Change>& changes) {
  auto done = publish_batch(remote, origin, batch, changes);
  if (!done) return Err(DbError::failure(done.error().text));
  return {};
}

bool rejected_by_primary(std::string_view refusal) {
  return refusal.starts_with(kRefused) && refusal.find(kConflict) != std::string_view::npos &&
         refusal.find(kTookBack) != std::string_view::npos;
}

Result<uint64_t, DbError> flush_with(const StoreAccess& store, const Remote& remote, const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(std::shared_ptr<void> lock, share_lock(store, graph_path));
  JIV_ASSIGN_OR_RETURN(Conn conn, replica(store, graph_path));
  JIV_ASSIGN_OR_RETURN(int64_t bound, batch_bound(conn));
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st,
                         conn.prepare("SELECT id, change FROM backlog_outbox WHERE id <= ?1 ORDER BY id"));
    st.bind(1, bound);
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      rows.emplace_back(st.col_int(0), st.col_text(1));
    }
  }
  if (rows.empty()) return uint64_t{0};
  int64_t last_id = rows.back().first;
  JIV_ASSIGN_OR_RETURN(std::vector<Change> changes, decode_outbox(rows));
  std::vector<Change> folded = net(std::move(changes));
  if (folded.empty()) {
    JIV_TRY(settle(conn, last_id));
    return uint64_t{0};
  }
  std::string ops = ops_json(folded);
  std::string origin = claims::machine_id();
  std::string batch = batch_id(origin, backlog::database_path(graph_path), last_id, ops);
  JIV_TRY(backlog::stamp_meta(conn, "backlog_share_sending", std::to_string(last_id)));
  auto sent = publish_batch(remote, origin, batch, folded);
  if (sent || landed_before(sent.error().text)) {
    JIV_TRY(settle(conn, last_id));
    return static_cast<uint64_t>(folded.size());
  }
  const Refusal& refusal = sent.error();
  // Unreachable, unseeded, or refused without a verdict on the rows: the
  // outbox rows and the sending key stay, and the next flush resends them.
  if (!refusal.rejected) return Err(DbError::failure(refusal.text));
  // A resend of a batch that committed unseen fails on its own rows (they
  // already hold the new images) before it reaches the change log's unique
  // batch id; the log itself says whether it landed.
  JIV_ASSIGN_OR_RETURN(bool landed, batch_logged(remote, batch));
  if (landed) {
    JIV_TRY(settle(conn, last_id));
    return static_cast<uint64_t>(folded.size());
  }
  JIV_TRY(repair(remote, conn, folded, last_id));
  return Err(DbError::failure(refusal.text));
}

Result<uint64_t, DbError> flush(const StoreAccess& store, const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(std::optional<Remote> remote, primary_for(graph_path));
  if (!remote) return uint64_t{0};
  return flush_with(store, *remote, graph_path);
}

}  // namespace jiv::backlog_share
