#include "review/freshness/freshness.h"

#include <utility>

namespace jiv::review_freshness {

std::string Freshness::as_label() const {
  switch (kind) {
    case Kind::fresh: return "fresh";
    case Kind::carried_base_sync: return "carried_base_sync";
    case Kind::carried_docs_only: return "carried_docs_only";
    case Kind::carried_subset: return "carried_subset";
    case Kind::carried_interdiff:
      return "carried_interdiff(n=" + std::to_string(n) + ", cap=" + std::to_string(cap) + ")";
    case Kind::stale: return "stale";
  }
  return "stale";
}

namespace {
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

FreshnessResolver::FreshnessResolver(std::string git, std::string cwd, std::string_view base, std::string head,
                                     std::int64_t limit)
    : git_(std::move(git)), cwd_(std::move(cwd)), head_(std::move(head)), limit_(limit) {
  std::string_view b = trimmed(base);
  if (b.empty()) {
    base_ = "origin/main";
  } else if (b.starts_with("origin/")) {
    base_ = std::string(b);
  } else {
    base_ = "origin/" + std::string(b);
  }
}

Freshness FreshnessResolver::freshness(std::string_view reviewed) const { return exact_head_freshness(reviewed, head_); }

void FreshnessResolver::ensure_local(std::string_view) const {}

Freshness exact_head_freshness(std::string_view reviewed, std::string_view head) {
  return !reviewed.empty() && reviewed == head ? Freshness::fresh() : Freshness::stale();
}

}  // namespace jiv::review_freshness
