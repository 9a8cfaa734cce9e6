#include "journal/event_store/append.h"
#include "journal/event_store/internal/process_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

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

bool is_valid_event_scope(std::string_view type, std::string_view scope) {
  if (scope.empty()) return type == "stop_decision";
  if (text::canonical_scope(scope) != scope) return false;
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

namespace {

// One envelope as a single append checks and identifies it, ready for a
// transaction. `stored` points into the caller's line.
struct Checked {
  std::string_view stored;
  Json env;
  std::string type;
  std::int64_t ts_ms = 0;
  std::vector<std::uint8_t> row_hash;
  std::string event_id;
  std::string_view retention;
  bool id_names_event = false;  ///< a row stored under the id is this event, whatever its line
};

Result<Checked, StoreError> check_envelope(const std::string& s, std::string_view line,
                                           const std::optional<std::string>& given_id) {
  Checked e;
  e.stored = text::trim(line, text::Blanks::Unicode);
  // Two wide scans of the line, not a walk that tries both characters at every byte.
  if (e.stored.find('\n') != std::string_view::npos || e.stored.find('\r') != std::string_view::npos) {
    return Err(StoreError{s + ": envelope must be a single line (refused: embedded newline)"});
  }
  std::string perr;
  auto env = json_text::parse(e.stored, &perr);
  if (!env) return Err(StoreError{s + ": envelope is not valid JSON: " + perr});
  if (!env->is_object()) return Err(StoreError{s + ": envelope is not a JSON object"});
  if (auto v = validate::validate_envelope(*env); !v) return Err(StoreError{"event-judged: " + v.error().message()});

  auto type_it = env->find("type");
  if (type_it == env->end() || !type_it->is_string() || type_it->get_ref<const std::string&>().empty()) {
    return Err(StoreError{s + ": envelope has no type"});
  }
  e.type = type_it->get<std::string>();
  if (auto src = env->find("source"); src == env->end() || !src->is_string())
    return Err(StoreError{s + ": envelope has no source"});
  if (auto d = env->find("data"); d == env->end() || !d->is_object())
    return Err(StoreError{s + ": envelope data is not an object"});
  auto ts = env->find("ts");
  if (ts == env->end() || !ts->is_string()) return Err(StoreError{s + ": envelope has no ts"});
  auto ts_ms = parse_rfc3339_ms(ts->get_ref<const std::string&>());
  if (!ts_ms) return Err(StoreError{s + ": envelope ts is not RFC3339: " + ts->get<std::string>()});
  e.ts_ms = *ts_ms;
  if (auto sc = (*env)["data"].find("scope"); sc != (*env)["data"].end() && sc->is_string()) {
    const auto& scope = sc->get_ref<const std::string&>();
    if (!is_valid_event_scope(e.type, scope))
      return Err(StoreError{s + ": data.scope is not a canonical team scope: " + scope});
  }

  auto digest = sha256(e.stored);
  e.row_hash.assign(digest.begin(), digest.end());
  e.event_id = given_id ? *given_id : "evt:" + hex(digest);
  e.retention = retention_class(e.type);
  e.env = std::move(*env);
  return e;
}

// A failure inside an envelope's write: the store's own (tried again when
// busy), or a refusal of this envelope against what is stored.
struct WriteError {
  StoreError error;
  bool of_envelope = false;
};

WriteError store_failure(StoreError e) { return WriteError{std::move(e), false}; }

// One envelope's write on an open connection: prepare() compiles and binds
// what needs no lock, run() does the repeat check, collision check,
// observation gate, insert and read-back inside the caller's transaction and
// answers the receipt its commit makes true. The statements are kept on the
// connection, so a program that appends again to a store it keeps open (or a
// batch, envelope after envelope) compiles neither a second time; each is
// rewound when the write is dropped, so no read snapshot outlives it.
class EnvelopeWrite {
 public:
  EnvelopeWrite(Conn& c, const fs::path& store, const Checked& e) : c_(c), store_(store), e_(e) {}
  EnvelopeWrite(const EnvelopeWrite&) = delete;
  EnvelopeWrite& operator=(const EnvelopeWrite&) = delete;

  Result<void, WriteError> prepare() {
    // A type the gate never holds is checked by its insert first (run), and
    // its lookup is compiled only when that insert was ignored.
    gated_ = observation::may_hold(e_.type);
    if (gated_) JIV_TRY(prepare_lookup());

    const Json& data = e_.env["data"];
    if (auto s = data.find("scope"); s != data.end() && s->is_string()) scope_ = s->get<std::string>();
    row_.event_id = e_.event_id;
    row_.row_hash = e_.row_hash;
    row_.ts_ms = e_.ts_ms;
    row_.type = e_.type;
    row_.source = e_.env["source"].get<std::string>();
    row_.scope = scope_;
    row_.line = std::string(e_.stored);
    auto insert = cached_events_insert(c_);
    if (!insert) return Err(store_failure(at(store_, insert.error())));
    insert_ = *insert;
    rewind_insert_.emplace(insert_);
    // The envelope is the parse of the stored line, so its identity is the line's.
    bind_v2_row(*insert_, row_, identity_of(e_.env));

    // An event the gate will weigh has its reads compiled before the lock too.
    if (gated_ && observation::observation_policy(e_.type, data)) observation::prepare_gate(c_);
    rec_.store = store_;
    rec_.event_id = e_.event_id;
    rec_.retention_class = std::string(e_.retention);
    return {};
  }

  Result<AppendReceipt, WriteError> run() {
    if (!gated_) {
      // Nothing can hold this event, so the insert itself is the first check:
      // it goes in only when neither its id nor its line is stored yet, and
      // only an ignored insert needs to ask which of the two it met.
      if (auto ran = insert_->run(); !ran) return Err(store_failure(at(store_, ran.error())));
      if (c_.changes() > 0) {
        rec_.seq = c_.last_insert_rowid();
        rec_.inserted = true;
        return rec_;
      }
      JIV_ASSIGN_OR_RETURN(bool repeat, repeat_or_collision());
      if (repeat) return rec_;
      // The same line is stored under another id: the insert was ignored by the row hash.
      return Err(no_row_carries_id());
    }

    {
      JIV_ASSIGN_OR_RETURN(bool repeat, repeat_or_collision());
      if (repeat) return rec_;
    }

    auto held = observation::observation_gate(c_, e_.type, scope_, e_.env["data"], e_.stored, e_.row_hash, e_.ts_ms);
    if (!held) return Err(store_failure(std::move(held).error()));
    if (*held) {
      rec_.pending_observations = **held;
      rec_.observed = true;
      return rec_;
    }

    if (auto ran = insert_->run(); !ran) return Err(store_failure(at(store_, ran.error())));
    if (c_.changes() > 0) {
      // This call's own row went in: its seq is the row id just assigned.
      rec_.seq = c_.last_insert_rowid();
      rec_.inserted = true;
      return rec_;
    }

    const std::string s = display(store_);
    auto back = c_.prepare("SELECT seq, line FROM events WHERE event_id = ?1");
    if (!back)
      return Err(store_failure(
          StoreError{s + ": readback failed after append: " + back.error().message(), back.error().busy()}));
    back->bind(1, e_.event_id);
    auto row_found = back->step();
    if (!row_found) {
      return Err(store_failure(
          StoreError{s + ": readback failed after append: " + row_found.error().message(), row_found.error().busy()}));
    }
    // The same line is stored under another id: the insert was ignored by the row hash.
    if (!*row_found) return Err(no_row_carries_id());
    rec_.seq = back->col_int(0);
    bool same_line = back->col_text(1) == e_.stored || e_.id_names_event;
    back = store_conn::Stmt();
    if (same_line) return rec_;
    return Err(collision());
  }

 private:
  Result<void, WriteError> prepare_lookup() {
    auto st = c_.cached("SELECT seq, line = ?2 FROM events WHERE event_id = ?1");
    if (!st) return Err(store_failure(at(store_, st.error())));
    lookup_ = *st;
    rewind_lookup_.emplace(lookup_);
    lookup_->bind(1, e_.event_id).bind(2, e_.stored);
    return {};
  }

  // event_id is unique: one row at most, telling a repeat (true) from a
  // collision; false when no row carries the id.
  Result<bool, WriteError> repeat_or_collision() {
    if (!lookup_) JIV_TRY(prepare_lookup());
    auto found = lookup_->step();
    if (!found) return Err(store_failure(at(store_, found.error())));
    if (!*found) {
      lookup_->reset();
      return false;
    }
    bool same_line = lookup_->col_int(1) != 0 || e_.id_names_event;
    rec_.seq = lookup_->col_int(0);
    lookup_->reset();
    if (!same_line) return Err(collision());
    return true;
  }

  WriteError collision() const {
    return WriteError{
        StoreError{display(store_) + ": identity collision on event_id " + e_.event_id + ": stored envelope differs",
                   false},
        true};
  }
  WriteError no_row_carries_id() const {
    return WriteError{
        StoreError{display(store_) + ": readback failed after append: no row carries event_id " + e_.event_id, false},
        true};
  }

  Conn& c_;
  const fs::path& store_;
  const Checked& e_;
  bool gated_ = false;
  std::optional<std::string> scope_;
  RowInput row_;
  store_conn::Stmt* lookup_ = nullptr;
  std::optional<store_conn::Rewind> rewind_lookup_;
  store_conn::Stmt* insert_ = nullptr;
  std::optional<store_conn::Rewind> rewind_insert_;
  AppendReceipt rec_;
};

Result<Conn, WriteError> open_for_append(const fs::path& store) {
  if (fs::path parent = store.parent_path(); !parent.empty()) {
    std::error_code ec;
    private_mode::create_private_directories(parent, ec);
    if (ec) return Err(store_failure(StoreError{display(store) + ": " + ec.message(), false}));
  }
  auto conn = open_store(store);
  if (!conn) return Err(store_failure(std::move(conn).error()));
  return std::move(*conn);
}

// The connections this thread's SharedAppendConnections scope keeps, one per
// store, each with the file (device and inode) it was opened on.
struct KeptAppend {
  fs::path store;
  Conn conn;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct AppendScope {
  pid_t owner = 0;
  int depth = 0;
  std::vector<std::unique_ptr<KeptAppend>> kept;

  bool active() const { return depth > 0 && owner == ::getpid(); }
};

AppendScope& append_scope() {
  thread_local AppendScope scope;
  return scope;
}

void drop_kept(const fs::path& store) {
  auto& kept = append_scope().kept;
  std::erase_if(kept, [&](const auto& k) { return k->store == store; });
}

// The connection one try of an append works on. Inside a scope it is the one
// kept for the store while the path still names the file it was opened on
// (else a fresh one, then kept); outside, a fresh one held in `own`.
Result<Conn*, WriteError> append_connection(const fs::path& store, std::optional<Conn>& own) {
  auto& scope = append_scope();
  if (!scope.active()) {
    JIV_ASSIGN_OR_RETURN(auto conn, open_for_append(store));
    own.emplace(std::move(conn));
    return &*own;
  }
  struct stat st {};
  const bool present = ::stat(store.c_str(), &st) == 0;
  for (auto& k : scope.kept)
    if (k->store == store) {
      if (present && k->dev == st.st_dev && k->ino == st.st_ino && k->conn.autocommit()) return &k->conn;
      drop_kept(store);
      break;
    }
  JIV_ASSIGN_OR_RETURN(auto conn, open_for_append(store));
  if (::stat(store.c_str(), &st) != 0) {
    own.emplace(std::move(conn));
    return &*own;
  }
  scope.kept.push_back(std::make_unique<KeptAppend>(KeptAppend{store, std::move(conn), st.st_dev, st.st_ino}));
  return &scope.kept.back()->conn;
}

// Runs one try on the store's connection; a kept one that failed is closed, so
// the next try opens its own as it would outside a scope.
template <typename Try>
auto on_append_connection(const fs::path& store, const Try& attempt)
    -> decltype(attempt(std::declval<Conn&>())) {
  std::optional<Conn> own;
  auto conn = append_connection(store, own);
  if (!conn) return Err(std::move(conn).error());
  auto r = attempt(**conn);
  if (!r && !own) drop_kept(store);
  return r;
}

// One transaction of a single append. Everything that needs no lock is
// compiled and bound before BEGIN IMMEDIATE: the write lock every other writer
// waits on then covers only the repeat check, the observation gate and the insert.
Result<AppendReceipt, WriteError> commit_one_on(Conn& conn, const fs::path& store, const Checked& e) {
  EnvelopeWrite w(conn, store, e);
  JIV_TRY(w.prepare());
  auto tx = store_conn::Txn::begin_immediate(conn);
  if (!tx) return Err(store_failure(at(store, tx.error())));
  JIV_ASSIGN_OR_RETURN(auto rec, w.run());
  if (auto r = tx->commit(); !r) return Err(store_failure(at(store, r.error())));
  return rec;
}

Result<AppendReceipt, WriteError> commit_one(const fs::path& store, const Checked& e) {
  return on_append_connection(store, [&](Conn& conn) { return commit_one_on(conn, store, e); });
}

// One transaction of a batch: every envelope's write in order under one lock,
// one commit; the place of a refused envelope when one is refused.
Result<std::vector<AppendReceipt>, BatchError> commit_all_on(Conn& conn, const fs::path& store,
                                                             const std::vector<Checked>& all) {
  auto whole = [](WriteError e) { return BatchError{std::nullopt, std::move(e.error)}; };
  auto tx = store_conn::Txn::begin_immediate(conn);
  if (!tx) return Err(BatchError{std::nullopt, at(store, tx.error())});
  std::vector<AppendReceipt> receipts;
  receipts.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto refused = [&](WriteError e) {
      return e.of_envelope ? BatchError{i, std::move(e.error)} : whole(std::move(e));
    };
    EnvelopeWrite w(conn, store, all[i]);
    if (auto ready = w.prepare(); !ready) return Err(refused(std::move(ready).error()));
    auto done = w.run();
    if (!done) return Err(refused(std::move(done).error()));
    receipts.push_back(std::move(*done));
  }
  if (auto r = tx->commit(); !r) return Err(BatchError{std::nullopt, at(store, r.error())});
  return receipts;
}

Result<std::vector<AppendReceipt>, BatchError> commit_all(const fs::path& store, const std::vector<Checked>& all) {
  std::optional<Conn> own;
  auto conn = append_connection(store, own);
  if (!conn) return Err(BatchError{std::nullopt, std::move(conn).error().error});
  auto r = commit_all_on(**conn, store, all);
  if (!r && !own) drop_kept(store);
  return r;
}

// A store held by another writer past SQLite's own busy wait gets two more
// tries; every try opens its own connection.
template <typename Attempt, typename Busy>
auto with_retries(const Attempt& attempt, const Busy& busy) {
  static constexpr std::chrono::milliseconds kBackoff[] = {std::chrono::milliseconds(250),
                                                           std::chrono::milliseconds(500)};
  for (int n = 0;; ++n) {
    auto r = attempt();
    if (r || !busy(r.error()) || n == 2) return r;
    if (const auto& pause = internal::append_retry_pause())
      pause(kBackoff[n]);
    else
      std::this_thread::sleep_for(kBackoff[n]);
  }
}

}  // namespace

void set_append_retry_pause(std::function<void(std::chrono::milliseconds)> pause) {
  internal::append_retry_pause() = std::move(pause);
}

namespace {

// Appends what this thread holds, one batch per store in the order the stores
// were first named. A batch refused for one of its events is appended one by
// one, so the others are stored as they would have been alone.
void append_held() {
  auto held = std::move(internal::held_lines().lines);
  internal::held_lines().lines.clear();
  if (held.empty()) return;
  struct Group {
    fs::path store, journal;
    std::vector<std::string> lines;
  };
  std::vector<Group> groups;
  const fs::path* last_journal = nullptr;
  Group* last = nullptr;
  for (auto& [journal, line] : held) {
    // A pass names one journal again and again: its store is worked out once.
    if (!last_journal || *last_journal != journal) {
      last_journal = &journal;
      last = nullptr;
      auto store = try_store_path(journal);
      if (!store) continue;  // the same refusal alone, and nothing to record it in
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.store == *store; });
      if (g == groups.end()) g = groups.insert(groups.end(), Group{*store, journal, {}});
      last = &*g;
    }
    if (last) last->lines.push_back(std::move(line));
  }
  for (const auto& g : groups) {
    auto r = append_envelopes(g.journal, g.lines);
    if (r || !r.error().index) continue;
    for (const auto& line : g.lines) (void)append_envelope(g.journal, line);
  }
}

}  // namespace

