#pragma once
// The node writes of one reconcile pass, in four legs: the revert leg marks
// nodes whose merged work was reverted, the claim binding binds claimed nodes to
// a pull request, the heals leg binds open nodes to the pull requests the drift
// scan found, and the close leg closes nodes whose pull request merged. The
// binding and close rules are the pass's own and reach the steps as routines;
// the steps re-check each row on the rows of the attempt instead of trusting
// the pass's lists.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::backlog::reconcile_cli {

using graph_store::Json;
using graph_store::Rows;
using graph_store::StoreError;

/// What one call of the binding rules gives.
struct BindResult {
  std::string status;                  ///< "bound" when it bound
  std::optional<std::string> refusal;  ///< why it bound nothing
  std::vector<std::string> bound;      ///< node ids bound, in the binding's order
};
/// The binding rules, editing the rows in place: the items, the PR number, its
/// URL, the repository and whether the PR may be an additional one.
using BindRows = std::function<BindResult(Rows& rows, const std::vector<Json>& items, std::int64_t pr_number,
                                          const std::optional<std::string>& url, const std::optional<std::string>& repo,
                                          bool additional)>;

/// One open node the drift scan would bind to a pull request.
struct OpenBindingHeal {
  std::string node_id;
  std::optional<std::string> pr_url;
  std::int64_t pr_number = 0;
  bool additional = false;
};

/// The claim binding's report.
struct ClaimReport {
  std::optional<std::string> refusal;
  std::vector<std::string> bound_ids;
};

/// The lists the close rules fill, by name.
using CloseResult = std::map<std::string, std::vector<std::string>>;
/// The close rules over the rows, filling the close result.
using CloseMutator = std::function<void(Rows& rows, CloseResult& result)>;

/// Marks each named node `reverted`.
graph_store::MutationStep revert_leg(std::vector<std::pair<std::string, std::int64_t>> reverted);
/// Binds the claimed items to the PR unless the binding refuses.
graph_store::MutationStep bind_claims(std::vector<Json> claimed, std::int64_t pr_number, std::string url,
                                      std::optional<std::string> repo, BindRows bind, ClaimReport& report);
/// Binds each heal whose node is named once, open and not yet carrying a PR
/// (unless the heal may add one); `applied` gets one object per heal that bound.
graph_store::MutationStep heals_leg_persist(std::vector<OpenBindingHeal> heals, BindRows bind,
                                            std::vector<Json>& applied);
/// Runs the close rules and writes.
graph_store::MutationStep close_leg(CloseMutator close, CloseResult& result);

/// The frame runs of the four legs, with their lock deadlines; each turns a
/// store failure into what the pass reports.
Result<std::optional<graph_store::MutateOutcome>, StoreError> run_revert_leg(
    const std::filesystem::path& graph_path, std::vector<std::pair<std::string, std::int64_t>> reverted);
void run_bind_claims(const std::filesystem::path& graph_path, std::vector<Json> claimed, std::int64_t pr_number,
                     std::string url, std::optional<std::string> repo, BindRows bind, ClaimReport& report);
void run_heals_leg(const std::filesystem::path& graph_path, std::vector<OpenBindingHeal> heals, BindRows bind,
                   std::vector<Json>& applied);
/// Nothing on success, else the pass's warning.
std::optional<std::string> run_close_leg(const std::filesystem::path& graph_path, CloseMutator close,
                                         CloseResult& result);

}  // namespace jiv::backlog::reconcile_cli
