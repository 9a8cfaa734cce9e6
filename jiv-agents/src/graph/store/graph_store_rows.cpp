// The node-row pipeline of the work graph store: pure transformations and
// readings of rows that the caller owns. No lock, no I/O.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/model/model.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/prior_statuses.h"
#include "graph/store/internal/process_state.h"
#include "graph/store/internal/slices.h"
#include "graph/store/members.h"
#include "graph/store/node_state.h"
#include "os/env/env.h"

namespace jiv::graph_store {

namespace {

// Decodes one UTF-8 scalar at s[i]; invalid bytes read as U+FFFD, one byte each.
char32_t next_char(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i += len;
  return cp;
}

bool is_blank(const Json& v) {
  return v.is_string() && text::trim(v.get_ref<const std::string&>(), text::Blanks::Unicode).empty();
}

std::string replace_z(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 6);
  for (char c : s) {
    if (c == 'Z')
      out += "+00:00";
    else
      out += c;
  }
  return out;
}

const std::string* str_at(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto v = find_member(row.get_ref<const Json::object_t&>(), key);
  if (!v || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

const Json* at(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  return find_member(row.get_ref<const Json::object_t&>(), key);
}

}  // namespace

// ---- Row helpers ----------------------------------------------------------------

size_t char_count(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    next_char(s, i);
    ++n;
  }
  return n;
}

std::string debug_quote(std::string_view s) { return backlog::model::quoted(s); }

std::optional<std::string> s_str(const Json& row, std::string_view key) {
  if (auto s = str_at(row, key)) return *s;
  return std::nullopt;
}

std::optional<std::string> entry_id(const Json& row) { return s_str(row, "id"); }

const std::string* entry_id_ref(const Json& row) { return str_at(row, "id"); }

IdIndex index_by_id(const Rows& rows) {
  IdIndex idx;
  idx.reserve(rows.size());
  for (const auto& r : rows)
    if (auto id = str_at(r, "id")) idx[*id] = &r;
  return idx;
}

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
  if (!ea && !eb) return ca == cb;
  // Component by component as given; "." steps carry no meaning.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> v;
    for (const auto& c : p) {
      std::string s = c.string();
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
  if (text::is_unicode_space(static_cast<unsigned char>(v.front())) ||
      text::is_unicode_space(static_cast<unsigned char>(v.back())))
    return fallback;
  if (v.find_first_of("xX(") != std::string_view::npos) return fallback;  // no hex floats or nan(...)
  char* end = nullptr;
  double d = std::strtod(text, &end);
  if (end != text + v.size()) return fallback;
  return d;
}

double lock_ttl_hours() {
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
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(time_text::Clock::now() - *t).count();
  return static_cast<double>(secs) / 3600.0;
}

namespace {

void normalize_row_lock_fields(Json& r) {
  if (!r.is_object()) return;
  // One pass finds the five members; a missing one is appended afterwards, in
  // the order locked_by, session_id, locked_by_harness, locked_by_harness_session.
  auto& members = r.get_ref<Json::object_t&>();
  static constexpr std::string_view kKeys[] = {"locked_by", "session_id", "completed_at", "locked_by_harness",
                                               "locked_by_harness_session"};
  auto [locked_by, session_id, completed_at, harness, harness_session] = find_members(members, kKeys);
  bool completed = completed_at && !completed_at->is_null();
  std::optional<Json> add_locked_by, add_session, add_harness, add_harness_session;
  if (!locked_by) add_locked_by = completed || !session_id ? Json(nullptr) : *session_id;
  const Json& holder = locked_by ? *locked_by : *add_locked_by;
  if (!holder.is_null()) {
    if (session_id)
      *session_id = holder;
    else
      add_session = holder;
  } else {
    if (!completed) {
      if (session_id)
        *session_id = nullptr;
      else
        add_session = Json(nullptr);
    }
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

}  // namespace

void normalize_lock_fields(Rows& rows) {
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) normalize_row_lock_fields(rows[i]);
      },
      slices::kLightSplitFrom);
}

std::string lock_timestamp_quality(const Json& row) {
  if (!is_set(row, "locked_by") && !is_set(row, "session_id")) return "fresh";
  const std::string* t = str_at(row, "locked_at");
  if (!t) t = str_at(row, "claimed_at");
  if (!t) return "unreadable";
  auto age = age_hours(*t);
  if (!age) return "unreadable";
  return *age > lock_ttl_hours() ? "old" : "fresh";
}

std::string work_state_key(std::string_view session_id) {
  if (session_id.substr(0, 4) == "ses_") return std::string(session_id);
  std::string k(session_id);
  for (auto& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

WorkState work_state(const SessionIndex& index, std::string_view session_id) {
  WorkState ws;
  auto it = index.find(work_state_key(session_id));
  if (it == index.end() || it->second.empty()) return ws;
  for (const auto& [id, status] : it->second) {
    if (status != "done") {
      ws.kind = WorkState::Kind::Working;
      ws.node_id = id;
      ws.status = status;
      return ws;
    }
  }
  ws.kind = WorkState::Kind::AllDone;
  for (const auto& p : it->second) ws.done_ids.push_back(p.first);
  return ws;
}

// ---- Predicates --------------------------------------------------------------------

bool is_open_entry(const Json& row) {
  if (is_set(row, "completed_at")) return false;
  auto sb = str_at(row, "superseded_by");
  if (!sb || sb->empty()) return true;
  auto sup = at(row, "supersession");
  if (!sup || !sup->is_object()) return false;
  auto va = sup->find("verified_at");
  return va == sup->end() || va->is_null();
}

bool is_terminal_entry(const Json& row) {
  if (!row.is_object()) return false;
  auto st = str_at(row, "status");
  if (st && (*st == "done" || *st == "superseded")) return true;
  if (is_set(row, "superseded_by")) return true;
  if (st && *st == "deferred") {
    auto kind = str_at(row, "deferred_kind");
    if (kind && (*kind == "retracted" || *kind == "wont_do")) return true;
  }
  auto ca = str_at(row, "completed_at");
  if (!ca || ca->empty()) return false;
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
      if (phase && *phase == "ship") {
        if (!include_ship) continue;
        closed = true;
      } else {
        closed = s.contains("ended_at");
      }
      std::string key =
          trimmed.size() >= 4 && trimmed.substr(0, 4) == "ses_" ? std::string(trimmed) : work_state_key(trimmed);
      if (trimmed.substr(0, 4) == "ses_" && trimmed.size() < 4) key = work_state_key(trimmed);
      lists[key].push_back(Entry{closed, s_str(s, "started_at").value_or(""), *id, status});
    }
  }
  SessionIndex index;
  for (auto& [key, entries] : lists) {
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
    if (lookup == 8) return Blocker{nullptr, target};
    auto next = str_at(*it->second, "superseded_by");
    if (!next) return Blocker{it->second, target};
    target = *next;
  }
}

Readiness compute_readiness(const Json& row, const IdIndex& index) {
  auto deps = at(row, "blocked_by");
  if (!deps || !deps->is_array() || deps->empty()) return {"ready", std::nullopt};
  for (const auto& d : *deps) {
    if (!d.is_string()) continue;
    const auto& dep = d.get_ref<const std::string&>();
    auto it = index.find(dep);
    if (it == index.end()) return {"unknown-dep", dep};
    if (is_set(*it->second, "completed_at")) continue;
    auto b = effective_blocker(*it->second, dep, index);
    if (!b.row) return {"unknown-dep", b.id};
    if (is_set(*b.row, "completed_at")) continue;
    auto st = str_at(*b.row, "status");
    if (is_set(*b.row, "deferred_at") || (st && *st == "deferred")) return {"blocked-by-deferred", b.id};
    return {"blocked-by", b.id};
  }
  return {"ready", std::nullopt};
}

ReadinessStatus readiness_status(const Json& row, const IdIndex& index) {
  auto st = str_at(row, "status");
  if (st && (*st == "done" || *st == "deferred" || *st == "in_review" || *st == "superseded"))
    return {*st, std::nullopt};
  auto v = compute_readiness(row, index);
  if (v.verdict == "ready") return {st ? std::optional<std::string>(*st) : std::nullopt, std::nullopt};
  return {"blocked", v.id ? v.verdict + ":" + *v.id : v.verdict};
}

namespace {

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
  bool keep_status = holds(status, c.status), keep_reason = holds(reason, c.reason);
  Json status_value = keep_status ? Json() : c.status ? Json(std::move(*c.status)) : Json(nullptr);
  Json reason_value = keep_reason ? Json() : c.reason ? Json(std::move(*c.reason)) : Json(nullptr);
  if (status && !keep_status) *status = std::move(status_value);
  if (reason && !keep_reason) *reason = std::move(reason_value);
  if (!status) members.emplace_back("status", std::move(status_value));
  if (!reason) members.emplace_back("blocked_reason", std::move(reason_value));
}

}  // namespace

void apply_readiness_overlay(Rows& rows) {
  auto index = index_by_id(rows);
  // Every status is worked out before any is written; both passes go in slices.
  std::vector<ReadinessStatus> computed(rows.size());
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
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

void underive_blocked(Rows& rows, const Rows& stored) {
  IdIndex index;
  bool indexed = false;
  for (auto& r : rows) {
    auto st = str_at(r, "status");
    if (!st || *st != "blocked") continue;
    auto reason = str_at(r, "blocked_reason");
    if (!reason || reason->empty()) continue;
    if (!indexed) {
      index = index_by_id(stored);
      indexed = true;
    }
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
      auto s = str_at(stored.at(twin[k]), "status");
      if (s && *s != "blocked") restored = *s;
    }
    r["status"] = restored;
  }
}

// ---- Children and canonical form -------------------------------------------------------