SharedAppendConnections::SharedAppendConnections() {
  auto& scope = append_scope();
  // A scope a forked child inherited is its parent's: the child starts its own.
  if (scope.owner != ::getpid()) {
    scope.kept.clear();
    scope.depth = 0;
    scope.owner = ::getpid();
  }
  ++scope.depth;
}

SharedAppendConnections::~SharedAppendConnections() {
  auto& scope = append_scope();
  if (scope.owner != ::getpid()) return;
  if (--scope.depth > 0) return;
  scope.kept.clear();
}

std::size_t SharedAppendConnections::kept() { return append_scope().active() ? append_scope().kept.size() : 0; }

AppendBatch::AppendBatch() { ++internal::held_lines().depth; }

AppendBatch::~AppendBatch() {
  if (--internal::held_lines().depth > 0) return;
  try {
    append_held();
  } catch (const std::exception& e) {
    // A scope may end while an exception unwinds; nothing may leave here.
    std::fprintf(stderr, "jiv: held events not appended: %s\n", e.what());
  }
}

void append_or_hold(const fs::path& journal, std::string line) {
  auto& held = internal::held_lines();
  if (held.depth > 0) {
    held.lines.emplace_back(journal, std::move(line));
    return;
  }
  (void)append_envelope(journal, line);
}

