/*
 * Lays out and paints the sideline's agent table. The panel width and the view's settings choose a
 * column set, the solver turns that set's constraints into column rectangles, and each row is then
 * built as cells and written into the frame. Widths have to be known before a row is built,
 * because the name cell is clipped to its column while it is put together. The constraints and the
 * cells are matched by position, so both must follow the same column set.
 */
#include "mux/view/sideline_table.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/text.h"
#include "mux/settings/sideline_color.h"
#include "mux/view/agent_group.h"
#include "mux/view/card_line.h"
#include "mux/view/lattice.h"
#include "mux/view/row_message.h"
#include "mux/view/sideline_paint.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client {

namespace {

using widget::Constraint;
using CK = Constraint::Kind;
using lattice::State;
using Col = view_store::AgentSortColumn;

// Card has 2 columns, Normal 5 and Wide 7. A new column has to be added to the constraints, the
// header, the agent row and the blank row alike, or cells land under the wrong heading.
enum class Set { Card, Normal, Wide };

Set column_set(const View& v, uint16_t w) {
  // The card layout wins at any width. Wide needs both 64 columns and either extended density or
  // table rows switched on.
  if (v.card_layout) return Set::Card;
  if (w >= 64 && (v.density == Density::Extended || v.table_rows_on)) return Set::Wide;
  return Set::Normal;
}

TableCell dim_cell(std::string text, bool right) {
  TableCell c;
  c.text = std::move(text);
  c.dim = true;
  c.right = right;
  return c;
}

TableRow header_row(const View& v, Set set) {
  if (set == Set::Card) return {dim_cell("", false), dim_cell("node · PR", true)};
  const char* arrow = v.sort.descending ? "↓" : "↑";
  auto label = [&](const char* text, Col col) {
    return v.sort.column == col ? fmt::format("{} {}", text, arrow) : std::string(text);
  };
  std::string age = "age";
  // The time columns and manual order share the last sortable column. Its heading names whichever
  // of them is the sort, and stays a plain "age" when another column is.
  switch (v.sort.column) {
    case Col::Age: age = fmt::format("age{}", arrow); break;
    case Col::Created: age = fmt::format("created {}", arrow); break;
    case Col::Modified: age = fmt::format("mod {}", arrow); break;
    case Col::Manual: age = fmt::format("manual {}", arrow); break;
    default: break;
  }
  TableRow out{dim_cell(label("st", Col::Status), true), dim_cell(label("agent", Col::Agent), false),
               dim_cell(label("last msg", Col::LastMessage), false), dim_cell(label("pr", Col::Pr), true),
               dim_cell(std::move(age), true)};
  if (set == Set::Wide) {
    out.push_back(dim_cell("ctx", false));
    out.push_back(dim_cell("up", false));
  }
  return out;
}

const proto::SquadMeta* workspace_of(const View& v, std::optional<uint64_t> id) {
  return id ? workspace_by_id(v, *id) : nullptr;
}

// Trailing slashes are dropped first, so "/srv/app/" gives "app". A lone "/" is kept by the size
// check and then gives an empty string.
std::string last_component(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  const size_t slash = dir.rfind('/');
  return std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
}

// Every part brings its own separator, so the result can be appended directly to a name:
// do-not-disturb, portal 2 and the reason "build" give " [DND] ▫2: build" when no other part
// applies.
std::string suffix_of(const View& v, const proto::AgentRow& a, Set set) {
  std::string s;
  if (a.dnd) s += a.held_conversation ? " [HELD]" : " [DND]";
  if (set != Set::Card)
    if (auto token = sideline_color::deviation_token(a.harness, a.model)) s += " " + *token;
  if (a.portal) s += fmt::format(" ▫{}", *a.portal);
  if (const auto* w = workspace_of(v, a.squad)) {
    if (a.tab) {
      for (size_t i = 0; i < w->tabs.size(); ++i) {
        if (w->tabs[i].id != *a.tab) continue;
        // The tab is shown only when it is not the one open in the active workspace. A tab without
        // a name appears by its position counted from 1.
        const bool current = w->id == v.layout().active_workspace && i == w->active_tab;
        if (!current) s += " ·" + (w->tabs[i].named ? w->tabs[i].name : std::to_string(i + 1));
        break;
      }
    }
  } else if (!a.squad && a.cwd_base && a.cwd_base != a.node) {
    // Reached only by an agent without a workspace id whose folder differs from its node. An id
    // that matches no workspace adds neither tab nor folder.
    s += " (" + *a.cwd_base + ")";
  }
  if (a.reason && !a.reason->empty()) s += ": " + *a.reason;
  return s;
}

// Builds the cells in column order. Bold and dim are decided once from the agent's state and apply
// to most cells, while the colour goes to the state cell alone.
TableRow agent_row(const View& v, const proto::AgentRow& a, uint8_t depth, uint16_t name_w, Set set, uint64_t now,
                   std::chrono::steady_clock::time_point tick) {
  const State st = lattice::agent_state(a);
  const bool bold = st == State::Working || st == State::NeedsAttention || st == State::DoneUnseen;
  // An external agent is dimmed unless it needs attention, so that a request for input still
  // stands out.
  const bool dim = a.exited || (a.external && st != State::NeedsAttention);
  std::optional<proto::Color> colour;
  // The order is the priority: an exited agent in the focused pane takes the brand colour, then a
  // need for attention, and only then the colour resolved from harness, model, route and account.
  if (a.exited && a.pane_id && *a.pane_id == v.layout().focused_pane) colour = v.theme.brand;
  else if (st == State::NeedsAttention) colour = v.theme.needs_you;
  else colour = sideline_color::resolve_with(*sideline_color::palette(), a.harness, a.model, a.route, a.account);

  // Marks are kept by attach id, so an agent without one cannot show as marked.
  const bool marked = a.attach_id && v.side.marked.contains(*a.attach_id);
  const char marker = marked ? '*' : ' ';
  std::string prefix;
  // A nested row is indented by two columns per level plus one for the marker, marked or not, so
  // marking does not shift its name. At depth 0 a card reserves no such column, and its name moves
  // by one when marked.
  if (depth > 0) prefix = std::string(2 * size_t(depth), ' ') + marker;
  else if (set == Set::Card) prefix = marked ? "*" : "";
  else prefix = std::string{marker, ' '};

  std::string main = a.name;
  if (set == Set::Card) {
    // The card names what the agent works on, then its own role or its lead.
    main = card_line::slug(a, {});
    std::string lead;
    // An agent with a role level shows its title, or its scope when the title is missing or empty.
    // The team lead is looked up only for agents without a role level.
    if (a.role_level) lead = a.role_title && !a.role_title->empty() ? *a.role_title : a.role_scope.value_or("");
    else lead = agent_group::team_lead_name(v.layout().agents, a).value_or("");
    if (!lead.empty()) main += " · " + lead;
  }
  // Guards the unsigned subtraction for a prefix as wide as the column or wider.
  const size_t room = name_w > chrome::str_cols(prefix) ? name_w - chrome::str_cols(prefix) : 0;
  // The folder is added only when it differs from the last part of the workspace's directory, and
  // only if the longer text fits beside the prefix.
  if (const auto* w = workspace_of(v, a.squad); w && a.cwd_base && *a.cwd_base != last_component(w->canonical_cwd)) {
    std::string with = main + " (" + *a.cwd_base + ")";
    if (chrome::str_cols(with) <= room) main = std::move(with);
  }
  const std::string suffix = suffix_of(v, a, set);
  const size_t sw = chrome::str_cols(suffix);
  // The suffix has priority over the name: with 20 columns of room and a suffix of 6, the name is
  // cut to 14. A suffix that would leave no column for the name is dropped instead.
  std::string name = room > sw ? prefix + chrome::clip_tail(main, room - sw) + suffix : prefix + chrome::clip_tail(main, room);
  // Catches the case where the prefix alone is wider than the column.
  name = chrome::clip(name, name_w);

  std::string state;
  std::string glyph;
  // A working agent on a card gets a fixed dot; other glyphs are chosen with the tick.
  text::append_utf8(glyph, st == State::Working && set == Set::Card ? U'●' : lattice::status_glyph(st, tick));
  if (set == Set::Card) {
    state = glyph;
  } else {
    switch (st) {
      // In the table only the working state puts the glyph before its word; the other states are
      // text alone.
      case State::Working: state = glyph + "Work"; break;
      case State::NeedsAttention: state = "Input"; break;
      case State::DoneUnseen: state = "Done"; break;
      case State::Exited: state = "Stop"; break;
      case State::Unmeasured: state = "?"; break;
      default: state = "Idle"; break;
    }
  }
  auto cell = [&](std::string text, bool right, std::optional<proto::Color> fg = {}) {
    TableCell c;
    c.text = std::move(text);
    c.fg = fg;
    c.bold = bold;
    c.dim = dim;
    c.right = right;
    return c;
  };
  TableRow out{cell(std::move(state), true, colour), cell(std::move(name), false)};
  if (set == Set::Card) return out;
  const auto msg = row_message_text(a);
  TableCell m = cell(msg ? "· " + *msg : "", false);
  m.bold = false;
  out.push_back(std::move(m));
  out.push_back(cell(a.pr ? fmt::format("#{}", *a.pr) : "—", true));
  // A measured activity age is preferred. Otherwise the age is counted from the last update, and
  // an update time ahead of now gives 0 instead of wrapping.
  std::optional<uint64_t> age = a.last_activity_age_s;
  if (!age && a.updated_at) age = now > *a.updated_at ? now - *a.updated_at : 0;
  out.push_back(cell(humanize_age(age), true));
  if (set == Set::Wide) {
    out.push_back(dim_cell(a.context_used_pct ? fmt::format("{}%", *a.context_used_pct) : "-", false));
    std::string up = a.started_at ? humanize_age(now > *a.started_at ? now - *a.started_at : 0) : "";
    // The age text is padded on the left to four columns, which would push it out of line in this
    // left-aligned column.
    out.push_back(dim_cell(std::string(text::trim(up)), false));
  }
  return out;
}

// A colour as the screen keeps it: only the members its kind uses.
proto::Color cell_colour(const proto::Color& c) {
  using K = proto::Color::Kind;
  switch (c.kind) {
    case K::Default: return {};
    case K::Indexed: return proto::Color{K::Indexed, c.index, 0, 0, 0};
    case K::Rgb: return proto::Color{K::Rgb, 0, c.r, c.g, c.b};
  }
  return {};
}

}  // namespace