namespace {

// One child summary before it is written: views into the rows, which are not
// written until every list is decided.
struct ChildSummary {
  const std::string* id;
  const Json* title;
  const Json* project;
  std::optional<std::string> status;
};

// True when `v` is a member value whose text equals that of `want` (null when
// absent): only nulls, strings and booleans are compared, anything else counts
// as changed, since equal numbers may still be written differently.
bool same_plain(const Json& v, const Json* want) {
  if (!want || want->is_null()) return v.is_null();
  if (v.type() != want->type()) return false;
  if (v.is_string() || v.is_boolean()) return v == *want;
  return false;
}

// True when the row's `children` member already holds exactly these summaries.
bool children_hold(const Json& row, const std::vector<ChildSummary>& kids) {
  auto it = row.find("children");
  if (it == row.end() || !it->is_array() || it->size() != kids.size()) return false;
  for (size_t k = 0; k < kids.size(); ++k) {
    const Json& c = (*it)[k];
    if (!c.is_object() || c.size() != 4) return false;
    auto m = c.get_ref<const Json::object_t&>().begin();
    const ChildSummary& want = kids[k];
    if (m[0].first != "id" || !m[0].second.is_string() || m[0].second.get_ref<const std::string&>() != *want.id)
      return false;
    if (m[1].first != "title" || !same_plain(m[1].second, want.title)) return false;
    if (m[2].first != "project" || !same_plain(m[2].second, want.project)) return false;
    if (m[3].first != "status") return false;
    if (want.status ? !(m[3].second.is_string() && m[3].second.get_ref<const std::string&>() == *want.status)
                    : !m[3].second.is_null())
      return false;
  }
  return true;
}

}  // namespace

namespace {

// Builds each listed row's child list from its summaries, sorted by id, and
// writes the lists that differ from those in place. `only` names the rows to
// look at; empty, every row. Every list is decided, and the changed ones
// built, before any row is written: the summaries view the rows' own texts,
// which a write that grows a row may move.
void write_child_lists(Rows& rows, std::vector<std::vector<ChildSummary>>& list_of, const std::vector<size_t>& only) {
  static const Json null_value = nullptr;
  const bool all = only.empty();
  const size_t n = all ? rows.size() : only.size();
  std::vector<std::optional<Json>> writes(n);
  slices::in_slices(
      n,
      [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) {
          const size_t i = all ? k : only[k];
          const Json& r = rows[i];
          if (!r.is_object()) continue;
          auto* kids = &list_of[i];
          std::stable_sort(kids->begin(), kids->end(),
                           [](const ChildSummary& a, const ChildSummary& b) { return *a.id < *b.id; });
          if (children_hold(r, *kids)) continue;
          Json list = Json::array();
          auto& items = list.get_ref<Json::array_t&>();
          items.reserve(kids->size());
          for (const auto& c : *kids) {
            Json child = Json::object();
            auto& members = child.get_ref<Json::object_t&>();
            members.reserve(4);
            members.emplace_back("id", *c.id);
            members.emplace_back("title", c.title ? *c.title : null_value);
            members.emplace_back("project", c.project ? *c.project : null_value);
            members.emplace_back("status", c.status ? Json(*c.status) : Json(nullptr));
            items.push_back(std::move(child));
          }
          writes[k] = std::move(list);
        }
      },
      slices::kLightSplitFrom);
  for (size_t k = 0; k < n; ++k) {
    if (!writes[k]) continue;
    Json& r = rows[all ? k : only[k]];
    if (auto it = r.find("children"); it != r.end())
      *it = std::move(*writes[k]);
    else
      r.get_ref<Json::object_t&>().emplace_back("children", std::move(*writes[k]));
  }
}

// Writes again the child lists of the rows holding one of `parents` (the
// first row of an id takes its summaries in `kept`, the others an empty list)
// and of the rows `look` marks; `id_of(i)` is row i's id, or null.
template <class IdOf>
void write_lists_of_parents(Rows& rows, const std::unordered_set<std::string_view>& parents,
                            std::unordered_map<std::string_view, std::vector<ChildSummary>>& kept,
                            std::vector<char> look, const IdOf& id_of) {
  std::vector<std::vector<ChildSummary>> list_of(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string* id = id_of(i);
    if (!id || !parents.count(*id)) continue;
    look[i] = 1;
    if (auto it = kept.find(*id); it != kept.end()) {
      list_of[i] = std::move(it->second);
      kept.erase(it);
    }
  }
  std::vector<size_t> only;
  for (size_t i = 0; i < rows.size(); ++i)
    if (look[i]) only.push_back(i);
  if (!only.empty()) write_child_lists(rows, list_of, only);
}

// True when working out the readiness of a row with the blockers `deps` (its
// `blocked_by`, or null) may look up one of `ids`: every
// blocker and every link of its supersession chain is looked at, a superset of
// what the readiness itself reads. A row that looks up none of them reads the
// same rows before and after they change, so its readiness stays as it was.
bool readiness_may_read(const Json* deps, const IdIndex& index, const std::unordered_set<std::string_view>& ids) {
  if (!deps || !deps->is_array()) return false;
  for (const auto& d : *deps) {
    if (!d.is_string()) continue;
    std::string_view target = d.get_ref<const std::string&>();
    // The blocker itself, then up to eight links after it.
    for (int lookup = 0; lookup <= 8; ++lookup) {
      if (ids.count(target)) return true;
      auto it = index.find(target);
      if (it == index.end()) break;
      auto next = str_at(*it->second, "superseded_by");
      if (!next) break;
      target = *next;
    }
  }
  return false;
}

}  // namespace

void compute_children(Rows& rows) {
  auto index = index_by_id(rows);
  // Each row's own summary, worked out in slices: it reads the rows only.
  std::vector<std::optional<ChildSummary>> summary(rows.size());
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          const Json& r = rows[i];
          auto id = str_at(r, "id");
          auto parent = str_at(r, "parent");
          if (!id || !parent || *parent == *id || !index.count(*parent)) continue;
          summary[i] = ChildSummary{id, at(r, "title"), at(r, "project"), readiness_status(r, index).status};
        }
      },
      slices::kLightSplitFrom);
  std::unordered_map<std::string_view, std::vector<ChildSummary>> kept;
  for (size_t i = 0; i < rows.size(); ++i)
    if (summary[i]) kept[*str_at(rows[i], "parent")].push_back(std::move(*summary[i]));
  // Among rows that share an id, the first takes the children and the others
  // an empty list: which list each row gets is settled here, in row order, so
  // that the rows can then be looked at in slices.
  std::vector<std::vector<ChildSummary>> list_of(rows.size());
  for (size_t i = 0; i < rows.size() && !kept.empty(); ++i)
    if (auto id = str_at(rows[i], "id"))
      if (auto it = kept.find(*id); it != kept.end()) {
        list_of[i] = std::move(it->second);
        kept.erase(it);
      }
  // A list already in place is left as it is.
  write_child_lists(rows, list_of, {});
}

namespace {

// The child lists after the rows at `changed` were put in place of `was`, the
// lists of every other row being those of the rows before. A row's list can
// only change when its id is among the parents of the rows whose summary can
// change (a changed row, or one whose readiness looks up a changed id; their
// parents before and after), or is a changed row's own id, whose rows may have
// come or gone (or changed which of them is the first). Only those lists are
// worked out again, from the summaries of the rows naming them as parent.
void compute_children_around(Rows& rows, const std::vector<size_t>& changed, const Rows& was) {
  std::unordered_set<std::string_view> ids;
  for (size_t k = 0; k < changed.size(); ++k) {
    if (auto id = str_at(was[k], "id")) ids.insert(*id);
    if (auto id = str_at(rows[changed[k]], "id")) ids.insert(*id);
  }
  auto index = index_by_id(rows);
  // Each row's id, parent and blockers, found in one pass over its members,
  // in slices: every loop below reads them of every row.
  struct Links {
    const std::string* id = nullptr;
    const std::string* parent = nullptr;
    const Json* blocked_by = nullptr;
  };
  std::vector<Links> links(rows.size());
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        static constexpr std::string_view kKeys[] = {"id", "parent", "blocked_by"};
        auto text = [](const Json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; };
        for (size_t i = b; i < e; ++i) {
          if (!rows[i].is_object()) continue;
          auto [id, parent, blocked_by] = find_members(rows[i].get_ref<const Json::object_t&>(), kKeys);
          links[i] = Links{text(id), text(parent), blocked_by};
        }
      },
      slices::kLightSplitFrom);
  std::unordered_set<std::string_view> parents(ids.begin(), ids.end());
  for (size_t k = 0; k < changed.size(); ++k) {
    if (auto p = str_at(was[k], "parent")) parents.insert(*p);
    if (auto p = links[changed[k]].parent) parents.insert(*p);
  }
  if (!ids.empty())
    for (const auto& l : links)
      if (l.parent && readiness_may_read(l.blocked_by, index, ids)) parents.insert(*l.parent);
  std::unordered_map<std::string_view, std::vector<ChildSummary>> kept;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto parent = links[i].parent;
    if (!parent || !parents.count(*parent)) continue;
    auto id = links[i].id;
    if (!id || *parent == *id || !index.count(*parent)) continue;
    const Json& r = rows[i];
    kept[*parent].push_back(ChildSummary{id, at(r, "title"), at(r, "project"), readiness_status(r, index).status});
  }
  std::vector<char> look(rows.size(), 0);
  for (size_t at : changed) look[at] = 1;
  write_lists_of_parents(rows, parents, kept, std::move(look), [&](size_t i) { return links[i].id; });
}

}  // namespace

