#pragma once
// The team cards of the rundown page and the small pieces the page and its
// sections share. Every piece returns HTML text with each input text escaped;
// nothing here reads files or fails: a missing or malformed value falls back
// to a default.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attribution/ledger_workers/ledger_workers.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::rundown {

using json_text::Json;

/// The page's graph rows by their "id" text, the later of two rows of one id kept.
using RowIndex = std::map<std::string, Json, std::less<>>;
/// The ledger workers, or why they could not be read.
using WorkersRead = Result<ledger_workers::Workers, std::string>;
/// (state, count) pairs, each count at least 1.
using Segments = std::vector<std::pair<std::string, std::int64_t>>;
/// The configured projects by name and short name, or why there are none.
using ProjectMap = Result<std::map<std::string, std::string>, std::string>;

/// The member's text, only when it is a JSON string.
std::optional<std::string> text_of(const Json& obj, std::string_view key);
/// The member as a signed 64-bit integer; nothing for any other value.
std::optional<std::int64_t> int_of(const Json& obj, std::string_view key);
/// The member of an object, null when absent or when `obj` is not an object.
const Json& member(const Json& obj, std::string_view key);
/// The member's text, or `fallback` when it is not a JSON string.
std::string text_or(const Json& obj, std::string_view key, std::string_view fallback);
/// The state shown with blanks for underscores.
std::string display_state(std::string_view state);

/// The index of `rows` by "id" text; rows without a text id left out.
RowIndex index_rows(const std::vector<Json>& rows);

/// The team's title: its scope record's "title" text, else the team-name title
/// of the low 32 bits of its level and its scope, else "L? {scope}".
std::string section_title(const Json& team);

/// The sum of the five active states' counts in the object's `key`; nothing
/// when that member is absent or null, 0 when it is not an object.
std::optional<std::int64_t> active_sum(const Json& object, std::string_view key);

/// The nine known states in their order, then the other keys in byte order,
/// each whose integer count is at least 1.
Segments counts_in_order(const Json& counts);

/// The state bar and its legend; empty for no segments.
std::string bar_and_legend(const Segments& segments);

/// One table cell with the state's chip.
std::string chip_td(std::string_view state);

/// The territory table row of a node, its title and PR link from its graph row.
std::string active_row(const Json& node, const RowIndex& index);

/// The table row of a graph row in the sections without a team.
std::string entry_row(const Json& node);

/// The card of one team; `needs` is its "needs the user" block or empty.
std::string team_card(const Json& team, const RowIndex& index, std::string_view needs, const WorkersRead& workers,
                      std::string_view generated);

/// The node ids the team's scope covers, or nothing when the scope is not a
/// text, the level not an integer, or the compile fails.
std::optional<std::set<std::string>> members_of(const Json& team, const std::vector<Json>& rows,
                                                const ProjectMap& projects);

}  // namespace jiv::rundown
