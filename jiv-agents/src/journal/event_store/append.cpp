#include "journal/event_store/append.h"
#include "journal/event_store/internal/process_state.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/lost_rows.h"
#include "journal/event_store/observation.h"
#include "journal/event_store/validate.h"
#include "os/private_mode/private_mode.h"

namespace jiv::event_store {

namespace fs = std::filesystem;
using json_text::Json;
using store_conn::Conn;

namespace {

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = text::decode_lenient(s, i);
    if (c.valid && text::is_unicode_space(c.cp)) return true;
    i += c.len;
  }
  return false;
}

std::string display(const fs::path& p) { return p.string(); }

StoreError at(const fs::path& store, const store_conn::SqlError& e) {
  return StoreError{display(store) + ": " + e.message(), e.busy()};
}

}  // namespace

std::string canonical_scope(std::string_view scope) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = scope.find(',', start);
    std::string_view piece =
        scope.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = text::trim(piece, text::Blanks::Unicode);
    if (!piece.empty()) parts.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

bool is_valid_event_scope(std::string_view type, std::string_view scope) {
  if (scope.empty()) return type == "stop_decision";
  if (canonical_scope(scope) != scope) return false;
  // Canonical members are separated by bare commas; any space left is inside one.
  return !has_space(scope);
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  auto tp = time_text::parse_rfc3339(text);
  if (!tp) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp->time_since_epoch()).count();
  // Floor to whole seconds, then add the fraction's whole milliseconds.
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  return secs * 1000 + frac / 1000000;
}

Result<AppendReceipt, StoreError> commit_envelope(const fs::path& store, std::string_view stored_line,
                                                  const std::string& event_id,
                                                  const std::vector<std::uint8_t>& row_hash, const std::string& type,
                                                  std::string_view retention, const Json& envelope,
                                                  std::int64_t ts_ms) {
  if (fs::path parent = store.parent_path(); !parent.empty()) {
    std::error_code ec;
    private_mode::create_private_directories(parent, ec);
    if (ec) return Err(StoreError{display(store) + ": " + ec.message(), false});
  }
  JIV_ASSIGN_OR_RETURN(auto conn, open_store(store));
  Conn& c = conn;

  // Everything that needs no lock is compiled and bound before BEGIN
  // IMMEDIATE: the write lock every other writer waits on then covers only the
  // repeat check, the observation gate and the insert. A type the gate never
  // holds is checked by its insert first (below), and its lookup is compiled
  // only when that insert was ignored.
  const bool gated = observation::may_hold(type);
  // Both statements are kept on the connection, so a program that appends
  // again to a store it keeps open compiles neither a second time; each is
  // rewound on every way out, so no read snapshot outlives the call.
  store_conn::Stmt* lookup = nullptr;
  std::optional<store_conn::Rewind> rewind_lookup;
  auto prepare_lookup = [&]() -> Result<void, StoreError> {
    auto st = c.cached("SELECT seq, line = ?2 FROM events WHERE event_id = ?1");
    if (!st) return Err(at(store, st.error()));
    lookup = *st;
    rewind_lookup.emplace(lookup);
    lookup->bind(1, event_id).bind(2, stored_line);
    return {};
  };
  if (gated) JIV_TRY(prepare_lookup());

  const Json& data = envelope["data"];
  std::optional<std::string> scope;
  if (auto s = data.find("scope"); s != data.end() && s->is_string()) scope = s->get<std::string>();

  RowInput row;
  row.event_id = event_id;
  row.row_hash = row_hash;
  row.ts_ms = ts_ms;
  row.type = type;
  row.source = envelope["source"].get<std::string>();
  row.scope = scope;
  row.line = std::string(stored_line);
  auto insert = cached_events_insert(c);
  if (!insert) return Err(at(store, insert.error()));
  store_conn::Rewind rewind_insert(*insert);
  // The envelope is the parse of the stored line, so its identity is the line's.
  bind_v2_row(**insert, row, identity_of(envelope));

  // An event the gate will weigh has its reads compiled before the lock too.
  if (gated && observation::observation_policy(type, data)) observation::prepare_gate(c);

  auto tx = store_conn::Txn::begin_immediate(c);
  if (!tx) return Err(at(store, tx.error()));

  AppendReceipt rec;
  rec.store = store;
  rec.event_id = event_id;
  rec.retention_class = std::string(retention);
  auto commit = [&]() -> Result<AppendReceipt, StoreError> {
    if (auto r = tx->commit(); !r) return Err(at(store, r.error()));
    return rec;
  };
  auto collision = [&] {
    return StoreError{display(store) + ": identity collision on event_id " + event_id + ": stored envelope differs",
                      false};
  };

  // event_id is unique: one row at most, telling a repeat from a collision.
  auto repeat_or_collision = [&]() -> Result<std::optional<AppendReceipt>, StoreError> {
    if (!lookup) JIV_TRY(prepare_lookup());
    auto found = lookup->step();
    if (!found) return Err(at(store, found.error()));
    if (!*found) {
      lookup->reset();
      return std::optional<AppendReceipt>{};
    }
    bool same_line = lookup->col_int(1) != 0;
    rec.seq = lookup->col_int(0);
    lookup->reset();
    if (!same_line) return Err(collision());
    JIV_ASSIGN_OR_RETURN(auto done, commit());
    return std::optional<AppendReceipt>{std::move(done)};
  };

  if (!gated) {
    // Nothing can hold this event, so the insert itself is the first check:
    // it goes in only when neither its id nor its line is stored yet, and
    // only an ignored insert needs to ask which of the two it met.
    if (auto ran = (*insert)->run(); !ran) return Err(at(store, ran.error()));
    if (c.changes() > 0) {
      rec.seq = c.last_insert_rowid();
      rec.inserted = true;
      return commit();
    }
    JIV_ASSIGN_OR_RETURN(auto repeat, repeat_or_collision());
    if (repeat) return std::move(*repeat);
    // The same line is stored under another id: the insert was ignored by the row hash.
    return Err(
        StoreError{display(store) + ": readback failed after append: no row carries event_id " + event_id, false});
  }

  {
    JIV_ASSIGN_OR_RETURN(auto repeat, repeat_or_collision());
    if (repeat) return std::move(*repeat);
  }

  JIV_ASSIGN_OR_RETURN(auto held, observation::observation_gate(c, type, scope, data, stored_line, row_hash, ts_ms));
  if (held) {
    rec.pending_observations = *held;
    rec.observed = true;
    return commit();
  }

  if (auto ran = (*insert)->run(); !ran) return Err(at(store, ran.error()));
  if (c.changes() > 0) {
    // This call's own row went in: its seq is the row id just assigned.
    rec.seq = c.last_insert_rowid();
    rec.inserted = true;
    return commit();
  }

  auto back = c.prepare("SELECT seq, line FROM events WHERE event_id = ?1");
  if (!back)
    return Err(
        StoreError{display(store) + ": readback failed after append: " + back.error().message(), back.error().busy()});
  back->bind(1, event_id);
  auto row_found = back->step();
  if (!row_found) {
    return Err(StoreError{display(store) + ": readback failed after append: " + row_found.error().message(),
                          row_found.error().busy()});
  }
  if (!*row_found) {
    // The same line is stored under another id: the insert was ignored by the row hash.
    return Err(
        StoreError{display(store) + ": readback failed after append: no row carries event_id " + event_id, false});
  }
  rec.seq = back->col_int(0);
  bool same_line = back->col_text(1) == stored_line;
  back = store_conn::Stmt();
  if (same_line) return commit();
  return Err(collision());
}

