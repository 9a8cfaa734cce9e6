#pragma once
// The ordering of listed hits by a query's sort request. The values compared
// come from each hit (a number, or a text that may be absent); this module only
// fixes how they order, so that every lister orders the same way.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jiv::backlog_list {

/// The nine fields a query may sort by.
enum class SortField { CreatedAt, UpdatedAt, Encounters, Priority, Id, Title, Status, Size, Lead };

/// A hit's value for a sort field: a number, or a text absent when the card has none.
using SortValue = std::variant<uint64_t, std::optional<std::string>>;

/// What a missing or unreadable priority or size sorts as: after every real one.
inline constexpr uint64_t kUnreadableRank = UINT64_MAX;

/// A sort field and its direction.
struct SortRequest {
  SortField field = SortField::CreatedAt;
  bool descending = false;
  bool operator==(const SortRequest&) const = default;
};

/// The field a sort-table field name (such as "created_at") stands for.
std::optional<SortField> sort_field(std::string_view name);

/// A parsed query's sort text, its field led by '-' when descending; none for
/// an empty or unknown field.
std::optional<SortRequest> sort_request(std::string_view sort);

/// Whether a hit with value `a` and board order `order_a` sorts before one with
/// `b` and `order_b`. Only the value order turns with `descending`; equal values
/// keep the board order, lower first, in both directions.
bool sorts_before(const SortValue& a, uint64_t order_a, const SortValue& b, uint64_t order_b, bool descending);

/// Orders `hits` by `request` with a stable sort; `value_of(hit, field)` gives a
/// hit's sort value and `order_of(hit)` its card's board order.
template <class Hit, class ValueOf, class OrderOf>
void order_hits(std::vector<Hit>& hits, const SortRequest& request, ValueOf value_of, OrderOf order_of) {
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    return sorts_before(value_of(a, request.field), order_of(a), value_of(b, request.field), order_of(b),
                        request.descending);
  });
}

}  // namespace jiv::backlog_list