namespace {

Result<AppendReceipt, StoreError> append_checked(const fs::path& journal, std::string_view line,
                                                 const std::optional<std::string>& given_id, bool id_names_event) {
  // What this thread holds was journaled first, so it is stored first.
  if (!internal::held_lines().lines.empty()) append_held();
  JIV_ASSIGN_OR_RETURN(const fs::path store, try_store_path(journal));
  JIV_ASSIGN_OR_RETURN(Checked e, check_envelope(display(store), line, given_id));
  e.id_names_event = id_names_event;
  auto r = with_retries([&] { return commit_one(store, e); }, [](const WriteError& w) { return w.error.busy; });
  if (r) return std::move(*r);
  StoreError last = std::move(r.error().error);
  report_lost_row(store, e.type, last.message());
  if (corrupt_image(last.message())) return Err(StoreError{refuse_corrupt_store(store, last.message())});
  return Err(std::move(last));
}

}  // namespace

Result<AppendReceipt, StoreError> append_envelope(const fs::path& journal, std::string_view line,
                                                  const std::optional<std::string>& given_id) {
  return append_checked(journal, line, given_id, false);
}

Result<AppendReceipt, StoreError> append_envelope_once(const fs::path& journal, std::string_view line,
                                                       const std::string& event_id) {
  return append_checked(journal, line, event_id, true);
}

