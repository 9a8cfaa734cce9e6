/*
 * Decides which backlog node each open pull request belongs to. `keys_with` gathers three kinds of
 * evidence for a PR, and `pr_binding_verdicts` then works in two passes: the first records which
 * node each PR claims, the second picks the strongest evidence and checks it against those claims
 * and the node's own references. `classify_pr_bindings` turns the verdicts into board rows and
 * notes. `retarget_binding_refusal` stands apart and uses the same keys to check that a hand-over
 * has reached the graph.
 */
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

}  // namespace

std::string normalized_pr_url(std::string_view url) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = url.find_first_not_of(kBlank);
  // Blank text must return here, because `substr` throws when its start lies beyond the end.
  if (first == std::string_view::npos) return {};
  url = url.substr(first, url.find_last_not_of(kBlank) - first + 1);
  // Has to come before the slash removal, since the slash in "/7/?tab=files" is last only after
  // the cut. With neither mark present, `substr` gets npos and keeps the whole text.
  url = url.substr(0, url.find_first_of("?#"));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string out(url);
  // Only ASCII letters change, so the result does not depend on the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// A row that is not an object, or whose `id` is not a string, yields nothing, and callers then
// ignore it as a node.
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

// Keeps the order of `named`, which is why the candidates of a branch or a trailer are listed as
// written.
std::vector<std::string> existing(const std::vector<std::string>& named, const std::unordered_set<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : named)
    if (ids.contains(id)) out.push_back(id);
  return out;
}

// Gathers all three kinds of evidence without ranking them. `ids` must be the ids of `nodes`; it
// is passed in so that judging many PRs builds the set just once.
PrBinding keys_with(std::int64_t number, std::string_view head, const std::optional<std::string>& url,
                    const std::optional<std::string>& body, const std::vector<Json>& nodes,
                    const std::unordered_set<std::string>& ids) {
  PrBinding b;
  b.branch_ids = existing(node_branch::node_ids(head), ids);
  if (body) {
    const auto from = pr_closure::retargeted_from(*body);
    // Without this, a branch that names both ends of a hand-over would be ambiguous. For branch
    // ids nd-12cd and nd-9abc with a Retarget line from the first to the second, only nd-9abc is
    // left.
    std::erase_if(b.branch_ids, [&](const std::string& id) { return std::ranges::find(from, id) != from.end(); });
    b.trailer_ids = existing(pr_closure::parse(*body), ids);
  }
  const std::string want = url ? normalized_pr_url(*url) : std::string();
  // An empty form must not be compared, or a PR with a blank URL would match every node whose
  // stored URL is blank and whose number agrees.
  if (!want.empty()) {
    for (const auto& row : nodes) {
      auto id = id_of(row);
      if (!id) continue;
      // Both number and URL have to agree, because PR 7 of another repository has the same number.
      // The break records a row once even if several of its references match.
      for (const auto& ref : node_pr_refs(row))
        if (ref.number == number && ref.url && normalized_pr_url(*ref.url) == want) {
          b.backref_ids.push_back(*id);
          break;
        }
    }
    std::ranges::sort(b.backref_ids);
    // Two rows may share an id. `unique` removes only neighbouring equals, so it depends on the
    // sort before it.
    b.backref_ids.erase(std::unique(b.backref_ids.begin(), b.backref_ids.end()), b.backref_ids.end());
  }
  return b;
}

// A null or a value of another type counts as absent, just like a missing key.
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

