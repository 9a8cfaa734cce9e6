#pragma once
// The further pull requests a backlog node records beside its primary one, and
// whether the graph's own records show each of them finished.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::additional_prs {

/// A PR URL in the one form the graph's URLs are compared in: trimmed, one
/// trailing "/" dropped, ASCII letters lower-cased.
std::string normalize_url(std::string_view url);

/// (node id, its `merge_status` when a string) of each node carrying a primary PR.
using PrimaryNodes = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// Each normalised `pr_url` of the rows to the nodes that carry it as their
/// primary PR; rows without a string `id` or a non-blank `pr_url` left out.
std::map<std::string, PrimaryNodes> primary_index(const std::vector<json_text::Json>& rows);

/// Whether one `additional_prs` entry of node `node` is still open: an entry
/// recorded merged or closed is not; one without a string `url`, or whose URL no
/// node carries as primary, is; one another node carries, or a node recorded
/// merged carries, is not.
bool additional_pr_open(const json_text::Json& entry, std::string_view node,
                        const std::map<std::string, PrimaryNodes>& index);

/// A planned merge-state stamp of one PR of a node.
struct PrStamp {
  std::string node;     ///< the node id
  std::string url;      ///< the PR the stamp is for
  std::string state;    ///< "merged" or "closed"
  bool primary = false; ///< the node's primary PR (else one of its additional PRs)
};

/// What GitHub says of a PR; unknown for any failure to learn it.
enum class PrState { open, merged, closed, unknown };

/// `gh api {endpoint}` run in `dir` (bounded, 30 s): a string `merged_at` is
/// merged, else `state` "closed" or "open"; anything else unknown.
PrState gh_pr_state(const std::string& endpoint, const std::filesystem::path& dir);

/// A PR-state reader: (API endpoint, directory) to the PR's state.
using PrStateReader = std::function<PrState(const std::string& endpoint, const std::filesystem::path& dir)>;

/// A reader over `gh_pr_state` that asks about each (endpoint, directory) pair at
/// most once for its life, an unknown answer remembered as well.
PrStateReader gh_pr_state_reader();

/// Records in the graph the merged or closed states `reader` learns of the PRs
/// of nodes that may still need a merge stamp; its failures as (key, message).
/// This build stamps nothing yet and so fails nothing.
std::vector<std::pair<std::string, std::string>> stamp_pass(const paths::AgentsHome& home,
                                                            const PrStateReader& reader);

}  // namespace jiv::additional_prs
