#pragma once
// The album: shipped work from the archive, newest first, a page at a time;
// and the Base files that give a notes vault its epic and mission progress tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/projections/board.h"

namespace jiv::backlog::projections {

/// `jiv backlog album [--limit N] [--offset N] [--project P] [--json]`.
int run_album(const std::vector<std::string>& args);
/// The first non-empty string of `completed_at`, `updated`, `created_at`; else "".
std::string album_stamp(const Json& row);
/// The signed 64-bit decimal `word` (an optional sign, then digits); none after
/// printing "needs an integer" for `option` when it is missing or anything else.
std::optional<std::int64_t> parse_count(std::string_view option, const std::string* word);

/// `jiv backlog bases [--out DIR]`.
int run_bases(const std::vector<std::string>& args);
/// The generated `epics.base` and `missions.base`.
std::string epics_base();
std::string missions_base();

}  // namespace jiv::backlog::projections
