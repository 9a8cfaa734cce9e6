/*
 * Thins out repeated observations by holding back repeats within a time window and later storing
 * one summary row for them. observation_policy decides whether an event takes part and gives its
 * subject and fingerprint; observation_gate compares these with the state row for that scope, type
 * and subject. Held lines wait in the pending table until flush_pending_window folds them into one
 * event, either because the gate meets a change or a late arrival, or because
 * sweep_expired_windows finds the window over. The flushed_through_ms mark left by the sweep lets
 * the gate and tail_line_flushed recognise observations that a summary already covers.
 */
#include "journal/event_store/observation.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/regex/regex_engine.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/internal/cached_sql.h"

namespace jiv::event_store::observation {

using store_conn::Conn;
using store_conn::SqlError;

namespace {

// Window lengths in milliseconds, the unit of the timestamps they are added to: 5 minutes here and
// 30 minutes below.
constexpr std::int64_t kGuardWindow = 300000;
constexpr std::int64_t kAdvanceWindow = 1800000;

std::optional<std::int64_t> window_of(std::string_view type) {
  if (type == "guard_decision") return kGuardWindow;
  if (type == "advance_skipped") return kAdvanceWindow;
  return std::nullopt;
}

// A missing member, a value that is not a string and data that is no object all give the empty
// string, so callers cannot tell these apart from an empty text.
std::string text_member(const Json& data, const char* key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

StoreError sql(const SqlError& e) { return StoreError{e.message(), e.busy()}; }

// Clamps at the largest value, because signed overflow is undefined in C++. The check itself
// relies on b not being negative, which holds for the window lengths passed here.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  if (a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

// Characters a key writes as \u{hex}: controls, format, surrogate, private
// use, unassigned, line/paragraph/space separators (but the space itself) and
// combining marks.
bool needs_key_escape(std::string_view utf8_char) {
  // Compiled once, on first use, and kept for later calls. If compiling fails, no character is
  // reported as needing an escape.
  static const auto compiled =
      regex::Regex::compile("^[\\p{Cc}\\p{Cf}\\p{Cs}\\p{Co}\\p{Cn}\\p{Zl}\\p{Zp}\\p{Zs}\\p{Gr_Ext}]$");
  if (!compiled) return false;
  // A stray byte is no character of any class: it is written as it is.
  auto hit = compiled->search(utf8_char);
  return hit && *hit;
}

// Decodes one UTF-8 character at s[i]; returns its length (1 for a stray byte).
std::size_t utf8_char(std::string_view s, std::size_t i, std::uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xc3 starts two bytes, 0xe2 three, 0xf0 four. A continuation
  // byte in lead position, or a sequence cut off by the end of the text, is taken as a single byte
  // so that the caller still moves forward.
  std::size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  if (c >= 0x80 && c < 0xc0) n = 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    cp = c;
    return 1;
  }
  // Keeps the payload bits of the lead byte, then adds six bits from each following byte: c3 a9
  // gives 3, then 3 * 64 + 41 = 233, or U+00E9.
  cp = c & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

// Escapes object keys differently from string values, which go through compact_dumps. The result
// is compared with fingerprints already stored, so a changed escape would make equal data look
// different.
void quote_key(std::string& out, std::string_view key) {
  out += '"';
  for (std::size_t i = 0; i < key.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_char(key, i, cp);
    std::string_view ch = key.substr(i, n);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp != ' ' && needs_key_escape(ch)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out += ch;
        }
    }
    i += n;
  }
  out += '"';
}

void canonical_into(std::string& out, const Json& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const Json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    // Sorting by key makes the text independent of the order in which members were written:
    // {"b":1,"a":2} and {"a":2,"b":1} both give {"a":2,"b":1}. Array elements keep their order,
    // since there it carries meaning.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      quote_key(out, members[i].first);
      out += ':';
      canonical_into(out, *members[i].second);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      canonical_into(out, e);
    }
    out += ']';
  } else {
    out += json_text::compact_dumps(v, /*ensure_ascii=*/false);
  }
}

struct Key {
  std::string scope, type, subject;
};

// The reads every held-back candidate makes, in this order.
constexpr std::string_view kStoredByHash = "SELECT 1 FROM events WHERE row_hash = ?1";
constexpr std::string_view kPendingByHash =
    "SELECT 1 FROM event_observation_pending WHERE obs_scope = ?1 AND obs_type = ?2 AND subject = ?3 AND row_hash = "
    "?4";
constexpr std::string_view kWindowOf =
    "SELECT fingerprint, window_started_ms, flushed_through_ms FROM event_observation_state WHERE obs_scope = ?1 AND "
    "obs_type = ?2 AND subject = ?3";

