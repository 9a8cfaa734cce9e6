// The node-row pipeline of the work graph store: pure transformations and
// readings of rows that the caller owns. No lock, no I/O.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/parallel/slices.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/model/model.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/prior_statuses.h"
#include "graph/store/internal/process_state.h"
#include "graph/store/internal/row_pipeline.h"
#include "graph/store/internal/spare_rows.h"
#include "graph/store/members.h"
#include "graph/store/node_state.h"
#include "os/env/env.h"

namespace jiv::graph_store {

// The helpers the three row-pipeline units share.
using namespace row_pipeline;

// ---- Row helpers ----------------------------------------------------------------

size_t char_count(std::string_view s) {
  // next_char moves i past one character, so the result counts characters, not bytes.
  size_t n = 0, i = 0;
  while (i < s.size()) {
    next_char(s, i);
    ++n;
  }
  return n;
}

std::string debug_quote(std::string_view s) { return backlog::model::quoted(s); }

// The text is copied out, so the result outlives the row. A missing key and a value that is not
// text both give nullopt.
std::optional<std::string> s_str(const Json& row, std::string_view key) {
  if (auto s = str_at(row, key)) return *s;
  return std::nullopt;
}

std::optional<std::string> entry_id(const Json& row) { return s_str(row, "id"); }

// This one points into the row itself, so it holds only until the row is changed or destroyed.
const std::string* entry_id_ref(const Json& row) { return str_at(row, "id"); }

// The index holds pointers into rows, so rows must not grow, shrink or move while it is in use.
// Rows without a text id are left out, and of two rows with the same id the later one wins,
// whereas find_row returns the earlier.
IdIndex index_by_id(const Rows& rows) {
  IdIndex idx;
  idx.reserve(rows.size());
  for (const auto& r : rows)
    if (auto id = str_at(r, "id")) idx[*id] = &r;
  return idx;
}

void let_go_rows(Rows&& rows) { spare_rows::let_go(std::move(rows)); }

std::unordered_set<std::string> id_set(const Rows& rows) {
  std::unordered_set<std::string> ids;
  for (const auto& r : rows)
    if (auto id = str_at(r, "id")) ids.insert(*id);
  return ids;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  auto ca = std::filesystem::canonical(a, ea);
  auto cb = std::filesystem::canonical(b, eb);
  // canonical fails for a path that does not exist, so resolved forms are compared only when both
  // succeed. Otherwise the spelling decides: "a/./b" equals "a/b", but "a/../b" does not equal
  // "b".
  if (!ea && !eb) return ca == cb;
  // Component by component as given; "." steps carry no meaning.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> v;
    for (const auto& c : p) {
      std::string s = c.string();
      // A trailing slash yields an empty last component; dropping it makes "a/b/" equal "a/b".
      if (s == "." || s.empty()) continue;
      v.push_back(s);
    }
    return v;
  };
  return parts(a) == parts(b);
}

Json* find_row(Rows& rows, std::string_view id) {
  for (auto& r : rows)
    if (auto s = str_at(r, "id"); s && *s == id) return &r;
  return nullptr;
}

const Json* find_row(const Rows& rows, std::string_view id) {
  for (const auto& r : rows)
    if (auto s = str_at(r, "id"); s && *s == id) return &r;
  return nullptr;
}

// A missing key and a JSON null both count as unset, while an empty text, false or 0 counts as
// set.
bool is_set(const Json& row, std::string_view key) {
  auto v = at(row, key);
  return v && !v->is_null();
}

void set_key(Json& row, std::string_view key, Json value) { row[std::string(key)] = std::move(value); }

Json json_receipt(std::string_view kind, std::string_view node, std::string_view blocker, std::string_view reason) {
  Json r = Json::object();
  r["kind"] = std::string(kind);
  r["node"] = std::string(node);
  r["blocker"] = std::string(blocker);
  r["reason"] = std::string(reason);
  return r;
}

// ---- Lock fields and ages ----------------------------------------------------------

double hours_setting(const char* text, double fallback) {
  if (!text || !*text) return fallback;
  std::string_view v(text);
  // strtod skips leading blanks by itself, so a text such as " 3" has to be turned away before the
  // call.
  if (text::is_unicode_space(static_cast<unsigned char>(v.front())) ||
      text::is_unicode_space(static_cast<unsigned char>(v.back())))
    return fallback;
  if (v.find_first_of("xX(") != std::string_view::npos) return fallback;  // no hex floats or nan(...)
  char* end = nullptr;
  double d = std::strtod(text, &end);
  // The number must use up the whole text: "2.5" gives 2.5, while "2h" stops at the h and gives
  // the fallback.
  if (end != text + v.size()) return fallback;
  return d;
}

