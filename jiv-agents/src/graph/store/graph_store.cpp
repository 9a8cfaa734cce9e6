// Reads of node rows, the locked read-modify-write of a whole row set, and the
// retrying frame through which backlog verbs hand over their mutation steps.

#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "os/private_mode/private_mode.h"
#include "registry/identity/identity.h"
#include "store/backup/backup.h"

namespace jiv::graph_store {

namespace fs = std::filesystem;

// ---- Reads ----------------------------------------------------------------------

namespace {

Result<Rows, StoreError> read_with(const fs::path& graph_path, const backlog::RowQuery& q, backlog::RowReadMode mode) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return Err(StoreError::sqlite(conn.error()));
  auto rows = backlog::query_rows(*conn, q, mode);
  if (!rows) return Err(StoreError::sqlite(rows.error()));
  return std::move(*rows);
}

// The whole text as a decimal integer (leading blanks and either sign, as stoll
// reads one); nothing when it is not one or does not fit.
std::optional<std::int64_t> whole_integer(const std::string& t) {
  return text::parse_decimal<std::int64_t>(t, {.plus = true, .minus = true, .leading_blanks = true});
}

backlog::RowQuery all_rows() {
  backlog::RowQuery q;
  q.include_archived = true;
  return q;
}

}  // namespace

Result<Rows, StoreError> read_rows(const fs::path& p) { return read_with(p, all_rows(), backlog::RowReadMode::Normal); }
Result<Rows, StoreError> read_rows_strict(const fs::path& p) {
  return read_with(p, all_rows(), backlog::RowReadMode::Strict);
}
Result<Rows, StoreError> read_rows_where(const fs::path& p, const backlog::RowQuery& q) {
  return read_with(p, q, backlog::RowReadMode::Normal);
}
Result<Rows, StoreError> read_rows_where_strict(const fs::path& p, const backlog::RowQuery& q) {
  return read_with(p, q, backlog::RowReadMode::Strict);
}

Result<std::optional<Json>, StoreError> read_one(const fs::path& p, std::string_view id) {
  backlog::RowQuery q = all_rows();
  q.filter.id_in = std::vector<std::string>{std::string(id)};
  JIV_ASSIGN_OR_RETURN(Rows rows, read_with(p, q, backlog::RowReadMode::Normal));
  if (rows.empty()) return std::optional<Json>();
  if (rows.size() == 1) return std::optional<Json>(std::move(rows.front()));
  for (auto& r : rows)
    if (auto rid = entry_id(r); rid && identity::ascii_iequals(*rid, id)) return std::optional<Json>(std::move(r));
  return std::optional<Json>();
}

// ---- Snapshots ----------------------------------------------------------------------

Result<void, backlog::DbError> snapshot_db(const fs::path& graph_path, std::int64_t now_ms) {
  JIV_ASSIGN_OR_RETURN(store_conn::Conn conn, backlog::open(graph_path));
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> last, backlog::meta(conn, "last_snapshot_ms"));
  if (last) {
    auto taken = whole_integer(*last);
    if (!taken) return Err(backlog::DbError::failure(fmt::format("last_snapshot_ms is not an integer: {}", *last)));
    if (now_ms - *taken < 3600000) return {};
  }
  fs::path dir = backlog::anchor_path(graph_path).parent_path() / "backups";
  std::error_code ec;
  private_mode::create_private_directories(dir, ec);
  if (ec) return Err(backlog::DbError::failure(fmt::format("{}: {}", dir.string(), ec.message())));
  fs::path target = dir / ("graph.db." + backup::backup_stamp());
  JIV_TRY(conn.run("VACUUM INTO ?1", target.string()));
  JIV_TRY(backlog::stamp_meta(conn, "last_snapshot_ms", std::to_string(now_ms)));
  backup::rotate_backups(dir, "graph.db.");
  return {};
}

// ---- The locked mutation ------------------------------------------------------------