namespace {

const std::vector<std::string_view>& canonical_keys() {
  static const std::vector<std::string_view> keys = {"id",
                                                     "status",
                                                     "slug",
                                                     "title",
                                                     "priority",
                                                     "rank",
                                                     "type",
                                                     "parent",
                                                     "children",
                                                     "project",
                                                     "cwd",
                                                     "domain",
                                                     "blocked_by",
                                                     "related",
                                                     "dep",
                                                     "stub_against",
                                                     "contract_version",
                                                     "locked_by",
                                                     "locked_by_harness",
                                                     "locked_by_harness_session",
                                                     "session_id",
                                                     "locked_at",
                                                     "ownership_defect",
                                                     "completed_at",
                                                     "deferred_at",
                                                     "deferred_reason",
                                                     "deferred_kind",
                                                     "touched_at",
                                                     "has_brief",
                                                     "roadmap_id",
                                                     "vision_path",
                                                     "details",
                                                     "size",
                                                     "batch",
                                                     "cost_usd",
                                                     "cost_sessions",
                                                     "contained_in",
                                                     "containment_surfaces",
                                                     "plan_path",
                                                     "pr_number",
                                                     "pr_url",
                                                     "additional_prs",
                                                     "merge_status",
                                                     "artifact_url",
                                                     "completion_note",
                                                     "progress_notes",
                                                     "created_at",
                                                     "supersedes",
                                                     "superseded_by",
                                                     "supersession",
                                                     "collisions_acknowledged",
                                                     "source",
                                                     "source_kind",
                                                     "source_project",
                                                     "source_session_id",
                                                     "source_harness",
                                                     "source_cwd",
                                                     "source_model",
                                                     "source_effort",
                                                     "source_parent_session",
                                                     "source_team",
                                                     "source_node_id",
                                                     "source_plan_path",
                                                     "source_inbox_msg",
                                                     "request_origin",
                                                     "origin_evidence",
                                                     "spawned_by_session",
                                                     "spawned_by_harness",
                                                     "spawned_by_cwd",
                                                     "sessions",
                                                     "encounters",
                                                     "queued_at",
                                                     "queued_reason"};
  return keys;
}

}  // namespace

namespace {

// Puts each row's keys in canonical order, dropping `claimed_at` when asked to.
void order_keys(Rows& rows, bool drop_claimed_at) {
  // Each row is put in order on its own, so slices of the rows go in parallel.
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        KeyOrder key_order;
        for (size_t i = b; i < e; ++i) {
          Json& r = rows[i];
          if (!r.is_object()) continue;
          auto& members = r.get_ref<Json::object_t&>();
          const std::vector<size_t>* order = key_order.of(members);
          if (drop_claimed_at && key_order.had_claimed_at()) {
            for (auto it = members.begin(); it != members.end(); ++it)
              if (members_detail::same_key(it->first, "claimed_at")) {
                members.erase(it);
                break;
              }
            // Its going leaves the others' order as it was, so their places are worked out again.
            order = key_order.of(members);
          }
          if (!order) continue;
          // An object's keys are distinct, so the members move over in their new order without a search.
          Json::object_t out;
          out.reserve(members.capacity());
          for (size_t p : *order) {
            auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(p));
            out.emplace_back(m.first, std::move(m.second));
          }
          members = std::move(out);
        }
      },
      slices::kLightSplitFrom);
}

// Equality of two keys, most of them short: one of up to sixteen bytes is
// compared in two loads of eight (or four) bytes, without a call.
bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8 && n <= 16)
    return load8(a.data()) == load8(b.data()) && load8(a.data() + n - 8) == load8(b.data() + n - 8);
  if (n >= 4 && n < 8) return load4(a.data()) == load4(b.data()) && load4(a.data() + n - 4) == load4(b.data() + n - 4);
  return std::memcmp(a.data(), b.data(), n) == 0;
}

}  // namespace

KeyOrder::KeyOrder() : start_(canonical_keys().size() + 2) {}

const std::vector<size_t>* KeyOrder::of(const Json::object_t& members) {
  static const std::unordered_map<std::string_view, size_t> rank = [] {
    std::unordered_map<std::string_view, size_t> m;
    const auto& keys = canonical_keys();
    for (size_t i = 0; i < keys.size(); ++i) m[keys[i]] = i;
    return m;
  }();
  const auto& keys = canonical_keys();
  const size_t unknown = keys.size();
  const size_t n = members.size();
  ranks_.resize(n);
  if (last_other_.size() < n) last_other_.resize(n);
  claimed_at_ = false;
  bool sorted = true;
  size_t before = 0;
  auto member = members.begin();
  for (size_t p = 0; p < n; ++p, ++member) {
    std::string_view key = member->first;
    size_t rk = SIZE_MAX;
    // A key at a place where the row before had the same key takes its rank
    // without a hash: a known key is compared with the canonical key of that
    // rank, another with the text kept of it.
    if (p < last_layout_.size()) {
      size_t last = last_layout_[p];
      if (last < unknown ? same_text(key, keys[last]) : same_text(key, last_other_[p])) rk = last;
    }
    if (rk == SIZE_MAX) {
      auto k = rank.find(key);
      rk = k == rank.end() ? unknown : k->second;
      if (rk == unknown) last_other_[p].assign(key);
    }
    if (rk == unknown && same_text(key, "claimed_at")) claimed_at_ = true;
    if (rk < before) sorted = false;
    before = rk;
    ranks_[p] = rk;
  }
  last_layout_.swap(ranks_);
  if (sorted) return nullptr;
  // The ranks are few, so the members are put in order by counting them out,
  // which keeps members of one rank (the unknown keys) in their order.
  const std::vector<size_t>& ranks = last_layout_;
  std::fill(start_.begin(), start_.end(), 0);
  for (size_t rk : ranks) ++start_[rk + 1];
  for (size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
  order_.resize(ranks.size());
  for (size_t p = 0; p < ranks.size(); ++p) order_[start_[ranks[p]]++] = p;
  return &order_;
}

void order_members(Rows& rows) { order_keys(rows, false); }

void canonicalize_entries(Rows& rows) {
  compute_children(rows);
  normalize_lock_fields(rows);
  order_keys(rows, true);
}

namespace {

// The members of a row that the passes between a step and the canonical form
// may rewrite in a row the step did not move, and that a summary reads.
// The last, `blocked_reason`, only tells the readiness overlay's status apart.
constexpr std::string_view kStatusMembers[] = {"status", "completed_at", "deferred_at", "superseded_by",
                                               "blocked_reason"};

bool is_text(const Json* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

// Whether a row whose status members were `was` and are `now` may read
// otherwise in a summary: as a child, by its status, or as a blocker, by its
// completion, deferral or supersession. The readiness overlay's "blocked"
// going back to a status that yields to the readiness changes neither: the
// overlay was written because the row's readiness was not ready, and that
// changes only with a row it reads, whose own change is seen as that row's.
bool status_members_differ(const std::array<std::optional<Json>, 5>& was, const std::array<const Json*, 5>& now) {
  auto same = [&](size_t k) { return !now[k] ? !was[k].has_value() : was[k] && *was[k] == *now[k]; };
  for (size_t k = 1; k < 4; ++k)
    if (!same(k)) return true;
  if (same(0)) return false;
  const Json* status_was = was[0] ? &*was[0] : nullptr;
  const Json* reason_was = was[4] ? &*was[4] : nullptr;
  if (!is_text(status_was, "blocked") || !reason_was || !reason_was->is_string() ||
      reason_was->get_ref<const std::string&>().empty())
    return true;
  for (std::string_view own : {"done", "deferred", "in_review", "superseded"})
    if (is_text(now[0], own)) return true;
  return false;
}

// `f(i, found)` with the status members found in each object row `i`, in slices.
template <class F>
void each_status_members(const Rows& rows, const F& f) {
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
          if (rows[i].is_object()) f(i, find_members(rows[i].get_ref<const Json::object_t&>(), kStatusMembers));
      },
      slices::kLightSplitFrom);
}

}  // namespace

StatusMembers status_members(const Rows& rows) {
  StatusMembers out(rows.size());
  each_status_members(rows, [&](size_t i, const auto& found) {
    for (size_t k = 0; k < found.size(); ++k)
      if (found[k]) out[i][k] = *found[k];
  });
  return out;
}

void canonicalize_copied(Rows& rows, const std::vector<size_t>& moved, const Rows& moved_was,
                         const StatusMembers& before) {
  if (moved.size() != moved_was.size() || before.size() != rows.size()) return canonicalize_entries(rows);
  // The rows whose status members differ from those they were copied with.
  std::vector<char> rewritten(rows.size(), 0);
  each_status_members(rows,
                      [&](size_t i, const auto& found) { rewritten[i] = status_members_differ(before[i], found); });
  // Their lists are those of the rows they were copied from, the moved rows
  // as they were and the rewritten ones with the ids and parents they still hold.
  std::vector<size_t> changed;
  Rows was;
  size_t m = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool is_moved = m < moved.size() && moved[m] == i;
    if (!is_moved && !rewritten[i]) continue;
    changed.push_back(i);
    const Json& from = is_moved ? moved_was[m] : rows[i];
    Json links = Json::object();
    if (auto id = at(from, "id")) links["id"] = *id;
    if (auto parent = at(from, "parent")) links["parent"] = *parent;
    was.push_back(std::move(links));
    if (is_moved) ++m;
  }
  // Positions out of order or out of range: the whole set is worked out.
  if (m != moved.size()) return canonicalize_entries(rows);
  compute_children_around(rows, changed, was);
  normalize_lock_fields(rows);
  order_keys(rows, true);
}

void canonicalize_changed(Rows& rows, const std::vector<size_t>& changed, const Rows& was) {
  if (changed.size() != was.size()) return canonicalize_entries(rows);
  compute_children_around(rows, changed, was);
  // The other rows' own parts (lock fields, key order) are canonical already.
  Rows own;
  own.reserve(changed.size());
  for (size_t at : changed) own.push_back(std::move(rows[at]));
  normalize_lock_fields(own);
  order_keys(own, true);
  for (size_t k = 0; k < changed.size(); ++k) rows[changed[k]] = std::move(own[k]);
}

// ---- Defaults ----------------------------------------------------------------------

