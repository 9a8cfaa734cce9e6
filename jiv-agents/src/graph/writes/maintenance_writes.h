#pragma once
// The small node writes of the maintenance pass, the orphan-plan adoption, the
// note migration and the advance engine's mission mark, each a mutation step
// run through the verb frame. The rules they apply (which repairs, which plan,
// what a migrated row looks like) are their operations' own and reach the
// steps as routines.

#include <array>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::backlog::maintenance {

/// The apply report: seven change lists, one per kind of repair, and the node
/// ids left alone because a live claim protects them.
struct ApplyReport {
  std::array<std::vector<std::string>, 7> changes;
  std::vector<std::string> protected_ids;
  bool empty() const;
};
/// Node ids under a live claim.
using ClaimSet = std::set<std::string>;
/// Reads the live claims again.
using ReadClaims = std::function<Result<ClaimSet, std::string>()>;
/// Applies the pass's candidates to the rows, sparing the protected nodes.
using ApplyCandidates = std::function<ApplyReport(graph_store::Rows& rows, const ClaimSet& protect)>;

/// The apply leg's step: the claims are read again inside it, so a claim taken
/// after the pass's first read still protects its node.
graph_store::MutationStep apply_step(ClaimSet earlier, ReadClaims reread, ApplyCandidates apply, ApplyReport& report);
/// The frame run of `backlog maintain --apply`; the pass's result (0 or 1),
/// failures printed to `err`.
int run_apply(const std::filesystem::path& graph_path, ClaimSet earlier, ReadClaims reread, ApplyCandidates apply,
              ApplyReport& report, std::ostream& err);

}  // namespace jiv::backlog::maintenance

namespace jiv::backlog::orphan_plans {

/// Gives each named node without a plan its plan path, in node id order.
graph_store::MutationStep adopt_step(std::map<std::string, std::filesystem::path> plans);
/// The frame run of `backlog-orphan-plans --apply`; 0, or 1 with the failure printed to `err`.
int run_adopt(const std::filesystem::path& graph_path, std::map<std::string, std::filesystem::path> plans,
              graph_store::PlanRungs rungs, std::ostream& err);

}  // namespace jiv::backlog::orphan_plans

namespace jiv::backlog::advance_cli {

/// Marks (or unmarks) a node as the mission of a drain; `changed` says whether the row changed.
graph_store::MutationStep mission_step(std::string node_id, bool active, bool& changed);
/// The mark on the store at `graph_path`: whether the row changed, or the store failure's text.
Result<bool, std::string> mission_active_at(const std::filesystem::path& graph_path, std::string_view node_id,
                                            bool active);
/// The same on the default graph path.
Result<bool, std::string> mission_active(std::string_view node_id, bool active);

}  // namespace jiv::backlog::advance_cli
