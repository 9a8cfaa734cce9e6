#pragma once
// The notice: one short text in inverse video at the right end of the tab bar
// row, shown for 3 seconds. Every refusal of a key action, and the server's own
// notices, show here.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "mux/wire/records.h"

namespace jiv::client {

class View;

/// Where the notice goes on row 0: its start column and its text as fitted.
using NoticePlace = std::optional<std::pair<uint16_t, std::string>>;

/// The notice fitted against `right_limit` and the terminal's right end; none when no notice is set.
NoticePlace notice_overlay(const View& v, uint16_t right_limit);

/// Paints the placed notice into row 0, skipping cells at or past `limit`.
void paint_notice_overlay(proto::Frame& grid, uint16_t limit, const NoticePlace& place);

}  // namespace jiv::client
