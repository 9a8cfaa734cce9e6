#include "journal/event_store/coverage.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "journal/event_store/schema.h"

namespace jiv::event_store {

using store_conn::Conn;

namespace {

constexpr std::int64_t kEphemeralMargin = 2419200000;  // 28 days
constexpr std::int64_t kTelemetryMargin = 604800000;   // 7 days
constexpr std::int64_t kGuardMargin = 86400000;        // 1 day

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  if (a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

}  // namespace

Result<void, StoreError> stamp_v2(Conn& c) {
  if (auto r = c.exec("PRAGMA user_version=2"); !r) return Err(StoreError{"migration stamp: " + r.error().message()});
  auto r = c.run(
      "INSERT INTO events_meta (key, value) VALUES ('schema_version', ?1) ON CONFLICT(key) DO UPDATE SET value = ?1",
      "2");
  if (!r) return Err(StoreError{"migration stamp: " + r.error().message()});
  return {};
}

Result<Conn, StoreError> open_read(const std::filesystem::path& store, ThenWrite then) {
  // A store this thread keeps a write connection to (a hook journals, then its
  // rules read the journal) is read through that one: the read then costs a
  // query, not a second open and a second schema read. It sees what a fresh
  // reader would, everything committed; the same checks run first.
  if (auto refused = store_conn::refuse_truncated_database(store); !refused)
    return Err(StoreError{refused.error().message()});
  if (auto kept = store_conn::KeepOpen::take_idle(store)) {
    kept->set_busy_timeout(store_conn::kBusyTimeout);
    JIV_TRY(refuse_newer_schema(*kept, store));
    return std::move(*kept);
  }
  std::error_code ec;
  if (then == ThenWrite::yes && std::filesystem::is_regular_file(store, ec)) {
    // The fence's refusal is the append's to report; the read goes on read-only.
    if (auto w = store_conn::open_write(store)) {
      JIV_TRY(refuse_newer_schema(*w, store));
      return std::move(*w);
    }
  }
  auto c = store_conn::open_read(store);
  if (!c) return Err(StoreError{c.error().message()});
  JIV_TRY(refuse_newer_schema(*c, store));
  // A store another process has only just created holds no table until that
  // writer's schema commits, and its observation tables come in a step after
  // the events table's. The read goes through a writer's open instead, which
  // makes the schema whole as every writer does (the same idempotent step,
  // serialised with the other), so it finds an empty store, not a missing
  // table.
  auto tables = c->query_int(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('events', 'event_observation_pending')");
  if (tables && tables->value_or(0) < 2)
    if (auto w = open_store(store)) return std::move(*w);
  return std::move(*c);
}

CoverageReport coverage(const std::filesystem::path& journal, std::optional<std::int64_t> since_ms,
                        const std::vector<std::string>& types) {
  CoverageReport rep;
  rep.since_ms = since_ms;
  auto store = try_store_path(journal);
  if (!store) {
    rep.status = "unreadable";
    rep.detail = store.error().message();
    return rep;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*store, ec)) {
    rep.status = "unreadable";
    rep.detail = "store " + store->string() + " does not exist";
    return rep;
  }
  auto c = open_read(*store);
  if (!c) {
    rep.status = "unreadable";
    rep.detail = c.error().message();
    return rep;
  }
  std::optional<std::int64_t> epoch;
  if (auto st = c->prepare("SELECT value FROM events_meta WHERE key = ?1")) {
    st->bind(1, "coverage_complete_since_ms");
    auto row = st->step();
    // Only a value stored as text counts.
    if (row && *row && st->type(0) == SQLITE_TEXT) epoch = parse_i64(st->col_text(0));
  }
  if (!epoch) {
    rep.status = "unknown";
    rep.detail = "store predates the coverage epoch (no stamp)";
    return rep;
  }
  std::int64_t last_prune = 0;
  if (auto v = c->query_text("SELECT value FROM events_meta WHERE key = 'last_prune_ms'"); v && *v) {
    last_prune = parse_i64(**v).value_or(0);
  }
  std::int64_t eph_floor = sat_sub(last_prune, kEphemeralMargin);
  std::int64_t tel = meta_ms(*c, "telemetry_pruned_ms");
  std::int64_t tel_floor = sat_sub(tel, kTelemetryMargin);
  std::int64_t guard_floor = sat_sub(tel, kGuardMargin);
  std::int64_t since = *epoch;
  for (const auto& t : types) {
    std::int64_t floor = *epoch;
    if (is_ephemeral_event(t)) {
      floor = std::max(*epoch, eph_floor);
    } else if (t == "guard_decision") {
      floor = std::max(*epoch, guard_floor);
    } else if (is_telemetry_event(t)) {
      floor = std::max(*epoch, tel_floor);
    }
    since = std::max(since, floor);
  }
  rep.complete_since_ms = since;
  std::string where;
  if (!types.empty()) {
    where = "type IN (";
    for (std::size_t i = 0; i < types.size(); ++i) where += i ? ", ?" : "?";
    where += ") AND ";
  }
  where += "reject_reason IS NULL";
  if (auto st = c->prepare("SELECT MIN(ts_ms), MAX(ts_ms) FROM events WHERE " + where)) {
    for (std::size_t i = 0; i < types.size(); ++i) st->bind(static_cast<int>(i + 1), types[i]);
    auto row = st->step();
    if (row && *row) {
      if (!st->is_null(0)) rep.first_ts_ms = st->col_int(0);
      if (!st->is_null(1)) rep.last_ts_ms = st->col_int(1);
    }
  }
  rep.status = since_ms && since <= *since_ms ? "complete" : "partial";
  return rep;
}

}  // namespace jiv::event_store
