#include "board/prs/binding_verdicts.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "board/pr_closure/pr_closure.h"
#include "board/prs/node_prs.h"
#include "graph/nodes/node_branch.h"

namespace jiv::org_board::prs {
namespace {

using json_text::Json;

std::string normalised_url(std::string_view url) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = url.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  url = url.substr(first, url.find_last_not_of(kBlank) - first + 1);
  url = url.substr(0, url.find_first_of("?#"));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string out(url);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> id_of(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  const auto it = row.find("id");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::unordered_set<std::string> ids_among(const std::vector<Json>& nodes) {
  std::unordered_set<std::string> ids;
  for (const auto& row : nodes)
    if (auto id = id_of(row)) ids.insert(*id);
  return ids;
}

std::vector<std::string> existing(const std::vector<std::string>& named, const std::unordered_set<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : named)
    if (ids.contains(id)) out.push_back(id);
  return out;
}

PrBinding keys_with(std::int64_t number, std::string_view head, const std::optional<std::string>& url,
                    const std::optional<std::string>& body, const std::vector<Json>& nodes,
                    const std::unordered_set<std::string>& ids) {
  PrBinding b;
  b.branch_ids = existing(node_branch::node_ids(head), ids);
  if (body) {
    const auto from = pr_closure::retargeted_from(*body);
    std::erase_if(b.branch_ids, [&](const std::string& id) { return std::ranges::find(from, id) != from.end(); });
    b.trailer_ids = existing(pr_closure::parse(*body), ids);
  }
  if (url) {
    const std::string want = normalised_url(*url);
    for (const auto& row : nodes) {
      auto id = id_of(row);
      if (!id) continue;
      for (const auto& ref : node_pr_refs(row))
        if (ref.number == number && ref.url && normalised_url(*ref.url) == want) {
          b.backref_ids.push_back(*id);
          break;
        }
    }
    std::ranges::sort(b.backref_ids);
  }
  return b;
}

std::optional<std::string> text_at(const Json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string joined(const std::vector<std::string>& ids, std::string_view sep) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += sep;
    out += id;
  }
  return out;
}

struct Taking {
  std::int64_t number;
  std::string head;
  std::optional<std::string> url;
  bool has_body;
  PrBinding keys;
};

}  // namespace

PrBinding pr_binding_keys(std::int64_t number, std::string_view head, const std::optional<std::string>& url,
                          const std::optional<std::string>& body, const std::vector<Json>& nodes) {
  return keys_with(number, head, url, body, nodes, ids_among(nodes));
}

std::vector<PrVerdict> pr_binding_verdicts(const std::vector<Json>& open_rows, const std::vector<Json>& nodes) {
  std::unordered_map<std::string, const Json*> by_id;
  for (const auto& row : nodes)
    if (auto id = id_of(row)) by_id[*id] = &row;
  std::unordered_set<std::string> ids;
  for (const auto& [id, row] : by_id) ids.insert(id);

  std::vector<Taking> taking;
  std::map<std::string, std::vector<std::int64_t>> claims;
  for (const auto& row : open_rows) {
    if (!row.is_object()) continue;
    const auto number = json_text::i64_member(row, "number");
    const auto head = text_at(row, "headRefName");
    const auto cross = row.find("isCrossRepository");
    if (!number || !head || head->empty() || (cross != row.end() && cross->is_boolean() && cross->get<bool>()))
      continue;
    Taking t{*number, *head, text_at(row, "url"), row.contains("body"), {}};
    t.keys = keys_with(*number, *head, t.url, text_at(row, "body"), nodes, ids);
    if (t.keys.branch_ids.size() == 1)
      claims[t.keys.branch_ids.front()].push_back(*number);
    else if (t.keys.branch_ids.empty() && t.keys.backref_ids.empty() && t.keys.trailer_ids.size() == 1)
      claims[t.keys.trailer_ids.front()].push_back(*number);
    taking.push_back(std::move(t));
  }

  std::vector<PrVerdict> verdicts;
  for (const auto& t : taking) {
    PrVerdict v;
    v.pr_number = t.number;
    v.pr_url = t.url;
    const std::vector<std::string>* chosen = nullptr;
    if (!t.keys.branch_ids.empty()) {
      chosen = &t.keys.branch_ids;
      v.evidence = "branch";
    } else if (!t.keys.backref_ids.empty()) {
      chosen = &t.keys.backref_ids;
      v.evidence = "backref";
    } else if (!t.keys.trailer_ids.empty()) {
      chosen = &t.keys.trailer_ids;
      v.evidence = "trailer";
    }
    if (chosen == nullptr) {
      v.verdict = "untracked";
      const std::string back = t.url && !t.url->empty()
                                   ? fmt::format("no node carries #{} at {}", t.number, *t.url)
                                   : std::string("no url, back-pointer not read");
      v.detail = fmt::format("branch '{}' names no real node; {}; {}", t.head, back,
                             t.has_body ? "body carries no closure line" : "body not supplied, trailer not read");
    } else if (chosen->size() >= 2) {
      v.verdict = "ambiguous";
      const std::string list = joined(*chosen, " ");
      if (v.evidence == "branch")
        v.detail = fmt::format("branch names {} real nodes: {}", chosen->size(), list);
      else if (v.evidence == "backref")
        v.detail = fmt::format("{} nodes carry this PR: {}", chosen->size(), list);
      else
        v.detail = fmt::format("trailer names {} real nodes: {}", chosen->size(), list);
    } else {
      const std::string& n = chosen->front();
      v.node_id = n;
      const auto sib = claims.find(n);
      if (sib != claims.end() && sib->second.size() >= 2) {
        auto numbers = sib->second;
        std::ranges::sort(numbers);
        std::vector<std::string> shown;
        for (auto x : numbers) shown.push_back(fmt::format("#{}", x));
        v.verdict = "ambiguous";
        v.evidence = "sibling";
        v.detail = fmt::format("{} has {} open PRs: {}", n, numbers.size(), joined(shown, ", "));
      } else {
        const auto row = by_id.find(n);
        bool points_back = false;
        if (row != by_id.end())
          for (const auto& ref : node_pr_refs(*row->second)) points_back = points_back || ref.number == t.number;
        if (points_back) {
          v.verdict = "bound";
        } else {
          v.verdict = "missing";
          v.detail = fmt::format("{} resolved via {} but does not point back at #{}", n, v.evidence, t.number);
        }
      }
    }
    verdicts.push_back(std::move(v));
  }
  return verdicts;
}

}  // namespace jiv::org_board::prs
