#pragma once
// Lengths of time as the reap and the sweep print them, and the retired
// sessions (read from reap receipts) in the two forms of the `list` verb.

#include <cstdint>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::reap_render {

/// "42s" under a minute, "3m05s" under an hour, "1h02m" from an hour on.
std::string human_duration(std::uint64_t secs);

/// Sets "retired_sessions" (the rows of `retired` when it is an array, else
/// none) and "retired_count" on `listing`; a key already there keeps its place.
/// A null listing becomes an object of these two keys.
void attach_retired(json_text::Json& listing, const json_text::Json& retired);

/// The table's block of retired sessions: a blank line, the heading and two
/// lines a row; empty when `retired` is not an array or has no rows.
std::string retired_section(const json_text::Json& retired);

}  // namespace jiv::reap_render