double lock_ttl_hours() {
  // The environment is read on the first call only; a later change to the variable has no effect
  // in a running process.
  static const double v = hours_setting(env::var("TASK_LOCK_TTL_HOURS").value_or("").c_str(), 2.0);
  return v;
}

double do_ttl_hours() {
  static const double v = hours_setting(env::var("TASK_DO_TTL_HOURS").value_or("").c_str(), 12.0);
  return v;
}

std::optional<double> age_hours(std::string_view time_text) {
  auto t = time_text::parse_rfc3339(replace_z(time_text));
  if (!t) return std::nullopt;
  // The age is cut to whole seconds before the division, so 5400 seconds give 1.5. A time in the
  // future gives a negative age.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(time_text::Clock::now() - *t).count();
  return static_cast<double>(secs) / 3600.0;
}

namespace row_pipeline {

// Makes locked_by the authority on who holds the row and brings the other lock fields into line
// with it. An open row with only session_id "ses_1" gains locked_by "ses_1"; a completed one gains
// a null locked_by and keeps its session_id.
void normalize_row_lock_fields(Json& r) {
  if (!r.is_object()) return;
  // One pass finds the five members; a missing one is appended afterwards, in
  // the order locked_by, session_id, locked_by_harness, locked_by_harness_session.
  auto& members = r.get_ref<Json::object_t&>();
  static constexpr std::string_view kKeys[] = {"locked_by", "session_id", "completed_at", "locked_by_harness",
                                               "locked_by_harness_session"};
  // The names are bound by position, so their order must match kKeys. They point into members, and
  // appending could move what they point to; new values therefore wait in the add_ variables until
  // every write through these pointers is done.
  auto [locked_by, session_id, completed_at, harness, harness_session] = find_members(members, kKeys);
  bool completed = completed_at && !completed_at->is_null();
  std::optional<Json> add_locked_by, add_session, add_harness, add_harness_session;
  // A session_id stands in for a missing locked_by only while the row is not completed, so
  // finished work does not become locked again.
  if (!locked_by) add_locked_by = completed || !session_id ? Json(nullptr) : *session_id;
  const Json& holder = locked_by ? *locked_by : *add_locked_by;
  if (!holder.is_null()) {
    if (session_id)
      *session_id = holder;
    else
      add_session = holder;
  } else {
    // Without a holder, an open row loses its session_id too, but a completed row keeps whatever
    // it had.
    if (!completed) {
      if (session_id)
        *session_id = nullptr;
      else
        add_session = Json(nullptr);
    }
    // The harness fields are cleared only when nobody holds the row; with a holder they are
    // neither changed nor added.
    if (harness)
      *harness = nullptr;
    else
      add_harness = Json(nullptr);
    if (harness_session)
      *harness_session = nullptr;
    else
      add_harness_session = Json(nullptr);
  }
  if (add_locked_by) members.emplace_back("locked_by", std::move(*add_locked_by));
  if (add_session) members.emplace_back("session_id", std::move(*add_session));
  if (add_harness) members.emplace_back("locked_by_harness", std::move(*add_harness));
  if (add_harness_session) members.emplace_back("locked_by_harness_session", std::move(*add_harness_session));
}

}  // namespace row_pipeline

void normalize_lock_fields(Rows& rows) {
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        // Each row is touched by exactly one slice and depends on no other row, so the slices need
        // no lock.
        for (size_t i = b; i < e; ++i) normalize_row_lock_fields(rows[i]);
      },
      slices::kLightSplitFrom);
}

// Either holder field is enough to make the timestamp matter; a row with neither is "fresh"
// whatever its times say.
std::string lock_timestamp_quality(const Json& row) {
  if (!is_set(row, "locked_by") && !is_set(row, "session_id")) return "fresh";
  const std::string* t = str_at(row, "locked_at");
  // claimed_at is used only when locked_at is absent or not text. A locked_at that is text but
  // cannot be parsed gives "unreadable" without trying claimed_at.
  if (!t) t = str_at(row, "claimed_at");
  if (!t) return "unreadable";
  auto age = age_hours(*t);
  if (!age) return "unreadable";
  // The limit itself is still fresh: with 2 hours, 7200 seconds is "fresh" and 7201 is "old".
  return *age > lock_ttl_hours() ? "old" : "fresh";
}