namespace {

// The locked mutation; `held` is the graph lock when the caller already holds it.
Result<MutateOutcome, StoreError> locked_mutate(const fs::path& graph_path, MutateRequest request,
                                                std::chrono::nanoseconds deadline, const Hook* hook,
                                                const BoundedLock* held) {
  std::error_code ec;
  if (graph_path.has_parent_path()) private_mode::create_private_directories(graph_path.parent_path(), ec);
  if (ec) return Err(StoreError::io(fmt::format("{}: {}", graph_path.parent_path().string(), ec.message())));

  auto opening = backlog::version(graph_path);
  if (!opening) return Err(StoreError::sqlite(opening.error()));
  Rows stored;
  {
    auto conn = backlog::read_connection(graph_path);
    if (!conn) return Err(StoreError::sqlite(conn.error()));
    auto rows = backlog::export_rows(*conn);
    if (!rows) return Err(StoreError::sqlite(rows.error()));
    stored = std::move(*rows);
  }

  std::optional<BoundedLock> own;
  if (!held) {
    JIV_ASSIGN_OR_RETURN(BoundedLock lock, BoundedLock::acquire(graph_path, deadline));
    own.emplace(std::move(lock));
  }

  auto locked = backlog::version(graph_path);
  if (!locked) return Err(StoreError::sqlite(locked.error()));
  if (*locked != *opening || *opening != request.expected_version) return Err(StoreError::version_conflict());

  const PlanRungs* rungs = request.plan_rungs ? &*request.plan_rungs : nullptr;
  Rows& rows = request.rows;

  // The overlay's "blocked" is derived on every read; it must never come back as a stored status.
  Rows prior = stored;
  apply_defaults(prior, false);
  underive_blocked(prior, stored);
  underive_blocked(rows, stored);

  Rows prior_status_rows = prior;
  recompute_statuses_with_plan_rungs(prior_status_rows, rungs);
  std::unordered_map<std::string, std::string> prior_status;
  for (const auto& r : prior_status_rows)
    if (auto id = entry_id(r)) prior_status[*id] = s_str(r, "status").value_or("");
  std::unordered_map<std::string, Json> prior_key;
  for (const auto& r : prior) {
    auto id = entry_id(r);
    if (!id) continue;
    Json copy = r;
    auto it = prior_status.find(*id);
    copy["status"] = it != prior_status.end() ? Json(it->second) : (r.contains("status") ? r["status"] : Json(nullptr));
    prior_key[*id] = curation_key(copy);
  }

  size_t non_objects = 0;
  for (const auto& r : stored)
    if (!r.is_object()) ++non_objects;

  if (auto why = refuse_new_empty_presence(stored, rows)) return Err(StoreError::missing_value(*why));
  ensure_slugs(rows);
  recompute_statuses_with_plan_rungs(rows, rungs);
  std::string stamp = time_text::isoformat(time_text::now());

  Rows comparison = rows;
  apply_defaults(comparison, true);
  for (size_t i = 0; i < std::min(rows.size(), comparison.size()); ++i) {
    auto id = entry_id(rows[i]);
    if (!id) continue;
    auto pk = prior_key.find(*id);
    if (pk == prior_key.end()) continue;
    Json& c = comparison[i];
    if (c.is_object()) c["status"] = rows[i].contains("status") ? rows[i]["status"] : Json(nullptr);
    if (curation_key(c) != pk->second) rows[i]["touched_at"] = stamp;
  }

  MutateOutcome out;
  out.same_store = request.release_report_path && same_file(*request.release_report_path, graph_path);
  for (auto& r : rows) {
    auto id = entry_id(r);
    if (!id) continue;
    auto st = s_str(r, "status");
    if (!st || (*st != "done" && *st != "superseded")) continue;
    auto ps = prior_status.find(*id);
    if (ps != prior_status.end() && (ps->second == "done" || ps->second == "superseded")) continue;
    r["locked_by"] = nullptr;
    r["locked_at"] = nullptr;
    if (out.same_store) out.released.emplace_back(*id, *st);
  }

  canonicalize_entries(rows);
  JIV_TRY(enforce_write_gates(graph_path, stored, rows));
  if (hook && *hook) JIV_TRY((*hook)(stored));

  Rows before = stored;
  canonicalize_entries(before);
  auto written = backlog::retry_on_busy(graph_path, before, rows, *locked);
  if (!written) {
    if (written.error().conflict) return Err(StoreError::version_conflict());
    return Err(StoreError::sqlite(written.error().message()));
  }
  out.version = written->version;

  auto snap = snapshot_db(graph_path, static_cast<std::int64_t>(time_text::now_epoch_ms()));
  if (!snap) return Err(StoreError::sqlite(snap.error()));

  out.rows = std::move(rows);
  out.non_object_rows = non_objects;
  return out;
}

}  // namespace

Result<MutateOutcome, StoreError> locked_mutate_with_hook(const fs::path& graph_path, MutateRequest request,
                                                          std::chrono::nanoseconds deadline, const Hook* hook) {
  return locked_mutate(graph_path, std::move(request), deadline, hook, nullptr);
}

Result<std::optional<MutateOutcome>, StoreError> mutate_rows(const fs::path& graph_path,
                                                             std::chrono::nanoseconds deadline,
                                                             const std::optional<PlanRungs>& plan_rungs,
                                                             const Hook* hook, const MutationStep& step) {
  // After a version conflict the frame reads, steps and writes while holding
  // the graph lock, so other frame writers cannot move the version under it
  // again; a busy backlog no longer starves a writer through five conflicts.
  std::optional<BoundedLock> held;
  for (int attempt = 0;; ++attempt) {
    auto version = backlog::version(graph_path);
    if (!version) return Err(StoreError::sqlite(version.error()));
    JIV_ASSIGN_OR_RETURN(Rows rows, read_rows(graph_path));
    JIV_ASSIGN_OR_RETURN(StepAnswer answer, step(rows));
    if (answer == StepAnswer::no_change) return std::optional<MutateOutcome>();
    MutateRequest req;
    req.plan_rungs = plan_rungs;
    req.rows = std::move(rows);
    req.expected_version = *version;
    auto out = locked_mutate(graph_path, std::move(req), deadline, hook, held ? &*held : nullptr);
    if (!out) {
      auto k = out.error().kind;
      if ((k == StoreError::Kind::LockBusy || k == StoreError::Kind::VersionConflict) && attempt < 4) {
        held.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (k == StoreError::Kind::VersionConflict) {
          auto lock = BoundedLock::acquire(graph_path, deadline);
          if (lock) held.emplace(std::move(*lock));
        }
        continue;
      }
      return Err(out.error());
    }
    // Sharing the backlog with a primary is not configured in this build, so a
    // committed write has nothing further to publish.
    return std::optional<MutateOutcome>(std::move(*out));
  }
}

}  // namespace jiv::graph_store
