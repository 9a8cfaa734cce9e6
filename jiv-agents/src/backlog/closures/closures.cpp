/*
 * Carries the closing of one node over to the nodes tied to it, by editing rows in memory. The
 * selection functions take const rows and return ids; the epic, containment and orphan sweeps
 * start from those ids, find the rows again and change them in place. Containment work runs
 * through one cascade, which judges by merge time and changed files when given them and falls back
 * to the container's own close when not. The session sweep has no selection: it first gathers
 * execute sessions by pull request URL, then copies them to rows that have none.
 */
#include "backlog/closures/closures.h"

#include <map>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/merge_state/merge_evidence.h"
#include "backlog/supersession/supersession.h"
#include "base/text/text.h"
#include "graph/writes/workflows.h"

namespace jiv::backlog::closures {

using graph_store::Json;
namespace wf = workflows;

namespace {

// A pass closes one level of nesting, so a chain of 70 open epics would keep its top 6 open until
// a later call.
constexpr int kMaxPasses = 64;

// The pointer aims into the row, so it must not be used after the row gains or loses members. An
// empty string still gives a pointer; only a missing or non-string value gives null.
const std::string* text_at(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Completed, as these sweeps read it: a `completed_at` that is present and not null.
bool completed(const Json& row) {
  if (!row.is_object()) return false;
  auto it = row.find("completed_at");
  return it != row.end() && !it->is_null();
}

// With duplicate ids the first row wins. The result is const exactly when the rows are, so
// selections and sweeps share this one lookup.
template <typename RowsT>
auto* first_row(RowsT& rows, std::string_view id) {
  using Ptr = decltype(&rows[0]);
  for (auto& r : rows)
    if (const std::string* rid = text_at(r, "id"); rid && *rid == id) return static_cast<Ptr>(&r);
  return static_cast<Ptr>(nullptr);
}

// A float gives no value even when whole: 12.0 does not count as 12.
std::optional<std::int64_t> i64_of(const Json& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

// A container row with integer pr_number 40 yields "(PR #40)"; no row, or no integer there, yields
// "(its PR)".
std::string contained_note(const std::string& container, const Json* container_row) {
  std::optional<std::int64_t> pr = container_row ? i64_of(*container_row, "pr_number") : std::nullopt;
  return fmt::format("auto-closed: shipped inside {0} ({1}); cost and session are recorded on {0}", container,
                     pr ? fmt::format("PR #{}", *pr) : std::string("its PR"));
}

// An empty result tells callers to drop the entry. Declared surfaces and changed files both pass
// through here, so "./src\a.rs" and "src/a.rs" compare equal.
std::string normal_nonblank(const std::string& s) {
  if (text::trim(s, text::Blanks::Unicode).empty()) return {};
  return supersession::normalize_surface(s);
}

}  // namespace

IdSet strandable_epic_ids(const Rows& rows) {
  // Only ids named as a parent get an entry, so a node without children is not selected here.
  std::map<std::string, std::vector<Json>> children;
  for (const auto& r : rows)
    if (const std::string* p = text_at(r, "parent")) children[*p].push_back(r);
  IdSet out;
  for (const auto& [pid, kids] : children) {
    const Json* parent = first_row(rows, pid);
    if (!parent || completed(*parent)) continue;
    if (wf::children_all_closed(*parent, kids) && !wf::reopen_outranks_child_closes(*parent, kids)) out.insert(pid);
  }
  return out;
}

IdSet strandable_contained_ids(const Rows& rows) {
  IdSet out;
  for (const auto& r : rows) {
    const std::string* container = text_at(r, "contained_in");
    if (!container || completed(r)) continue;
    const Json* c = first_row(rows, *container);
    const std::string* id = text_at(r, "id");
    // A container that has no row, or is still open, strands nothing.
    if (!c || !completed(*c) || !id) continue;
    // A node reopened after its container closed stays where it is.
    if (wf::reopen_outranks_child_closes(r, {*c})) continue;
    out.insert(*id);
  }
  return out;
}

IdSet strandable_orphan_ids(const Rows& rows) {
  IdSet out;
  for (const auto& r : rows) {
    // A contained node is left out even under a closed parent; the containment sweep deals with
    // it.
    if (!r.is_object() || !wf::is_live(r) || text_at(r, "contained_in")) continue;
    const std::string* parent = text_at(r, "parent");
    const std::string* id = text_at(r, "id");
    if (!parent || !id) continue;
    // A parent id that matches no row does not make an orphan, since there is no closed parent to
    // move the node away from.
    if (const Json* p = first_row(rows, *parent); p && !wf::is_live(*p)) out.insert(*id);
  }
  return out;
}

ContainedCascade cascade_close_contained(Rows& rows, const std::string& container_id,
                                         const std::optional<std::string>& merge_time,
                                         const std::optional<PrEvidence>& evidence) {
  ContainedCascade out;
  // Copied before the loop edits rows, so every comparison below sees the container as it stood at
  // the start.
  std::optional<Json> container;
  if (const Json* c = first_row(rows, container_id)) container = *c;
  const std::string note = contained_note(container_id, container ? &*container : nullptr);
  std::set<std::string> changed;
  if (evidence)
    for (const auto& f : evidence->changed_files)
      if (auto n = normal_nonblank(f); !n.empty()) changed.insert(n);
  // Taken before any row changes; the release step uses it to tell the container's pull requests
  // from a node's own.
  const auto owner_prs = wf::pr_ref_set(rows, container_id);
  for (auto& r : rows) {
    const std::string* in = text_at(r, "contained_in");
    if (!in || *in != container_id || completed(r)) continue;
    // A known merge time is what a reopening is measured against; otherwise the container's close
    // is. Nodes held back here land in neither result list.
    if (merge_time ? wf::reopen_outranks_merge(r, *merge_time)
                   : container && wf::reopen_outranks_child_closes(r, {*container}))
      continue;
    const std::string* id = text_at(r, "id");
    if (!id) continue;
    // Copied because the writes below may move the row's members and leave the pointer dangling.
    const std::string rid = *id;
    std::vector<std::string> declared;
    if (auto s = r.find("containment_surfaces"); s != r.end() && s->is_array())
      for (const auto& e : *s)
        if (e.is_string())
          if (auto n = normal_nonblank(e.get<std::string>()); !n.empty()) declared.push_back(n);
    // A node that declares no usable surface counts as covered. Blank or non-string entries were
    // dropped above, so a list holding only those closes too.
    bool close = declared.empty();
    // One matching surface is enough. Without evidence nothing can match, so every declaring node
    // is released. The number must be at least 1, so the default 0 cannot match a row whose
    // pr_number is 0.
    if (!close && evidence) {
      for (const auto& d : declared)
        if (changed.count(d)) close = true;
      // The node's own PR merging is its delivery, whatever it declared.
      if (evidence->number >= 1 && i64_of(r, "pr_number") == std::optional<std::int64_t>(evidence->number))
        close = true;
    }
    if (close) {
      wf::apply_completion_fields(r, merge_time.has_value());
      // Replaces any earlier note, unlike the epic sweep.
      r["completion_note"] = note;
      out.closed.push_back(rid);
    } else {
      wf::release_contained_row(r, container_id, owner_prs);
      out.released.push_back(rid);
    }
  }
  return out;
}

ContainedCascade sweep_close_stranded_contained(Rows& rows) {
  ContainedCascade out;
  // Gathered before any cascade runs, and as a set, so a container with several stranded nodes is
  // handled once. Results therefore come grouped by container id in sorted order.
  IdSet containers;
  for (const auto& id : strandable_contained_ids(rows))
    if (const Json* r = first_row(rows, id))
      if (const std::string* c = text_at(*r, "contained_in")) containers.insert(*c);
  for (const auto& c : containers) {
    ContainedCascade one = cascade_close_contained(rows, c, std::nullopt, std::nullopt);
    out.closed.insert(out.closed.end(), one.closed.begin(), one.closed.end());
    out.released.insert(out.released.end(), one.released.begin(), one.released.end());
  }
  return out;
}

std::vector<std::string> sweep_close_done_epics(Rows& rows) {
  std::vector<std::string> closed;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    // Selected afresh on each pass: closing c in one pass is what lets its parent b qualify in the
    // next.
    const IdSet ids = strandable_epic_ids(rows);
    if (ids.empty()) break;
    for (const auto& id : ids) {
      Json* r = first_row(rows, id);
      if (!r || completed(*r)) continue;
      wf::apply_completion_fields(*r, false);
      // Any string note is kept, even an empty one; a missing or null note is filled in.
      if (!text_at(*r, "completion_note")) (*r)["completion_note"] = wf::auto_closed_note(*r);
      closed.push_back(id);
    }
  }
  return closed;
}

std::vector<wf::Reparent> sweep_reparent_stranded_orphans(Rows& rows) {
  std::vector<wf::Reparent> out;
  // Collected first because moving children rewrites the parent fields being read here. One call
  // per parent then moves its live children together.
  IdSet parents;
  for (const auto& id : strandable_orphan_ids(rows))
    if (const Json* r = first_row(rows, id))
      if (const std::string* p = text_at(*r, "parent")) parents.insert(*p);
  for (const auto& p : parents) {
    auto moves = wf::reparent_live_children(rows, p);
    out.insert(out.end(), moves.begin(), moves.end());
  }
  return out;
}

std::vector<std::string> sweep_stamp_carried_sessions(Rows& rows) {
  // Matching goes by URL alone, so a reference that has only a number shares nothing.
  auto urls_of = [](const Json& row) {
    std::vector<std::string> urls;
    for (const auto& ref : merge_evidence::node_pr_refs(row))
      if (ref.url && !ref.url->empty()) urls.push_back(*ref.url);
    return urls;
  };
  // Holds copies made before any row is stamped, so sessions stamped in this run do not become a
  // source for other rows.
  std::map<std::string, std::vector<Json>> carried;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    auto s = r.find("sessions");
    if (s == r.end() || !s->is_array()) continue;
    std::vector<Json> execute;
    for (const auto& e : *s)
      if (e.is_object())
        if (const std::string* phase = text_at(e, "phase"); phase && *phase == "execute") execute.push_back(e);
    if (execute.empty()) continue;
    for (const auto& url : urls_of(r)) {
      auto& list = carried[url];
      list.insert(list.end(), execute.begin(), execute.end());
    }
  }
  std::vector<std::string> stamped;
  if (carried.empty()) return stamped;
  auto field = [](const Json& e, const char* k) {
    const std::string* t = text_at(e, k);
    return t ? *t : std::string();
  };
  for (auto& r : rows) {
    if (!r.is_object()) continue;
    // An empty array counts as having sessions and is left alone; null is treated like a missing
    // field.
    if (auto s = r.find("sessions"); s != r.end() && !s->is_null()) continue;
    const std::string* id_at = text_at(r, "id");
    if (!id_at) continue;
    // A copy: adding `sessions` may move the row's members.
    const std::string id = *id_at;
    // The key drops a session reached through two references or two nodes, keeping the first copy,
    // and sorts the output by phase, harness and session id. Missing key fields read as empty, so
    // sessions alike in the rest merge into one.
    std::map<std::tuple<std::string, std::string, std::string>, Json> unique;
    for (const auto& url : urls_of(r))
      if (auto it = carried.find(url); it != carried.end())
        for (const auto& e : it->second)
          unique.emplace(std::make_tuple(field(e, "phase"), field(e, "harness"), field(e, "session_id")), e);
    if (unique.empty()) continue;
    Json list = Json::array();
    for (auto& [key, e] : unique) list.push_back(std::move(e));
    r["sessions"] = std::move(list);
    stamped.push_back(id);
  }
  return stamped;
}

}  // namespace jiv::backlog::closures
