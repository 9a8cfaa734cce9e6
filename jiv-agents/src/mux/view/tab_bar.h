#pragma once
// The tab bar, the top row right of the sideline: the logo, the active
// workspace's name, one entry per tab with a status glyph for its agents, and a
// new-tab button. Entries that do not fit are folded into overflow marks around
// the active tab, and long labels are shortened first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/wire/records.h"

namespace jiv::client {

class View;

/// What a click on an entry selects.
struct TabTarget {
  enum class Kind : uint8_t { Tab, NewTabButton, Inert } kind = Kind::Inert;
  uint64_t tab = 0;
  bool operator==(const TabTarget&) const = default;
};

enum class TabSpanKind : uint8_t { Label, Tab, HiddenLeft, HiddenRight, NewTabButton };

/// One entry of the bar.
struct TabSpan {
  TabTarget target;
  TabSpanKind kind = TabSpanKind::Label;
  std::u32string text;  ///< the characters drawn, surrounding spaces included
  proto::Color colour;
  uint8_t flags = 0;
  uint64_t count = 0;  ///< hidden entries of an overflow mark
};

/// Columns of a bar text: the logo letter and the trigrams count two, all else one.
size_t tab_cols(std::u32string_view s);

/// A tab's label: its number when the name is that number; else the name cut to
/// 14 characters, after "N:" unless the operator named the tab.
std::string tab_label_text(std::string_view name, size_t index, bool named);

/// The entries shown, left to right.
std::vector<TabSpan> tab_bar_window(const View& v);

/// True on the bar: row 0, at or right of the sideline.
bool strip_at(const View& v, uint16_t row, uint16_t col);
/// The tab a click at (row, col) selects (a tab entry or a mark standing for a hidden tab), or none.
std::optional<uint64_t> tab_cell_at(const View& v, uint16_t row, uint16_t col);
/// The active workspace's active tab, or none.
std::optional<uint64_t> active_squad_active_tab_id(const View& v);

/// The workspace `id` in the client's copy of the layout; null when there is none.
const proto::SquadMeta* workspace_by_id(const View& v, uint64_t id);

/// The active workspace's active tab; null when either is missing.
const proto::TabMeta* active_tab(const View& v);

/// Paints the bar into row 0 of `grid` from the sideline's width up to `right_limit`,
/// then the notice over it.
void draw_tab_bar(const View& v, proto::Frame& grid, uint16_t right_limit);

}  // namespace jiv::client