template <class... A>
std::optional<std::int64_t> probe(Conn& c, std::string_view q, const A&... args) {
  // The result nests two cases: the query may fail, or it may succeed without finding a row. Both
  // end up as an empty optional.
  auto r = cached_sql::query_int(c, q, args...);
  if (!r) return std::nullopt;  // a failing probe counts as not found
  return *r;
}

}  // namespace

std::string canonical_json(const Json& v) {
  std::string out;
  canonical_into(out, v);
  return out;
}

bool may_hold(std::string_view type) { return window_of(type).has_value(); }

std::optional<ObservationPolicy> observation_policy(std::string_view type, const Json& data) {
  if (type == "guard_decision") {
    // Only an "allow" decision that names both a guard and a tool can be held back; other guard
    // decisions have no policy and pass the gate.
    if (text_member(data, "decision") != "allow") return std::nullopt;
    std::string guard = text_member(data, "guard");
    if (guard.empty() || text_member(data, "tool").empty()) return std::nullopt;
    // The guard is the subject and the whole data object is the fingerprint. A different tool
    // under the same guard thus counts as a change, not as a separate subject.
    return ObservationPolicy{guard, canonical_json(data), kGuardWindow};
  }
  if (type == "advance_skipped") {
    const char sep = '\x1f';
    // The separator keeps neighbouring parts apart, so "ab" with "c" differs from "a" with "bc".
    // Parts that are missing or not strings stay empty but keep their position.
    std::string subject = text_member(data, "rank") + sep + text_member(data, "closed_node_id") + sep +
                          text_member(data, "node_id") + sep + text_member(data, "mission");
    // Nothing but separators means that none of the four parts was given, so there is no subject
    // to group by.
    if (subject.find_first_not_of(sep) == std::string::npos) return std::nullopt;
    Json fp = Json::object();
    if (data.is_object()) {
      for (const char* k : {"reason", "provider", "retry_at", "exit_code", "detail", "kind", "attempted"}) {
        auto it = data.find(k);
        // Only the listed members enter the fingerprint, so a change elsewhere in the data does
        // not end the window. A null is dropped and therefore equals an absent member.
        if (it != data.end() && !it->is_null()) fp[k] = *it;
      }
    }
    return ObservationPolicy{subject, canonical_json(fp), kAdvanceWindow};
  }
  return std::nullopt;
}

std::uint64_t pending_count(Conn& c, std::string_view scope, std::string_view type, std::string_view subject) {
  auto n = cached_sql::query_int(
      c, "SELECT count(*) FROM event_observation_pending WHERE obs_scope = ?1 AND obs_type = ?2 AND subject = ?3",
      scope, type, subject);
  // A failed query also gives 0, so this number serves for reporting and does not prove that
  // nothing is pending.
  if (!n || !*n || **n < 0) return 0;
  return static_cast<std::uint64_t>(**n);
}

