#pragma once
// The further pull requests a backlog node records beside its primary one, and
// whether the graph's own records show each of them finished.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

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
  std::string url;      ///< the PR's URL as the node stores it; empty when it has none
  std::string state;    ///< "merged" or "closed"
  bool primary = false; ///< the node's primary PR (else one of its additional PRs)
  std::int64_t number = 0;
  bool operator==(const PrStamp&) const = default;
};

/// The web prefix of a GitHub pull request URL.
inline constexpr std::string_view kGithubWebPrefix = "https://github.com/";

/// ("repos/{owner}/{repo}/pulls/{number}", number) of a GitHub pull request URL
/// (normalised first); nothing for any other shape, or for an owner or
/// repository that is not a plain name (ASCII letters, digits, ".", "-", "_";
/// not "." or ".."), so a stored URL cannot reach another endpoint.
std::optional<std::pair<std::string, std::int64_t>> rest_path_and_number(std::string_view url);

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

/// The stamps the PR states `reader` learns call for: the primary PR of a done
/// node with an open `execute` row once it merged, then each of its open
/// additional PRs that merged or closed. In row order.
std::vector<PrStamp> plan_stamps(const std::vector<json_text::Json>& rows, const PrStateReader& reader);

/// The fields the stamp planning reads of every node row.
std::vector<std::string> stamp_fields();

/// Writes one stamp to the graph: the changed node as JSON, no node when
/// nothing matched, or the refusal's text.
using StampWriter =
    std::function<Result<std::optional<json_text::Json>, std::string>(const std::filesystem::path& graph,
                                                                       const PrStamp& stamp)>;

/// The backlog API's primary or additional stamp.
StampWriter api_stamp_writer();

/// Records in the graph beside the agents home the stamps `reader` calls for;
/// the refusals as (node id, message). An unreadable graph stamps and reports nothing.
std::vector<std::pair<std::string, std::string>> stamp_pass(const paths::AgentsHome& home,
                                                            const PrStateReader& reader);
std::vector<std::pair<std::string, std::string>> stamp_pass_with(const paths::AgentsHome& home,
                                                                 const PrStateReader& reader,
                                                                 const StampWriter& write);

/// The graph the stamps are written to: "graph.json" beside the agents home (in
/// the home itself when it has no parent), which the store places.
std::filesystem::path stamp_graph_path(const paths::AgentsHome& home);

}  // namespace jiv::additional_prs