std::vector<Constraint> worker_columns(const View& v, uint16_t w) {
  switch (column_set(v, w)) {
    case Set::Card: return {{CK::Length, 2}, {CK::Min, 8}};
    case Set::Wide: {
      // The name's minimum grows by one for every 4 columns of width: 24 at 64 columns, up to the
      // cap of 40 at 128.
      const uint16_t name = static_cast<uint16_t>(22 + std::min((w - 56) / 4, 18));
      return {{CK::Length, 5}, {CK::Min, name}, {CK::Fill, 3}, {CK::Length, 6},
              {CK::Length, 6}, {CK::Length, 7}, {CK::Length, 4}};
    }
    case Set::Normal: break;
  }
  // Up to 46 columns the minimum stays 22; at 63 it is 22 + 20 / 4 = 27. The signed maximum keeps
  // narrow panels from giving a negative growth.
  const uint16_t name = static_cast<uint16_t>(22 + std::min(std::max(int(w) - 43, 0) / 4, 18));
  return {{CK::Length, 5}, {CK::Min, name}, {CK::Fill, 3}, {CK::Length, 6}, {CK::Length, 6}};
}

// Places the solved widths from left to right with one blank column between them: widths 2 and 27
// in 30 columns give starts 0 and 3. Start and width are both cut at the panel's edge, so a column
// that no longer fits gets width 0 but keeps its place in the list.
std::vector<ColumnRect> worker_column_rects(const View& v, uint16_t w) {
  const auto cols = worker_columns(v, w);
  const auto widths = widget::solve(cols, w, 1);
  std::vector<ColumnRect> out;
  uint32_t x = 0;
  for (uint16_t cw : widths) {
    const uint16_t at = static_cast<uint16_t>(std::min<uint32_t>(x, w));
    out.push_back(ColumnRect{at, static_cast<uint16_t>(std::min<uint32_t>(cw, w - at))});
    x += cw + 1u;
  }
  return out;
}

