#include "telemetry/otel_ingest/ingest.h"

#include <cmath>
#include <limits>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "telemetry/otel_ingest/internal/busy_wait.h"

namespace jiv::otel_ingest {

namespace internal {
std::atomic<long long>& busy_wait_ms() {
  static std::atomic<long long> ms{store_conn::kBusyTimeout.count()};
  return ms;
}
}  // namespace internal

namespace {

using AttrMap = std::vector<std::pair<std::string, const Json*>>;
using store_conn::SqlError;

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS api_requests ("
    "dedupe_key TEXT PRIMARY KEY, session_id TEXT NOT NULL, ts TEXT, model TEXT, cost_usd_micros INTEGER, "
    "input_tokens INTEGER, output_tokens INTEGER, cache_read_tokens INTEGER, cache_creation_tokens INTEGER, "
    "skill_name TEXT, plugin_name TEXT, agent_name TEXT);"
    "CREATE TABLE IF NOT EXISTS otel_events ("
    "dedupe_key TEXT PRIMARY KEY NOT NULL, event_name TEXT NOT NULL, ts TEXT, session_id TEXT, prompt_id TEXT, "
    "attributes TEXT NOT NULL CHECK (json_valid(attributes)), resource TEXT NOT NULL CHECK (json_valid(resource)));"
    "CREATE INDEX IF NOT EXISTS api_requests_session_time ON api_requests(session_id, ts);"
    "CREATE INDEX IF NOT EXISTS otel_events_session_time ON otel_events(session_id, ts);";

constexpr std::string_view kInsertEvent =
    "INSERT OR IGNORE INTO otel_events (dedupe_key, event_name, ts, session_id, prompt_id, attributes, resource) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertRequest =
    "INSERT OR IGNORE INTO api_requests VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

IngestError bad(std::string text) { return IngestError{IngestError::Kind::BadRequest, std::move(text)}; }
IngestError storage(std::string text) { return IngestError{IngestError::Kind::Storage, std::move(text)}; }

std::optional<std::string> str_attr(const AttrMap& a, std::string_view key) { return string_value(find_attr(a, key)); }

std::optional<std::int64_t> i64_attr(const AttrMap& a, std::string_view key) {
  const Json* v = find_attr(a, key);
  if (!v) return std::nullopt;
  return value_i64(*v);
}

// A JSON number taken as an integer: integral forms only, within signed 64 bits.
std::optional<std::int64_t> integral(const Json& n) {
  if (n.is_number_integer() && !n.is_number_unsigned()) return n.get<std::int64_t>();
  if (n.is_number_unsigned()) {
    auto u = n.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::int64_t> decimal_i64(const std::string& s) {
  std::string_view t = s;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range reaches the smallest value.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  if (acc == kMin) return std::nullopt;
  return -acc;
}

std::optional<std::int64_t> number_or_text(const Json& v) {
  if (v.is_number()) return integral(v);
  if (v.is_string()) return decimal_i64(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::int64_t micros_of(double usd) {
  double m = usd * 1'000'000.0;
  if (std::isnan(m)) return 0;
  if (m >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (m <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(m);  // truncates toward zero
}

std::optional<std::int64_t> cost_micros(const AttrMap& a) {
  if (auto micros = i64_attr(a, "cost_usd_micros")) return micros;
  const Json* v = find_attr(a, "cost_usd");
  if (!v) return std::nullopt;
  if (v->is_object()) {
    auto d = v->find("doubleValue");
    if (d != v->end() && d->is_number()) return micros_of(d->get<double>());
    if (v->contains("intValue")) {
      if (auto i = value_i64(*v)) return micros_of(static_cast<double>(*i));
    }
  }
  if (v->is_number()) return micros_of(v->get<double>());
  return std::nullopt;
}

const Json& empty_array() {
  static const Json a = Json::array();
  return a;
}

// The (record, resource) pairs of an export, in document order, or the shape fault.
Result<std::vector<std::pair<const Json*, const Json*>>, IngestError> records_of(const Json& root) {
  std::vector<std::pair<const Json*, const Json*>> out;
  if (!root.is_object()) return Err(bad("the request body is not a JSON object"));
  auto rl = root.find("resourceLogs");
  if (rl == root.end()) return out;
  if (!rl->is_array()) return Err(bad("resourceLogs is not an array"));
  for (const auto& element : *rl) {
    if (!element.is_object()) return Err(bad("a resourceLogs element is not an object"));
    auto res = element.find("resource");
    const Json* resource = res == element.end() ? nullptr : &*res;
    auto sl = element.find("scopeLogs");
    if (sl == element.end()) continue;
    if (!sl->is_array()) return Err(bad("scopeLogs is not an array"));
    for (const auto& scope : *sl) {
      if (!scope.is_object()) return Err(bad("a scopeLogs element is not an object"));
      auto lr = scope.find("logRecords");
      if (lr == scope.end()) continue;
      if (!lr->is_array()) return Err(bad("logRecords is not an array"));
      for (const auto& record : *lr) {
        if (!record.is_object()) return Err(bad("a logRecords element is not an object"));
        auto at = record.find("attributes");
        if (at != record.end() && !at->is_array()) return Err(bad("a record's attributes is not an array"));
        out.emplace_back(&record, resource);
      }
    }
  }
  return out;
}

Result<void, SqlError> store_event(store_conn::Conn& c, const Json& record, const Json* resource) {
  auto at = record.find("attributes");
  const Json& list = at == record.end() ? empty_array() : *at;
  AttrMap a = attrs(list);
  Json attributes = list;
  Json res = resource ? *resource : Json::object();
  sanitize(attributes);
  sanitize(res);
  std::string attributes_text = compact(attributes);
  std::string resource_text = compact(res);
  digest::Sha256 key;
  key.update(attributes_text);
  key.update(std::string_view("\0", 1));
  key.update(resource_text);
  if (auto t = record.find("timeUnixNano"); t != record.end()) key.update(compact(*t));
  auto prompt = str_attr(a, "prompt.id");
  if (!prompt) prompt = str_attr(a, "prompt_id");
  auto event_name = str_attr(a, "event.name");
  JIV_ASSIGN_OR_RETURN(auto* st, c.cached(kInsertEvent));
  store_conn::Rewind rewind(st);
  st->bind_all(digest::hex(key.finish()), event_name.value_or("unknown"), str_attr(a, "event.timestamp"),
               str_attr(a, "session.id"), prompt, attributes_text, resource_text);
  JIV_TRY(st->run());
  if (event_name && *event_name == "api_request") JIV_TRY(store_record(c, record));
  return {};
}

// A deferred transaction, rolled back unless committed.
class Deferred {
 public:
  explicit Deferred(store_conn::Conn& c) : c_(c) {}
  ~Deferred() {
    if (open_) (void)c_.exec("ROLLBACK");
  }
  Result<void, SqlError> begin() {
    JIV_TRY(c_.exec("BEGIN DEFERRED"));
    open_ = true;
    return {};
  }
  Result<void, SqlError> commit() {
    JIV_TRY(c_.exec("COMMIT"));
    open_ = false;
    return {};
  }

 private:
  store_conn::Conn& c_;
  bool open_ = false;
};

}  // namespace

std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

AttrMap attrs(const Json& list) {
  AttrMap out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto k = e.find("key");
    auto v = e.find("value");
    if (k == e.end() || !k->is_string() || v == e.end()) continue;
    const auto& key = k->get_ref<const std::string&>();
    bool replaced = false;
    for (auto& [name, value] : out)
      if (name == key) {
        value = &*v;
        replaced = true;
        break;
      }
    if (!replaced) out.emplace_back(key, &*v);
  }
  return out;
}

const Json* find_attr(const AttrMap& a, std::string_view key) {
  for (const auto& [name, value] : a)
    if (name == key) return value;
  return nullptr;
}

std::optional<std::string> string_value(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_object()) {
    auto s = v->find("stringValue");
    if (s != v->end() && s->is_string()) return s->get<std::string>();
    return std::nullopt;
  }
  if (v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> value_i64(const Json& v) {
  if (v.is_object()) {
    auto i = v.find("intValue");
    if (i != v.end()) return number_or_text(*i);
    return std::nullopt;
  }
  return number_or_text(v);
}

std::optional<Row> request_row(const Json& record) {
  auto at = record.find("attributes");
  AttrMap a = at == record.end() ? AttrMap{} : attrs(*at);
  auto session = str_attr(a, "session.id");
  if (!session) return std::nullopt;
  Row row;
  if (auto rid = str_attr(a, "request_id"))
    row.dedupe_key = "rid:" + *rid;
  else
    row.dedupe_key = "sid:" + *session + ":" + str_attr(a, "event.sequence").value_or("") + ":" +
                     str_attr(a, "event.timestamp").value_or("");
  row.session_id = *session;
  row.ts = str_attr(a, "event.timestamp");
  row.model = str_attr(a, "model");
  row.cost_usd_micros = cost_micros(a);
  row.input_tokens = i64_attr(a, "input_tokens");
  row.output_tokens = i64_attr(a, "output_tokens");
  row.cache_read_tokens = i64_attr(a, "cache_read_tokens");
  row.cache_creation_tokens = i64_attr(a, "cache_creation_tokens");
  row.skill_name = str_attr(a, "skill.name");
  row.plugin_name = str_attr(a, "plugin.name");
  row.agent_name = str_attr(a, "agent.name");
  return row;
}

Result<void, SqlError> store_record(store_conn::Conn& c, const Json& record) {
  auto row = request_row(record);
  if (!row) return {};
  JIV_ASSIGN_OR_RETURN(auto* st, c.cached(kInsertRequest));
  store_conn::Rewind rewind(st);
  st->bind_all(row->dedupe_key, row->session_id, row->ts, row->model, row->cost_usd_micros, row->input_tokens,
               row->output_tokens, row->cache_read_tokens, row->cache_creation_tokens, row->skill_name,
               row->plugin_name, row->agent_name);
  return st->run();
}

Result<void, IngestError> ingest(const std::filesystem::path& path, std::string_view body) {
  std::string why;
  auto root = json_text::parse(body, &why);
  if (!root) return Err(bad("the request body is not JSON: " + why));
  JIV_ASSIGN_OR_RETURN(auto pairs, records_of(*root));
  store_conn::OpenOptions opts;
  opts.busy_timeout = std::chrono::milliseconds(internal::busy_wait_ms().load());
  opts.sqlite_defaults = true;
  auto conn = store_conn::open_write(path, opts);
  if (!conn) return Err(storage(conn.error().message()));
  auto run = [&]() -> Result<void, SqlError> {
    Deferred txn(*conn);
    JIV_TRY(txn.begin());
    JIV_TRY(conn->exec(kSchema));
    for (const auto& [record, resource] : pairs) JIV_TRY(store_event(*conn, *record, resource));
    return txn.commit();
  };
  if (auto r = run(); !r) return Err(storage(r.error().message()));
  return {};
}

}  // namespace jiv::otel_ingest
