#pragma once
// The last terminal row: the prefix hint while the prefix waits for its chord,
// the selector's key line while a sideline row is selected, else the status row
// (session, workspace, directory, node, scroll and meter, then the key hint).

#include <string>
#include <string_view>

#include "mux/wire/records.h"

namespace jiv::client {

class View;

/// The directory as shown: the home directory written "~" when the path is it or below it.
std::string short_dir(std::string_view dir, std::string_view home);

/// Paints the bottom row of `grid`; nothing on a terminal of fewer than 7 rows.
void draw_bottom_row(const View& v, proto::Frame& grid);

}  // namespace jiv::client
