#pragma once
// One line of the bus log read for the few members the index keeps, without
// building the line's document: the whole line is still checked to be one JSON
// value, so a line the JSON reader would refuse gives no row here either.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "evidence/provenance/bus_index.h"

namespace jiv::provenance::bus_line {

/// Where the texts of members written with escapes are kept once decoded; the
/// views of a row point into it or into the line. Entries never move.
using Decoded = std::deque<std::string>;

/// The row of `line` as the JSON reading of the whole line gives it: none unless
/// the line is exactly one JSON object (a leading byte-order mark and white
/// space around it allowed) with a string `body` that is not blank; of a member
/// given twice the last counts. `line` must be valid UTF-8 (the log is checked
/// whole). Decoded texts are added to `decoded` only for a row returned.
std::optional<BusRow> read(std::string_view line, Decoded& decoded);

/// The words of a body: runs between Unicode white space.
std::uint64_t words_of(std::string_view body);

}  // namespace jiv::provenance::bus_line