namespace {

// Room for every defaulted key's slot.
constexpr size_t kSlots = 64;

struct DefaultTables {
  std::vector<std::pair<std::string_view, Json>> first_keys, later_keys;
  std::unordered_map<std::string_view, size_t> slot;
  size_t locked_at_slot = 0;
};

const DefaultTables& default_tables() {
  static const DefaultTables t = [] {
    DefaultTables d;
    static const std::vector<std::pair<std::string_view, Json>> first_keys = {{"parent", nullptr},
                                                                              {"tags", Json::array()},
                                                                              {"type", "feature"},
                                                                              {"project", nullptr},
                                                                              {"cwd", nullptr},
                                                                              {"priority", "p2"},
                                                                              {"rank", nullptr},
                                                                              {"domain", "code"},
                                                                              {"blocked_by", Json::array()},
                                                                              {"session_id", nullptr},
                                                                              {"locked_by_harness", nullptr},
                                                                              {"locked_by_harness_session", nullptr}};
    static const std::vector<std::pair<std::string_view, Json>> later_keys = {
        {"completed_at", nullptr},
        {"status", "ready"},
        {"slug", nullptr},
        {"children", Json::array()},
        {"has_brief", false},
        {"roadmap_id", nullptr},
        {"vision_path", nullptr},
        {"details", nullptr},
        {"cost_usd", nullptr},
        {"cost_sessions", Json::array()},
        {"size", nullptr},
        {"batch", nullptr},
        {"plan_path", nullptr},
        {"pr_number", nullptr},
        {"pr_url", nullptr},
        {"additional_prs", Json::array()},
        {"merge_status", nullptr},
        {"artifact_url", nullptr},
        {"completion_note", nullptr},
        {"progress_notes", Json::array()},
        {"collisions_acknowledged", Json::array()},
        {"related", Json::array()},
        {"supersedes", Json::array()},
        {"superseded_by", nullptr},
        {"supersession", nullptr},
        {"source_kind", "organic"},
        {"source_project", nullptr},
        {"source_session_id", nullptr},
        {"source_harness", nullptr},
        {"source_cwd", nullptr},
        {"source_node_id", nullptr},
        {"source_plan_path", nullptr},
        {"source_inbox_msg", nullptr},
        {"request_origin", nullptr},
        {"origin_evidence", nullptr},
        {"spawned_by_session", nullptr},
        {"spawned_by_harness", nullptr},
        {"spawned_by_cwd", nullptr},
        {"sessions", Json::array()},
        {"decisions", Json::array()},
        {"queued_at", nullptr},
        {"queued_reason", nullptr}};

    d.first_keys = first_keys;
    d.later_keys = later_keys;
    // Slot of each defaulted key: the first keys, then `locked_at`, then the later keys.
    for (const auto& kv : d.first_keys) d.slot.emplace(kv.first, d.slot.size());
    d.slot.emplace("locked_at", d.slot.size());
    for (const auto& kv : d.later_keys) d.slot.emplace(kv.first, d.slot.size());
    d.locked_at_slot = d.first_keys.size();
    if (d.slot.size() > kSlots) std::abort();
    return d;
  }();
  return t;
}

}  // namespace

void fill_row_defaults(Json& r) {
  if (!r.is_object()) return;
  const DefaultTables& t = default_tables();
  const auto& first_keys = t.first_keys;
  const auto& later_keys = t.later_keys;
  const auto& slot = t.slot;
  const size_t locked_at_slot = t.locked_at_slot;
  std::array<bool, kSlots> present{};
  std::array<const std::pair<std::string_view, Json>*, kSlots> missing_at{};
  size_t missing_count = 0;
  {
    auto& members = r.get_ref<Json::object_t&>();
    // Membership among the row's own keys, marked in one pass over them; the
    // defaults appended are all distinct, so each missing one is appended
    // without a search.
    if (r.contains("_status")) {
      if (!r.contains("status")) r["status"] = r["_status"];
      r.erase("_status");
    }
    // The legacy spellings are rewritten in place; the same pass finds them.
    Json *priority = nullptr, *status = nullptr, *sessions = nullptr;
    for (auto& m : members) {
      if (auto it = slot.find(m.first); it != slot.end()) present[it->second] = true;
      std::string_view k = m.first;
      if (k == "priority")
        priority = &m.second;
      else if (k == "status")
        status = &m.second;
      else if (k == "sessions")
        sessions = &m.second;
    }
    if (priority && priority->is_string()) {
      const auto& p = priority->get_ref<const std::string&>();
      if (p == "high")
        *priority = "p1";
      else if (p == "medium")
        *priority = "p2";
      else if (p == "low")
        *priority = "p3";
    }
    if (status && status->is_string() && status->get_ref<const std::string&>() == "claimed") *status = "in_progress";
    if (sessions && sessions->is_array()) {
      for (auto& s : *sessions)
        if (auto ph = str_at(s, "phase"); ph && *ph == "do") s["phase"] = "execute";
    }
    for (size_t k = 0; k < first_keys.size(); ++k)
      if (!present[k]) missing_at[missing_count++] = &first_keys[k];
    bool add_locked_at = !present[locked_at_slot];
    size_t first_count = missing_count;
    for (size_t k = 0; k < later_keys.size(); ++k)
      if (!present[locked_at_slot + 1 + k]) missing_at[missing_count++] = &later_keys[k];
    std::span<const std::pair<std::string_view, Json>* const> missing(missing_at.data(), missing_count);
    Json locked_at = nullptr;
    if (add_locked_at) {
      if (auto c = str_at(r, "claimed_at"); c && !text::trim(*c, text::Blanks::Unicode).empty()) {
        if (time_text::parse_rfc3339(replace_z(*c))) locked_at = *c;
      }
    }
    if (!missing.empty() || add_locked_at) {
      // Room also for the two members the passes below may still append
      // (`locked_by`, `blocked_reason`): growing a row moves every member, and
      // a member's key is const, so each long key would be copied again.
      members.reserve(members.size() + missing.size() + (add_locked_at ? 1 : 0) + 2);
      for (size_t i = 0; i < missing.size(); ++i) {
        if (i == first_count && add_locked_at) members.emplace_back("locked_at", std::move(locked_at));
        members.emplace_back(std::string(missing[i]->first), missing[i]->second);
      }
      if (missing.size() == first_count && add_locked_at) members.emplace_back("locked_at", std::move(locked_at));
    }
    if (r.contains("current_state")) {
      auto it = r.find("progress_notes");
      if (it != r.end() && it->is_array() && it->empty()) r.erase("progress_notes");
    }
  }
}

void finish_defaults(Rows& rows, bool keep_non_objects) {
  normalize_lock_fields(rows);
  apply_readiness_overlay(rows);
  compute_children(rows);
  if (!keep_non_objects)
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Json& v) { return !v.is_object(); }), rows.end());
}

namespace {

// The members of a row that the readiness of other rows and the child lists
// read: texts of its own, as the rows' members move when a member is added.
FinishState::Links links_of(const Json& row) {
  FinishState::Links l;
  if (!row.is_object()) return l;
  static constexpr std::string_view kKeys[] = {"id", "parent", "superseded_by", "blocked_by"};
  auto [id, parent, superseded_by, blocked_by] = find_members(row.get_ref<const Json::object_t&>(), kKeys);
  auto text = [](const Json* v) {
    return v && v->is_string() ? std::optional<std::string>(v->get_ref<const std::string&>()) : std::nullopt;
  };
  l.id = text(id);
  l.parent = text(parent);
  l.superseded_by = text(superseded_by);
  if (blocked_by && blocked_by->is_array())
    for (const auto& d : *blocked_by)
      if (d.is_string()) l.blocked_by.push_back(d.get_ref<const std::string&>());
  return l;
}

// Each id's last row, as `index_by_id` finds it.
void index_links(FinishState& st) {
  st.at.clear();
  st.at.reserve(st.links.size());
  for (size_t i = 0; i < st.links.size(); ++i)
    if (st.links[i].id) st.at.insert_or_assign(*st.links[i].id, i);
}

// Calls `visit` with each id working out the readiness of the row at `i` may
// look up (every blocker and up to eight links of its supersession chain, as
// `readiness_may_read` walks them) and the position of its last row (SIZE_MAX
// for none), stopping when it returns true; true when it did.
template <typename Visit>
bool walk_reads(const FinishState& st, size_t i, Visit&& visit) {
  for (const auto& dep : st.links[i].blocked_by) {
    std::string_view target = dep;
    for (int lookup = 0; lookup <= 8; ++lookup) {
      auto it = st.at.find(target);
      if (visit(target, it == st.at.end() ? SIZE_MAX : it->second)) return true;
      if (it == st.at.end()) break;
      const auto& next = st.links[it->second].superseded_by;
      if (!next) break;
      target = *next;
    }
  }
  return false;
}

}  // namespace

void finish_defaults_keeping(Rows& rows, FinishState& st) {
  st.own_status.assign(rows.size(), std::nullopt);
  st.links.assign(rows.size(), {});
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto s = str_at(rows[i], "status")) st.own_status[i] = *s;
    st.links[i] = links_of(rows[i]);
  }
  index_links(st);
  finish_defaults(rows, true);
}

