#pragma once
// How a reviewed commit relates to the head of a pull request, and the resolver
// that answers it for one head. The resolver compares commits by identity only:
// a review of the head itself is fresh and every other review is stale, so no
// review of an older commit is ever carried forward to a head it did not see.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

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

class FreshnessResolver {
 public:
  /// `base` is trimmed; empty reads "origin/main", a name without "origin/" gets it.
  FreshnessResolver(std::string git, std::string cwd, std::string_view base, std::string head, std::int64_t limit);

  Freshness freshness(std::string_view reviewed) const;
  /// Nothing is fetched: the resolver never needs a commit it does not have.
  void ensure_local(std::string_view head) const;
  const std::set<std::string>& unfetched() const { return unfetched_; }
  const std::string& base() const { return base_; }
  const std::string& head() const { return head_; }

 private:
  std::string git_, cwd_, base_, head_;
  std::int64_t limit_ = 0;
  std::set<std::string> unfetched_;
};

/// The answer of the `review-coverage` verb's freshness: fresh for a non-empty
/// commit equal to `head`, stale for anything else.
Freshness exact_head_freshness(std::string_view reviewed, std::string_view head);

}  // namespace jiv::review_freshness
