/*
 * Compares and edits node rows held as loose JSON, so each read checks the value's type first and
 * treats a wrong shape as absent. Edges are stored twice, once in each peer's `related` list. An
 * edit therefore compares the old and new lists as sets, checks the added peers, and only then
 * writes both ends. The pull-request lookup works in two stages: a number match in the row, then,
 * if a repository is given, a URL in that row naming both repository and number.
 */
#include "graph/keeper/graph_keeper_links.h"

#include <fmt/format.h>

#include "base/text/lower.h"
#include "base/text/text.h"

namespace jiv::graph_keeper {

namespace {

// Returns a pointer into `rows`, so it holds only while no row is added or removed. With duplicate
// ids the first row wins; null means no row has that string id.
Json* row_with_id(Rows& rows, std::string_view id) {
  for (auto& r : rows)
    if (r.is_object())
      if (auto it = r.find("id"); it != r.end() && it->is_string() && it->get_ref<const std::string&>() == id)
        return &r;
  return nullptr;
}

std::set<std::string> related_of(const Json& row) {
  auto it = row.find("related");
  return it == row.end() ? std::set<std::string>() : link_set(*it);
}

// A pull-request number field: only a non-negative whole JSON number matches.
bool number_matches(const Json& v, std::uint64_t n) {
  // Unsigned values are compared first because one above the int64 range would be misread by the
  // signed branch below.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == n;
  if (v.is_number_integer())
    return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) == n;
  // Floats and strings end up here, so 42.0 and "42" do not match 42.
  return false;
}

bool url_names(std::string_view url, std::uint64_t n, const std::string& repo_lower) {
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  auto at = url.rfind("/pull/");
  if (at == std::string_view::npos) return false;
  std::string_view num = url.substr(at + 6);
  if (num.empty()) return false;
  // A sign is accepted, so "/pull/+42" still names 42; negative results are rejected before the
  // unsigned cast.
  text::DecimalForm form;
  form.plus = true;
  form.minus = true;
  auto parsed = text::parse_decimal<std::int64_t>(num, form);
  if (!parsed || *parsed < 0 || static_cast<std::uint64_t>(*parsed) != n) return false;
  const std::string head = text::unicode_lower(url.substr(0, at));
  // The leading slash forces a whole owner name: a head ending in "/xorg/repo" does not match
  // "org/repo".
  const std::string tail = "/" + repo_lower;
  return head.size() >= tail.size() && head.compare(head.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::set<std::string> link_set(const Json& related) {
  std::set<std::string> out;
  if (!related.is_array()) return out;
  for (const auto& v : related)
    if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

Json link_array(const std::set<std::string>& links) {
  Json out = Json::array();
  for (const auto& l : links) out.push_back(l);
  return out;
}

Result<void, StoreError> set_related(Rows& rows, std::string_view node_id, const std::vector<std::string>& wanted) {
  Json* node = row_with_id(rows, node_id);
  if (!node) return Err(StoreError::refused(fmt::format("no node resolves to '{}'", node_id)));
  const std::set<std::string> old_set = related_of(*node);
  const std::set<std::string> new_set(wanted.begin(), wanted.end());
  // Peers in both sets land in neither list, so their rows are not rewritten. Going from {c} to
  // {a, b} adds a and b and removes c.
  std::vector<std::string> added, removed;
  for (const auto& id : new_set)
    if (!old_set.count(id)) added.push_back(id);
  for (const auto& id : old_set)
    if (!new_set.count(id)) removed.push_back(id);
  // Every added peer is checked before anything is written: a refusal leaves no half-edge.
  for (const auto& peer : added)
    if (!row_with_id(rows, peer))
      return Err(StoreError::refused(
          fmt::format("related peer '{}' is absent from the graph; refusing a dangling half-edge", peer)));
  (*node)["related"] = link_array(new_set);
  const std::string self(node_id);
  for (const auto& peer : added) {
    // Non-null, because the check above found every added peer and no row has been moved since.
    Json* p = row_with_id(rows, peer);
    auto links = related_of(*p);
    links.insert(self);
    (*p)["related"] = link_array(links);
  }
  for (const auto& peer : removed) {
    Json* p = row_with_id(rows, peer);
    // A removed peer may have no row, which lets a stale link be dropped from the node.
    if (!p) continue;
    auto links = related_of(*p);
    links.erase(self);
    (*p)["related"] = link_array(links);
  }
  return {};
}

bool node_carries_pr(const Json& row, std::uint64_t number, const std::optional<std::string>& repository) {
  if (!row.is_object()) return false;
  bool numbered = false;
  if (auto it = row.find("pr_number"); it != row.end()) numbered = number_matches(*it, number);
  auto extra = row.find("additional_prs");
  const bool has_extra = extra != row.end() && extra->is_array();
  // The extra entries are searched only when `pr_number` did not match.
  if (!numbered && has_extra)
    for (const auto& e : *extra)
      if (e.is_object())
        if (auto n = e.find("number"); n != e.end() && number_matches(*n, number)) {
          numbered = true;
          break;
        }
  if (!numbered) return false;
  if (!repository) return true;
  const std::string repo_lower = text::unicode_lower(*repository);
  // URLs are gathered from the whole row, not just the entry whose number matched. A row with a
  // matching number but no URL fails once a repository is given.
  std::vector<std::string> urls;
  if (auto u = row.find("pr_url"); u != row.end() && u->is_string()) urls.push_back(u->get<std::string>());
  if (has_extra)
    for (const auto& e : *extra)
      if (e.is_object())
        if (auto u = e.find("url"); u != e.end() && u->is_string()) urls.push_back(u->get<std::string>());
  for (const auto& url : urls)
    if (url_names(url, number, repo_lower)) return true;
  return false;
}

std::vector<std::string> carrier_ids(const Rows& rows, std::uint64_t number,
                                     const std::optional<std::string>& repository) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (!r.is_object() || !node_carries_pr(r, number, repository)) continue;
    if (auto id = r.find("id"); id != r.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

}  // namespace jiv::graph_keeper