namespace {

TableRow build_row(const View& v, const DisplayRow& row, uint8_t depth, uint16_t name_w, Set set, uint64_t now,
                   std::chrono::steady_clock::time_point tick) {
  if (row.kind == DisplayRow::Kind::ColumnHeader) return header_row(v, set);
  if (row.kind == DisplayRow::Kind::AgentItem && row.agent) return agent_row(v, *row.agent, depth, name_w, set, now, tick);
  // Other rows get blank cells, as many as the set has columns, so callers can still index them by
  // column.
  return TableRow(set == Set::Card ? 2 : set == Set::Wide ? 7 : 5);
}

}  // namespace

TableRow sideline_table_row(const View& v, const DisplayRow& row, uint8_t depth, uint16_t name_w, uint64_t now,
                            std::chrono::steady_clock::time_point tick) {
  const uint16_t pw = sideline_paint_w(v);
  // The column set is chosen for one column less than the painted panel; the check keeps a zero
  // width from wrapping.
  return build_row(v, row, depth, name_w, column_set(v, pw > 0 ? pw - 1 : 0), now, tick);
}

// Rounds down to the largest unit and pads to four columns: 59 gives " 59s", 3600 gives "  1h" and
// 86400 gives "  1d". Days stop at 999 so that the text does not grow past four columns. An
// unknown age is four blanks.
std::string humanize_age(std::optional<uint64_t> seconds) {
  if (!seconds) return "    ";
  const uint64_t s = *seconds;
  std::string t = s < 60      ? fmt::format("{}s", s)
                  : s < 3600  ? fmt::format("{}m", s / 60)
                  : s >= 86400 ? fmt::format("{}d", std::min<uint64_t>(s / 86400, 999))
                               : fmt::format("{}h", s / 3600);
  return t.size() < 4 ? std::string(4 - t.size(), ' ') + t : t;
}

