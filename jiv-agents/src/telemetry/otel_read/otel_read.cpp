/*
 * Reads the telemetry store and judges whether its intake works. A health reading takes the worker
 * registry, then the receiver's port, then the store, and turns the three into one status word; an
 * unreadable registry or store ends it with an error, while a bad port record just leaves the port
 * unknown. The CSV export and the session cost go through the same open step, which keeps a store
 * that does not exist apart from one that cannot be read. The summary line works from the finished
 * document alone and tolerates odd values in it.
 */
#include "telemetry/otel_read/otel_read.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <set>
#include <system_error>

#include "registry/state/registry_read.h"
#include "telemetry/otel_ingest/otel_ingest.h"

namespace jiv::otel_read {

namespace fs = std::filesystem;
using json_text::Json;
using time_text::Clock;

namespace {

constexpr std::int64_t kWindowSeconds = 3600;
// A liveness reading older than this says nothing about the worker now.
constexpr std::int64_t kFreshSeconds = 120;

// Whole seconds since 1970, rounded down.
std::int64_t epoch_secs(Clock::time_point t) {
  // Floor differs from a plain cast before 1970: half a second before the epoch gives -1, not 0,
  // so the check for s >= 0 in claude_workers turns it away.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Points into `row`, so the result is good just as long as the row is. A missing key and a value
// that is not a string both give null.
const std::string* text_at(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Rows that no longer stand for a running worker.
bool finished(const std::string& status) {
  return status == "permanent_dead" || status == "permanent-dead" || status == "orphaned" || status == "exited" ||
         status == "failed";
}

// Two workers that share a session id count once in `live`, while `unknown` counts registry rows.
struct Workers {
  std::set<std::string> live;  // session ids, ascending
  std::int64_t unknown = 0;
};

Result<Workers, ReadError> claude_workers(const fs::path& home, std::int64_t now_secs) {
  Workers w;
  auto text = registry_read::registry_text(home / "registry.json");
  if (!text) {
    // A home without a registry has no workers, which is a normal answer; other read failures end
    // the health reading.
    if (text.error().not_found) return w;
    return Err(ReadError{"worker registry unreadable: " + text.error().message()});
  }
  std::string err;
  auto doc = json_text::parse(*text, &err);
  if (!doc) return Err(ReadError{"worker registry invalid: " + err});
  const Json* rows = nullptr;
  if (doc->is_object()) {
    // The rows may stand under either key. The first one that holds an array wins, so an `agents`
    // value of another type still lets `entries` be used.
    for (const char* key : {"agents", "entries"}) {
      auto it = doc->find(key);
      if (it != doc->end() && it->is_array()) {
        rows = &*it;
        break;
      }
    }
  }
  if (!rows) return Err(ReadError{"worker registry has no entries array"});
  for (const Json& row : *rows) {
    if (!row.is_object()) continue;
    const std::string* harness = text_at(row, "harness");
    if (!harness || *harness != "claude") continue;
    // A row without a status, or with one that is not a string, goes on to the liveness checks.
    if (const std::string* status = text_at(row, "status"); status && finished(*status)) continue;
    bool fresh = false;
    if (const std::string* at = text_at(row, "liveness_measured_at")) {
      if (auto t = time_text::parse_rfc3339(*at)) {
        std::int64_t s = epoch_secs(*t);
        // Both ends count: a reading taken now or exactly 120 seconds ago is fresh, one 121
        // seconds old is not. A time in the future is not fresh either, so a skewed clock cannot
        // vouch for a worker.
        fresh = s >= 0 && s <= now_secs && now_secs - s <= kFreshSeconds;
      }
    }
    const std::string* liveness = text_at(row, "liveness");
    const std::string* session = text_at(row, "harness_session_id");
    // Only a fresh "dead" removes the row. A stale one falls through to the unknown count, since
    // it says nothing about the worker now.
    if (fresh && liveness && *liveness == "dead") continue;
    // Being live takes a fresh "alive" and a session id, because the id is what gets matched
    // against the stored rows. Whatever else reaches this point is counted as unknown rather than
    // dropped, and that keeps the status from reading healthy.
    if (fresh && liveness && *liveness == "alive" && session && !session->empty())
      w.live.insert(*session);
    else
      ++w.unknown;
  }
  return w;
}

// A TCP connection to the loopback port within 100 ms, closed at once.
bool listening(std::uint16_t port) {
  // Non-blocking, so that connect returns at once and the wait is left to poll with its own limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, 100);
    while (n < 0 && errno == EINTR);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // A refused connection also wakes poll, so readiness alone proves nothing; SO_ERROR holds the
    // real outcome of the connect. A timeout leaves n at 0 and counts as not listening.
    ok = n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
  }
  ::close(fd);
  return ok;
}

// The receiver's port when its record names one; a missing, unreadable or
// malformed record, or 0, leaves it unknown.
std::optional<std::uint16_t> published_port(const fs::path& home) {
  auto port = otel_ingest::recorded_port(home / "otel" / "port");
  // The record has three layers to get through: the read may fail, it may hold no port, and the
  // port may be 0, to which nothing can connect.
  if (!port || !*port || **port == 0) return std::nullopt;
  return **port;
}

// The defaults are what the health document shows when there is no store: zero counts, no events
// figure, no latest time and no covered session.
struct Counts {
  std::int64_t total = 0, in_window = 0;
  std::optional<std::int64_t> events;
  std::optional<std::string> latest;
  std::set<std::string> covered;
};

ReadError db_error(const store_conn::SqlError& e) { return ReadError{e.message()}; }

Result<Counts, ReadError> count_rows(store_conn::Conn& c, const std::string& from, const std::string& to) {
  Counts n;
  {
    // The first query is also the test that the table and its `ts` column are there, so its
    // failures carry a text that points at the schema.
    auto schema = [](const store_conn::SqlError& e) { return ReadError{"request cost schema unreadable: " + e.message()}; };
    // julianday compares instants, so times written with "Z" and with "+00:00" compare alike, and
    // a time it cannot parse yields NULL and is left out of the sum. COALESCE covers a table where
    // the sum has nothing to add. MAX(ts) compares text and ignores the window, so the latest time
    // may lie after `to`.
    auto st = c.prepare(
        "SELECT COUNT(*), COALESCE(SUM(julianday(ts)>=julianday(?1) AND julianday(ts)<=julianday(?2)),0), MAX(ts) "
        "FROM api_requests");
    if (!st) return Err(schema(st.error()));
    st->bind_all(from, to);
    auto row = st->step();
    if (!row) return Err(schema(row.error()));
    if (*row) {
      n.total = st->col_int(0);
      n.in_window = st->col_int(1);
      if (!st->is_null(2)) n.latest = st->col_text(2);
    }
  }
  {
    // Uses the same inclusive bounds as the count above, so a session is covered exactly when one
    // of the rows counted in the window is its own.
    auto st = c.prepare(
        "SELECT DISTINCT session_id FROM api_requests WHERE julianday(ts)>=julianday(?1) AND "
        "julianday(ts)<=julianday(?2)");
    if (!st) return Err(db_error(st.error()));
    st->bind_all(from, to);
    for (;;) {
      auto row = st->step();
      if (!row) return Err(db_error(row.error()));
      if (!*row) break;
      n.covered.insert(st->col_text(0));
    }
  }
  // The events table may be absent. Asking the catalogue first leaves `events` empty in that case,
  // which is reported as null and not as 0.
  auto has_events = c.query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='otel_events')");
  if (!has_events) return Err(db_error(has_events.error()));
  if (has_events->value_or(0) != 0) {
    auto events = c.query_int(
        "SELECT COUNT(*) FROM otel_events WHERE julianday(ts)>=julianday(?1) AND julianday(ts)<=julianday(?2)", from,
        to);
    if (!events) return Err(db_error(events.error()));
    n.events = events->value_or(0);
  }
  return n;
}

// The integer at `key` when it is one that fits a signed 64-bit number.
std::optional<std::int64_t> int_at(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // The largest signed value is 9223372036854775807; a larger unsigned one would turn negative
    // in the cast, so it is treated as no number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

// For counts that cannot be negative: -2 reads as 0, as does a missing key, a string or a fraction
// such as 1.5.
std::uint64_t count_at(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

}  // namespace

Result<std::optional<store_conn::Conn>, ReadError> open(const fs::path& path) {
  struct stat st {};
  // Checked before opening so that a missing file becomes an empty answer and not an opener's
  // error. Other failures, such as a directory that may not be entered, are errors.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<store_conn::Conn>{};
    return Err(ReadError{"telemetry database unavailable: " + std::error_code(errno, std::generic_category()).message()});
  }
  store_conn::OpenOptions opts;
  opts.busy_timeout = std::chrono::seconds(1);
  auto c = store_conn::open_read(path, opts);
  if (!c) {
    // The opener names the file first; the reason is what the reader reports.
    std::string why = c.error().message();
    const std::string named = path.string() + ": ";
    // Removes the name only when it stands at the very start, so a reason worded differently
    // passes through whole.
    if (why.compare(0, named.size(), named) == 0) why.erase(0, named.size());
    return Err(ReadError{"telemetry database unreadable: " + why});
  }
  return std::optional<store_conn::Conn>(std::move(*c));
}

Result<Json, ReadError> health_at(const fs::path& home, bool enabled, Clock::time_point now) {
  Json doc = Json::object();
  // Returns before the registry, the port and the store are touched, so damage in them cannot fail
  // a reading that is switched off.
  if (!enabled) {
    doc["status"] = "off";
    doc["observed_at"] = time_text::rfc3339_shortest(now);
    doc["window_seconds"] = kWindowSeconds;
    return doc;
  }
  const std::int64_t now_secs = epoch_secs(now);
  JIV_ASSIGN_OR_RETURN(Workers workers, claude_workers(home, now_secs));
  const auto port = published_port(home);
  const bool receiver_up = port && listening(*port);
  JIV_ASSIGN_OR_RETURN(auto conn, open(home / "otel" / "otel.db"));
  Counts counts;
  if (conn) {
    // Both bounds come from the same `now`. At 12:00:00 the window runs from 11:00:00 to 12:00:00,
    // and a row at either end is inside it.
    JIV_ASSIGN_OR_RETURN(counts, count_rows(*conn, time_text::rfc3339_shortest(now - std::chrono::seconds(kWindowSeconds)),
                                            time_text::rfc3339_shortest(now)));
  }
  // Without a store nothing is covered, so each live session is listed here, in the ascending
  // order of the set.
  Json uncovered = Json::array();
  for (const auto& id : workers.live)
    if (!counts.covered.count(id)) uncovered.push_back(id);
  // The first condition that holds decides, so the order is part of the result. With no rows in
  // the hour each live session is uncovered too, so "zero_rows" has to be tested before
  // "uncovered_workers". Unknown workers come ahead of both, because coverage cannot be judged
  // while some sessions are not known. "healthy" is reached only with a store, a listening
  // receiver and at least one live worker.
  const char* status = !conn                                             ? "missing"
                       : !receiver_up                                    ? "offline"
                       : workers.unknown > 0                             ? "unknown_workers"
                       : counts.in_window == 0 && !workers.live.empty() ? "zero_rows"
                       : !uncovered.empty()                              ? "uncovered_workers"
                       : !workers.live.empty()                           ? "healthy"
                                                                         : "idle";
  // The document is written out in the order of these assignments, so moving one changes the text
  // a reader gets.
  doc["status"] = status;
  doc["observed_at"] = time_text::rfc3339_shortest(now);
  doc["window_seconds"] = kWindowSeconds;
  doc["database"] = conn ? "present" : "missing";
  doc["rows_last_hour"] = counts.in_window;
  doc["api_requests_total"] = counts.total;
  doc["events_last_hour"] = counts.events ? Json(*counts.events) : Json(nullptr);
  doc["latest_request_at"] = counts.latest ? Json(*counts.latest) : Json(nullptr);
  doc["live_claude_workers"] = static_cast<std::int64_t>(workers.live.size());
  doc["unknown_claude_workers"] = workers.unknown;
  doc["uncovered_sessions"] = std::move(uncovered);
  doc["receiver_port"] = port ? Json(static_cast<std::int64_t>(*port)) : Json(nullptr);
  doc["receiver_listening"] = receiver_up;
  return doc;
}

std::string health_line(const Json& health) {
  const std::string* status = health.is_object() ? text_at(health, "status") : nullptr;
  if (status && *status == "off") return "telemetry: off";
  // Stands in for a document that is not an object, so the lookups below need no check of their
  // own and fall to their defaults.
  static const Json empty = Json::object();
  const Json& doc = health.is_object() ? health : empty;
  const std::string state = status ? *status : "unknown";
  auto uncovered = doc.find("uncovered_sessions");
  const std::size_t n_uncovered = uncovered != doc.end() && uncovered->is_array() ? uncovered->size() : 0;
  std::string line = "telemetry: " + std::to_string(int_at(doc, "rows_last_hour").value_or(0)) +
                     " API rows in the last hour, " + std::to_string(count_at(doc, "live_claude_workers")) +
                     " live Claude workers, " + std::to_string(n_uncovered) + " uncovered, " +
                     std::to_string(count_at(doc, "unknown_claude_workers")) + " unknown (" + state + ")";
  // The advice goes with the states where rows are lacking; "offline" and "unknown_workers" get
  // the line without it.
  if (state == "uncovered_workers" || state == "zero_rows" || state == "missing")
    line += "; check the receiver and restart an uninstrumented supervisor after its hosted sessions finish";
  return line;
}

std::string csv_cell(std::string_view cell) {
  if (cell.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(cell);
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// These eleven names follow the column order of the SELECT in export_csv; the two must change
// together.
constexpr std::string_view kCsvHeader =
    "day,session_id,model,skill_name,requests,unpriced_requests,cost_usd,input_tokens,output_tokens,"
    "cache_read_tokens,cache_creation_tokens\n";

// Micro-dollars as dollars with exactly six decimals.
std::string dollars(std::int64_t micros) {
  const bool neg = micros < 0;
  // Adding 1 before the sign change keeps the smallest 64-bit value in range, since its positive
  // twin does not fit. For -5 this gives 4 + 1 = 5, printed as -0.000005; the sign is written
  // apart because the whole part is 0.
  const auto mag = neg ? static_cast<std::uint64_t>(-(micros + 1)) + 1 : static_cast<std::uint64_t>(micros);
  char frac[8];
  std::snprintf(frac, sizeof frac, "%06llu", static_cast<unsigned long long>(mag % 1000000));
  return (neg ? "-" : "") + std::to_string(mag / 1000000) + "." + frac;
}

}  // namespace

Result<std::pair<std::string, std::size_t>, ReadError> export_csv(const fs::path& path) {
  std::string out(kCsvHeader);
  auto conn = open(path);
  if (!conn) return Err(conn.error());
  if (!*conn) return std::pair<std::string, std::size_t>{std::move(out), 0};
  // Grouping by position uses the COALESCE results, so a NULL model and an empty one fall into one
  // group. COUNT of a column skips NULLs, which makes the difference of the two counts the number
  // of requests without a cost. session_id has no COALESCE, so a NULL there reaches the type check
  // below.
  auto stmt = (*conn)->prepare(
      "SELECT COALESCE(date(ts),''),session_id,COALESCE(model,''),COALESCE(skill_name,''),COUNT(*),COUNT(*)-COUNT("
      "cost_usd_micros),SUM(cost_usd_micros),SUM(input_tokens),SUM(output_tokens),SUM(cache_read_tokens),SUM("
      "cache_creation_tokens) FROM api_requests GROUP BY 1,2,3,4 ORDER BY 1,2,3,4");
  if (!stmt) return Err(ReadError{"cannot export request costs: " + stmt.error().message()});
  std::size_t groups = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err(ReadError{row.error().message()});
    if (!*row) break;
    std::vector<std::string> cells;
    for (int c = 0; c < 4; ++c) {
      if (stmt->type(c) != SQLITE_TEXT) return Err(ReadError{stmt->invalid_column_type(c)});
      cells.push_back(stmt->col_text(c));
    }
    for (int c = 4; c < 11; ++c) {
      const int t = stmt->type(c);
      // Columns 4 and 5 are counts and cannot be NULL. From 6 on they are sums, where NULL means
      // that no row of the group had a value; the cell stays empty so that it does not read as 0.
      if (t == SQLITE_NULL && c >= 6) {
        cells.emplace_back();
        continue;
      }
      // A sum that took in a fractional or text value is not an integer, and it fails the export
      // rather than being rounded.
      if (t != SQLITE_INTEGER) return Err(ReadError{stmt->invalid_column_type(c)});
      const std::int64_t v = stmt->col_int(c);
      cells.push_back(c == 6 ? dollars(v) : std::to_string(v));
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ',';
      out += csv_cell(cells[i]);
    }
    out += '\n';
    ++groups;
  }
  return std::pair<std::string, std::size_t>{std::move(out), groups};
}

std::optional<double> session_cost_usd(const fs::path& path, std::string_view session) {
  auto conn = open(path);
  if (!conn || !*conn) return std::nullopt;
  // SUM over no costed row is NULL, which is "no answer", not a cost of 0.
  auto stmt = (*conn)->prepare("SELECT SUM(cost_usd_micros) FROM api_requests WHERE session_id=?1 AND cost_usd_micros IS NOT NULL");
  if (!stmt) return std::nullopt;
  stmt->bind(1, session);
  auto row = stmt->step();
  // An aggregate without GROUP BY yields one row even when nothing matched, so it is the column's
  // type that tells a real sum from no answer.
  if (!row || !*row || stmt->type(0) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<double>(stmt->col_int(0)) / 1'000'000.0;
}

}  // namespace jiv::otel_read
