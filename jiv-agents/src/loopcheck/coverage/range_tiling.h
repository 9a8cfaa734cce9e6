#pragma once
// Whether the reviewed ranges recorded for a PR's branch, laid on the PR's own
// commit path, cover every commit from the merge base to the head; the stretches
// they leave open, and the review rounds spent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "review/freshness/freshness.h"

namespace jiv::loopcheck::coverage {

class ReviewJournal;

/// A reviewed commit's freshness against the head (a resolver's answer).
using FreshnessOf = std::function<review_freshness::Freshness(std::string_view)>;

struct RangeTiling {
  std::vector<std::pair<std::string, std::string>> gaps;  ///< from, to: the git range holding one uncovered run
  std::vector<std::string> dropped;                        ///< reviewed heads off the path, duplicates kept
  std::vector<std::string> chain_heads;                    ///< placed heads ascending, then the carried head
  std::vector<std::pair<std::string, std::string>> carried;  ///< (head, freshness label), at most one
  std::uint64_t rounds_used = 0;
  std::int64_t rounds_max = 0;
  bool tiled = false, rounds_exhausted = false;
  bool operator==(const RangeTiling&) const = default;
};

/// Runs `git merge-base` and `git rev-list --ancestry-path` in `dir`; every git
/// failure leaves the lists empty and `tiled` false, with the round fields set.
RangeTiling compute_range_tiling(const std::string& git, const std::filesystem::path& dir, std::string_view base_ref,
                                 const ReviewJournal& journal, std::int64_t round_limit,
                                 const FreshnessOf* freshness_of);

/// The same from the journal text, for the PR's head branch and head.
RangeTiling compute_range_tiling(const std::string& git, const std::filesystem::path& dir, std::string_view base_ref,
                                 std::string_view journal_text, std::string_view branch, std::string_view head,
                                 std::int64_t round_limit, const FreshnessOf* freshness_of);

}  // namespace jiv::loopcheck::coverage