// What the first pass keeps about a PR for the second. `has_body` records that the key was present
// at all, which lets the detail text tell "no closure line" from "body not supplied".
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
  // Holds pointers into `nodes`, which stay valid because that vector is not changed during the
  // call.
  std::unordered_map<std::string, const Json*> by_id;
  for (const auto& row : nodes)
    if (auto id = id_of(row)) by_id[*id] = &row;
  std::unordered_set<std::string> ids;
  for (const auto& [id, row] : by_id) ids.insert(id);

  std::vector<Taking> taking;
  // Open PRs by the node they claim. It has to be complete before any verdict is made, since a
  // later row can clash with an earlier one.
  std::map<std::string, std::vector<std::int64_t>> claims;
  for (const auto& row : open_rows) {
    if (!row.is_object()) continue;
    const auto number = json_text::i64_member(row, "number");
    const auto head = text_at(row, "headRefName");
    const auto cross = row.find("isCrossRepository");
    // A PR from a fork is skipped, but only a real boolean true marks one; any other value is
    // treated as not crossing repositories.
    if (!number || !head || head->empty() || (cross != row.end() && cross->is_boolean() && cross->get<bool>()))
      continue;
    Taking t{*number, *head, text_at(row, "url"), row.contains("body"), {}};
    t.keys = keys_with(*number, *head, t.url, text_at(row, "body"), nodes, ids);
    // A PR with several branch ids claims nothing, and neither does one found through
    // back-pointers. A trailer claims only when it is the sole evidence, so a closure line cannot
    // disturb a node when its PR is already tied elsewhere.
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
    // Points into `t.keys`, which stays in place because `taking` no longer changes.
    const std::vector<std::string>* chosen = nullptr;
    // The first list with entries wins, even if it is ambiguous. Two branch ids are not settled by
    // looking at a back-pointer or a trailer.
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
    v.head_ref = t.head;
    if (chosen == nullptr) {
      v.verdict = "untracked";
      v.unbound_note = "branch names no node; no node carries this PR; body carries no closure line";
      const std::string back = t.url && !t.url->empty()
                                   ? fmt::format("no node carries #{} at {}", t.number, *t.url)
                                   : std::string("no url, back-pointer not read");
      v.detail = fmt::format("branch '{}' names no real node; {}; {}", t.head, back,
                             t.has_body ? "body carries no closure line" : "body not supplied, trailer not read");
    } else if (chosen->size() >= 2) {
      v.verdict = "ambiguous";
      v.candidates = *chosen;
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
      // Comes before the back-pointer test, so even the PR that the node records is ambiguous
      // while another open PR claims the same node.
      const auto sib = claims.find(n);
      if (sib != claims.end() && sib->second.size() >= 2) {
        // Sorts a copy for the message: PRs seen as 31, 30, 32 are shown as "#30, #31, #32" for
        // each of them.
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
        // Compares the number alone, so a PR listed without a URL can still be bound through its
        // branch.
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

// Works from the verdicts only. The PR's number and URL replace whatever the node row held, while
// its other fields are carried over.
PrBindingRows classify_pr_bindings(const std::vector<Json>& open_rows, const std::vector<Json>& nodes) {
  PrBindingRows out;
  std::unordered_map<std::string, const Json*> by_id;
  for (const auto& row : nodes)
    if (auto id = id_of(row)) by_id.try_emplace(*id, &row);
  for (const auto& v : pr_binding_verdicts(open_rows, nodes)) {
    if (v.verdict == "bound" && v.node_id) {
      const auto row = by_id.find(*v.node_id);
      if (row == by_id.end()) continue;
      // A copy, so the caller's node rows stay as they were.
      Json bound = *row->second;
      bound["pr_number"] = v.pr_number;
      bound["pr_url"] = v.pr_url ? Json(*v.pr_url) : Json(nullptr);
      out.rows.push_back(std::move(bound));
    } else if (v.verdict == "missing" && v.node_id) {
      out.notes.push_back(fmt::format("pr_node_binding_missing: #{} -> {}", v.pr_number, *v.node_id));
    } else if (v.verdict == "untracked") {
      out.notes.push_back(
          fmt::format("pr_node_binding_untracked: #{} {} ({})", v.pr_number, v.head_ref, v.unbound_note.value_or("")));
    } else if (v.verdict == "ambiguous" && (v.evidence == "backref" || v.evidence == "trailer")) {
      out.notes.push_back(fmt::format("pr_node_binding_ambiguous: #{} -> {}", v.pr_number, joined(v.candidates, " ")));
    }
  }
  return out;
}

// Refuses unless the old node has dropped the PR and the new one carries it. With neither carrying
// it the refusal still stands, because the second step is outstanding.
std::optional<std::string> retarget_binding_refusal(const PrBinding& keys, std::string_view body, std::int64_t number,
                                                    std::string_view url) {
  const auto r = pr_closure::retarget(body);
  // A Retarget line alone is not a hand-over. If the closure line still names the old node, the
  // list is empty and there is nothing to refuse.
  if (!r || pr_closure::retargeted_from(body).empty()) return std::nullopt;
  const auto carries = [&](const std::string& id) { return std::ranges::find(keys.backref_ids, id) != keys.backref_ids.end(); };
  if (!carries(r->from) && carries(r->to)) return std::nullopt;
  // Every id here passed the node-id pattern and the approval its own, so the
  // text carries nothing the body could have slipped in.
  return fmt::format(
      "the Retarget line hands {0} to {1} (approval {2}), but the graph binding has not moved: {0} still carries "
      "this PR, or {1} does not yet. Move it first: jiv backlog update {0} --pr-number null --pr-url null, then jiv "
      "backlog update {1} --pr-number {3} --pr-url {4}. Stop and ask instead if {1} already carries another PR.",
      r->from, r->to, r->approval, number, url);
}

}  // namespace jiv::org_board::prs
