/*
 * Answers questions about blocker, parent and epic links by walking the rows it is given, and
 * takes a node out of its container by rewriting that node's row. The three checks index the rows
 * by id and follow links held as text, so an id without a row ends that branch of the walk and is
 * not an error, except for a blocker named directly. Each walk remembers where it has been,
 * because stored links may already form a loop. The release compares pull requests by number and
 * repository together, since a number alone can belong to two repositories.
 */
#include "graph/writes/edge_guards.h"

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "backlog/pr_url/pr_url.h"
#include "graph/nodes/node_ref.h"

namespace jiv::backlog::node_ref {

namespace {

using graph_store::IdIndex;

std::optional<std::string> str_member(const Json& row, std::string_view key) { return graph_store::s_str(row, key); }

// The match is exact, so a type written "Epic" is not an epic.
bool is_epic(const Json& row) { return str_member(row, "type") == std::optional<std::string>("epic"); }

// An integer JSON number that fits 64 signed bits; floats such as 5.0 do not count.
std::optional<std::int64_t> pr_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Changes ASCII letters only, independent of the locale.
std::string lowered(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The repository part of a pull-request key: the URL's slug lower-cased, or the
// empty text when there is none, so two URL-less references still compare equal.
std::string repo_key(const std::optional<std::string>& url) { return lowered(backlog::pr_link::repo_slug_under_host(url).value_or("")); }

using PrKey = std::pair<std::int64_t, std::string>;

}  // namespace

namespace {

// Every id below `id` through parent links, at any depth.
std::set<std::string> descendants_of(const Rows& rows, std::string_view id) {
  // One pass turns the upward parent links into child lists, so the walk below need not scan the
  // rows again for each level.
  std::unordered_map<std::string, std::vector<std::string>> kids;
  for (const auto& r : rows) {
    auto rid = graph_store::entry_id(r);
    auto parent = str_member(r, "parent");
    if (rid && parent) kids[*parent].push_back(*rid);
  }
  std::set<std::string> out;
  // A child is pushed only the first time it is seen, which ends the walk on a parent loop. The
  // starting id is left out of the result unless such a loop leads back to it.
  std::vector<std::string> stack{std::string(id)};
  while (!stack.empty()) {
    std::string at = std::move(stack.back());
    stack.pop_back();
    auto it = kids.find(at);
    if (it == kids.end()) continue;
    for (const auto& k : it->second)
      if (out.insert(k).second) stack.push_back(k);
  }
  return out;
}

const Json* lookup(const IdIndex& index, std::string_view id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

// Walks `blocked_by` depth first from each proposed blocker and refuses when it reaches the node.
// With a blocked by b and b blocked by n, making a a blocker of n visits a, b, n and is refused.
// The existence test comes first, so a node that has no row and names itself is reported as
// unknown.
std::optional<std::string> validate_blockers(const std::vector<std::string>& blockers, const Rows& rows,
                                             std::string_view node_id) {
  IdIndex index = graph_store::index_by_id(rows);
  for (const auto& b : blockers) {
    if (!lookup(index, b)) return fmt::format("Error: unknown blocker id '{}'", b);
    if (b == node_id) return fmt::format("Error: node cannot block itself ({})", node_id);
    std::vector<std::string> stack{b};
    // A loop that does not pass through the node, such as x and y blocking each other, is walked
    // once and accepted.
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
      std::string at = std::move(stack.back());
      stack.pop_back();
      if (at == node_id) return fmt::format("Error: cycle detected - {} (transitively) depends on {}", b, node_id);
      if (!visited.insert(at).second) continue;
      const Json* row = lookup(index, at);
      if (!row) continue;
      auto deps = row->find("blocked_by");
      if (deps == row->end() || !deps->is_array()) continue;
      for (const auto& d : *deps)
        if (d.is_string()) stack.push_back(d.get<std::string>());
    }
  }
  return std::nullopt;
}

// Follows the single parent link upwards from the new parent. It answers false at a row without a
// parent or at an id that has no row, so a new parent that does not exist is not refused here.
bool would_create_cycle(const Rows& rows, std::string_view node_id, std::string_view new_parent) {
  if (new_parent == node_id) return true;
  if (rows.empty()) return false;
  IdIndex index = graph_store::index_by_id(rows);
  std::unordered_set<std::string> visited{std::string(node_id)};
  std::string at(new_parent);
  for (;;) {
    // A chain that already loops above the new parent counts as a cycle too.
    if (!visited.insert(at).second) return true;
    const Json* row = lookup(index, at);
    if (!row) return false;
    auto parent = str_member(*row, "parent");
    if (!parent) return false;
    at = *parent;
    if (at == node_id) return true;
  }
}

// Looks both ways from the new link: for an epic above the new parent, and for an epic below the
// node. Rows of other types in between are stepped over, so epic p under a plain "mid" under epic
// g still counts as the second level, and adding an epic below p is refused.
bool would_exceed_epic_depth(const Rows& rows, const Json& node, const Json& new_parent) {
  if (!is_epic(node) || !is_epic(new_parent)) return false;
  IdIndex index = graph_store::index_by_id(rows);
  std::unordered_set<std::string> visited;
  for (auto at = str_member(new_parent, "parent"); at;) {
    // On a parent loop the upward search just stops, and the search below the node still runs.
    if (!visited.insert(*at).second) break;
    const Json* row = lookup(index, *at);
    if (!row) break;
    if (is_epic(*row)) return true;
    at = str_member(*row, "parent");
  }
  if (auto id = graph_store::entry_id(node))
    for (const auto& d : descendants_of(rows, *id))
      if (const Json* row = lookup(index, d); row && is_epic(*row)) return true;
  return false;
}

std::optional<std::string> release_contained(Rows& rows, std::string_view node_id) {
  Json* row = graph_store::find_row(rows, node_id);
  if (!row) return fmt::format("no node resolves to '{}'", node_id);
  // The container id is copied out here, which matters because the row is rebuilt below and the id
  // is needed afterwards.
  auto container = str_member(*row, "contained_in");
  if (!container) return std::nullopt;
  // The last member takes the removed member's place, as a swap-remove would leave it.
  {
    // Member order is part of the result. From id, contained_in, pr_number, title the last member
    // moves into the gap and gives id, title, pr_number. When contained_in is itself last, it is
    // simply left out.
    Json moved = Json::object();
    std::vector<std::string> keys;
    for (auto it = row->begin(); it != row->end(); ++it) keys.push_back(it.key());
    std::string last = keys.back();
    for (const auto& k : keys) {
      if (k == last && last != "contained_in") continue;
      if (k == "contained_in") {
        if (last != "contained_in") moved[last] = (*row)[last];
        continue;
      }
      moved[k] = (*row)[k];
    }
    *row = std::move(moved);
  }
  // Stays empty when the container has no row, and then no pull request is detached.
  std::set<PrKey> keys;
  if (const Json* owner = graph_store::find_row(const_cast<const Rows&>(rows), *container))
    for (const auto& ref : node_pr_refs(*owner)) keys.emplace(ref.number, repo_key(ref.url));
  // The node's main pull request matches when number and repository key both do, which includes
  // both sides having no URL. The three members are then set to null, not removed, and are added
  // if they were absent.
  if (auto it = row->find("pr_number"); it != row->end())
    if (auto n = pr_int(*it); n && keys.count({*n, repo_key(str_member(*row, "pr_url"))})) {
      (*row)["pr_number"] = nullptr;
      (*row)["pr_url"] = nullptr;
      (*row)["merge_status"] = nullptr;
    }
  // Rebuilds the list without the shared pull requests. Entries that are not objects are dropped
  // on the way. With no keys the list is left exactly as it was.
  if (auto it = row->find("additional_prs"); !keys.empty() && it != row->end() && it->is_array()) {
    Json kept = Json::array();
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto num = e.find("number");
      auto n = num == e.end() ? std::nullopt : pr_int(*num);
      auto url = str_member(e, "url");
      auto slug = backlog::pr_link::repo_slug_under_host(url);
      // Unlike the main pull request, an entry here needs a repository in its URL to match, so
      // {"number":9} without a URL is always kept.
      if (n && slug && keys.count({*n, lowered(*slug)})) continue;
      kept.push_back(e);
    }
    *it = std::move(kept);
  }
  (*row)["released_from"] = *container;
  return std::nullopt;
}

}  // namespace jiv::backlog::node_ref