bool finish_changed(Rows& rows, const std::vector<size_t>& changed, FinishState& st) {
  if (st.own_status.size() != rows.size() || st.links.size() != rows.size()) return false;
  std::vector<char> is_changed(rows.size(), 0);
  // The ids and parents of the changed rows, before and after.
  std::vector<std::string> id_texts, parent_texts;
  bool ids_moved = false;
  for (size_t at : changed) {
    if (at >= rows.size() || is_changed[at]) return false;
    is_changed[at] = 1;
    auto s = str_at(rows[at], "status");
    st.own_status[at] = s ? std::optional<std::string>(*s) : std::nullopt;
    normalize_row_lock_fields(rows[at]);
    FinishState::Links now = links_of(rows[at]);
    FinishState::Links& was = st.links[at];
    ids_moved = ids_moved || was.id != now.id;
    for (const auto* t : {&was.id, &now.id})
      if (*t) id_texts.push_back(**t);
    for (const auto* t : {&was.parent, &now.parent})
      if (*t) parent_texts.push_back(**t);
    was = std::move(now);
  }
  if (ids_moved) index_links(st);
  const std::unordered_set<std::string_view> ids(id_texts.begin(), id_texts.end());

  // The overlay of a row reads its own status and blocked_by, and of the rows
  // its blockers' chains pass through the completion, supersession and
  // deferral (a status of "deferred", which the overlay never writes nor
  // changes), so only the changed rows and those whose readiness may look up
  // a changed id can come out otherwise.
  std::vector<size_t> again;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_object()) continue;
    if (is_changed[i] ||
        (!ids.empty() && walk_reads(st, i, [&](std::string_view t, size_t) { return ids.count(t) > 0; })))
      again.push_back(i);
  }
  // The rows those readinesses can look up, as `index_by_id` of every row
  // would give them: an id missing here is missing there.
  IdIndex index;
  auto reach = [&](size_t i) {
    walk_reads(st, i, [&](std::string_view, size_t pos) {
      if (pos != SIZE_MAX) index.emplace(*st.links[pos].id, &rows[pos]);
      return false;
    });
  };
  for (size_t i : again) reach(i);
  // Each row's status goes back to its own before the overlay is redone.
  for (size_t i : again) {
    if (is_changed[i]) continue;
    auto it = rows[i].find("status");
    if (it != rows[i].end()) *it = st.own_status[i] ? Json(*st.own_status[i]) : Json(nullptr);
  }
  std::vector<ReadinessStatus> computed(again.size());
  for (size_t k = 0; k < again.size(); ++k) computed[k] = readiness_status(rows[again[k]], index);
  for (size_t k = 0; k < again.size(); ++k) write_overlay(rows[again[k]], computed[k]);

  // A child list can only change when its row's id is among the parents of
  // the rows whose summary can change (a changed row, or one whose readiness
  // was redone; their parents before and after), or is a changed row's own
  // id, whose rows may have come or gone. Only those lists are worked out
  // again, from the summaries of the rows naming them as parent.
  std::unordered_set<std::string_view> parents(ids.begin(), ids.end());
  parents.insert(parent_texts.begin(), parent_texts.end());
  for (size_t i : again)
    if (const auto& p = st.links[i].parent) parents.insert(*p);
  std::unordered_map<std::string_view, std::vector<ChildSummary>> kept;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& l = st.links[i];
    if (!l.parent || !parents.count(*l.parent)) continue;
    if (!l.id || *l.parent == *l.id || !st.at.count(*l.parent)) continue;
    reach(i);
    const Json& r = rows[i];
    kept[*l.parent].push_back(
        ChildSummary{str_at(r, "id"), at(r, "title"), at(r, "project"), readiness_status(r, index).status});
  }
  write_lists_of_parents(rows, parents, kept, is_changed, [&](size_t i) -> const std::string* {
    const auto& id = st.links[i].id;
    return id ? &*id : nullptr;
  });
  return true;
}

void apply_defaults(Rows& rows, bool keep_non_objects) {
  for (auto& r : rows) fill_row_defaults(r);
  finish_defaults(rows, keep_non_objects);
}

// ---- Slugs ---------------------------------------------------------------------------

std::string derive_base_slug(std::string_view title) {
  std::string raw;
  bool last_sep = false;
  auto put_sep = [&] {
    if (!last_sep) raw += '-';
    last_sep = true;
  };
  size_t i = 0;
  while (i < title.size()) {
    char32_t c = next_char(title, i);
    // The few non-ASCII characters whose lower case is ASCII.
    if (c == 0x212A) c = 'k';
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == 0x0130) {  // capital I with dot: "i" plus a combining dot
      raw += 'i';
      last_sep = false;
      put_sep();
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      raw += static_cast<char>(c);
      last_sep = false;
    } else {
      put_sep();
    }
  }
  size_t b = raw.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = raw.find_last_not_of('-');
  raw = raw.substr(b, e - b + 1);
  static const std::set<std::string_view> stop = {"a", "an", "of", "to", "or", "in", "on", "the", "for", "and", "with"};
  std::vector<std::string> words, kept;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t d = raw.find('-', start);
    if (d == std::string::npos) d = raw.size();
    words.push_back(raw.substr(start, d - start));
    start = d + 1;
  }
  for (const auto& w : words)
    if (!stop.count(w)) kept.push_back(w);
  if (kept.empty()) kept = words;
  if (kept[0].size() > 48) return kept[0].substr(0, 48);
  std::string out;
  size_t n = 0;
  for (const auto& w : kept) {
    size_t len = out.empty() ? w.size() : out.size() + 1 + w.size();
    if (len > 48 || n == 6) break;
    if (!out.empty()) out += '-';
    out += w;
    ++n;
  }
  return out;
}

size_t ensure_slugs(Rows& rows) {
  // Most calls find every slug in place: then nothing is given and the taken
  // set is never needed.
  bool needed = false;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    auto s = str_at(r, "slug");
    if (!s || s->empty()) {
      needed = true;
      break;
    }
  }
  if (!needed) return 0;
  std::unordered_set<std::string> taken;
  for (const auto& r : rows)
    if (auto s = str_at(r, "slug"); s && !s->empty()) taken.insert(*s);
  size_t given = 0;
  for (auto& r : rows) {
    if (!r.is_object()) continue;
    auto s = str_at(r, "slug");
    if (s && !s->empty()) continue;
    std::string base = derive_base_slug(s_str(r, "title").value_or(""));
    std::string slug;
    if (!base.empty()) {
      slug = base;
      for (int n = 2; taken.count(slug); ++n) slug = fmt::format("{}-{}", base, n);
    } else {
      std::string tail;
      if (auto id = str_at(r, "id")) {
        auto dash = id->find('-');
        tail = dash == std::string::npos ? *id : id->substr(dash + 1);
      }
      slug = fmt::format("node-{}", tail.empty() ? "unknown" : tail);
    }
    taken.insert(slug);
    r["slug"] = slug;
    ++given;
  }
  return given;
}

// ---- Write-time policies -----------------------------------------------------------

std::optional<std::string> refuse_new_empty_presence(const Rows& prior, const Rows& rows) {
  auto index = index_by_id(prior);
  // The first refused field of a row, as an index into `fields`.
  static constexpr const char* fields[] = {"details", "completion_note", "title"};
  auto refused_field = [&](const Json& r) -> std::optional<size_t> {
    if (!r.is_object()) return std::nullopt;
    auto id = str_at(r, "id");
    for (size_t f = 0; f < std::size(fields); ++f) {
      auto v = at(r, fields[f]);
      if (!v || !is_blank(*v)) continue;
      bool same = false;
      if (id) {
        auto it = index.find(*id);
        if (it != index.end()) {
          auto pv = at(*it->second, fields[f]);
          same = pv && *pv == *v;
        }
      }
      if (!same) return f;
    }
    return std::nullopt;
  };
  // Each slice finds its first refused row; the first of all is reported.
  std::mutex first_mutex;
  std::optional<std::pair<size_t, size_t>> first;  // row, field
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
          if (auto f = refused_field(rows[i])) {
            std::lock_guard<std::mutex> hold(first_mutex);
            if (!first || i < first->first) first = std::pair{i, *f};
            return;
          }
      },
      slices::kLightSplitFrom);
  if (!first) return std::nullopt;
  auto id = str_at(rows[first->first], "id");
  return fmt::format(
      "refusing to persist an empty '{}' on entry '{}': pass real content, or remove the key to clear it",
      fields[first->second], id ? *id : "<no id>");
}

namespace {

size_t notes_count(const Json& row) {
  auto v = at(row, "progress_notes");
  return v && v->is_array() ? v->size() : 0;
}

}  // namespace

Result<void, StoreError> enforce_node_state_policy(const Rows& prior, const Rows& rows) {
  using backlog::node_state::budget_message;
  using backlog::node_state::prose_total;
  constexpr size_t kLimit = backlog::node_state::kProseLimit;
  if (rows.empty()) return {};
  auto new_row_check = [&](const Json& r, const std::string& id) -> Result<void, StoreError> {
    if ((r.contains("details") || r.contains("current_state")) && prose_total(r) > kLimit)
      return Err(StoreError::refused(budget_message(id, r)));
    return {};
  };
  if (prior.empty()) {
    for (const auto& r : rows) {
      auto id = str_at(r, "id");
      if (!id) continue;
      JIV_TRY(new_row_check(r, *id));
    }
    return {};
  }
  // First prior row per id (exact comparison); the keys view the prior rows' own ids.
  std::unordered_map<std::string_view, const Json*> first;
  first.reserve(prior.size());
  for (const auto& p : prior)
    if (auto id = str_at(p, "id")) first.emplace(*id, &p);
  auto check = [&](const Json& r) -> Result<void, StoreError> {
    auto id = str_at(r, "id");
    if (!id) return {};
    auto it = first.find(*id);
    if (it == first.end()) return new_row_check(r, *id);
    const Json& p = *it->second;
    // Both rows hold a string id, so both are objects: each is walked once for both members.
    static constexpr std::string_view kProse[] = {"details", "current_state"};
    auto now = find_members(r.get_ref<const Json::object_t&>(), kProse);
    auto was = find_members(p.get_ref<const Json::object_t&>(), kProse);
    auto same = [](const Json* x, const Json* y) { return x ? y && *x == *y : !y; };
    if (same(now[0], was[0]) && same(now[1], was[1])) return {};
    size_t now_total = prose_total(r), was_total = prose_total(p);
    if (now_total > kLimit && now_total > was_total) return Err(StoreError::refused(budget_message(*id, r)));
    if (p.contains("note_history") && notes_count(r) > notes_count(p))
      return Err(StoreError::refused(fmt::format(
          "refusing to grow progress_notes on migrated node {}: the row is migrated; use current_state", *id)));
    return {};
  };
  // Each row is checked against its prior row alone, so the rows go in slices;
  // the first refused row in row order is reported.
  std::mutex first_mutex;
  std::optional<std::pair<size_t, StoreError>> refused;
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
          if (auto ok = check(rows[i]); !ok) {
            std::lock_guard<std::mutex> hold(first_mutex);
            if (!refused || i < refused->first) refused.emplace(i, std::move(ok).error());
            return;
          }
      },
      slices::kLightSplitFrom);
  if (refused) return Err(std::move(refused->second));
  return {};
}

