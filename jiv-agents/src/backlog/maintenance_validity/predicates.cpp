/*
 * Turns single backlog rows into the keys, ages and groups that maintenance selects by. Members of
 * an unexpected type are treated as absent and never raise an error. The functions share no state,
 * and time comes in as an argument.
 */
#include "backlog/maintenance_validity/predicates.h"

#include <nlohmann/json.hpp>

#include "backlog/maintenance_validity/internal/common.h"
#include "backlog/ready/row_helpers.h"

namespace jiv::backlog::validity {

using json_text::Json;

using common::floor_div;
using common::kDayMs;

std::optional<std::pair<std::string, Json>> rollup_id_entry(const Json& row) {
  auto id = json_text::str_member(row, "id");
  if (!id) return std::nullopt;
  return std::make_pair(std::move(*id), row);
}

std::optional<std::pair<std::string, std::int64_t>> stale_age_entry(const Json& row, std::int64_t now_ms) {
  auto id = json_text::str_member(row, "id");
  if (!id) return std::nullopt;
  std::int64_t age = -1;
  // A missing or unreadable stamp leaves -1 but still yields an entry, unlike a missing id. A
  // future stamp also goes negative, as the floor of -1 ms over a day is -1.
  if (auto created = json_text::str_member(row, "created_at"))
    if (auto ms = backlog_ready::parse_iso_str(*created)) age = floor_div(now_ms - *ms, kDayMs);
  return std::make_pair(std::move(*id), age);
}

IndexSplit related_peer_split(const std::vector<std::size_t>& indices, const std::vector<Json>& rows,
                              const std::set<std::string>& ids) {
  IndexSplit split;
  for (std::size_t i : indices) {
    bool related = false;
    // An empty id set sends each index to `other` without looking at its row. Each index must be
    // valid for `rows`, as there is no range check.
    if (!ids.empty() && rows[i].is_object())
      if (auto it = rows[i].find("related"); it != rows[i].end() && it->is_array())
        for (const auto& e : *it)
          if (e.is_string() && ids.count(e.get_ref<const std::string&>())) {
            related = true;
            break;
          }
    (related ? split.related : split.other).push_back(i);
  }
  return split;
}

}  // namespace jiv::backlog::validity
