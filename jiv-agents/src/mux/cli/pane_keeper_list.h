#pragma once
// `jiv mux pane keeper list`: the keeper processes under the panes, read from
// their sockets alone, so the listing still answers after the server died and
// shows which keepers are stale.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json_text/json_text.h"

namespace jiv::mux_cli::pane_keeper_list {

/// A socket file stem split at its last hyphen into (session, pane key); all
/// session when the tail is not digits.
std::pair<std::string, std::string> name_parts(const std::string& stem);

/// The rows of every keeper socket in the mux directory's `panes` then `threads`.
/// `now` is the clock in whole seconds, none when it could not be read.
json_text::Json keeper_rows(std::optional<uint64_t> max_age, std::optional<int64_t> now);

/// One text line of a row.
std::string row_line(const json_text::Json& row);

/// The verb: prints the listing and returns 0.
int pane_keeper_list(bool json, std::optional<uint64_t> max_age);

}  // namespace jiv::mux_cli::pane_keeper_list
