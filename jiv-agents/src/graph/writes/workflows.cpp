/*
 * Resolves node references, answers questions about parent chains, liveness and pull requests, and
 * builds the queue, contain and supersede edits of the graph. Each edit is a step over the rows
 * plus a function that runs it through mutate_rows with a five-second limit. A step resolves its
 * references, makes its refusals, edits rows in place and answers write or no_change. Contain and
 * supersede report through a state object of the caller, holding exit code, lists and error
 * stream, which must outlive the run. Contain also passes a hook that asks again for live workers
 * after its step.
 */
#include "graph/writes/workflows.h"

#include <chrono>
#include <map>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/std_streams/std_streams.h"
#include "backlog/pr_url/pr_url.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims.h"
#include "graph/model/model.h"
#include "graph/writes/edge_guards.h"
#include "graph/writes/internal/members.h"

namespace jiv::backlog::workflows {

namespace fs = std::filesystem;
using graph_store::MutationStep;
using graph_store::StepAnswer;

namespace {

// Short references name the built-in id form, whatever prefix a repository configures.
constexpr std::string_view kDefaultIdPrefix = "ab-";

std::optional<std::string> str_member(const Json& row, std::string_view key) { return graph_store::s_str(row, key); }

// Missing, null or false.
bool unset_or_false(const Json& row, std::string_view key) {
  // Any other value counts as set, including an empty string or the number 0.
  auto it = row.find(key);
  return it == row.end() || it->is_null() || (it->is_boolean() && !it->get<bool>());
}

// One body serves the const and the mutable `find_node`. `Ptr` takes its constness from `rows`,
// and decltype does not evaluate `rows[0]`, so empty rows are fine.
template <typename RowsT>
auto* find_in(RowsT& rows, std::string_view reference) {
  using Ptr = decltype(&rows[0]);
  // The exact pass covers all rows before a prefix is tried, so an id that is also the start of
  // longer ids still resolves to itself.
  for (auto& r : rows)
    if (graph_store::entry_id(r) == std::optional<std::string>(reference)) return static_cast<Ptr>(&r);
  // Outside 3 to 10 characters, or without the built-in prefix, a reference is taken as a full id
  // that was not found. The prefix alone has 3 characters and is allowed.
  if (reference.size() < 3 || reference.size() > 10 || reference.substr(0, kDefaultIdPrefix.size()) != kDefaultIdPrefix)
    return static_cast<Ptr>(nullptr);
  // The matches are gathered in full instead of stopping at the second, because the message lists
  // them.
  std::vector<Ptr> hits;
  for (auto& r : rows)
    if (auto id = graph_store::entry_id(r); id && id->rfind(reference, 0) == 0) hits.push_back(&r);
  if (hits.size() == 1) return hits.front();
  // To the caller an ambiguous prefix looks like a missing node: both give null. The difference is
  // only told on the error stream. For example ab-12 with ab-1234 and ab-1299 in the graph names
  // both ids and returns null.
  if (hits.size() > 1) {
    std::vector<std::string> ids;
    for (auto* h : hits) ids.push_back(*graph_store::entry_id(*h));
    jiv::std_streams::err() << fmt::format("[graph] ambiguous prefix '{}' matches: {}\n", reference,
                                           fmt::join(ids, ", "));
  }
  return static_cast<Ptr>(nullptr);
}

std::string id_or_reference(const Json& row, std::string_view reference) {
  return graph_store::entry_id(row).value_or(std::string(reference));
}

std::ostream& err_of(std::ostream* s) { return s ? *s : jiv::std_streams::err(); }

// Resolves a queue or unqueue reference to the row to edit.
Result<Json*, StoreError> resolve_for_edit(Rows& rows, const std::string& reference) {
  // The reference is first turned into an id and the row to edit is then looked up by that id, so
  // a short reference and the full id edit the same row, the first one with that id.
  const Json* found = find_node(rows, reference);
  if (!found) return Err(StoreError::refused(fmt::format("feature(s) not found: {}", reference)));
  std::string id = id_or_reference(*found, reference);
  Json* row = graph_store::find_row(rows, id);
  if (!row) return Err(StoreError::refused(fmt::format("feature(s) not found: {}", reference)));
  return row;
}

// Digits held as text and floating-point numbers give nothing; no conversion is tried.
std::optional<std::int64_t> i64_member(const Json& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

// Shared by the contain step and its recheck, so both refuse in the same words.
std::string live_worker_message(std::string_view owner, std::string_view child, std::string_view holder) {
  return fmt::format(
      "Error: {} adopts {}, which is being built right now by {}; adopting it would leave that session holding a "
      "claim on a node that no longer dispatches, and it would still open its own PR. Wait for it to land, or stop "
      "it first",
      owner, child, holder);
}

// The parent walk of `would_create_cycle`, with the row lookup given.
template <typename Find>
bool cycle_through(std::string_view child_id, std::string_view owner_id, const Find& find) {
  // Covers a node made its own parent, before any row is looked up.
  if (owner_id == child_id) return true;
  std::unordered_set<std::string> seen;
  std::string at(owner_id);
  for (;;) {
    // Meeting an id twice means the chain above the owner loops already. That is answered as a
    // cycle even when the child is not part of it, and it also ends the walk.
    if (!seen.insert(at).second) return true;
    const Json* row = find(at);
    // A parent that names no row ends the chain like a missing parent does.
    if (!row) return false;
    auto parent = str_member(*row, "parent");
    if (!parent) return false;
    // With C under B and B under A, putting A under C walks from C to B, finds A as the parent of
    // B and answers true.
    if (*parent == child_id) return true;
    at = *parent;
  }
}

// The first row of each string id and, for the parents a step watches, the
// rows naming them in row order: built once per step, so a request naming many
// nodes does not scan the whole backlog for each of them. Positions stay valid
// while the step edits members in place; ids do not change under it.
class RowIndex {
 public:
  explicit RowIndex(Rows& rows) : rows_(rows) {
    first_.reserve(rows.size());
    // `try_emplace` leaves an existing key alone, so for a repeated id the earliest position
    // stays, as in a scan from the front.
    for (size_t i = 0; i < rows.size(); ++i)
      if (const std::string* id = graph_store::entry_id_ref(rows[i])) first_.try_emplace(*id, i);
  }
  /// Notes, in one pass, the rows whose `parent` names one of the ids.
  void watch_parents(const std::vector<std::string>& ids) {
    static constexpr std::array<std::string_view, 1> kParent{"parent"};
    // Every watched id gets an entry, even with no children; the pass below records a row only if
    // its parent has such an entry, so all other parents cost no memory.
    for (const auto& id : ids) by_parent_.try_emplace(id);
    for (size_t i = 0; i < rows_.size(); ++i)
      if (const std::string* parent = writes_internal::text_of(writes_internal::first_members(rows_[i], kParent)[0]))
        if (auto it = by_parent_.find(*parent); it != by_parent_.end()) it->second.push_back(i);
  }
  /// As `find_node`: the exact id first, else the short-prefix rule.
  Json* find_node(std::string_view reference) const {
    // The index answers an exact id at once. Only a miss pays for the full scan, which handles
    // short prefixes and reports ambiguous ones.
    if (Json* row = find_row(reference)) return row;
    return workflows::find_node(rows_, reference);
  }
  /// As `graph_store::find_row`.
  Json* find_row(std::string_view id) const {
    auto it = first_.find(std::string(id));
    return it == first_.end() ? nullptr : &rows_[it->second];
  }
  /// The ids of the rows whose `parent` names the watched `id` now, in row
  /// order. Only rows that named it when watching began are looked at: a step
  /// may move a row away from a watched parent but never onto one.
  std::vector<std::string> children_now(const std::string& id) const {
    std::vector<std::string> out;
    // An id that was not watched answers with no children, just like a childless one, so
    // `watch_parents` must have run for it first.
    auto it = by_parent_.find(id);
    if (it == by_parent_.end()) return out;
    // The parent is read again from the row, because an earlier edit of the same step may have
    // moved it elsewhere since the positions were noted.
    for (size_t i : it->second)
      if (str_member(rows_[i], "parent") == std::optional<std::string>(id))
        if (auto cid = graph_store::entry_id(rows_[i])) out.push_back(*cid);
    return out;
  }

 private:
  // Held by reference: the rows must outlive the index, and adding, removing or reordering rows
  // would make the stored positions wrong.
  Rows& rows_;
  std::unordered_map<std::string, size_t> first_;
  std::unordered_map<std::string, std::vector<size_t>> by_parent_;
};

}  // namespace

Json* find_node(Rows& rows, std::string_view reference) { return find_in(rows, reference); }
const Json* find_node(const Rows& rows, std::string_view reference) { return find_in(rows, reference); }

// The pointers go into `rows`, and an id with no row is absent from the map, so callers must check
// before they use one.
std::unordered_map<std::string, Json*> first_rows(Rows& rows, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, Json*> out;
  if (ids.empty()) return out;
  // As a set this drops repeated ids, which the size test below relies on: for a, a, b it holds
  // two, and the pass can stop after two finds. The views point into `ids`, which stays unchanged
  // meanwhile.
  std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  for (auto& r : rows) {
    if (out.size() == wanted.size()) break;
    if (const std::string* id = graph_store::entry_id_ref(r); id && wanted.count(*id)) out.try_emplace(*id, &r);
  }
  return out;
}

bool would_create_cycle(const Rows& rows, std::string_view child_id, std::string_view owner_id) {
  return cycle_through(child_id, owner_id, [&](std::string_view ref) { return find_node(rows, ref); });
}

std::optional<std::string> live_worker(std::string_view node_id) {
  // A node's claim is filed under "node:" followed by its id.
  auto [state, record] = claims::status(fmt::format("node:{}", node_id), std::nullopt);
  // A holder is reported only if the claim is live and its record could be had; in any other case
  // the node counts as free of a worker.
  if (state == claims::ClaimState::Live && record) return record->holder;
  return std::nullopt;
}

bool truthy_field(const Json& row, std::string_view key) {
  // An entry that is not an object has no fields, so the answer is false before any lookup.
  if (!row.is_object()) return false;
  return !unset_or_false(row, key);
}

namespace {

// `row` turns an element of `children` into its Json, which lets lists of values and lists of
// pointers share one rule.
template <class Children, class Row>
bool all_closed(const Json& node, const Children& children, Row row) {
  // A node without children is not "all closed"; otherwise every leaf would qualify.
  if (children.empty()) return false;
  const std::string node_id = str_member(node, "id").value_or("");
  // Becomes true once a child is found that was closed and not merely superseded. One done child
  // beside a superseded one that is no longer live gives true; superseded children alone give
  // false.
  bool genuine = false;
  for (const auto& c : children) {
    const Json& child = row(c);
    auto superseded_by = str_member(child, "superseded_by");
    // A live child this very node supersedes is closing with it, not blocking it.
    if (is_live(child) && superseded_by != std::optional<std::string>(node_id)) return false;
    if (!superseded_by && str_member(child, "status") != std::optional<std::string>("superseded")) genuine = true;
  }
  return genuine;
}

}  // namespace

bool children_all_closed(const Json& node, const std::vector<Json>& children) {
  return all_closed(node, children, [](const Json& c) -> const Json& { return c; });
}

bool all_children_closed(const Json& node, const std::vector<Json*>& children) {
  return all_closed(node, children, [](const Json* c) -> const Json& { return *c; });
}

// Each key pairs a PR number with the repository slug from its URL, so equal numbers in two
// repositories stay apart. The main PR and the additional ones go into one set, where repeats fold
// together.
std::set<PrRefKey> pr_ref_set(const Rows& rows, std::string_view node_id) {
  std::set<PrRefKey> out;
  const Json* row = nullptr;
  for (const auto& r : rows)
    if (graph_store::entry_id(r) == std::optional<std::string>(node_id)) {
      row = &r;
      break;
    }
  if (!row || !row->is_object()) return out;
  // The slug is lowercased so that spellings differing only in case compare equal; a URL that
  // yields no slug leaves that half of the key empty.
  auto slug_of = [](const Json& obj, std::string_view key) {
    auto slug = pr_link::repo_slug_from_url(str_member(obj, key));
    return slug ? text::unicode_lower(*slug) : std::string();
  };
  if (auto n = i64_member(*row, "pr_number")) out.emplace(*n, slug_of(*row, "pr_url"));
  // Additional entries that are not objects or have no integer number are passed over, without
  // giving up on the rest.
  if (auto it = row->find("additional_prs"); it != row->end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_object())
        if (auto n = i64_member(e, "number")) out.emplace(*n, slug_of(e, "url"));
  return out;
}

std::string normalize_plan_path(std::string_view path) {
  // Blanks go first, then the fragment, then trailing slashes, so that spellings of one path
  // compare equal: " plans/a.md/#step " becomes "plans/a.md/" once the fragment is cut and
  // "plans/a.md" at the end.
  std::string_view p = text::trim(path, text::Blanks::Unicode);
  p = p.substr(0, p.find('#'));
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

bool is_live(const Json& row) {
  // Completed and deferred nodes are not live, whatever their supersession says.
  if (!unset_or_false(row, "completed_at") || !unset_or_false(row, "deferred_at")) return false;
  if (!str_member(row, "superseded_by")) return true;
  auto sup = row.find("supersession");
  // A superseded node stays live while its supersession record has no `verified_at`. With that
  // time set, or with no record at all, it is no longer live.
  return sup != row.end() && sup->is_object() && unset_or_false(*sup, "verified_at");
}

std::vector<std::string> live_child_ids(const Rows& rows, std::string_view node_id) {
  std::vector<std::string> out;
  const std::optional<std::string> id(node_id);
  for (const auto& r : rows) {
    // A child contained in the node is not listed even when it is live; only children that merely
    // name it as parent are.
    if (!r.is_object() || str_member(r, "parent") != id || str_member(r, "contained_in") == id || !is_live(r)) continue;
    if (auto rid = graph_store::entry_id(r)) out.push_back(*rid);
  }
  return out;
}

std::vector<std::string> release_parented_children(Rows& rows, std::string_view node_id) {
  std::vector<std::string> out;
  const std::optional<std::string> id(node_id);
  for (auto& r : rows) {
    // Finished children keep their parent. The test looks at completion alone, so deferred
    // children are freed too, although `live_child_ids` does not list them.
    if (str_member(r, "parent") != id || !unset_or_false(r, "completed_at")) continue;
    r["parent"] = nullptr;
    // A row without an id still loses its parent but cannot be reported.
    if (auto rid = graph_store::entry_id(r); rid && !rid->empty()) out.push_back(*rid);
  }
  return out;
}

std::vector<std::string> release_contained_children(Rows& rows, std::string_view node_id) {
  std::vector<std::string> ids;
  const std::optional<std::string> id(node_id);
  // The ids are gathered before the first release, so the edits made by the releases cannot
  // disturb this walk.
  for (const auto& r : rows)
    if (str_member(r, "contained_in") == id)
      if (auto rid = graph_store::entry_id(r)) ids.push_back(*rid);
  for (const auto& rid : ids) (void)node_ref::release_contained(rows, rid);
  return ids;
}

// ---- queue and unqueue ------------------------------------------------------------

MutationStep queue_step(std::vector<std::string> references, std::optional<std::string> reason) {
  return
      [references = std::move(references), reason = std::move(reason)](Rows& rows) -> Result<StepAnswer, StoreError> {
        for (const auto& ref : references) {
          // An unresolved reference leaves the step with an error. Rows of earlier references may
          // be edited by then, but the step has not answered write.
          JIV_ASSIGN_OR_RETURN(Json * row, resolve_for_edit(rows, ref));
          (*row)["queued_at"] = time_text::isoformat(time_text::now());
          (*row)["queued_reason"] = reason ? Json(*reason) : Json(nullptr);
        }
        return StepAnswer::write;
      };
}

MutationStep unqueue_step(std::vector<std::string> references, std::vector<std::string>& not_queued) {
  return [references = std::move(references), &not_queued](Rows& rows) -> Result<StepAnswer, StoreError> {
    not_queued.clear();
    for (const auto& ref : references) {
      JIV_ASSIGN_OR_RETURN(Json * row, resolve_for_edit(rows, ref));
      // This must be read before the members are nulled below, or each node would look unqueued. A
      // queued node named twice is therefore listed on its second turn.
      if (unset_or_false(*row, "queued_at")) not_queued.push_back(id_or_reference(*row, ref));
      (*row)["queued_at"] = nullptr;
      (*row)["queued_reason"] = nullptr;
    }
    // Nodes that were not queued are reported but do not hold back the write.
    return StepAnswer::write;
  };
}

Result<std::optional<graph_store::MutateOutcome>, StoreError> queue_nodes(const fs::path& graph_path,
                                                                          std::vector<std::string> references,
                                                                          std::optional<std::string> reason) {
  return graph_store::mutate_rows(graph_path, std::chrono::seconds(5), std::nullopt, nullptr,
                                  queue_step(std::move(references), std::move(reason)));
}

Result<std::optional<graph_store::MutateOutcome>, StoreError> unqueue_nodes(const fs::path& graph_path,
                                                                            std::vector<std::string> references,
                                                                            std::vector<std::string>& not_queued) {
  return graph_store::mutate_rows(graph_path, std::chrono::seconds(5), std::nullopt, nullptr,
                                  unqueue_step(std::move(references), not_queued));
}

// ---- contain ----------------------------------------------------------------------

MutationStep contain_write(std::string owner, std::vector<std::string> children, std::vector<std::string> surfaces,
                           ContainState& state) {
  return [owner = std::move(owner), children = std::move(children), surfaces = std::move(surfaces),
          &state](Rows& rows) -> Result<StepAnswer, StoreError> {
    // Both lists are rebuilt from nothing on each call, so a second attempt does not list children
    // twice.
    state.warnings.clear();
    state.contained.clear();
    // A refusal prints its text, sets the exit code and answers no_change, so to the store it is
    // not an error. Inside the adoption loop earlier children may be edited already; answering
    // no_change is what keeps those edits from being written.
    auto refuse = [&](int code, const std::string& text) {
      err_of(state.err) << text << "\n";
      state.exit_code = code;
      return StepAnswer::no_change;
    };
    RowIndex index(rows);
    const Json* owner_row = index.find_node(owner);
    if (!owner_row) return refuse(3, fmt::format("Error: owner not found: {}", owner));
    const std::string owner_id = id_or_reference(*owner_row, owner);

    // All references are resolved before the first edit, so an unknown, repeated or self-naming
    // child is refused with the rows untouched.
    std::vector<std::pair<std::string, std::string>> kids;  // (id, reference)
    for (const auto& ref : children) {
      const Json* row = index.find_node(ref);
      if (!row) return refuse(3, fmt::format("Error: feature(s) not found: {}", ref));
      std::string id = id_or_reference(*row, ref);
      // The comparison is on resolved ids: ab-1234 and ab-12340000 can be the same node. The
      // spelling used first is kept beside the id for the message.
      for (const auto& [kid, kref] : kids)
        if (kid == id)
          return refuse(1,
                        fmt::format("Error: node {} is named twice ({} and {}); two spellings of one id resolve to the "
                                    "same node",
                                    id, kref, ref));
      kids.emplace_back(std::move(id), ref);
    }
    // Comparing ids also catches an owner that is named again by a short prefix.
    for (const auto& [kid, kref] : kids)
      if (kid == owner_id) return refuse(1, fmt::format("Error: contain names the owner {} itself", owner_id));
    {
      // Watching has to begin before the adoption loop, because `children_now` starts from the
      // parents as they stood at this point.
      std::vector<std::string> kid_ids;
      for (const auto& [kid, kref] : kids) kid_ids.push_back(kid);
      index.watch_parents(kid_ids);
    }

    for (const auto& [kid, kref] : kids) {
      // `state.worker` supplies the holder of a live claim, if any. The recheck asks it again
      // later, as this answer can be out of date by the time of the write.
      if (auto holder = state.worker(kid)) return refuse(2, live_worker_message(owner_id, kid, *holder));
      // The lookup reads the rows as edited so far, so parents set for earlier children of this
      // request count in the walk.
      if (cycle_through(kid, owner_id, [&](std::string_view at) { return index.find_node(at); }))
        return refuse(2, fmt::format("Error: adopting {} into {} would create a cycle", kid, owner_id));
      // Adopting an earlier child can take it away from a later one.
      std::vector<std::string> grand = index.children_now(kid);
      // Order matters here. If A sits under B, the list A, B passes, since A has moved to the
      // owner when B is looked at, while B, A is refused because B still has A.
      if (!grand.empty()) {
        // At most three ids are shown; five children print as "5 child(ren)" with three ids
        // followed by dots.
        std::vector<std::string> first(grand.begin(), grand.begin() + std::min<size_t>(3, grand.size()));
        return refuse(2,
                      fmt::format("Error: {} adopts {}, which has {} child(ren) ({}{}); containment is one level, "
                                  "so they would stay dispatchable and open their own PRs while their parent "
                                  "closed. Adopt the children individually, or re-parent them out first",
                                  owner_id, kid, grand.size(), fmt::join(first, ", "), grand.size() >= 4 ? "..." : ""));
      }
      Json* row = index.find_row(kid);
      if (!row) continue;
      auto pr = i64_member(*row, "pr_number");
      auto cost = row->find("cost_usd");
      // Any numeric cost counts, zero included.
      bool has_cost = cost != row->end() && cost->is_number();
      bool done = str_member(*row, "status") == std::optional<std::string>("done");
      std::optional<std::string> unmarked;
      // A child with a PR or a cost is its own delivery unit. Not done, it refuses the whole
      // request; done, it gets the owner as parent but no containment mark; a child with neither
      // is marked. When both are present, the message names the PR.
      if (!done && (pr || has_cost)) {
        std::string what = pr ? fmt::format("has an open PR (#{})", *pr) : std::string("has accrued cost");
        return refuse(2, fmt::format("Error: {} adopts {}, which {} and has not landed; it is its own delivery unit "
                                     "mid-flight. Adopting it would hang open work under the group, and the epic "
                                     "would close over it when the group merges. Let it land first, or drop it from "
                                     "the adopt list",
                                     owner_id, kid, what));
      }
      if (done && pr)
        unmarked = fmt::format("carries PR #{}", *pr);
      else if (done && has_cost)
        unmarked = "carries cost";
      if (!unmarked) {
        (*row)["contained_in"] = owner_id;
        // Cleared only where it exists, so an ordinary child does not gain a null member.
        if (row->contains("released_from")) (*row)["released_from"] = nullptr;
        // Without surfaces the member is erased, so a list from an earlier containment does not
        // stay on as if it belonged to this one.
        if (!surfaces.empty())
          (*row)["containment_surfaces"] = Json(surfaces);
        else
          row->erase("containment_surfaces");
      } else {
        // Warnings are only collected here; the caller reads them from the state.
        state.warnings.push_back(fmt::format(
            "warning: contained {} into {} but did NOT mark it contained: it {}, so it is its own delivery unit and "
            "is not closed by the owner's merge",
            kid, owner_id, *unmarked));
      }
      // The parent is set for marked and unmarked children alike.
      if (str_member(*row, "parent") != std::optional<std::string>(owner_id)) (*row)["parent"] = owner_id;
      // The list includes the children that were left unmarked, so the recheck covers them as
      // well.
      state.contained.push_back(kid);
    }
    return StepAnswer::write;
  };
}

graph_store::Hook contain_recheck(ContainState& state, std::string owner_reference) {
  return [&state, owner_reference = std::move(owner_reference)](const Rows& stored) -> Result<void, StoreError> {
    // The owner is resolved again on the rows the hook is given. If it is not found, the message
    // falls back to the reference, and the worker check still goes ahead.
    const Json* owner = find_node(stored, owner_reference);
    std::string owner_id = owner ? id_or_reference(*owner, owner_reference) : owner_reference;
    // `state.contained` is what the step filled in, so this check has meaning only after the step
    // has run.
    for (const auto& kid : state.contained)
      if (auto holder = state.worker(kid)) {
        // The code is set beside the error so that `contain_nodes` can tell this refusal from
        // other store failures.
        state.exit_code = 2;
        return Err(StoreError::refused(live_worker_message(owner_id, kid, *holder)));
      }
    return {};
  };
}

int contain_nodes(const fs::path& graph_path, std::string owner, std::vector<std::string> children,
                  std::vector<std::string> surfaces, ContainState& state) {
  // The step sets the code only when it refuses, so a value left from an earlier use of the state
  // would otherwise be returned on success.
  state.exit_code = 0;
  // The claim store is read again under the graph lock: a worker that claimed a
  // child after the step looked must not have its node folded away under it.
  graph_store::Hook recheck = contain_recheck(state, owner);
  // `owner` is copied because the hook and the step both need it. The hook is passed by address
  // and lives until this call returns.
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(5), std::nullopt, &recheck,
                                      contain_write(owner, std::move(children), std::move(surfaces), state));
  // A refusal by the step also comes through here, as the store call succeeded, and the code then
  // carries the 1, 2 or 3 it set.
  if (out) return state.exit_code;
  // With code 2 the message already begins with "Error:", so it is printed as it is; other store
  // messages get the prefix here.
  err_of(state.err) << (state.exit_code == 2 ? out.error().message() : fmt::format("Error: {}", out.error().message()))
                    << "\n";
  // A store failure must not end with code 0, so a code that is still unset becomes 1.
  if (state.exit_code == 0) state.exit_code = 1;
  return state.exit_code;
}

// ---- supersede --------------------------------------------------------------------

namespace {

// The result depends on the arguments alone, with no time stamp in it. The step relies on this
// when it builds the record again to compare it with a stored one.
Json supersession_of(const std::string& successor, const SupersedeInput& in) {
  Json s = Json::object();
  s["successor"] = successor;
  s["cause"] = in.cause;
  std::optional<std::string> reason;
  if (in.reason) {
    // A reason made only of blanks is stored as null, like a missing one.
    std::string t(text::trim(*in.reason, text::Blanks::Unicode));
    if (!t.empty()) reason = std::move(t);
  }
  s["reason"] = reason ? Json(*reason) : Json(nullptr);
  s["surfaces"] = Json(in.surfaces);
  // While this is null, `is_live` still counts the superseded node as live.
  s["verified_at"] = nullptr;
  s["evidence_pr"] = nullptr;
  s["matched_surfaces"] = Json::array();
  return s;
}

// What the supersede step reads of the rows about the two ids it was given,
// found in one walk: the first row of each id, and in row order the rows whose
// parent or container is the old id. No edit of the step changes an id, and
// none before the children are freed changes a parent or a container, so what
// was found still holds where it is read.
struct SupersedeScan {
  // Positions of the rows whose id equals the given text exactly; both stay empty for a short
  // prefix, which sends the step to the slower lookup.
  std::optional<size_t> first_new, first_old;
  std::vector<size_t> near_old;
};

SupersedeScan scan_rows(const Rows& rows, std::string_view new_id, std::string_view old_id) {
  static constexpr std::array<std::string_view, 3> kKeys{"id", "parent", "contained_in"};
  SupersedeScan out;
  auto names = [](const Json* v, std::string_view id) {
    const std::string* text = writes_internal::text_of(v);
    return text && *text == id;
  };
  // The walk cannot stop once both ids are found, since children of the old node may come later.
  for (size_t i = 0; i < rows.size(); ++i) {
    // The first member of each key counts, as for every member read of a row.
    const auto [id, parent, container] = writes_internal::first_members(rows[i], kKeys);
    if (!out.first_new && names(id, new_id)) out.first_new = i;
    if (!out.first_old && names(id, old_id)) out.first_old = i;
    // A row that names the old id as both parent and container is noted once, so the loops over
    // this list meet it once.
    if (names(parent, old_id) || names(container, old_id)) out.near_old.push_back(i);
  }
  return out;
}

}  // namespace

MutationStep supersede_write(SupersedeInput input, SupersedeState& state) {
  return [in = std::move(input), &state](Rows& rows) -> Result<StepAnswer, StoreError> {
    // As in contain, a refusal is printed and answered with no_change instead of an error, here
    // with exit code 1 throughout.
    auto refuse = [&](const std::string& text) {
      err_of(state.err) << text << "\n";
      state.exit_code = 1;
      return StepAnswer::no_change;
    };
    // Exact ids are looked up in the one walk; a short reference goes by the prefix rule.
    const SupersedeScan scan = scan_rows(rows, in.new_ref, in.old_ref);
    const Json* new_row = scan.first_new ? &rows[*scan.first_new] : find_node(rows, in.new_ref);
    if (!new_row) return refuse(fmt::format("Error: new node {} not found", in.new_ref));
    const std::string new_id = id_or_reference(*new_row, in.new_ref);
    const Json* old_row = scan.first_old ? &rows[*scan.first_old] : find_node(rows, in.old_ref);
    if (!old_row) return refuse(fmt::format("Error: old node {} not found", in.old_ref));
    const std::string old_id = id_or_reference(*old_row, in.old_ref);
    // The status is tested before the supersession, so a done node is refused with the advice to
    // open a follow-up.
    if (str_member(*old_row, "status") == std::optional<std::string>("done"))
      return refuse(
          fmt::format("Error: cannot supersede {}: it is already shipped (status=done). Open a follow-up node instead.",
                      in.old_ref));
    if (!unset_or_false(*old_row, "superseded_by")) {
      // This request's own supersession already stored means an earlier attempt
      // wrote it and only the publication was refused: the lists of that
      // attempt stand, and the write is not refused as someone else's. The
      // store keeps no null members, so the comparison leaves them out.
      auto sup = old_row->find("supersession");
      // `answered_write` is reset at the start of each run, so only a retry within one run can
      // pass here. Repeating the same request later is refused like any other second supersession.
      // Successor and record must both match.
      if (state.answered_write && str_member(*old_row, "superseded_by") == std::optional<std::string>(new_id) &&
          sup != old_row->end() &&
          model::strip_nulls_value(*sup) == model::strip_nulls_value(supersession_of(new_id, in))) {
        state.landed_before = true;
        state.exit_code = 0;
        return StepAnswer::no_change;
      }
      return refuse(fmt::format(
          "Error: cannot supersede {}: it is already superseded by {}. Resolve the existing supersede chain first.",
          in.old_ref, str_member(*old_row, "superseded_by").value_or("?")));
    }
    // The lists are emptied only below the early return for a write that already landed, since
    // that return hands back the lists of the earlier attempt.
    state.released.clear();
    state.cleared.clear();
    state.replan.clear();
    // The walk found the rows near the old node when its reference is its id.
    const bool near_known = old_id == in.old_ref;
    std::vector<std::string> live;
    if (near_known) {
      const std::optional<std::string> id(old_id);
      // The same rule as `live_child_ids`, applied only to the rows the walk noted. The two have
      // to stay alike, or a short reference and a full id would be judged differently.
      for (size_t i : scan.near_old) {
        const Json& r = rows[i];
        if (str_member(r, "parent") != id || str_member(r, "contained_in") == id || !is_live(r)) continue;
        if (auto rid = graph_store::entry_id(r)) live.push_back(*rid);
      }
    } else {
      live = live_child_ids(rows, old_id);
    }
    // This is the last refusal and comes before the first edit, so a refused supersession leaves
    // the rows unchanged.
    if (!live.empty() && !in.force)
      return refuse(fmt::format(
          "Error: cannot supersede {}: it still has {} live child(ren): {}. Superseding would strand them under a "
          "dead unit. Re-run with --force to supersede anyway (their parent is cleared so they stay dispatchable).",
          in.old_ref, live.size(), fmt::join(live, ", ")));
    Json* nrow = new_id == in.new_ref && scan.first_new ? &rows[*scan.first_new] : graph_store::find_row(rows, new_id);
    if (nrow) {
      Json list = Json::array();
      // An existing list is kept and extended; a value of another type is replaced by a fresh
      // list.
      if (auto it = nrow->find("supersedes"); it != nrow->end() && it->is_array()) list = *it;
      // Guards against listing the old id twice when the new node names it already.
      bool held = false;
      for (const auto& x : list)
        if (x.is_string() && x.get_ref<const std::string&>() == old_id) held = true;
      if (!held) list.push_back(old_id);
      (*nrow)["supersedes"] = std::move(list);
    }
    std::optional<std::string> old_plan;
    if (Json* orow = near_known && scan.first_old ? &rows[*scan.first_old] : graph_store::find_row(rows, old_id)) {
      (*orow)["superseded_by"] = new_id;
      (*orow)["supersession"] = supersession_of(new_id, in);
      // Remembered for the comparison further down, which picks the freed children that need
      // another plan.
      old_plan = str_member(*orow, "plan_path");
    }
    std::vector<std::string> released, cleared;
    // Both branches do the same work and must stay in step: this one over the noted rows, the
    // other over the whole graph.
    if (near_known) {
      const std::optional<std::string> id(old_id);
      for (size_t i : scan.near_old)
        if (str_member(rows[i], "contained_in") == id)
          if (auto rid = graph_store::entry_id(rows[i])) released.push_back(*rid);
      // Containment is released before parents are cleared, in the same order as the two helpers
      // of the other branch.
      for (const auto& rid : released) (void)node_ref::release_contained(rows, rid);
      for (size_t i : scan.near_old) {
        Json& r = rows[i];
        // Completed children stay under the old node as they are; the others lose their parent
        // whether they are live or not.
        if (str_member(r, "parent") != id || !unset_or_false(r, "completed_at")) continue;
        r["parent"] = nullptr;
        if (auto rid = graph_store::entry_id(r); rid && !rid->empty()) cleared.push_back(*rid);
      }
    } else {
      released = release_contained_children(rows, old_id);
      cleared = release_parented_children(rows, old_id);
    }
    // The plan of each freed child's first row, found in one pass: an epic's
    // children are many, and a lookup each would scan the backlog again.
    std::unordered_map<std::string, std::optional<std::string>> plan_of;
    // Each freed id gets a key first, so the pass below looks at no other rows. An empty value
    // means no plan.
    for (const auto& c : cleared) plan_of.emplace(c, std::nullopt);
    // Tells whether an id's first row was met already. The plan value cannot show that, because a
    // row without a plan leaves it empty, and a later row with the same id would then overwrite
    // it. The views point at keys of `plan_of`, which gains none from here on.
    std::unordered_set<std::string_view> seen;
    if (!cleared.empty())
      for (const auto& r : rows)
        if (const std::string* id = graph_store::entry_id_ref(r))
          if (auto it = plan_of.find(*id); it != plan_of.end() && seen.insert(it->first).second)
            it->second = str_member(r, "plan_path");
    std::vector<std::string> replan;
    // A child is listed when its plan path differs from the old node's. With the old plan at p.md,
    // a child on p.md is left out, while one on q.md and one without a plan are both listed.
    for (const auto& c : cleared)
      if (plan_of.at(c) != old_plan) replan.push_back(c);
    state.released.insert(state.released.end(), released.begin(), released.end());
    state.cleared.insert(state.cleared.end(), cleared.begin(), cleared.end());
    state.replan.insert(state.replan.end(), replan.begin(), replan.end());
    // Old id first, then new; the warning in `supersede_node` prints them in that order.
    state.pair = std::make_pair(old_id, new_id);
    // Set only when the step is about to answer write, so that a retry can recognise its own
    // stored result.
    state.answered_write = true;
    return StepAnswer::write;
  };
}

SupersedeRun supersede_node(const fs::path& graph_path, SupersedeInput input, SupersedeState& state) {
  // These three fields describe a single run. A leftover `answered_write` would let a repeated
  // request pass as a retry of this one.
  state.exit_code = 0;
  state.landed_before = false;
  state.answered_write = false;
  SupersedeRun run;
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(5), std::nullopt, nullptr,
                                      supersede_write(std::move(input), state));
  // A store failure returns early with code 1, whatever the step had put in the state, and
  // `written` is not set.
  if (!out) {
    run.error = out.error().message();
    err_of(state.err) << "Error: " << run.error << "\n";
    run.exit_code = 1;
    return run;
  }
  run.exit_code = state.exit_code;
  // An outcome means this attempt wrote. The step's final no_change on a retry leaves no outcome
  // of its own, so `landed_before` supplies the fact that the earlier attempt did.
  run.written = out->has_value() || state.landed_before;
  // Finding the own supersession stored on a retry means its publication had been refused; no
  // refusal text is at hand in that case.
  run.publish_refused = state.landed_before;
  if (out->has_value() && (*out)->publish_refusal) {
    run.publish_refused = true;
    run.publish_refusal = *(*out)->publish_refusal;
  }
  // A refused publication only brings a warning: the exit code is left alone, so a supersession
  // that stands locally still ends with 0. The bracketed reason is dropped when there is no text
  // for it.
  if (run.publish_refused && state.pair)
    err_of(state.err) << fmt::format(
        "warning: superseded {} with {} in the local backlog, but the shared primary refused to publish it{}; the "
        "local write stands\n",
        state.pair->first, state.pair->second,
        run.publish_refusal.empty() ? std::string() : fmt::format(" ({})", run.publish_refusal));
  return run;
}

}  // namespace jiv::backlog::workflows
