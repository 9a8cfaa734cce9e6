#pragma once
// The done-not-merged report: the nodes closed over a pull request in the last
// seven days whose pull request `gh` lists as not merged, and apart from them
// the nodes whose pull request's state could not be learned. Forced closes are
// exempt. It never fails: every failure of `gh` or of a journal becomes a
// reason or a skipped entry.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backlog/triage/entries.h"

namespace jiv::backlog::triage_health {

/// The bound of each `gh pr list` run, in seconds.
inline constexpr uint64_t kGhListSecs = 30;
/// The bound of the `gh --version` probe, in seconds; a time-out counts as no `gh`.
inline constexpr uint64_t kGhProbeSecs = 10;

/// `<owner>/<repo>` of a pull-request or repository URL; empty when none can be derived.
std::string repo_slug_from_url(std::string_view url);

/// (repository slug, PR number) to the state `gh` listed.
using PrStates = std::map<std::pair<std::string, int64_t>, std::string>;
/// What the listings learned: the states, and the slugs no usable listing came for.
struct RepoListing {
  PrStates states;
  std::set<std::string> unreachable;
};
/// Lists every distinct non-empty slug of `slugs` once, in byte order, after one
/// `gh --version` probe; nothing runs when no slug is left.
RepoListing pr_states_by_repo(const std::vector<std::string>& slugs, uint64_t list_secs = kGhListSecs,
                              uint64_t probe_secs = kGhProbeSecs);

/// `{"violations": [...], "unknown": [...]}` over `entries` at `now_ms`, reading the
/// forced closes from the nodes' project journals, those under `extra_roots` and
/// the canonical journal.
json_text::Json done_not_merged_report(const triage::Entries& entries,
                                       const std::vector<std::filesystem::path>& extra_roots, int64_t now_ms,
                                       uint64_t list_secs = kGhListSecs);

}  // namespace jiv::backlog::triage_health