namespace {

// Moves a legacy "deferred:<time>" out of one row's `completed_at`; true when it did.
bool normalize_row_legacy_deferred(Json& r) {
  auto ca = str_at(r, "completed_at");
  if (!ca || ca->size() < 9 || ca->rfind("deferred:", 0) != 0) return false;
  std::string when = ca->substr(9);
  r["deferred_at"] = when;
  r["completed_at"] = nullptr;
  if (!r.contains("deferred_reason")) r["deferred_reason"] = "";
  return true;
}

}  // namespace

void normalize_legacy_deferred(Rows& rows) {
  for (auto& r : rows) normalize_row_legacy_deferred(r);
}

std::optional<std::string> normalize_plan_path(std::optional<std::string_view> path) {
  if (!path || path->empty()) return std::nullopt;
  bool absolute = path->front() == '/';
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= path->size()) {
    size_t d = path->find('/', start);
    if (d == std::string_view::npos) d = path->size();
    std::string seg(path->substr(start, d - start));
    start = d + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (kept.empty() || kept.back() == "..") {
        if (!absolute) kept.push_back(seg);
      } else {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

std::optional<std::string> plan_path_owner_conflict(const Rows& rows, std::optional<std::string_view> node_id,
                                                    std::optional<std::string_view> plan_path) {
  auto want = normalize_plan_path(plan_path);
  if (!want) return std::nullopt;
  for (const auto& r : rows) {
    auto id = str_at(r, "id");
    if (!id || (node_id && *id == *node_id)) continue;
    auto pp = str_at(r, "plan_path");
    if (!pp) continue;
    if (normalize_plan_path(std::string_view(*pp)) == want) return *id;
  }
  return std::nullopt;
}

Json curation_key(const Json& row) {
  Json key = Json::array();
  for (const char* k : {"status", "priority", "rank", "parent", "blocked_by", "size"}) {
    auto v = at(row, k);
    key.push_back(v ? *v : Json(nullptr));
  }
  return key;
}

bool same_curation_key(const Json& a, const Json& b) {
  static const Json null_value = nullptr;
  for (const char* k : {"status", "priority", "rank", "parent", "blocked_by", "size"}) {
    auto x = at(a, k);
    auto y = at(b, k);
    if (!(x ? *x : null_value).operator==(y ? *y : null_value)) return false;
  }
  return true;
}

WriteGates& write_gates() { return internal::write_gates(); }

bool gates_judge_moved_rows_alone() {
  const auto& g = write_gates();
  return !g.title_gate && !g.epic_cap && !g.idea_cap && !g.done_evidence;
}

Result<void, StoreError> enforce_write_gates(const std::filesystem::path& graph_path, const Rows& stored,
                                             const Rows& rows) {
  JIV_TRY(enforce_node_state_policy(stored, rows));
  const auto& g = write_gates();
  if (g.title_gate) JIV_TRY(g.title_gate(stored, rows));
  if (g.epic_cap)
    if (auto why = g.epic_cap(graph_path, stored, rows)) return Err(StoreError::refused(*why));
  if (g.idea_cap)
    if (auto why = g.idea_cap(graph_path, stored, rows)) return Err(StoreError::refused(*why));
  if (g.done_evidence)
    if (auto why = g.done_evidence(stored, rows)) return Err(StoreError::refused(*why));
  return {};
}

// ---- Status recompute ---------------------------------------------------------------

std::string_view plan_rung_from_status(std::string_view text) {
  auto t = jiv::text::trim(text, jiv::text::Blanks::Unicode);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  std::string low(t);
  for (auto& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::map<std::string, std::string_view, std::less<>> table = {{"none", "none"},
                                                                             {"stub", "idea"},
                                                                             {"idea", "idea"},
                                                                             {"design", "design"},
                                                                             {"ready", "ready"},
                                                                             {"in_progress", "in_progress"},
                                                                             {"shipped", "in_review"},
                                                                             {"in_review", "in_review"},
                                                                             {"done", "done"},
                                                                             {"archived", "superseded"},
                                                                             {"superseded", "superseded"}};
  auto it = table.find(low);
  return it == table.end() ? std::string_view("unreadable") : it->second;
}

namespace {

void record_ownership_defect(Json& row, const std::string& id) {
  std::optional<std::pair<std::string, Json>> found;  // kind, holder
  if (is_set(row, "locked_by")) {
    auto q = lock_timestamp_quality(row);
    if (q == "old")
      found = {"stale-active-owner-unverified", row["locked_by"]};
    else if (q == "unreadable")
      found = {"lock-timestamp-unreadable", row["locked_by"]};
  } else if (auto d = open_do_quality_and_holder(row)) {
    found = {d->first == "old" ? "stale-open-do-unverified" : "do-row-timestamp-unreadable", Json(d->second)};
  }
  if (!found) return;
  Json defect = Json::object();
  defect["kind"] = found->first;
  defect["node_id"] = id;
  defect["holder"] = found->second;
  defect["liveness"] = "unverified";
  row["ownership_defect"] = std::move(defect);
}

}  // namespace

Json status_inputs(const Json& row) {
  // Every member read by normalize_lock_fields, normalize_legacy_deferred, the
  // row rules, the ownership defect, the roll-up, underive_blocked and
  // curation_key; a member added to any of them belongs here too.
  static constexpr std::string_view read[] = {
      "id",         "parent",    "status",          "blocked_reason", "priority",          "rank",
      "blocked_by", "size",      "completed_at",    "superseded_by",  "deferred_at",       "deferred_reason",
      "locked_by",  "locked_at", "claimed_at",      "session_id",     "locked_by_harness", "locked_by_harness_session",
      "pr_number",  "sessions",  "ownership_defect"};
  // The keys by length: a row's ~70 members are each told apart by a length
  // and a comparison or two, no hash of every key.
  constexpr size_t kLongest = 32;
  static const auto by_length = [] {
    std::array<std::vector<std::string_view>, kLongest> t;
    for (auto k : read) t.at(k.size()).push_back(k);
    return t;
  }();
  static const std::uint64_t filter = [] {
    std::uint64_t f = 0;
    for (auto k : read) f |= members_detail::filter_bit(k);
    return f;
  }();
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(std::size(read));
  auto wanted = [&](std::string_view k) {
    if (k.size() >= kLongest || !(filter & members_detail::filter_bit(k))) return false;
    for (auto w : by_length[k.size()])
      if (members_detail::same_key(w, k)) return true;
    return false;
  };
  if (row.is_object()) {
    for (const auto& m : row.get_ref<const Json::object_t&>())
      if (wanted(m.first)) members.emplace_back(m.first, m.second);
    return out;
  }
  for (auto it = row.begin(); it != row.end(); ++it)
    if (wanted(it.key())) members.emplace_back(it.key(), it.value());
  return out;
}

namespace {

// One row's own part of the status recompute: lock fields, legacy spellings,
// a legacy deferral, then the rules that read the row alone (everything but
// the roll-up of its children).
void recompute_row_status(Json& r, const PlanRungs* plan_rungs) {
  if (!r.is_object()) return;
  normalize_row_lock_fields(r);
  auto& members = r.get_ref<Json::object_t&>();
  // The members every step below reads, found in one pass over the row; found
  // again only after a step that adds or drops a member.
  static constexpr std::string_view kKeys[] = {"id",          "priority",       "status",          "completed_at",
                                               "deferred_at", "superseded_by",  "locked_by",       "pr_number",
                                               "sessions",    "blocked_reason", "ownership_defect"};
  auto found = find_members(members, kKeys);
  if (auto p = found[1]; p && p->is_string()) {
    const auto& text = p->get_ref<const std::string&>();
    if (text == "high")
      *p = "p1";
    else if (text == "medium")
      *p = "p2";
    else if (text == "low")
      *p = "p3";
  }
  if (auto st = found[2]; st && st->is_string() && st->get_ref<const std::string&>() == "claimed") *st = "in_progress";
  if (normalize_row_legacy_deferred(r)) found = find_members(members, kKeys);
  auto [id_value, priority, status, completed_at, deferred_at, superseded_by, locked_by, pr_number, sessions,
        blocked_reason, defect] = found;
  (void)priority;
  if (!id_value || !id_value->is_string()) return;
  std::string id = id_value->get_ref<const std::string&>();
  bool has_defect = defect != nullptr;
  auto set = [](const Json* v) { return v && !v->is_null(); };
  bool completed = set(completed_at), superseded = set(superseded_by), deferred = set(deferred_at),
       locked = set(locked_by), has_pr = set(pr_number);
  bool active = locked;
  if (!active) {
    if (auto s = sessions; s && s->is_array())
      for (const auto& row : *s)
        if (is_open_phase_row(row, "execute")) {
          active = true;
          break;
        }
  }
  std::optional<std::string_view> rung;
  if (plan_rungs && !completed && !superseded && !deferred && !has_pr && !active) {
    auto it = plan_rungs->find(id);
    rung = plan_rung_from_status(it == plan_rungs->end() ? std::string_view("none") : std::string_view(it->second));
  }
  const char* new_status = nullptr;
  bool own_rules = !completed && !superseded && !deferred;
  if (completed)
    new_status = "done";
  else if (superseded)
    new_status = "superseded";
  else if (deferred)
    new_status = "deferred";
  else if (has_pr)
    new_status = "in_review";
  else if (active)
    new_status = "in_progress";
  else if (rung)
    new_status = *rung == "design" ? "design" : (*rung == "none" || *rung == "idea") ? "idea" : "ready";
  // With both members in place, they are written through the pass above;
  // otherwise each is set as a lookup would, so that any member added lands
  // where it always did: `blocked_reason`, then `ownership_defect`, then `status`.
  if (blocked_reason && (status || !new_status)) {
    *blocked_reason = nullptr;
    if (new_status) *status = new_status;
    if (has_defect) r.erase("ownership_defect");
    if (own_rules) record_ownership_defect(r, id);
    return;
  }
  if (blocked_reason)
    *blocked_reason = nullptr;
  else
    members.emplace_back("blocked_reason", nullptr);
  if (has_defect) r.erase("ownership_defect");
  if (own_rules) record_ownership_defect(r, id);
  if (new_status) r["status"] = new_status;
}

// Each row's id and parent texts, copied into one buffer: a row's members
// move (and are copied) when a member is added to it, so views into the rows
// would not last through the roll-up's writes.
struct IdTexts {
  std::string buffer;
  std::vector<std::optional<std::string_view>> id, parent;
  explicit IdTexts(const Rows& rows) : id(rows.size()), parent(rows.size()) {
    std::vector<std::pair<const std::string*, const std::string*>> found(rows.size());
    size_t total = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Json& r = rows[i];
      if (!r.is_object()) continue;
      static constexpr std::string_view kKeys[] = {"id", "parent"};
      auto [i_value, p_value] = find_members(r.get_ref<const Json::object_t&>(), kKeys);
      if (i_value && i_value->is_string()) found[i].first = &i_value->get_ref<const std::string&>();
      if (p_value && p_value->is_string()) found[i].second = &p_value->get_ref<const std::string&>();
      total += (found[i].first ? found[i].first->size() : 0) + (found[i].second ? found[i].second->size() : 0);
    }
    buffer.reserve(total);  // no view below may move
    auto keep = [&](const std::string* t) -> std::optional<std::string_view> {
      if (!t) return std::nullopt;
      size_t from = buffer.size();
      buffer += *t;
      return std::string_view(buffer).substr(from, t->size());
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      id[i] = keep(found[i].first);
      parent[i] = keep(found[i].second);
    }
  }
};

// `visited` holds the rows of the walk so far, by position (an id names one
// position), and `walked` the positions to clear after it.
size_t depth_of(std::string_view x, const std::unordered_map<std::string_view, std::vector<size_t>>& children,
                const std::unordered_map<std::string_view, size_t>& position, const IdTexts& texts,
                std::vector<char>& visited, std::vector<size_t>& walked) {
  auto it = position.find(x);
  if (it == position.end()) return 0;
  if (visited[it->second]) return 0;
  visited[it->second] = 1;
  walked.push_back(it->second);
  auto parent = texts.parent[it->second];
  if (!parent) return 0;
  if (!children.count(*parent)) return 0;
  return depth_of(*parent, children, position, texts, visited, walked) + 1;
}

}  // namespace

RollUpPlan roll_up_plan(const Rows& rows) {
  // No id or parent is rewritten by the recompute, so the plan is read off the rows as they stand.
  const IdTexts texts(rows);
  // Each id's (last) row; its keys are the ids.
  std::unordered_map<std::string_view, size_t> position;
  position.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (auto id = texts.id[i]) position[*id] = i;
  std::unordered_map<std::string_view, std::vector<size_t>> children;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto p = texts.parent[i], id = texts.id[i];
    if (p && id && *p != *id && position.count(*p)) children[*p].push_back(i);
  }
  // Deepest parents first; parents of one depth in ascending id order.
  std::vector<std::pair<std::string_view, size_t>> parents;
  parents.reserve(children.size());
  for (const auto& [p, _] : children) parents.emplace_back(p, 0);
  std::sort(parents.begin(), parents.end());
  std::vector<char> visited(rows.size(), 0);
  std::vector<size_t> walked;
  for (auto& [p, depth] : parents) {
    depth = depth_of(p, children, position, texts, visited, walked);
    for (size_t at : walked) visited[at] = 0;
    walked.clear();
  }
  std::stable_sort(parents.begin(), parents.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  RollUpPlan plan;
  plan.up.assign(rows.size(), RollUpPlan::kNone);
  plan.order.reserve(parents.size());
  plan.kids.reserve(parents.size());
  for (const auto& [p, _] : parents) {
    auto pos = position.find(p);
    if (pos == position.end()) continue;
    auto& kids = children.at(p);
    if (kids.empty()) continue;
    for (size_t k : kids) plan.up[k] = pos->second;
    plan.order.push_back(pos->second);
    plan.kids.push_back(std::move(kids));
  }
  return plan;
}

namespace {

// One parent's roll-up from its own fields and its children's statuses as they stand.
void roll_up_row(Rows& rows, size_t at, const std::vector<size_t>& kids) {
  Json& parent = rows[at];
  if (is_set(parent, "completed_at")) {
    parent["status"] = "done";
    return;
  }
  if (is_set(parent, "superseded_by")) {
    parent["status"] = "superseded";
    return;
  }
  if (is_set(parent, "deferred_at")) {
    parent["status"] = "deferred";
    return;
  }
  bool all_done = true, any_active = false;
  for (size_t k : kids) {
    auto s = str_at(rows[k], "status");
    if (!s || *s != "done") all_done = false;
    if (s && (*s == "in_progress" || *s == "in_review")) any_active = true;
  }
  auto own = str_at(parent, "status");
  if (all_done) {
    if (!own || (*own != "in_review" && *own != "in_progress")) parent["status"] = "done";
  } else if (any_active) {
    parent["status"] = "in_progress";
  }
}

void roll_up(Rows& rows, const RollUpPlan& plan) {
  for (size_t j = 0; j < plan.order.size(); ++j) roll_up_row(rows, plan.order[j], plan.kids[j]);
}

}  // namespace

void recompute_statuses_with_plan_rungs(Rows& rows, const PlanRungs* plan_rungs) {
  // Each row's own rules read that row alone, so the rows go in slices.
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) recompute_row_status(rows[i], plan_rungs);
      },
      slices::kLightSplitFrom);
  roll_up(rows, roll_up_plan(rows));
}