// Ids starting with "ses_" keep their case; others are lowered in ASCII letters only, so "AB-12"
// becomes "ab-12". The index is built with the same rule, and lookups find nothing if the two
// differ.
std::string work_state_key(std::string_view session_id) {
  if (session_id.substr(0, 4) == "ses_") return std::string(session_id);
  std::string k(session_id);
  for (auto& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

WorkState work_state(const SessionIndex& index, std::string_view session_id) {
  WorkState ws;
  // The keys in the index were trimmed when it was built, so session_id must arrive without
  // surrounding blanks.
  auto it = index.find(work_state_key(session_id));
  if (it == index.end() || it->second.empty()) return ws;
  for (const auto& [id, status] : it->second) {
    // The first entry that is not "done" decides, and even an empty status counts as such. As
    // sessions_index_with puts open sessions first and later starts before earlier ones, entries a
    // done, b ready, c ready give b.
    if (status != "done") {
      ws.kind = WorkState::Kind::Working;
      ws.node_id = id;
      ws.status = status;
      return ws;
    }
  }
  ws.kind = WorkState::Kind::AllDone;
  // A node with several sessions under this id is listed once for each of them.
  for (const auto& p : it->second) ws.done_ids.push_back(p.first);
  return ws;
}

// ---- Predicates --------------------------------------------------------------------

bool is_open_entry(const Json& row) {
  if (is_set(row, "completed_at")) return false;
  auto sb = str_at(row, "superseded_by");
  if (!sb || sb->empty()) return true;
  // A superseded row without a supersession object is closed at once; with one, it stays open
  // until verified_at is set.
  auto sup = at(row, "supersession");
  if (!sup || !sup->is_object()) return false;
  auto va = sup->find("verified_at");
  return va == sup->end() || va->is_null();
}

// This is not the opposite of is_open_entry: a row whose supersession is not yet verified is both
// open and terminal, because superseded_by alone is enough here.
bool is_terminal_entry(const Json& row) {
  if (!row.is_object()) return false;
  auto st = str_at(row, "status");
  if (st && (*st == "done" || *st == "superseded")) return true;
  if (is_set(row, "superseded_by")) return true;
  // Other kinds of deferral are not terminal by status, but the completed_at test below still
  // applies to them.
  if (st && *st == "deferred") {
    auto kind = str_at(row, "deferred_kind");
    if (kind && (*kind == "retracted" || *kind == "wont_do")) return true;
  }
  auto ca = str_at(row, "completed_at");
  if (!ca || ca->empty()) return false;
  // The prefix "deferred:" has nine characters, so a shorter text cannot carry it. A completed_at
  // that starts with the prefix does not make the row terminal.
  if (ca->size() < 9) return true;
  return ca->rfind("deferred:", 0) != 0;
}

bool is_open_phase_row(const Json& s, std::string_view phase) {
  auto p = str_at(s, "phase");
  if (!p || *p != phase) return false;
  for (const char* k : {"harness", "session_id", "started_at"}) {
    auto v = str_at(s, k);
    if (!v || text::trim(*v, text::Blanks::Unicode).empty()) return false;
  }
  // The mere presence of ended_at closes the session, even when its value is null.
  return !s.contains("ended_at");
}

std::optional<std::pair<std::string, std::string>> open_do_quality_and_holder(const Json& row) {
  auto sessions = at(row, "sessions");
  if (!sessions || !sessions->is_array()) return std::nullopt;
  std::optional<std::string> unreadable;
  for (const auto& s : *sessions) {
    if (!is_open_phase_row(s, "execute")) continue;
    std::string started = s_str(s, "started_at").value_or("");
    std::string sid = s_str(s, "session_id").value_or("");
    auto age = age_hours(started);
    if (age) {
      // An old session is returned at once and so outranks an unreadable one met earlier; only the
      // first unreadable holder is remembered. Nullopt means that there is no open execute session
      // or that all of them are within the limit.
      if (*age > do_ttl_hours()) return std::make_pair(std::string("old"), sid);
    } else if (!unreadable) {
      unreadable = sid;
    }
  }
  if (unreadable) return std::make_pair(std::string("unreadable"), *unreadable);
  return std::nullopt;
}

SessionIndex sessions_index_with(const Rows& rows, bool include_ship) {
  struct Entry {
    bool closed;
    std::string started;
    std::string id;
    std::string status;
  };
  std::map<std::string, std::vector<Entry>> lists;
  for (const auto& r : rows) {
    auto id = str_at(r, "id");
    if (!id) continue;
    std::string status = s_str(r, "status").value_or("");
    auto sessions = at(r, "sessions");
    if (!sessions || !sessions->is_array()) continue;
    for (const auto& s : *sessions) {
      auto sid = str_at(s, "session_id");
      if (!sid) continue;
      auto trimmed = text::trim(*sid, text::Blanks::Unicode);
      if (trimmed.empty()) continue;
      auto phase = str_at(s, "phase");
      bool closed;
      // A ship session counts as closed whether or not it has ended_at, so it sorts behind open
      // work.
      if (phase && *phase == "ship") {
        if (!include_ship) continue;
        closed = true;
      } else {
        closed = s.contains("ended_at");
      }
      std::string key =
          trimmed.size() >= 4 && trimmed.substr(0, 4) == "ses_" ? std::string(trimmed) : work_state_key(trimmed);
      if (trimmed.substr(0, 4) == "ses_" && trimmed.size() < 4) key = work_state_key(trimmed);
      // The status stored is the node's, not the session's, so each session of a node carries the
      // same one.
      lists[key].push_back(Entry{closed, s_str(s, "started_at").value_or(""), *id, status});
    }
  }
  SessionIndex index;
  for (auto& [key, entries] : lists) {
    // Open sessions come first, then later starts. The times are compared as text, which follows
    // real time only for stamps of one format and offset. Ties keep row order, and a missing start
    // sorts last within its group.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.closed != b.closed) return !a.closed;
      return a.started > b.started;
    });
    auto& out = index[key];
    for (auto& e : entries) out.emplace_back(std::move(e.id), std::move(e.status));
  }
  return index;
}

