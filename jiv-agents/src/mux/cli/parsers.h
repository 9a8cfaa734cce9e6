#pragma once
// The flag values every scriptable mux verb reads the same way: numbers,
// directions, the calling pane, tab selectors and command-block selectors. Each
// returns the value or one line of refusal for the verb to print behind its prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/records/records.h"
#include "mux/wire/records.h"

namespace jiv::mux_cli {

/// `text::parse_decimal` of a 64-bit number, refused as "{label} needs a number, got {quoted}".
Result<uint64_t, std::string> parse_u64(std::string_view text, std::string_view label);

/// "left", "right", "up" or "down" exactly.
Result<proto::Dir, std::string> parse_dir(std::string_view text, std::string_view label);

/// The calling pane from JIV_PANE: trimmed, leading "%" dropped, a number; none otherwise.
std::optional<uint64_t> pane_from_env();

/// id:N, ordinal:N, name:S, new, active, a bare ordinal, else a name.
Result<proto::TabSel, std::string> parse_tab_sel(std::string_view text);

/// "last" or a sequence number.
Result<proto::BlockSel, std::string> parse_block_sel(std::string_view text);

/// The quoted, escaped form refusals show the user's text in.
std::string quoted_text(std::string_view text);

}  // namespace jiv::mux_cli