// ---- Prior statuses kept between writes -------------------------------------------------

namespace {

// Equality that also tells number types apart and reads member order, so
// that equal values are also equal texts.
bool same_value_exactly(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        const auto& [xk, xv] = *(x.begin() + static_cast<std::ptrdiff_t>(i));
        const auto& [yk, yv] = *(y.begin() + static_cast<std::ptrdiff_t>(i));
        if (xk != yk || !same_value_exactly(xv, yv)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_value_exactly(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b || (a.is_discarded() && b.is_discarded());
  }
}

// A member's value and where it stands among the row's members; a discarded
// value for a missing member.
std::pair<Json, std::uint32_t> member_and_place(const Json& row, std::string_view key) {
  const auto& members = row.get_ref<const Json::object_t&>();
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(i));
    if (members_detail::same_key(m.first, key)) return {m.second, static_cast<std::uint32_t>(i)};
  }
  return {Json(Json::value_t::discarded), UINT32_MAX};
}

// Whether the member found at `place` when the row was last read still holds `seen`.
bool still_holds(const Json& row, std::string_view key, std::uint32_t place, const Json& seen) {
  const auto& members = row.get_ref<const Json::object_t&>();
  if (place < members.size()) {
    const auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(place));
    if (m.first == key) return same_value_exactly(m.second, seen);
  }
  return same_value_exactly(member_and_place(row, key).first, seen);
}

// The status `underive_blocked` gives a row whose twin is `twin`, when it gives one.
std::optional<std::string> underived_status(const Json& row, const Json& twin) {
  auto st = str_at(row, "status");
  if (!st || *st != "blocked") return std::nullopt;
  auto reason = str_at(row, "blocked_reason");
  if (!reason || reason->empty()) return std::nullopt;
  std::string restored = "ready";
  if (str_at(row, "id")) {
    auto s = str_at(twin, "status");
    if (s && *s != "blocked") restored = *s;
  }
  return restored;
}

// Whether a row's own rules read the clock (or the lock and execute ages
// configured): a set lock, or an open execute session.
bool rules_read_ages(const Json& row) {
  if (is_set(row, "locked_by")) return true;
  auto sessions = at(row, "sessions");
  if (!sessions || !sessions->is_array()) return false;
  for (const auto& s : *sessions)
    if (is_open_phase_row(s, "execute")) return true;
  return false;
}

std::optional<Json> status_of(const Json& row) {
  auto it = row.find("status");
  if (it == row.end()) return std::nullopt;
  return *it;
}

bool same_status(const Json& row, const std::optional<Json>& status) {
  auto now = status_of(row);
  if (!now || !status) return !now && !status;
  return same_value_exactly(*now, *status);
}

// Row `k` of `p` as its own rules leave it, from the finished row and its stored twin.
void make_prior_row(PriorStatuses& p, size_t k, const Json& finished, const Json& twin) {
  std::tie(p.seen_status[k], p.status_at[k]) = member_and_place(finished, "status");
  std::tie(p.seen_reason[k], p.reason_at[k]) = member_and_place(finished, "blocked_reason");
  Json inputs = status_inputs(finished);
  p.underived[k] = underived_status(finished, twin);
  if (p.underived[k]) inputs["status"] = *p.underived[k];
  Json own = inputs;
  recompute_row_status(own, nullptr);
  // The rules only rewrite, add and drop members the inputs hold, so when
  // they added and dropped none, the values they rewrote are all they did.
  p.settled[k] = 0;
  p.patch[k].clear();
  const auto& was = inputs.get_ref<const Json::object_t&>();
  const auto& now = own.get_ref<const Json::object_t&>();
  // An ownership defect is dropped and added again at the end of the row, which the inputs alone do not show.
  if (!rules_read_ages(inputs) && !inputs.contains("ownership_defect") && was.size() == now.size()) {
    bool same_keys = true;
    for (size_t i = 0; i < was.size() && same_keys; ++i) {
      const auto& [key, value] = *(was.begin() + static_cast<std::ptrdiff_t>(i));
      const auto& [key_now, value_now] = *(now.begin() + static_cast<std::ptrdiff_t>(i));
      if (key != key_now) {
        same_keys = false;
      } else if (!same_value_exactly(value, value_now)) {
        auto place = member_and_place(finished, key).second;
        if (place == UINT32_MAX) same_keys = false;
        p.patch[k].push_back({place, key, value_now});
      }
    }
    p.settled[k] = same_keys;
    if (!same_keys) p.patch[k].clear();
  }
  p.own[k] = status_of(own);
  p.rows[k] = std::move(own);
}