// ---- Readiness ---------------------------------------------------------------------

Blocker effective_blocker(const Json& row, std::string_view id, const IdIndex& index) {
  auto sb = str_at(row, "superseded_by");
  if (!sb) return Blocker{&row, std::string(id)};
  std::string target = *sb;
  for (int lookup = 1;; ++lookup) {
    auto it = index.find(target);
    if (it == index.end()) return Blocker{nullptr, target};
    // The bound ends cycles: with A and B superseding each other, a walk from A finds B on odd
    // lookups and A on even ones, and gives up on the eighth with A. At most seven replacements
    // are followed.
    if (lookup == 8) return Blocker{nullptr, target};
    auto next = str_at(*it->second, "superseded_by");
    if (!next) return Blocker{it->second, target};
    target = *next;
  }
}

// The first unfinished dependency in list order decides the verdict, and later ones are not looked
// at. Entries that are not text are skipped.
Readiness compute_readiness(const Json& row, const IdIndex& index) {
  auto deps = at(row, "blocked_by");
  if (!deps || !deps->is_array() || deps->empty()) return {"ready", std::nullopt};
  for (const auto& d : *deps) {
    if (!d.is_string()) continue;
    const auto& dep = d.get_ref<const std::string&>();
    auto it = index.find(dep);
    if (it == index.end()) return {"unknown-dep", dep};
    // A dependency that is itself completed is satisfied, whatever superseded it, so this test
    // comes before the chain is followed.
    if (is_set(*it->second, "completed_at")) continue;
    auto b = effective_blocker(*it->second, dep, index);
    if (!b.row) return {"unknown-dep", b.id};
    if (is_set(*b.row, "completed_at")) continue;
    auto st = str_at(*b.row, "status");
    if (is_set(*b.row, "deferred_at") || (st && *st == "deferred")) return {"blocked-by-deferred", b.id};
    // The id reported is the replacement's: if "a" was superseded by the unfinished "b", a row
    // blocked by "a" gets "blocked-by" with "b".
    return {"blocked-by", b.id};
  }
  return {"ready", std::nullopt};
}

ReadinessStatus readiness_status(const Json& row, const IdIndex& index) {
  auto st = str_at(row, "status");
  // These statuses stand as stored, and their blockers are not consulted.
  if (st && (*st == "done" || *st == "deferred" || *st == "in_review" || *st == "superseded"))
    return {*st, std::nullopt};
  auto v = compute_readiness(row, index);
  // A ready row keeps its stored status, or null if it has none, and its reason is cleared.
  // Otherwise the verdict and id are joined, as in "blocked-by:b".
  if (v.verdict == "ready") return {st ? std::optional<std::string>(*st) : std::nullopt, std::nullopt};
  return {"blocked", v.id ? v.verdict + ":" + *v.id : v.verdict};
}

