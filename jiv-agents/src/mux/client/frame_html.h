#pragma once
// One screen of cells as a self-contained HTML page or SVG image, in a palette
// chosen by name. Pure text building: the snapshot writes the result.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mux/settings/theme.h"
#include "mux/wire/records.h"

namespace jiv::frame_html {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Palette {
  std::string name;
  std::array<Rgb, 16> ansi{};
  Rgb fg, bg;
};

/// "light", "dark" or "macchiato", exactly; none for any other name.
std::optional<Palette> theme_by_name(std::string_view name);

/// The palette of a house theme: its 16 terminal slots, text and background colours.
Palette jivane(const theme::Theme& t, std::string name);

/// "#rrggbb" in lower-case hexadecimal.
std::string hex(Rgb c);

/// The cell's foreground and background after bold, dim, inverse and selection.
std::pair<Rgb, Rgb> cell_colors(const proto::Cell& cell, const Palette& p);

/// One character as element text: NUL and space as a no-break space, & < > as entities.
std::string xml_escape(char32_t c);

/// The rows of the frame as HTML row divs of coloured spans.
std::string frame_body(const proto::Frame& f, const Palette& p);

/// The whole HTML document of the frame.
std::string screen_html(const proto::Frame& f, const Palette& p);

/// The whole SVG document of the frame, 8.4 by 17 units a cell.
std::string frame_svg(const proto::Frame& f, const Palette& p);

}  // namespace jiv::frame_html