// Rolls every parent up again from its own status, and notes which the roll-up changed.
void roll_up_prior(PriorStatuses& p) {
  roll_up(p.rows, p.plan);
  for (size_t q : p.plan.order) p.rolled[q] = !same_status(p.rows[q], p.own[q]);
}

// Marks the parents above `from` along `up`, up to the first one marked already
// (a cycle ends there too).
void mark_above(std::vector<char>& redo, const std::vector<size_t>& up, size_t from) {
  for (size_t q = up[from]; q != RollUpPlan::kNone && !redo[q]; q = up[q]) redo[q] = 1;
}

// Whether a row of `rows` holds another parent than `was`, its id being the same.
bool parent_moved(const Json& row, const Json& was) {
  auto x = str_at(row, "parent"), y = str_at(was, "parent");
  return (x == nullptr) != (y == nullptr) || (x && *x != *y);
}

bool same_id(const Json& a, const Json& b) {
  auto x = str_at(a, "id"), y = str_at(b, "id");
  return (x == nullptr) == (y == nullptr) && (!x || *x == *y);
}

void note_touched_alone(PriorStatuses& p, size_t k) {
  const Json& r = p.rows[k];
  auto status = str_at(r, "status");
  p.touched_alone[k] = touched_against(r, r, status ? *status : std::string());
}

}  // namespace

std::optional<PriorStatuses> prior_statuses(const Rows& finished, const Rows& stored) {
  const size_t n = finished.size();
  if (stored.size() != n) return std::nullopt;
  std::unordered_set<std::string_view> ids;
  ids.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    if (!finished[k].is_object()) return std::nullopt;
    auto id = str_at(finished[k], "id"), twin = str_at(stored[k], "id");
    if (!id || !twin || *id != *twin || !ids.insert(*id).second) return std::nullopt;
  }
  PriorStatuses p;
  p.rows.resize(n);
  p.own.resize(n);
  p.rolled.assign(n, 0);
  p.underived.resize(n);
  p.settled.assign(n, 0);
  p.patch.resize(n);
  p.seen_status.resize(n);
  p.seen_reason.resize(n);
  p.status_at.resize(n);
  p.reason_at.resize(n);
  slices::in_slices(n, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) make_prior_row(p, k, finished[k], stored[k]);
  });
  p.plan = roll_up_plan(p.rows);
  roll_up_prior(p);
  p.touched_alone.assign(n, 0);
  for (size_t k = 0; k < n; ++k) note_touched_alone(p, k);
  return p;
}

bool prior_statuses_changed(PriorStatuses& p, const Rows& finished, const Rows& stored,
                            const std::vector<size_t>& changed, const FinishState* finishing) {
  const size_t n = p.rows.size();
  if (finished.size() != n || stored.size() != n) return false;
  if (finishing && (finishing->links.size() != n || finishing->at.size() != n)) finishing = nullptr;
  // `remade`: the rows worked out again; `redo`: those and the parents above them.
  std::vector<char> remade(n, 0);
  std::vector<size_t> rows_redone;
  for (size_t at : changed) {
    if (at >= n) return false;
    if (!remade[at]) rows_redone.push_back(at);
    remade[at] = 1;
  }
  // Finishing the changed rows may have redone the overlay of other rows:
  // those whose readiness looks up a changed id (as `finish_changed` finds
  // them), or, without what finishing kept, any row. Their status and
  // `blocked_reason` are the only members of theirs it writes.
  auto overlay_moved = [&](size_t k) {
    const Json& f = finished[k];
    if (!f.is_object()) return true;
    return !still_holds(f, "status", p.status_at[k], p.seen_status[k]) ||
           !still_holds(f, "blocked_reason", p.reason_at[k], p.seen_reason[k]);
  };
  if (finishing) {
    std::unordered_set<std::string_view> ids;
    for (size_t at : rows_redone)
      if (const auto& id = finishing->links[at].id) ids.insert(*id);
    for (size_t k = 0; k < n && !ids.empty(); ++k) {
      if (remade[k] || !walk_reads(*finishing, k, [&](std::string_view t, size_t) { return ids.count(t) > 0; }))
        continue;
      if (overlay_moved(k)) {
        remade[k] = 1;
        rows_redone.push_back(k);
      }
    }
  } else {
    for (size_t k = 0; k < n; ++k)
      if (!remade[k] && overlay_moved(k)) {
        remade[k] = 1;
        rows_redone.push_back(k);
      }
  }
  bool links_moved = false;
  for (size_t k : rows_redone) {
    const Json& f = finished[k];
    if (!f.is_object() || !same_id(f, p.rows[k])) return false;
    auto id = str_at(f, "id"), twin = str_at(stored[k], "id");
    if (!id || !twin || *id != *twin) return false;
    if (parent_moved(f, p.rows[k])) links_moved = true;
  }
  if (rows_redone.empty()) return true;
  // A row that left a parent is read by that parent's roll-up no more, so the
  // parents above where it was are rolled up again too.
  std::vector<char> redo = remade;
  for (size_t k : rows_redone) mark_above(redo, p.plan.up, k);
  for (size_t k : rows_redone) make_prior_row(p, k, finished[k], stored[k]);
  if (links_moved) {
    p.plan = roll_up_plan(p.rows);
    for (size_t k : rows_redone) mark_above(redo, p.plan.up, k);
  }
  // The roll-up as the whole set takes it: in the plan's order, each parent
  // from its own status and its children's statuses as they stand when it is
  // reached. Only the parents above a remade row can come out otherwise, and
  // they are rolled up again from their own statuses. A child that is not
  // among them and is a parent itself was reached before its parent (it is
  // one deeper, unless it shares a cycle with it, and then it lies above the
  // same rows), so it is read with the status it holds now.
  for (size_t q = 0; q < n; ++q) {
    if (!redo[q] || remade[q] || !p.rolled[q]) continue;
    if (p.own[q])
      p.rows[q]["status"] = *p.own[q];
    else
      p.rows[q].erase("status");
  }
  for (size_t j = 0; j < p.plan.order.size(); ++j) {
    size_t q = p.plan.order[j];
    if (redo[q]) roll_up_row(p.rows, q, p.plan.kids[j]);
  }
  for (size_t k = 0; k < n; ++k)
    if (redo[k]) {
      p.rolled[k] = !same_status(p.rows[k], p.own[k]);
      note_touched_alone(p, k);
    }
  return true;
}

void underive_blocked_moved(Rows& rows, const Rows& stored, const PriorStatuses& p, const std::vector<size_t>& moved) {
  if (rows.size() != p.rows.size() || stored.size() != p.rows.size()) {
    std::vector<size_t> twin(rows.size());
    for (size_t k = 0; k < twin.size(); ++k) twin[k] = k;
    return underive_blocked_at(rows, stored, twin);
  }
  std::vector<char> is_moved(rows.size(), 0);
  for (size_t m : moved) {
    is_moved.at(m) = 1;
    if (auto restored = underived_status(rows[m], stored[m])) rows[m]["status"] = std::move(*restored);
  }
  for (size_t k = 0; k < rows.size(); ++k)
    if (p.underived[k] && !is_moved[k]) rows[k]["status"] = *p.underived[k];
}

std::optional<std::vector<size_t>> recompute_statuses_moved(Rows& rows, const PriorStatuses& p,
                                                            const std::vector<size_t>& moved) {
  const size_t n = rows.size();
  if (p.rows.size() != n) return std::nullopt;
  std::vector<char> redo(n, 0);
  bool links_moved = false;
  for (size_t m : moved) {
    // A moved id leaves the prior rows without a twin.
    if (m >= n || !rows[m].is_object() || !same_id(rows[m], p.rows[m])) return std::nullopt;
    if (parent_moved(rows[m], p.rows[m])) links_moved = true;
    redo[m] = 1;
  }
  // A row that did not move gets from its own rules what its prior row got:
  // the kept new values of the members they rewrote, found where the
  // finished row holds them or, in a row whose members stand in another
  // order, by their keys.
  auto patched = [&](Json& row, const std::vector<PriorStatuses::Patch>& patch) {
    if (!row.is_object()) return false;
    auto& members = row.get_ref<Json::object_t&>();
    std::array<Json*, 4> to{};
    if (patch.size() > to.size()) return false;
    for (size_t i = 0; i < patch.size(); ++i) {
      const auto& m = patch[i];
      if (m.at < members.size() && (members.begin() + m.at)->first == m.key)
        to[i] = &(members.begin() + m.at)->second;
      else
        to[i] = find_member(members, m.key);
      if (!to[i]) return false;
    }
    for (size_t i = 0; i < patch.size(); ++i) *to[i] = patch[i].value;
    return true;
  };
  slices::in_slices(
      n,
      [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k)
          if (redo[k] || !p.settled[k] || !patched(rows[k], p.patch[k])) recompute_row_status(rows[k], nullptr);
      },
      slices::kLightSplitFrom);
  // A parent's roll-up reads its children's statuses as they stand when it is
  // reached, so it can differ from its prior row's only when a moved row lies
  // below it; every other parent gets its prior row's status, in its turn.
  // A moved parent changes the plan: the rows then roll up in the order the
  // whole set takes for them, and the parents above where a moved row was,
  // which read it no more, and above where it is now, are worked out again.
  // Every other parent keeps its children, and below them no row moved.
  for (size_t m : moved) mark_above(redo, p.plan.up, m);
  std::optional<RollUpPlan> moved_plan;
  if (links_moved) {
    moved_plan = roll_up_plan(rows);
    for (size_t m : moved) mark_above(redo, moved_plan->up, m);
  }
  const RollUpPlan& plan = moved_plan ? *moved_plan : p.plan;
  for (size_t j = 0; j < plan.order.size(); ++j) {
    size_t q = plan.order[j];
    if (redo[q])
      roll_up_row(rows, q, plan.kids[j]);
    else if (p.rolled[q])
      rows[q]["status"] = p.rows[q].at("status");
  }
  std::vector<size_t> out;
  for (size_t k = 0; k < n; ++k)
    if (redo[k]) out.push_back(k);
  return out;
}

}  // namespace jiv::graph_store
