/*
 * Paints the last row of the frame in one of three forms, tried in this order: pending prefix,
 * selector keys, status. put() returns the column after its text, and the status form chains its
 * segments through that value, so the key hint can tell whether room is left.
 */
#include "mux/view/bottom_row.h"

#include "base/text/text.h"
#include "os/env/env.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client {

namespace {

namespace flag = proto::cell_flags;

constexpr std::string_view kSelectorLine =
    " selector: arrows/hjkl move · enter open · space peek · x stop/remove · P portal · esc close ";
constexpr std::string_view kKeyHint = "? keys · glyphs ";

// Writes `s` from `col`, one character per column, dropping what passes the row.
uint16_t put(proto::Frame& g, uint16_t row, uint16_t col, std::string_view s, uint8_t flags) {
  for (size_t i = 0; i < s.size();) {
    const auto cp = text::decode_lenient(s, i);
    i += cp.len;
    if (col < g.cols) {
      proto::Cell& cell = g.cells[size_t{row} * g.cols + col];
      cell = proto::Cell{};
      cell.c = chrome::safe_char(cp.cp);
      cell.flags = flags;
    }
    // The column goes on counting past the edge, so callers can see that the text overflowed. It
    // stops at 65535, because wrapping to 0 would overwrite the start of the row.
    if (col < 65535) ++col;
  }
  return col;
}

// The home directory, read once per process.
const std::string& home_dir() {
  static const std::string home = env::var("HOME").value_or("");
  return home;
}

}  // namespace

std::string short_dir(std::string_view dir, std::string_view home) {
  if (home.empty() || dir.substr(0, home.size()) != home) return std::string(dir);
  const std::string_view rest = dir.substr(home.size());
  // A common prefix is not enough: with home /home/al, /home/alex stays as it is while
  // /home/al/src becomes ~/src.
  if (!rest.empty() && rest[0] != '/') return std::string(dir);
  return "~" + std::string(rest);
}

void draw_bottom_row(const View& v, proto::Frame& g) {
  if (v.rows() < 7 || g.rows < 7) return;
  const uint16_t row = g.rows - 1;
  const bool prefix = v.prefix_pending.has_value();
  if (!prefix && !v.selection && !v.status_row) return;
  // The row is cleared only after the checks above, so with nothing to show the composed content
  // stays.
  for (uint16_t c = 0; c < g.cols; ++c) g.cells[size_t{row} * g.cols + c] = proto::Cell{};
  if (prefix) {
    put(g, row, 0, *v.prefix_pending, 0);
    return;
  }
  if (v.selection) {
    put(g, row, 0, kSelectorLine, 0);
    return;
  }
  const auto& l = v.layout();
  // Stays null when no workspace has the active id; the name is then left out and the directory is
  // blank.
  const proto::SquadMeta* w = nullptr;
  for (const auto& s : l.workspaces)
    if (s.id == l.active_workspace) w = &s;
  uint16_t col = put(g, row, 0, " " + v.session() + " ", flag::bold);
  if (w && l.workspaces.size() >= 2) col = put(g, row, col, "│ " + w->name + " ", flag::bold);
  col = put(g, row, col, "│ " + (w ? short_dir(w->canonical_cwd, home_dir()) : std::string()) + " ", flag::dim);
  if (l.focus_node) col = put(g, row, col, "⚑ " + *l.focus_node + " ", flag::bold);
  if (auto f = v.frames().find(l.focused_pane); f != v.frames().end() && f->second.scroll_offset > 0)
    col = put(g, row, col, "[+" + std::to_string(f->second.scroll_offset) + "] ", flag::inverse);
  if (v.resource_meter)
    col = put(g, row, col, "│ " + v.meter_text.value_or("meter: sensor unavailable") + " ", flag::dim);
  // The hint is 16 columns wide. On 80 columns it starts at 64 and is dropped once the status text
  // reaches past that column.
  const int hint_at = std::max(0, int(g.cols) - 16);
  if (hint_at >= int(col)) put(g, row, static_cast<uint16_t>(hint_at), kKeyHint, flag::dim);
}

}  // namespace jiv::client
