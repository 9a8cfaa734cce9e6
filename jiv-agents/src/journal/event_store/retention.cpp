#include "journal/event_store/retention.h"
#include "journal/event_store/internal/process_state.h"

#include <limits>
#include <string>

namespace jiv::event_store {

using store_conn::Conn;
using store_conn::SqlError;
using store_conn::Txn;

namespace {

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kPrunePeriod = kDay;
constexpr std::int64_t kEphemeralCutoff = 28 * kDay;
constexpr std::int64_t kRollupIdle = kDay;
constexpr std::int64_t kRollupBacklog = 300000;
constexpr std::int64_t kTelemetryCutoff = 7 * kDay;
constexpr std::int64_t kMachineWatchCutoff = 30 * kDay;
constexpr std::int64_t kAllowedGuardCutoff = kDay;
constexpr std::int64_t kBatch = 1000;
constexpr std::chrono::seconds kBudget{3};

std::int64_t sat_minus(std::int64_t a, std::int64_t b) {
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
  return a - b;
}

StoreError rollup_error(const SqlError& e) { return StoreError{e.message(), e.busy()}; }

std::chrono::steady_clock::time_point monotonic_now() {
  if (const auto& c = internal::rollup_clock()) return c();
  return std::chrono::steady_clock::now();
}

struct Pass {
  const char* type;
  std::int64_t cutoff;
  const char* filter;
};

// The telemetry types in byte order, then the two that are kept on a
// different clock: machine-watch ticks feed month-long load charts, while an
// allowed guard decision says nothing after a day.
constexpr Pass kPasses[] = {
    {"codex_thread_inside_leg", kTelemetryCutoff, ""},
    {"control_plane_tick", kTelemetryCutoff, " AND coalesce(json_extract(line, '$.data.arm'), '') <> 'machine_watch'"},
    {"guard_decision", kTelemetryCutoff, ""},
    {"inside_leg_report", kTelemetryCutoff, ""},
    {"store_seat_lock_unlinked", kTelemetryCutoff, ""},
    {"store_socket_unlinked", kTelemetryCutoff, ""},
    {"control_plane_tick", kMachineWatchCutoff,
     " AND coalesce(json_extract(line, '$.data.arm'), '') = 'machine_watch'"},
    {"guard_decision", kAllowedGuardCutoff, " AND json_extract(line, '$.data.decision') = 'allow'"},
};

constexpr const char* kSubject =
    "CASE type WHEN 'control_plane_tick' THEN coalesce(json_extract(line, '$.data.arm'), '') WHEN 'guard_decision' "
    "THEN coalesce(json_extract(line, '$.data.guard'), '') || ':' || coalesce(json_extract(line, "
    "'$.data.decision'), '') WHEN 'inside_leg_report' THEN coalesce(json_extract(line, '$.data.state'), '') WHEN "
    "'codex_thread_inside_leg' THEN coalesce(json_extract(line, '$.data.state'), '') ELSE '' END";

// The newest row is never deleted, however old: a new row's seq is one past the
// largest stored, so deleting the newest would hand its seq (or a smaller one)
// to the next append, and a reader resuming after a seq it read would miss it.
constexpr const char* kNotTheNewest = " AND seq < (SELECT max(seq) FROM events)";

// One batch of one pass: fold and delete the same rows in one transaction.
// Returns the number of rows deleted.
Result<std::int64_t, SqlError> rollup_batch(Conn& c, const Pass& p) {
  std::string selection =
      std::string("SELECT seq FROM events WHERE type = ?1 AND ts_ms < ?2 AND reject_reason IS NULL") + p.filter +
      kNotTheNewest + " ORDER BY ts_ms, seq LIMIT ?3";
  std::string fold = std::string(
                         "INSERT INTO event_rollup (day, type, subject, stored, occurrences) SELECT date(ts_ms / "
                         "1000, 'unixepoch'), type, ") +
                     kSubject +
                     ", count(*), sum(coalesce(json_extract(line, '$.data.occurrence_count'), 1)) FROM events WHERE "
                     "seq IN (" +
                     selection +
                     ") GROUP BY 1, 2, 3 ON CONFLICT (day, type, subject) DO UPDATE SET stored = stored + "
                     "excluded.stored, occurrences = occurrences + excluded.occurrences";
  std::string del = "DELETE FROM events WHERE seq IN (" + selection + ")";
  JIV_ASSIGN_OR_RETURN(auto tx, Txn::begin_immediate(c));
  JIV_TRY(c.run(fold, p.type, p.cutoff, kBatch));
  JIV_TRY(c.run(del, p.type, p.cutoff, kBatch));
  std::int64_t deleted = c.changes();
  JIV_TRY(tx.commit());
  return deleted;
}

bool rollup_due(Conn& c, std::int64_t now_ms) {
  std::int64_t period = meta_ms(c, "telemetry_backlog") != 0 ? kRollupBacklog : kRollupIdle;
  return sat_minus(now_ms, meta_ms(c, "telemetry_pruned_ms")) >= period;
}

bool prune_due(Conn& c, std::int64_t now_ms) { return sat_minus(now_ms, meta_ms(c, "last_prune_ms")) >= kPrunePeriod; }

void paced_rollup(Conn& c, std::int64_t now_ms) {
  if (!rollup_due(c, now_ms)) return;
  {
    auto tx = Txn::begin_immediate(c);
    if (!tx) return;
    // Another importer may have claimed this run while we waited for the lock.
    if (!rollup_due(c, now_ms)) return;
    if (!stamp_meta(c, "telemetry_pruned_ms", now_ms) || !stamp_meta(c, "telemetry_backlog", 1) || !tx->commit())
      return;
  }
  auto finished = prune_telemetry(c, now_ms);
  // A run cut short by its budget, or by a failure, leaves the backlog flag
  // set, so the next import comes back in minutes instead of a day.
  if (finished && *finished) (void)stamp_meta(c, "telemetry_backlog", 0);
}

}  // namespace

void set_rollup_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  internal::rollup_clock() = std::move(clock);
}

