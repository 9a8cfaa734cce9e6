// The node-row pipeline: the children summaries of parent rows, the canonical
// form rows are stored in, and the defaults filled into them. Pure
// transformations of rows the caller owns.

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
#include "graph/store/members.h"
#include "graph/store/node_state.h"
#include "os/env/env.h"

namespace jiv::graph_store {

// The helpers the three row-pipeline units share.
using namespace row_pipeline;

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
  // The rows that name another row's id as their parent, found in slices: when
  // none does (a flat graph), every list is empty and no id need be looked up,
  // so the index of every row is not built.
  std::vector<const std::string*> parent_of(rows.size(), nullptr);
  std::atomic<bool> any_parent{false};
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        bool found = false;
        for (size_t i = b; i < e; ++i) {
          auto id = str_at(rows[i], "id");
          auto parent = id ? str_at(rows[i], "parent") : nullptr;
          if (!parent || *parent == *id) continue;
          parent_of[i] = parent;
          found = true;
        }
        if (found) any_parent.store(true, std::memory_order_relaxed);
      },
      slices::kLightSplitFrom);
  std::unordered_map<std::string_view, std::vector<ChildSummary>> kept;
  if (any_parent.load(std::memory_order_relaxed)) {
    auto index = index_by_id(rows);
    // Each row's own summary, worked out in slices: it reads the rows only.
    std::vector<std::optional<ChildSummary>> summary(rows.size());
    slices::in_slices(
        rows.size(),
        [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) {
            if (!parent_of[i] || !index.count(*parent_of[i])) continue;
            const Json& r = rows[i];
            summary[i] =
                ChildSummary{str_at(r, "id"), at(r, "title"), at(r, "project"), readiness_status(r, index).status};
          }
        },
        slices::kLightSplitFrom);
    for (size_t i = 0; i < rows.size(); ++i)
      if (summary[i]) kept[*parent_of[i]].push_back(std::move(*summary[i]));
  }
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

void fill_row_defaults(Json& r) { fill_row_defaults(r, {}); }

void copy_with_row_defaults(const Json& from, Json& row) {
  if (!from.is_object()) {
    row = from;
    return;
  }
  // Copied member by member into room for the defaults to come: a plain copy
  // is laid out at its own size, and growing it for the defaults moves every
  // member and copies each long key again. The room also holds the two
  // members the passes after the defaults may append.
  const auto& members = from.get_ref<const Json::object_t&>();
  const DefaultTables& t = default_tables();
  size_t present = 0;
  for (const auto& m : members)
    if (t.slot.count(std::string_view(m.first))) ++present;
  row = Json::object();
  auto& out = row.get_ref<Json::object_t&>();
  out.reserve(members.size() + (t.slot.size() - std::min(present, t.slot.size())) + 2);
  for (const auto& m : members) out.emplace_back(m.first, m.second);
  fill_row_defaults(row, {});
}

void fill_row_defaults(Json& r, std::span<const std::string_view> only) {
  if (!r.is_object()) return;
  // An empty `only` asks for every default key.
  auto asked = [&](std::string_view key) { return only.empty() || std::binary_search(only.begin(), only.end(), key); };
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
    // The legacy spellings are rewritten in place; the same pass finds them,
    // and whether the row holds state prose. A legacy status is rare: the row
    // is rewritten and walked again.
    Json *priority = nullptr, *status = nullptr, *sessions = nullptr;
    bool has_state = false;
    for (bool again = true; again;) {
      again = false;
      priority = status = sessions = nullptr;
      has_state = false;
      present.fill(false);
      for (auto& m : members) {
        if (auto it = slot.find(m.first); it != slot.end()) present[it->second] = true;
        std::string_view k = m.first;
        if (k == "priority")
          priority = &m.second;
        else if (k == "status")
          status = &m.second;
        else if (k == "sessions")
          sessions = &m.second;
        else if (k == "current_state")
          has_state = true;
        else if (k == "_status")
          again = true;
      }
      if (again) {
        if (!r.contains("status")) r["status"] = r["_status"];
        r.erase("_status");
      }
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
      if (!present[k] && asked(first_keys[k].first)) missing_at[missing_count++] = &first_keys[k];
    bool add_locked_at = !present[locked_at_slot] && asked("locked_at");
    size_t first_count = missing_count;
    for (size_t k = 0; k < later_keys.size(); ++k)
      if (!present[locked_at_slot + 1 + k] && asked(later_keys[k].first)) missing_at[missing_count++] = &later_keys[k];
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
    if (has_state) {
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

}  // namespace jiv::graph_store