void set_append_retry_pause(std::function<void(std::chrono::milliseconds)> pause) {
  internal::append_retry_pause() = std::move(pause);
}

Result<AppendReceipt, StoreError> append_envelope(const fs::path& journal, std::string_view line,
                                                  const std::optional<std::string>& given_id) {
  JIV_ASSIGN_OR_RETURN(const fs::path store, try_store_path(journal));
  const std::string s = display(store);

  std::string_view stored = text::trim(line, text::Blanks::Unicode);
  if (stored.find_first_of("\r\n") != std::string_view::npos) {
    return Err(StoreError{s + ": envelope must be a single line (refused: embedded newline)"});
  }
  std::string perr;
  auto env = json_text::parse(stored, &perr);
  if (!env) return Err(StoreError{s + ": envelope is not valid JSON: " + perr});
  if (!env->is_object()) return Err(StoreError{s + ": envelope is not a JSON object"});
  if (auto v = validate::validate_envelope(*env); !v) return Err(StoreError{"event-judged: " + v.error().message()});

  auto type_it = env->find("type");
  if (type_it == env->end() || !type_it->is_string() || type_it->get_ref<const std::string&>().empty()) {
    return Err(StoreError{s + ": envelope has no type"});
  }
  const std::string type = type_it->get<std::string>();
  if (auto src = env->find("source"); src == env->end() || !src->is_string())
    return Err(StoreError{s + ": envelope has no source"});
  if (auto d = env->find("data"); d == env->end() || !d->is_object())
    return Err(StoreError{s + ": envelope data is not an object"});
  auto ts = env->find("ts");
  if (ts == env->end() || !ts->is_string()) return Err(StoreError{s + ": envelope has no ts"});
  auto ts_ms = parse_rfc3339_ms(ts->get_ref<const std::string&>());
  if (!ts_ms) return Err(StoreError{s + ": envelope ts is not RFC3339: " + ts->get<std::string>()});
  if (auto sc = (*env)["data"].find("scope"); sc != (*env)["data"].end() && sc->is_string()) {
    const auto& scope = sc->get_ref<const std::string&>();
    if (!is_valid_event_scope(type, scope))
      return Err(StoreError{s + ": data.scope is not a canonical team scope: " + scope});
  }

  auto digest = sha256(stored);
  std::vector<std::uint8_t> row_hash(digest.begin(), digest.end());
  std::string event_id = given_id ? *given_id : "evt:" + hex(digest);
  std::string_view retention = retention_class(type);

  // A store held by another writer past SQLite's own busy wait gets two more
  // tries; every try opens its own connection.
  static constexpr std::chrono::milliseconds kBackoff[] = {std::chrono::milliseconds(250),
                                                           std::chrono::milliseconds(500)};
  StoreError last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = commit_envelope(store, stored, event_id, row_hash, type, retention, *env, *ts_ms);
    if (r) return std::move(*r);
    last = r.error();
    if (!last.busy || attempt == 2) break;
    if (const auto& pause = internal::append_retry_pause())
      pause(kBackoff[attempt]);
    else
      std::this_thread::sleep_for(kBackoff[attempt]);
  }
  report_lost_row(store, type, last.message());
  if (corrupt_image(last.message())) return Err(StoreError{refuse_corrupt_store(store, last.message())});
  return Err(std::move(last));
}

}  // namespace jiv::event_store