Result<std::optional<std::string>, StoreError> stored_event_id(const fs::path& journal, std::string_view line) {
  JIV_ASSIGN_OR_RETURN(const fs::path store, try_store_path(journal));
  std::error_code ec;
  if (!fs::exists(store, ec)) return std::optional<std::string>{};
  JIV_ASSIGN_OR_RETURN(auto c, open_store(store));
  // The text and its hash as check_envelope makes them for the append.
  const std::string_view stored = text::trim(line, text::Blanks::Unicode);
  const auto digest = sha256(stored);
  auto fail = [&](const store_conn::SqlError& e) { return StoreError{display(store) + ": " + e.message()}; };
  auto st = c.prepare("SELECT event_id, line FROM events WHERE row_hash = ?1");
  if (!st) return Err(fail(st.error()));
  st->bind_blob(1, digest.data(), digest.size());
  auto row = st->step();
  if (!row) return Err(fail(row.error()));
  if (!*row) return std::optional<std::string>{};
  if (st->col_view(1) != stored) return Err(StoreError{display(store) + ": row hash matched a different envelope"});
  return std::optional<std::string>(st->col_text(0));
}

Result<std::vector<AppendReceipt>, BatchError> append_envelopes(const fs::path& journal,
                                                                std::span<const std::string> lines) {
  if (lines.empty()) return std::vector<AppendReceipt>{};
  if (!internal::held_lines().lines.empty()) append_held();
  auto store = try_store_path(journal);
  if (!store) return Err(BatchError{std::nullopt, std::move(store).error()});
  const std::string s = display(*store);
  std::vector<Checked> all;
  all.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto e = check_envelope(s, lines[i], std::nullopt);
    if (!e) return Err(BatchError{i, std::move(e).error()});
    all.push_back(std::move(*e));
  }
  auto r = with_retries([&] { return commit_all(*store, all); }, [](const BatchError& b) { return b.error.busy; });
  if (r || r.error().index) return r;
  // The store itself could not take the batch: every event in it is lost.
  const std::string& why = r.error().error.text;
  for (const auto& e : all) report_lost_row(*store, e.type, why);
  if (corrupt_image(why)) return Err(BatchError{std::nullopt, StoreError{refuse_corrupt_store(*store, why)}});
  return r;
}

}  // namespace jiv::event_store