// Returns an empty optional when the row is not held back, and the number of pending rows when it
// is absorbed. Take a guard window started at 1000000: the same fingerprint at 1300000 is still
// held, one at 1300001 flushes the held rows and starts a new window, and one at 699999 passes
// without touching the state.
Result<std::optional<std::int64_t>, StoreError> observation_gate(Conn& c, std::string_view type,
                                                                 const std::optional<std::string>& scope,
                                                                 const Json& data, std::string_view line,
                                                                 const std::vector<std::uint8_t>& row_hash,
                                                                 std::int64_t t) {
  auto policy = observation_policy(type, data);
  if (!policy) return std::optional<std::int64_t>{};
  // A missing scope is stored as the empty string, because SQL equality does not match NULL and
  // the lookups by scope would find nothing.
  const std::string s = scope.value_or("");
  const std::string& subject = policy->subject;
  auto absorbed = [&]() -> Result<std::optional<std::int64_t>, StoreError> {
    return std::optional<std::int64_t>{static_cast<std::int64_t>(pending_count(c, s, type, subject))};
  };
  // A line already stored or already pending is absorbed before the state is looked at, so
  // delivering it twice neither adds a pending row nor moves the window.
  if (auto hit = probe(c, kStoredByHash, row_hash); hit && *hit) return absorbed();
  if (auto hit = probe(c, kPendingByHash, s, type, subject, row_hash); hit && *hit) return absorbed();
  std::optional<std::string> stored_fp;
  std::int64_t w0 = 0, flushed = 0;
  if (auto st = c.cached(kWindowOf)) {
    // The cached statement outlives this block, so it is rewound on leaving it, before the state
    // table is written below. The values needed are copied out first.
    store_conn::Rewind rewind(*st);
    (*st)->bind_all(s, type, subject);
    auto r = (*st)->step();
    if (r && *r) {
      stored_fp = (*st)->col_text(0);
      w0 = (*st)->col_int(1);
      flushed = (*st)->col_int(2);
    }
  }
  // The first observation of a subject opens its window with start and finish both at t, and
  // passes the gate itself; later repeats are the ones held.
  if (!stored_fp) {
    auto r = cached_sql::run(
        c,
        "INSERT INTO event_observation_state (obs_scope, obs_type, subject, fingerprint, window_started_ms, "
        "window_finished_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        s, type, subject, policy->fingerprint, t);
    if (!r) return Err(sql(r.error()));
    return std::optional<std::int64_t>{};
  }
  const bool same = *stored_fp == policy->fingerprint;
  const std::int64_t w = policy->window_ms;
  // A sweep has already summarised this fingerprint up to the flushed time. The pending rows and
  // their hashes are gone by then, so the timestamp is what identifies a late repeat; without this
  // test it would be held and counted again.
  if (same && flushed > 0 && t <= flushed) return absorbed();
  // An observation more than one window older than the start, such as a replayed old event, must
  // not move the window back, so it passes and the state stays as it is.
  if (t < sat_sub(w0, w)) return std::optional<std::int64_t>{};
  if (!same || t > sat_add(w0, w)) {
    // The flush has to come before the update: it reads the old window's start and finish from the
    // state row, which the update then overwrites with t.
    JIV_TRY(flush_pending_window(c, s, type, subject));
    auto r = c.run(
        "UPDATE event_observation_state SET fingerprint = ?4, window_started_ms = ?5, window_finished_ms = ?5 WHERE "
        "obs_scope = ?1 AND obs_type = ?2 AND subject = ?3",
        s, type, subject, policy->fingerprint, t);
    if (!r) return Err(sql(r.error()));
    return std::optional<std::int64_t>{};
  }
  // A repeat inside the window: the whole line is kept, since the flush builds the summary from
  // one of the pending lines.
  if (auto r = cached_sql::run(c,
                               "INSERT INTO event_observation_pending (obs_scope, obs_type, subject, row_hash, ts_ms, "
                               "line) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               s, type, subject, row_hash, t, line);
      !r)
    return Err(sql(r.error()));
  auto r = cached_sql::run(
      c,
      "UPDATE event_observation_state SET window_finished_ms = ?4 WHERE obs_scope = ?1 AND obs_type = ?2 AND subject "
      "= ?3",
      s, type, subject, t);
  if (!r) return Err(sql(r.error()));
  // Counted after the insert, so the number returned includes the row just held.
  return absorbed();
}

void prepare_gate(Conn& c) {
  // Prepares the gate's three reads ahead of use. Errors are dropped here; the gate asks for the
  // same statements again and copes with a failed read itself.
  for (std::string_view sql : {kStoredByHash, kPendingByHash, kWindowOf}) (void)c.cached(sql);
}

Result<void, StoreError> flush_pending_window(Conn& c, std::string_view scope, std::string_view type,
                                              std::string_view subject) {
  std::int64_t w0 = 0, w1 = 0, ts = 0;
  std::string line;
  {
    // Picks the pending line with the highest timestamp as the base of the summary. The join
    // yields nothing when no row is pending, and the flush then succeeds without writing.
    auto st = c.prepare(
        "SELECT s.window_started_ms, s.window_finished_ms, p.ts_ms, p.line FROM event_observation_state s JOIN "
        "event_observation_pending p ON p.obs_scope = s.obs_scope AND p.obs_type = s.obs_type AND p.subject = "
        "s.subject WHERE s.obs_scope = ?1 AND s.obs_type = ?2 AND s.subject = ?3 ORDER BY p.ts_ms DESC LIMIT 1");
    if (!st) return Err(sql(st.error()));
    st->bind_all(scope, type, subject);
    auto r = st->step();
    if (!r) return Err(sql(r.error()));
    if (!*r) return {};
    w0 = st->col_int(0);
    w1 = st->col_int(1);
    ts = st->col_int(2);
    line = st->col_text(3);
  }
  // The count has to be taken before the delete below. It covers held rows only; the observation
  // that opened the window passed the gate and is not included.
  std::uint64_t n = pending_count(c, scope, type, subject);
  std::string perr;
  auto env = json_text::parse(line, &perr);
  // The false marks the error as not caused by a busy database. Returning here leaves the pending
  // rows in place.
  if (!env) return Err(StoreError{"pending observation line is not JSON: " + perr, false});
  if (!env->is_object()) return Err(StoreError{"pending observation line is not an object", false});
  if (auto d = env->find("data"); d != env->end() && d->is_object()) {
    (*d)["occurrence_count"] = n;
    (*d)["window_started_ms"] = w0;
    (*d)["window_finished_ms"] = w1;
  }
  RowInput row;
  row.line = json_text::compact_dumps(*env, /*ensure_ascii=*/false);
  // Hash and event id come from the rewritten line with its counts, not from the original, so the
  // summary has an identity of its own.
  auto digest = sha256(row.line);
  row.row_hash.assign(digest.begin(), digest.end());
  row.event_id = "evt:" + hex(digest);
  row.ts_ms = ts;
  row.type = std::string(type);
  if (auto src = env->find("source"); src != env->end() && src->is_string()) row.source = src->get<std::string>();
  // The empty string stands for no scope in the observation tables, so the row's scope is left
  // unset in that case.
  if (!scope.empty()) row.scope = std::string(scope);
  // The summary is inserted before the pending rows are deleted, so a failed insert returns with
  // the held observations still there.
  if (auto r = insert_v2_row(c, RowTable::events, row); !r) return Err(sql(r.error()));
  auto r = c.run("DELETE FROM event_observation_pending WHERE obs_scope = ?1 AND obs_type = ?2 AND subject = ?3", scope,
                 type, subject);
  if (!r) return Err(sql(r.error()));
  return {};
}

// Tells whether a journal line is already covered by a flushed summary. It derives subject and
// time from the line itself, and whatever cannot be parsed or has no policy gives false.
bool tail_line_flushed(Conn& c, std::string_view line) {
  auto env = json_text::parse(line);
  if (!env || !env->is_object()) return false;
  std::string type = text_member(*env, "type");
  Json data = env->contains("data") ? (*env)["data"] : Json();
  auto policy = observation_policy(type, data);
  if (!policy) return false;
  auto ts = env->find("ts");
  if (ts == env->end() || !ts->is_string()) return false;
  auto tp = time_text::parse_rfc3339(ts->get<std::string>());
  if (!tp) return false;
  std::int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(tp->time_since_epoch()).count();
  std::string scope = text_member(data, "scope");
  auto x = c.query_int(
      "SELECT flushed_through_ms FROM event_observation_state WHERE obs_scope = ?1 AND obs_type = ?2 AND subject = ?3",
      scope, type, policy->subject);
  std::int64_t flushed = x && *x ? **x : 0;
  // A mark of 0, also used when the lookup fails or finds no row, means nothing was flushed.
  // Otherwise a line at exactly the flushed time counts as covered.
  return flushed > 0 && flushed >= t;
}

Result<void, StoreError> sweep_expired_windows(Conn& c, std::int64_t now_ms) {
  // The keys are collected and the query finished before any flush, because flushing deletes from
  // the pending table that the query reads.
  std::vector<std::pair<Key, std::int64_t>> rows;
  {
    auto st = c.prepare(
        "SELECT s.obs_scope, s.obs_type, s.subject, s.window_finished_ms FROM event_observation_state s WHERE EXISTS "
        "(SELECT 1 FROM event_observation_pending p WHERE p.obs_scope = s.obs_scope AND p.obs_type = s.obs_type AND "
        "p.subject = s.subject)");
    if (!st) return Err(sql(st.error()));
    while (true) {
      auto r = st->step();
      if (!r) return Err(sql(r.error()));
      if (!*r) break;
      rows.push_back({Key{st->col_text(0), st->col_text(1), st->col_text(2)}, st->col_int(3)});
    }
  }
  for (const auto& [k, finished] : rows) {
    auto w = window_of(k.type);
    // Expiry runs from the last held observation, not from the window's start: a guard window
    // finished at 1000000 stays at 1300000 and is flushed from 1300001 on. A type without a window
    // length is left alone.
    if (!w || now_ms <= sat_add(finished, *w)) continue;
    if (auto r = flush_pending_window(c, k.scope, k.type, k.subject); !r) return r;
    // The mark is set after the flush succeeded; set earlier, a failed flush would leave
    // observations marked as summarised that are still pending. The state row itself stays, with
    // its fingerprint and start, for the gate's next comparison.
    auto r = c.run(
        "UPDATE event_observation_state SET flushed_through_ms = ?4 WHERE obs_scope = ?1 AND obs_type = ?2 AND "
        "subject = ?3",
        k.scope, k.type, k.subject, finished);
    if (!r) return Err(sql(r.error()));
  }
  return {};
}

}  // namespace jiv::event_store::observation
