#pragma once
// The keys modal as the view holds it: the reference card of every key
// binding, its typed filter and one event per row for the rows that run a
// binding. The key code builds and runs it; the view only keeps and closes it,
// and supplies the sideline glyph legend that closes the unfiltered list.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mux/view/popup.h"

namespace jiv::keys {
struct Event;
}  // namespace jiv::keys

namespace jiv::client {

/// The open keys modal.
struct KeysModal {
  bool show_editor = false;  ///< built without a filter: edit row, right-click note and legend shown
  size_t editor_row = 0;     ///< the "[ edit keys in … ]" row; meaningful with show_editor
  popup::Popup popup;
  /// One per popup row: the event a binding row runs (the key code makes the copy), null elsewhere.
  std::vector<std::shared_ptr<const keys::Event>> row_events;
  std::optional<std::string> filter;                   ///< present while a filter is typed
};

namespace glyph_legend {
/// A blank row, the "sideline glyphs" row, then one row per sideline state with its glyph and meaning.
std::vector<popup::PopupRow> legend_rows();
}  // namespace glyph_legend

}  // namespace jiv::client
