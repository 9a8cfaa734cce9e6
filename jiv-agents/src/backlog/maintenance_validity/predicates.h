#pragma once
// The per-row tests the maintenance legs and the archive sweep select rows by.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::validity {

/// The roll-up leg's id index entry: the row's string id and a copy of the row.
std::optional<std::pair<std::string, json_text::Json>> rollup_id_entry(const json_text::Json& row);

/// The stale-ready leg's age entry of a row it chose: its string id and the whole
/// days since its `created_at` (floor), or -1 when that stamp is missing or unreadable.
std::optional<std::pair<std::string, std::int64_t>> stale_age_entry(const json_text::Json& row, std::int64_t now_ms);

/// The repository slug of a node's working directory, or none.
using SlugSlot = std::function<std::optional<std::string>(const std::optional<std::string>& cwd)>;

/// The row indices whose `related` array names an id of `ids`, and the others; both in input order.
struct IndexSplit {
  std::vector<std::size_t> related, other;
};
IndexSplit related_peer_split(const std::vector<std::size_t>& indices, const std::vector<json_text::Json>& rows,
                              const std::set<std::string>& ids);

}  // namespace jiv::backlog::validity
