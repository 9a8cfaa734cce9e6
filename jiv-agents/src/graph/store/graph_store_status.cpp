// The node-row pipeline: slugs, the write-time policies a whole-set write passes,
// status recompute and the prior statuses kept between writes. Pure
// transformations of rows the caller owns.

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

#include "base/parallel/slices.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/model/model.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/prior_statuses.h"
#include "graph/store/internal/process_state.h"
#include "graph/store/internal/row_pipeline.h"
#include "graph/store/members.h"
#include "graph/store/node_state.h"
#include "os/env/env.h"

namespace jiv::graph_store {

// The helpers the three row-pipeline units share.
using namespace row_pipeline;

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

Result<void, StoreError> enforce_write_gates_moved(const std::filesystem::path& graph_path, const Rows& stored,
                                                   const Rows& rows, const Rows& twins, const Rows& moved) {
  JIV_TRY(enforce_node_state_policy(twins, moved));
  const auto& g = write_gates();
  // The pair of row sets a slot judges, by its rule; none when it passes.
  auto pick = [&](const MovedRule& rule) -> std::optional<std::pair<const Rows*, const Rows*>> {
    switch (rule ? rule(twins, moved) : MovedRows::whole) {
      case MovedRows::alone:
        return std::pair{&twins, &moved};
      case MovedRows::whole:
        return std::pair{&stored, &rows};
      case MovedRows::passes:
        break;
    }
    return std::nullopt;
  };
  if (g.title_gate)
    if (auto on = pick(g.title_gate_moved)) JIV_TRY(g.title_gate(*on->first, *on->second));
  if (g.epic_cap)
    if (auto on = pick(g.epic_cap_moved))
      if (auto why = g.epic_cap(graph_path, *on->first, *on->second)) return Err(StoreError::refused(*why));
  if (g.idea_cap)
    if (auto on = pick(g.idea_cap_moved))
      if (auto why = g.idea_cap(graph_path, *on->first, *on->second)) return Err(StoreError::refused(*why));
  if (g.done_evidence)
    if (auto on = pick(g.done_evidence_moved))
      if (auto why = g.done_evidence(*on->first, *on->second)) return Err(StoreError::refused(*why));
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
  for (const auto& r : finished)
    if (!r.is_object()) return std::nullopt;
  PriorStatuses p;
  // Whether each row has an id, its twin's, and no other row the same one
  // (told by the ids in order: a graph's worth of them sorts in less time
  // than a set of them is built), and the roll-up plan: both read only the
  // ids and parents, which the recompute below never rewrites, so on a large
  // graph they are worked out from the finished rows beside it.
  bool fits = true;
  slices::BesideTask ids_and_plan(
      [&] {
        std::vector<std::string_view> ids;
        ids.reserve(n);
        for (size_t k = 0; k < n && fits; ++k) {
          auto id = str_at(finished[k], "id"), twin = str_at(stored[k], "id");
          if (!id || !twin || *id != *twin)
            fits = false;
          else
            ids.emplace_back(*id);
        }
        std::sort(ids.begin(), ids.end());
        if (fits && std::adjacent_find(ids.begin(), ids.end()) != ids.end()) fits = false;
        if (fits) p.plan = roll_up_plan(finished);
      },
      n >= slices::kSplitFrom);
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
  ids_and_plan.wait();
  if (!fits) return std::nullopt;
  roll_up_prior(p);
  p.touched_alone.assign(n, 0);
  slices::in_slices(
      n,
      [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) note_touched_alone(p, k);
      },
      slices::kLightSplitFrom);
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
