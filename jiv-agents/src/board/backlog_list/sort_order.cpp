#include "board/backlog_list/sort_order.h"

#include <array>
#include <utility>

#include "board/search_query/search_query.h"

namespace jiv::backlog_list {
namespace {

// In the order of the query language's sort table, which must name the same nine.
constexpr std::array<std::pair<std::string_view, SortField>, 9> kFields{{
    {"created_at", SortField::CreatedAt},
    {"updated_at", SortField::UpdatedAt},
    {"encounters", SortField::Encounters},
    {"priority", SortField::Priority},
    {"id", SortField::Id},
    {"title", SortField::Title},
    {"status", SortField::Status},
    {"size", SortField::Size},
    {"lead", SortField::Lead},
}};
static_assert([] {
  for (size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i].first != search_query::kSorts[i].field) return false;
  return kFields.size() == search_query::kSorts.size();
}(), "the sort fields follow the query language's sort table");

// -1, 0 or 1; a number and a text are equal, so mixed values fall to the board order.
int compare(const SortValue& a, const SortValue& b) {
  if (const auto* x = std::get_if<uint64_t>(&a)) {
    const auto* y = std::get_if<uint64_t>(&b);
    if (!y) return 0;
    return *x < *y ? -1 : *x > *y ? 1 : 0;
  }
  const auto* y = std::get_if<std::optional<std::string>>(&b);
  if (!y) return 0;
  const auto& x = std::get<std::optional<std::string>>(a);
  if (!x || !*y) return x ? 1 : *y ? -1 : 0;
  // Byte order: std::string compares its chars as unsigned through char_traits.
  int c = x->compare(**y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<SortField> sort_field(std::string_view name) {
  for (const auto& [n, f] : kFields)
    if (n == name) return f;
  return std::nullopt;
}

std::optional<SortRequest> sort_request(std::string_view sort) {
  bool descending = sort.starts_with('-');
  if (descending) sort.remove_prefix(1);
  auto field = sort_field(sort);
  if (!field) return std::nullopt;
  return SortRequest{*field, descending};
}

bool sorts_before(const SortValue& a, uint64_t order_a, const SortValue& b, uint64_t order_b, bool descending) {
  int c = compare(a, b);
  if (descending) c = -c;
  if (c == 0) return order_a < order_b;
  return c < 0;
}

}  // namespace jiv::backlog_list