// Keeps the offset if the selection is already in view: offset 0, height 5 and selection 7 give 7
// - 5 + 1 = 3. Without a selection the offset may go as far as the last row, so blank lines can
// follow it.
size_t settle_table_offset(size_t offset, std::optional<size_t> selection, size_t rows, size_t height) {
  if (rows == 0) return 0;
  offset = std::min(offset, rows - 1);
  if (!selection || height == 0) return offset;
  const size_t sel = std::min(*selection, rows - 1);
  if (sel < offset) return sel;
  if (sel >= offset + height) return sel - height + 1;
  return offset;
}

void render_table(const View& v, const Rows& rows, size_t offset, proto::Frame& grid, uint16_t y, uint16_t height,
                  uint16_t w, uint64_t now, std::chrono::steady_clock::time_point tick) {
  const auto rects = worker_column_rects(v, w);
  const uint16_t name_w = rects.size() > 1 ? rects[1].width : 0;
  const Set set = column_set(v, w);
  const uint16_t right_edge = std::min<uint16_t>(w, grid.cols);
  // One decoding of each cell's text gives both what fits and its width; the
  // code points are kept in one buffer for the whole table.
  std::u32string fit;
  for (uint16_t k = 0; k < height; ++k) {
    const size_t i = offset + k;
    const size_t row = size_t(y) + k;
    if (i >= rows.rows.size() || row >= grid.rows) break;
    const auto kind = rows.rows[i].kind;
    // Lines of other row kinds are left as they are in the frame.
    if (kind != DisplayRow::Kind::AgentItem && kind != DisplayRow::Kind::ColumnHeader) continue;
    const uint8_t depth = i < rows.depths.size() ? rows.depths[i] : 0;
    const TableRow cells = build_row(v, rows.rows[i], depth, name_w, set, now, tick);
    proto::Cell* line = grid.cells.data() + row * grid.cols;
    for (size_t c = 0; c < cells.size() && c < rects.size(); ++c) {
      const TableCell& cell = cells[c];
      const ColumnRect r = rects[c];
      if (r.width == 0 || cell.text.empty()) continue;
      fit.clear();
      size_t tw = 0;
      for (size_t at = 0; at < cell.text.size();) {
        const char32_t cp = chrome::next_code_point(cell.text, at);
        const size_t cw = chrome::char_cols(cp);
        // Text stops before the first character that does not fit whole. Two double-width
        // characters in 3 columns keep only the first, and a right-aligned cell then starts one
        // column in.
        if (tw + cw > r.width) break;
        fit.push_back(cp);
        tw += cw;
      }
      const proto::Color fg = cell.fg ? cell_colour(*cell.fg) : proto::Color{};
      const uint8_t flags = uint8_t((cell.bold ? proto::cell_flags::bold : 0) | (cell.dim ? proto::cell_flags::dim : 0));
      size_t x = cell.right ? r.x + (r.width - tw) : r.x;
      for (char32_t cp : fit) {
        const size_t cw = chrome::char_cols(cp);
        // Cells are stored row after row, so writing past the last column would land at the start
        // of the next line.
        if (x + cw > right_edge) break;
        line[x] = proto::Cell{chrome::safe_char(cp), fg, {}, flags};
        // A double-width character takes two cells; the second is marked as its spacer and holds
        // no text of its own.
        if (cw == 2) line[x + 1] = proto::Cell{U' ', {}, {}, proto::cell_flags::wide_spacer};
        x += cw;
      }
    }
  }
}

}  // namespace jiv::client