namespace row_pipeline {

// Writes one row's overlay: its status and `blocked_reason` as `c` has them.
void write_overlay(Json& row, ReadinessStatus& c) {
  if (!row.is_object()) return;
  // Both members are found in one pass; a missing one is appended, status first.
  auto& members = row.get_ref<Json::object_t&>();
  static constexpr std::string_view kKeys[] = {"status", "blocked_reason"};
  auto [status, reason] = find_members(members, kKeys);
  // A member that already holds its value is left as it is.
  auto holds = [](const Json* member, const std::optional<std::string>& want) {
    if (!member) return false;
    if (!want) return member->is_null();
    return member->is_string() && member->get_ref<const std::string&>() == *want;
  };
  // Both comparisons must come before the next lines, which move the texts out of c. A missing
  // member never counts as held, so its value is always built for the append.
  bool keep_status = holds(status, c.status), keep_reason = holds(reason, c.reason);
  Json status_value = keep_status ? Json() : c.status ? Json(std::move(*c.status)) : Json(nullptr);
  Json reason_value = keep_reason ? Json() : c.reason ? Json(std::move(*c.reason)) : Json(nullptr);
  // Existing members are written before anything is appended, since an append could move them and
  // leave these pointers dangling.
  if (status && !keep_status) *status = std::move(status_value);
  if (reason && !keep_reason) *reason = std::move(reason_value);
  if (!status) members.emplace_back("status", std::move(status_value));
  if (!reason) members.emplace_back("blocked_reason", std::move(reason_value));
}

}  // namespace row_pipeline

void apply_readiness_overlay(Rows& rows) {
  // Only a row with blockers looks other rows up; without any, no index is
  // built. The rows are looked over in slices: finding none means reading
  // every row, each met here for the first time since it was built.
  std::atomic<bool> any_blockers = false;
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        // The flag only cuts the search short, so relaxed order is enough: a slice that sees it
        // late merely reads more rows.
        for (size_t i = b; i < e && !any_blockers.load(std::memory_order_relaxed); ++i) {
          auto deps = at(rows[i], "blocked_by");
          if (deps && deps->is_array() && !deps->empty()) any_blockers = true;
        }
      },
      slices::kLightSplitFrom);
  const IdIndex index = any_blockers ? index_by_id(rows) : IdIndex{};
  // Every status is worked out before any is written; both passes go in slices.
  std::vector<ReadinessStatus> computed(rows.size());
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        // readiness_status may read rows that belong to other slices, so writing in this pass
        // would race with those reads.
        for (size_t i = b; i < e; ++i)
          if (rows[i].is_object()) computed[i] = readiness_status(rows[i], index);
      },
      slices::kLightSplitFrom);
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) write_overlay(rows[i], computed[i]);
      },
      slices::kLightSplitFrom);
}

// Undoes the overlay: a row blocked with a non-empty reason gets back its status from stored. If
// "in_progress" had become "blocked" with "blocked-by:b", it returns to "in_progress". The
// blocked_reason itself is left in place.
void underive_blocked(Rows& rows, const Rows& stored) {
  IdIndex index;
  bool indexed = false;
  for (auto& r : rows) {
    auto st = str_at(r, "status");
    if (!st || *st != "blocked") continue;
    auto reason = str_at(r, "blocked_reason");
    // A blocked status without a reason text is not treated as derived, and stays.
    if (!reason || reason->empty()) continue;
    // The index is built on first need, so a batch with no derived block costs no pass over
    // stored.
    if (!indexed) {
      index = index_by_id(stored);
      indexed = true;
    }
    // "ready" is the result when the row has no id, has no stored row, or the stored status is
    // missing or itself "blocked".
    std::string restored = "ready";
    if (auto id = str_at(r, "id")) {
      auto it = index.find(*id);
      if (it != index.end()) {
        auto s = str_at(*it->second, "status");
        if (s && *s != "blocked") restored = *s;
      }
    }
    r["status"] = restored;
  }
}

// Does the same without an id index: twin[k] is the position in stored of the row that matches
// rows[k]. If the lengths differ, the pairing cannot be used and the lookup by id takes over.
void underive_blocked_at(Rows& rows, const Rows& stored, const std::vector<size_t>& twin) {
  if (twin.size() != rows.size()) return underive_blocked(rows, stored);
  for (size_t k = 0; k < rows.size(); ++k) {
    Json& r = rows[k];
    auto st = str_at(r, "status");
    if (!st || *st != "blocked") continue;
    auto reason = str_at(r, "blocked_reason");
    if (!reason || reason->empty()) continue;
    std::string restored = "ready";
    if (str_at(r, "id")) {
      // at throws when the position lies outside stored, so every derived-blocked row with an id
      // needs a valid twin; for other rows the entry is not read.
      auto s = str_at(stored.at(twin[k]), "status");
      if (s && *s != "blocked") restored = *s;
    }
    r["status"] = restored;
  }
}

}  // namespace jiv::graph_store
