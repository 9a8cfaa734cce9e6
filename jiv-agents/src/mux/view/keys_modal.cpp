/*
 * Builds the glyph legend as popup rows from a fixed table of glyphs and meanings.
 */
#include "mux/view/keys_modal.h"

namespace jiv::client::glyph_legend {

// Apart from the working dot, these glyphs repeat those of `lattice::status_glyph`, so a glyph
// changed there must be changed here too.
std::vector<popup::PopupRow> legend_rows() {
  // The legend always shows each state's table glyph, never a spinner frame.
  static constexpr std::pair<const char*, const char*> kStates[] = {
      {"●", "working"},
      {"○", "idle, waiting for input"},
      {"▲", "needs attention"},
      {"✓", "done, not yet viewed"},
      {"✗", "exited, confirmed dead, respawn is safe"},
      {"?", "unmeasured, no confirmed reading, look before you spawn"},
      {"∅", "empty shell, nothing running yet"},
  };
  std::vector<popup::PopupRow> rows = {popup::Text{""}, popup::Text{"sideline glyphs"}};
  for (const auto& [glyph, meaning] : kStates) rows.emplace_back(popup::Legend{glyph, meaning});
  return rows;
}

}  // namespace jiv::client::glyph_legend
