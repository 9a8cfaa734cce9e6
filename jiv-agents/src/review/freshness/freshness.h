#pragma once
// How a reviewed commit relates to the head of a pull request, and the resolver
// that answers it for one head. A review carries to a newer head when the PR's
// code diff against its base did not change (a base sync or a docs edit), when
// the head only dropped files the review saw, or when the two patches differ by
// fewer lines than a cap; anything the git reads cannot establish is stale.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::review_freshness {

struct Freshness {
  enum class Kind { fresh, carried_base_sync, carried_docs_only, carried_subset, carried_interdiff, stale };
  Kind kind = Kind::stale;
  std::uint64_t n = 0, cap = 0;  ///< carried_interdiff: interdiff lines and their cap

  static Freshness fresh() { return {Kind::fresh}; }
  static Freshness stale() { return {Kind::stale}; }
  bool is_stale() const { return kind == Kind::stale; }
  /// "fresh", "carried_base_sync", "carried_docs_only", "carried_subset",
  /// "carried_interdiff(n={}, cap={})" or "stale".
  std::string as_label() const;
  bool operator==(const Freshness&) const = default;
};

/// The fingerprint of a PR's code diff at one commit: the BLAKE3 hex digest of
/// its sorted non-docs raw diff lines, and those lines.
struct CodeDiffIdentity {
  std::string digest;
  std::vector<std::string> lines;
};

/// What the decision needs for one reviewed commit.
struct FreshnessFacts {
  std::optional<std::uint64_t> interdiff;
  std::optional<CodeDiffIdentity> reviewed;
  std::optional<CodeDiffIdentity> head;
  std::optional<std::vector<std::string>> changed_paths;
  std::uint64_t cap = 0;
};

/// Trimmed, one leading "./" removed, then ending in ".md" or under "docs/" (case-sensitive).
bool is_docs_path(std::string_view path);
/// The path field of one `git diff --raw` line: between its first and second tab, trimmed.
std::string raw_diff_line_path(std::string_view line);
/// Whether a text may go into a git argument as a commit: 40 or 64 hexadecimal digits.
bool is_commit_sha(std::string_view sha);

/// The pure decision; runs nothing.
Freshness review_freshness(std::string_view reviewed, std::string_view head, const FreshnessFacts& facts);

/// The identity of the diff from the merge base of `base` and `sha` to `sha`; none
/// when git fails, the diff is empty or `sha` is not a commit sha.
std::optional<CodeDiffIdentity> pr_code_diff_identity(const std::string& git, const std::string& cwd,
                                                      std::string_view base, std::string_view sha);
/// The non-docs content lines of that diff's patch; none past 8 MiB of patch.
std::optional<std::vector<std::string>> code_patch_lines(const std::string& git, const std::string& cwd,
                                                         std::string_view base, std::string_view sha);
/// The size of the two-way multiset difference of the two commits' patch lines.
std::optional<std::uint64_t> interdiff_lines_between(const std::string& git, const std::string& cwd,
                                                     std::string_view base, std::string_view reviewed,
                                                     std::string_view head);

class FreshnessResolver {
 public:
  /// `base` is trimmed; empty reads "origin/main", a name without "origin/" gets
  /// it. A negative cap is 0. Runs nothing.
  FreshnessResolver(std::string git, std::string cwd, std::string_view base, std::string head, std::int64_t cap);

  /// The verdict of a review pinned to `reviewed`, measured against the head;
  /// each reviewed commit is decided once.
  Freshness freshness(std::string_view reviewed) const;
  /// Whether the commit is in the local object store, fetched from origin at most
  /// once; a miss warns once on stderr.
  bool ensure_local(std::string_view sha) const;
  /// The commits ensure_local could neither find nor fetch.
  const std::set<std::string>& unfetched() const { return unfetched_; }
  const std::string& base() const { return base_; }
  const std::string& head() const { return head_; }

 private:
  std::string git_, cwd_, base_, head_;
  std::uint64_t cap_ = 0;
  mutable bool head_identity_done_ = false;
  mutable std::optional<CodeDiffIdentity> head_identity_;
  mutable std::map<std::string, Freshness, std::less<>> verdicts_;
  mutable std::map<std::string, bool, std::less<>> local_;
  mutable std::set<std::string> unfetched_;
};

/// The answer of the `review-coverage` verb's freshness: fresh for a non-empty
/// commit equal to `head`, stale for anything else.
Freshness exact_head_freshness(std::string_view reviewed, std::string_view head);

}  // namespace jiv::review_freshness