Result<bool, StoreError> prune_telemetry(Conn& c, std::int64_t now_ms) {
  const auto start = monotonic_now();
  if (auto r = c.exec(
          "CREATE TABLE IF NOT EXISTS event_rollup (day TEXT NOT NULL, type TEXT NOT NULL, subject TEXT NOT NULL, "
          "stored INTEGER NOT NULL, occurrences INTEGER NOT NULL, PRIMARY KEY (day, type, subject))");
      !r)
    return Err(rollup_error(r.error()));
  for (Pass p : kPasses) {
    p.cutoff = sat_minus(now_ms, p.cutoff);
    while (true) {
      if (std::chrono::duration_cast<std::chrono::seconds>(monotonic_now() - start) >= kBudget) return false;
      auto deleted = rollup_batch(c, p);
      if (!deleted) return Err(rollup_error(deleted.error()));
      if (*deleted < kBatch) break;
    }
  }
  return true;
}

Result<void, StoreError> prune(Conn& c, std::int64_t now_ms) {
  if (prune_due(c, now_ms)) {
    auto tx = Txn::begin_immediate(c);
    if (!tx) return Err(rollup_error(tx.error()));
    if (prune_due(c, now_ms)) {
      std::int64_t cutoff = sat_minus(now_ms, kEphemeralCutoff);
      if (auto r = c.run(std::string("DELETE FROM events WHERE retention_class = 'ephemeral' AND ts_ms < ?1") +
                             kNotTheNewest,
                         cutoff);
          !r)
        return Err(rollup_error(r.error()));
      if (auto r = c.run("DELETE FROM ingest_cursor WHERE updated_ms < ?1", cutoff); !r)
        return Err(rollup_error(r.error()));
      if (auto r = stamp_meta(c, "last_prune_ms", now_ms); !r) return Err(rollup_error(r.error()));
      if (auto r = tx->commit(); !r) return Err(rollup_error(r.error()));
    }
  }
  paced_rollup(c, now_ms);
  return {};
}

}  // namespace jiv::event_store
