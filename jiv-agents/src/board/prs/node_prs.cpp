/*
 * Collects the pull requests a node row names, its own first and then the listed extras, dropping
 * values of the wrong type and repeated numbers.
 */
#include "board/prs/node_prs.h"

#include <algorithm>
#include <limits>

namespace jiv::org_board::prs {
namespace {

std::optional<std::int64_t> whole_number(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // The unsigned case comes first because is_number_integer is also true for unsigned values;
  // 18446744073709551615 would otherwise be converted to a signed number, not refused.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

const Json* field(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json* v) {
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::vector<PrRef> node_pr_refs(const Json& row) {
  std::vector<PrRef> refs;
  if (!row.is_object()) return refs;
  if (auto n = whole_number(field(row, "pr_number"))) refs.push_back({*n, text_of(field(row, "pr_url"))});
  const Json* extra = field(row, "additional_prs");
  if (extra == nullptr || !extra->is_array()) return refs;
  for (const auto& entry : *extra) {
    if (!entry.is_object()) continue;
    const auto n = whole_number(field(entry, "number"));
    if (!n) continue;
    // A repeated number keeps its first place and first url, even when that url is absent.
    const bool seen = std::any_of(refs.begin(), refs.end(), [&](const PrRef& r) { return r.number == *n; });
    if (!seen) refs.push_back({*n, text_of(field(entry, "url"))});
  }
  return refs;
}

// Without a usable pr_number this is the first valid additional entry, so the result need not come
// from pr_number.
std::optional<std::int64_t> primary_pr(const Json& row) {
  const auto refs = node_pr_refs(row);
  if (refs.empty()) return std::nullopt;
  return refs.front().number;
}

}  // namespace jiv::org_board::prs
