/*
 * Decides the lane from the cheapest facts first: the review settings, then the origin, then the
 * changed file names read page by page through the probe. Documentation is only answered when self
 * review is off or when the full listing was read and each name passed; a failed step ends in the
 * code lane.
 */
#include "pr_status/reviews/review_lane.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "loopcheck/engine/review_inputs.h"
#include "merge/gates/repo_slug.h"
#include "pr_status/rows/rows.h"

namespace jiv::pr_status::reviews {

namespace {

constexpr int kFilePages = 10;
constexpr std::size_t kPerPage = 100;

// Matches by case, after trimming blanks and one leading "./". A name with nothing left, such as
// "./", is not documentation.
bool documentation(std::string_view name) {
  name = text::trim(name, text::Blanks::Unicode);
  if (name.substr(0, 2) == "./") name.remove_prefix(2);
  if (name.empty()) return false;
  const bool md = name.size() >= 3 && name.substr(name.size() - 3) == ".md";
  return md || name.substr(0, 5) == "docs/";
}

}  // namespace

bool review_lane(const pr_status_facts::GhProbe& probe, const std::filesystem::path& repo, std::uint64_t pr) {
  const auto inputs = loopcheck::review_inputs::resolve_review_inputs(repo, std::nullopt, std::nullopt, std::nullopt,
                                                                      std::nullopt, std::nullopt);
  // Configured reviewers are checked before the self review setting, so turning self review off
  // cannot bypass them.
  if (inputs.reviewers_configured || inputs.code_review_listed) return true;
  if (!inputs.self_review_required) return false;
  auto slug = merge_gates::origin_slug(repo);
  if (!slug) return true;
  std::vector<std::string> names;
  for (int page = 1; page <= kFilePages; ++page) {
    auto run = probe.run_gh({"api", fmt::format("repos/{}/pulls/{}/files?per_page={}&page={}", *slug, pr, kPerPage, page)},
                            repo);
    if (!run || !run->ok) return true;
    auto doc = json_text::parse(run->out);
    if (!doc || !doc->is_array()) return true;
    for (auto& n : rows::changed_file_names(*doc)) names.push_back(std::move(n));
    // A short page is the last one. A listing of exactly 1000 files fills page ten and takes the
    // code lane.
    if (doc->size() < kPerPage) break;
    // A full tenth page leaves files unread; code past them must not pass as
    // documentation, so the listing that cannot be finished takes the code lane.
    if (page == kFilePages) return true;
  }
  if (names.empty()) return true;
  for (const auto& n : names)
    if (!documentation(n)) return true;
  return false;
}

bool review_lane(const std::filesystem::path& repo, std::uint64_t pr) {
  return review_lane(pr_status_facts::RealGhProbe{}, repo, pr);
}

}  // namespace jiv::pr_status::reviews
