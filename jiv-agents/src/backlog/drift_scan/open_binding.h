#pragma once
// The open pull requests that point at a node not carrying them, proposed as
// bindings (a rebind when the node's own PR closed unmerged). Only reads.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backlog/drift_scan/merge_drift.h"
#include "board/prs/binding_verdicts.h"

namespace jiv::backlog::drift_scan {

struct OpenBindingHeal {
  std::string node_id;
  std::int64_t pr_number = 0;
  std::optional<std::string> pr_url;
  bool rebind = false;
  bool operator==(const OpenBindingHeal&) const = default;
};

/// The verdicts over one repository's open rows and every node;
/// `org_board::prs::pr_binding_verdicts` in production.
using VerdictFn = std::function<std::vector<org_board::prs::PrVerdict>(const Rows&, const std::vector<Json>&)>;

/// The heals in the order found and the warning lines.
std::pair<std::vector<OpenBindingHeal>, std::vector<std::string>> collect_open_binding_heals(
    const std::vector<Json>& nodes, const std::optional<std::set<std::string>>& only, ListingCache* listing,
    const QuerySeam& query, const VerdictFn& verdicts = org_board::prs::pr_binding_verdicts,
    const Clock& now = std::chrono::steady_clock::now);

}  // namespace jiv::backlog::drift_scan
