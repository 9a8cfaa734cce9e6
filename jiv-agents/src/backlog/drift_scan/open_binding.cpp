/*
 * Proposes attaching open pull requests to the nodes they belong to, one repository group at a
 * time. A group's open pull requests are listed once and judged by the verdict function, and its
 * "missing" verdicts become heals. A node without references gets a plain binding, while one that
 * has its own pull request is queried first and gets a rebind only if that one is closed. Failed
 * reads and detailed ambiguous verdicts become warnings, and running out of budget still returns
 * the heals found so far.
 */
#include "backlog/drift_scan/open_binding.h"

#include "backlog/merge_state/merge_evidence.h"

namespace jiv::backlog::drift_scan {

namespace {

// Tested only before a group starts, so the queries inside a group can run past it. The warning
// text repeats the 60s.
constexpr std::chrono::seconds kBudget{60};

}  // namespace

std::pair<std::vector<OpenBindingHeal>, std::vector<std::string>> collect_open_binding_heals(
    const std::vector<Json>& nodes, const std::optional<std::set<std::string>>& only, ListingCache* listing,
    const QuerySeam& query, const VerdictFn& verdicts, const Clock& now) {
  std::vector<OpenBindingHeal> heals;
  std::vector<std::string> warnings;
  RepoKeyMemo local;
  RepoGrouping g = group_refless_by_repo(nodes, only, listing ? listing->repo_keys() : local, true);
  const auto deadline = now() + kBudget;
  for (std::size_t gi = 0; gi < g.groups.size(); ++gi) {
    if (now() >= deadline) {
      std::vector<std::string> ids;
      for (std::size_t k = gi; k < g.groups.size(); ++k)
        for (auto pos : g.groups[k].second) ids.push_back(nodes[pos]["id"].get<std::string>());
      std::string list;
      for (const auto& i : ids) list += (list.empty() ? "" : " ") + i;
      warnings.push_back("open-binding scan stopped at its 60s budget (gh is slow or degraded); deferred " +
                         std::to_string(ids.size()) + " node(s) to a later sweep: " + list);
      break;
    }
    const auto& positions = g.groups[gi].second;
    if (positions.empty()) continue;
    const std::filesystem::path dir = g.cwd_by_id.at(nodes[positions.front()]["id"].get<std::string>());
    auto rows = listing ? listing->rows_for("open", dir) : list_open_pr_branches(dir);
    if (!rows) {
      warnings.push_back("open-binding gh query failed (" + dir.string() + "): " + rows.error().message);
      continue;
    }
    // The verdicts are computed over all nodes, not just this group, so the lookup below drops
    // those that name a node outside it.
    for (const auto& v : verdicts(*rows, nodes)) {
      if (v.verdict == "ambiguous") {
        if (v.detail) warnings.push_back("open PR #" + std::to_string(v.pr_number) + " binding ambiguous: " + *v.detail);
        continue;
      }
      if (v.verdict != "missing" || !v.node_id) continue;
      const Json* node = nullptr;
      for (auto pos : positions)
        if (nodes[pos]["id"] == *v.node_id) {
          node = &nodes[pos];
          break;
        }
      if (!node) continue;
      OpenBindingHeal heal{*v.node_id, v.pr_number, v.pr_url, false};
      if (merge_evidence::node_pr_refs(*node).empty()) {
        heals.push_back(std::move(heal));
        continue;
      }
      auto own = json_text::i64_member(*node, "pr_number");
      if (!own) continue;
      // The node's own number is looked up through the group's directory, with no repository
      // named. Changed files are not requested because only the state is used.
      auto st = query(*own, std::nullopt, dir, false);
      if (!st) {
        warnings.push_back("open-binding rebind: " + *v.node_id + " PR #" + std::to_string(*own) + " unreadable (" +
                           st.error().message + ")");
        continue;
      }
      // Any other state leaves the node's binding alone. With own #40 closed and a verdict for
      // #52, the heal carries 52 with rebind set; with #40 merged there is none.
      if (st->state == "CLOSED") {
        heal.rebind = true;
        heals.push_back(std::move(heal));
      }
    }
  }
  return {std::move(heals), std::move(warnings)};
}

}  // namespace jiv::backlog::drift_scan
