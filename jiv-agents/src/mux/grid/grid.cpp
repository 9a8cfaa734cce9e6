#include "mux/grid/internal/grid.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <utf8proc.h>

#include "base/text/text.h"

// libvterm is linked statically and takes its character widths from here, so the
// cursor motion it computes agrees with the widths the mux client measures with
// utf8proc (libvterm's own table predates many wide emoji).
// The engine asks both for every character it prints, so plain ASCII, most of
// any output, is answered without the table lookup: printable characters are one
// column wide, controls none, and none of them combines.
extern "C" int vterm_unicode_width(uint32_t codepoint) {
  if (codepoint < 0x80) return codepoint >= 0x20 && codepoint < 0x7F ? 1 : 0;
  if (codepoint > 0x10FFFF) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(codepoint));
}

extern "C" int vterm_unicode_is_combining(uint32_t codepoint) {
  if (codepoint < 0x80) return 0;
  if (codepoint > 0x10FFFF) return 0;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(codepoint))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF: return 1;
    default: return 0;
  }
}

namespace jiv::vt::internal {

namespace {

constexpr size_t kSyncCap = 4 * 1024 * 1024;  // bytes a synchronized update may hold the frame for
constexpr size_t kCsiCap = 256;
constexpr size_t kOscCap = 4096;
constexpr size_t kLinkCap = 65536;

Grid* self(void* user) { return static_cast<Grid*>(user); }

int cb_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  self(user)->put_glyph(*info, pos);
  return 1;
}
int cb_movecursor(VTermPos pos, VTermPos, int, void* user) {
  self(user)->move_cursor(pos);
  return 1;
}
int cb_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
  self(user)->scroll_rect(rect, downward, rightward);
  return 1;
}
int cb_moverect(VTermRect dest, VTermRect src, void* user) {
  self(user)->move_rect(dest, src);
  return 1;
}
int cb_erase(VTermRect rect, int, void* user) {
  self(user)->erase_rect(rect);
  return 1;
}
int cb_initpen(void* user) {
  Grid* g = self(user);
  g->pen = Pen{};
  g->pen_dirty = true;
  return 1;
}
int cb_setpenattr(VTermAttr attr, VTermValue* val, void* user) {
  self(user)->set_pen_attr(attr, *val);
  return 1;
}
int cb_settermprop(VTermProp prop, VTermValue* val, void* user) {
  self(user)->set_term_prop(prop, *val);
  return 1;
}
int cb_bell(void*) { return 1; }
int cb_resize(int rows, int cols, VTermPos* delta, void* user) {
  self(user)->engine_resize(rows, cols, delta);
  return 1;
}
int cb_setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }

const VTermStateCallbacks kCallbacks = {cb_putglyph, cb_movecursor,  cb_scrollrect, cb_moverect,
                                        cb_erase,    cb_initpen,     cb_setpenattr, cb_settermprop,
                                        cb_bell,     cb_resize,      cb_setlineinfo};

void on_output(const char* s, size_t len, void* user) { self(user)->replies.append(s, len); }

void set_flag(uint8_t& flags, uint8_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }

}  // namespace

size_t PenHash::operator()(const Pen& p) const {
  auto col = [](const proto::Color& c) {
    return static_cast<size_t>(c.kind) | (size_t{c.index} << 2) | (size_t{c.r} << 10) | (size_t{c.g} << 18) |
           (size_t{c.b} << 26);
  };
  return col(p.fg) * 1000003u ^ col(p.bg) * 7919u ^ (size_t{p.flags} << 1) ^ size_t{p.hidden} ^
         (size_t{p.link} * 2654435761u);
}

proto::Color map_color(const VTermColor& c) {
  proto::Color out;
  if (c.type & VTERM_COLOR_DEFAULT_MASK) return out;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.kind = proto::Color::Kind::Indexed;
    out.index = c.indexed.idx;
    return out;
  }
  out.kind = proto::Color::Kind::Rgb;
  out.r = c.rgb.red;
  out.g = c.rgb.green;
  out.b = c.rgb.blue;
  return out;
}

Grid::Grid(uint16_t r, uint16_t c, size_t scrollback) : rows(r), cols(c), sb_limit(scrollback) {
  pens.push_back(Pen{});
  pen_index.emplace(Pen{}, 0);
  screen.assign(std::vector<ScreenLine>(rows, blank_line(0)));
  vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, on_output, this);
  state = vterm_obtain_state(vt);
  vterm_state_set_callbacks(state, &kCallbacks, this);
  vterm_state_reset(state, 1);
}

Grid::~Grid() { vterm_free(vt); }

ScreenLine Grid::blank_line(uint32_t p) const {
  ScreenLine l;
  if (p == 0) return l;
  l.cells.assign(cols, GridCell{0, p, kNarrow});
  l.used = cols;
  return l;
}

void Grid::render(const GridCell* cells, size_t n, proto::Cell* out) const {
  // Each pen's cell is made once and copied whole from where it rests; a cell
  // put together from its fields and then copied stalls on the small stores.
  if (shapes.size() < pens.size()) {
    shapes.reserve(pens.size());
    for (size_t i = shapes.size(); i < pens.size(); ++i)
      shapes.push_back(proto::Cell{U' ', pens[i].fg, pens[i].bg, pens[i].flags});
  }
  const proto::Cell* shape = shapes.data();
  const Pen* pen = pens.data();
  for (size_t i = 0; i < n; ++i) {
    const GridCell& c = cells[i];
    std::memcpy(static_cast<void*>(out + i), shape + c.pen, sizeof(proto::Cell));
    if (c.kind == kSpacer) out[i].flags = static_cast<uint8_t>(out[i].flags | proto::cell_flags::wide_spacer);
    else if (c.ch != 0 && !pen[c.pen].hidden) out[i].c = c.ch;
  }
}

uint32_t Grid::intern(const Pen& p) {
  auto it = pen_index.find(p);
  if (it != pen_index.end()) return it->second;
  const auto id = static_cast<uint32_t>(pens.size());
  pens.push_back(p);
  pen_index.emplace(p, id);
  return id;
}

uint32_t Grid::current_pen() {
  if (pen_dirty) {
    Pen p = pen;
    set_flag(p.flags, proto::cell_flags::dim, dim);
    p.hidden = hidden;
    p.link = link;
    pen_id = intern(p);
    pen_dirty = false;
  }
  return pen_id;
}

uint32_t Grid::erase_pen() {
  // Erased cells keep the background of the pen in use, nothing else. Pens are
  // never dropped, so the id found for a background stays its id.
  if (erase_bg && *erase_bg == pen.bg) return erase_id;
  Pen p;
  p.bg = pen.bg;
  erase_id = intern(p);
  erase_bg = pen.bg;
  return erase_id;
}

// ---- the callbacks ----

void Grid::put_glyph(const VTermGlyphInfo& info, VTermPos pos) {
  if (pos.row < 0 || pos.row >= rows || pos.col < 0 || pos.col >= cols) return;
  if (wrap_pending && pos.col == 0 && pos.row == wrap_row + 1 && wrap_row >= 0) screen[wrap_row].wrapped = true;
  wrap_pending = false;
  const int width = info.width < 1 ? 1 : (info.width > 2 ? 2 : info.width);
  ScreenLine& line = screen[pos.row];
  const auto& cells = own_cells(line);
  const uint32_t p = current_pen();
  // A glyph over half of a wide character leaves the other half blank.
  if (cells[pos.col].kind == kSpacer && pos.col > 0) set(line, pos.col - 1, GridCell{0, cells[pos.col - 1].pen, kNarrow});
  const int end = std::min<int>(pos.col + width, cols);
  if (end < cols && cells[end].kind == kSpacer) set(line, end, GridCell{0, cells[end].pen, kNarrow});
  char32_t ch = info.chars && info.chars[0] ? info.chars[0] : U' ';
  if (ch > 0x10FFFF) ch = 0xFFFD;  // the engine decodes old six-byte forms past Unicode
  set(line, pos.col, GridCell{ch, p, width == 2 && end - pos.col == 2 ? kWide : kNarrow});
  if (width == 2 && pos.col + 1 < cols) set(line, pos.col + 1, GridCell{0, p, kSpacer});
  if (pos.col + width >= cols) {
    wrap_pending = true;
    wrap_row = pos.row;
    wrap_col = pos.col;
  }
}

void Grid::move_cursor(VTermPos pos) {
  cursor = pos;
  // The cursor resting on the glyph just put in the last column is not a move.
  if (wrap_pending && !(pos.row == wrap_row && pos.col == wrap_col)) wrap_pending = false;
}

StoredLine Grid::store(const ScreenLine& line) const {
  StoredLine out;
  store_into(line, out);
  return out;
}

void Grid::store_into(const ScreenLine& line, StoredLine& out) const {
  out.ascii.clear();
  out.runs.clear();
  out.cells.clear();
  out.simple = true;
  out.wrapped = line.wrapped;
  size_t used = std::min<size_t>(line.used, line.cells.size());
  while (used > 0 && (line.cells[used - 1].ch == 0 || line.cells[used - 1].ch == U' ') &&
         line.cells[used - 1].pen == 0 && line.cells[used - 1].kind == kNarrow)
    --used;
  bool simple = true;
  for (size_t i = 0; i < used && simple; ++i) {
    const GridCell& c = line.cells[i];
    simple = c.kind == kNarrow && c.ch < 0x80 && c.ch >= 0x20 && !pens[c.pen].hidden;
    if (c.ch == 0) simple = !pens[c.pen].hidden;
  }
  if (!simple) {
    out.simple = false;
    out.cells.assign(line.cells.begin(), line.cells.begin() + static_cast<std::ptrdiff_t>(used));
    return;
  }
  out.ascii.resize(used);
  uint32_t last = UINT32_MAX;
  for (size_t i = 0; i < used; ++i) {
    const GridCell& c = line.cells[i];
    out.ascii[i] = c.ch == 0 ? ' ' : static_cast<char>(c.ch);
    if (c.pen != last) {
      out.runs.emplace_back(static_cast<uint16_t>(i), c.pen);
      last = c.pen;
    }
  }
}

void Grid::push_scrollback(const ScreenLine& line) {
  const bool dropped = sb.size() >= sb_limit;
  if (!dropped) {
    sb.push_back(store(line));
    if (offset > 0) ++offset;  // a scrolled-back viewport keeps showing the same lines
  } else if (!sb.empty()) {
    // The oldest line leaves as the new one comes in; its buffers carry the new one.
    StoredLine reuse = std::move(sb.front());
    sb.pop_front();
    store_into(line, reuse);
    sb.push_back(std::move(reuse));
  }
  if (offset > sb.size()) offset = static_cast<uint32_t>(sb.size());
  if (selection && dropped && selection->start_line > 0) {
    // Absolute lines count from the oldest kept line; a line dropped off the front shifts them.
    --selection->start_line;
    if (selection->end_line > 0) --selection->end_line;
  }
}

void Grid::clear_line(ScreenLine& line, uint32_t pen) {
  // Every line of output scrolls one blank line in; copying a ready blank row is
  // several times faster than filling one cell by cell.
  // A line that holds no cells is already blank with the default pen; one that
  // does keeps its buffer for the next line written into it.
  line.view_current = false;
  line.wrapped = false;
  line.used = pen == 0 ? 0 : cols;
  if (pen == 0 && line.cells.empty()) return;
  own_cells(line);
  if (blank_pen != pen || blank_cells.size() != line.cells.size()) {
    blank_pen = pen;
    blank_cells.assign(line.cells.size(), GridCell{0, pen, kNarrow});
  }
  std::memcpy(static_cast<void*>(line.cells.data()), blank_cells.data(), blank_cells.size() * sizeof(GridCell));
}

void Grid::scroll_rect(VTermRect rect, int downward, int rightward) {
  rect.start_row = std::max(rect.start_row, 0);
  rect.end_row = std::min<int>(rect.end_row, rows);
  rect.start_col = std::max(rect.start_col, 0);
  rect.end_col = std::min<int>(rect.end_col, cols);
  const int height = rect.end_row - rect.start_row;
  if (height <= 0 || rect.end_col <= rect.start_col) return;
  if (rightward == 0 && rect.start_col == 0 && rect.end_col == cols) {
    const uint32_t blank = erase_pen();
    if (downward > 0) {
      const int n = std::min(downward, height);
      if (rect.start_row == 0 && !alt)
        for (int i = 0; i < n; ++i) push_scrollback(screen[static_cast<size_t>(rect.start_row + i)]);
      // The lines that leave are reused, blanked, for the lines that come in.
      if (height == rows) {
        screen.rotate_up(static_cast<size_t>(n));
      } else {
        auto& lines = screen.lines();
        const auto first = lines.begin() + rect.start_row;
        std::rotate(first, first + n, lines.begin() + rect.end_row);
      }
      for (int r = rect.end_row - n; r < rect.end_row; ++r) clear_line(screen[static_cast<size_t>(r)], blank);
    } else if (downward < 0) {
      const int n = std::min(-downward, height);
      if (height == rows) {
        screen.rotate_down(static_cast<size_t>(n));
      } else {
        auto& lines = screen.lines();
        const auto first = lines.begin() + rect.start_row;
        std::rotate(first, lines.begin() + rect.end_row - n, lines.begin() + rect.end_row);
      }
      for (int r = rect.start_row; r < rect.start_row + n; ++r) clear_line(screen[static_cast<size_t>(r)], blank);
    }
    if (wrap_pending) {
      if (wrap_row >= rect.start_row && wrap_row < rect.end_row) {
        wrap_row -= downward;
        if (wrap_row < rect.start_row || wrap_row >= rect.end_row) wrap_pending = false;
      }
    }
    return;
  }
  // A part of the screen: move the cells, then erase what was uncovered.
  VTermRect src = rect, dest = rect;
  if (downward >= 0) {
    src.start_row += downward;
    dest.end_row -= downward;
  } else {
    src.end_row += downward;
    dest.start_row -= downward;
  }
  if (rightward >= 0) {
    src.start_col += rightward;
    dest.end_col -= rightward;
  } else {
    src.end_col += rightward;
    dest.start_col -= rightward;
  }
  if (src.end_row > src.start_row && src.end_col > src.start_col) move_rect(dest, src);
  VTermRect clear = rect;
  if (downward > 0) clear.start_row = std::max(rect.start_row, rect.end_row - downward);
  else if (downward < 0) clear.end_row = std::min(rect.end_row, rect.start_row - downward);
  if (downward != 0) erase_rect(clear);
  clear = rect;
  if (rightward > 0) clear.start_col = std::max(rect.start_col, rect.end_col - rightward);
  else if (rightward < 0) clear.end_col = std::min(rect.end_col, rect.start_col - rightward);
  if (rightward != 0) erase_rect(clear);
}

void Grid::move_rect(VTermRect dest, VTermRect src) {
  const int h = src.end_row - src.start_row, w = src.end_col - src.start_col;
  std::vector<GridCell> tmp(static_cast<size_t>(std::max(0, h * w)));
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int sr = src.start_row + r, sc = src.start_col + c;
      if (sr >= 0 && sr < rows && sc >= 0 && sc < cols) tmp[static_cast<size_t>(r * w + c)] = cell_at(screen[sr], sc);
    }
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int dr = dest.start_row + r, dc = dest.start_col + c;
      if (dr >= 0 && dr < rows && dc >= 0 && dc < cols) set(screen[dr], dc, tmp[static_cast<size_t>(r * w + c)]);
    }
}

void Grid::erase_rect(VTermRect rect) {
  const uint32_t blank = erase_pen();
  const int first = std::max(rect.start_col, 0), end = std::min<int>(rect.end_col, cols);
  if (first >= end) return;
  for (int r = std::max(rect.start_row, 0); r < std::min<int>(rect.end_row, rows); ++r) {
    ScreenLine& line = screen[r];
    if (blank != 0 || !line.cells.empty()) {
      auto& cells = own_cells(line);
      std::fill(cells.begin() + first, cells.begin() + end, GridCell{0, blank, kNarrow});
    }
    line.view_current = false;
    // Blanks of the default pen up to the end of the line end what is stored of it.
    if (blank != 0) line.used = std::max<uint16_t>(line.used, static_cast<uint16_t>(end));
    else if (end >= cols) line.used = std::min<uint16_t>(line.used, static_cast<uint16_t>(first));
    if (rect.end_col >= cols) line.wrapped = false;
  }
}

void Grid::set_pen_attr(VTermAttr attr, const VTermValue& val) {
  switch (attr) {
    case VTERM_ATTR_BOLD: set_flag(pen.flags, proto::cell_flags::bold, val.boolean); break;
    case VTERM_ATTR_ITALIC: set_flag(pen.flags, proto::cell_flags::italic, val.boolean); break;
    case VTERM_ATTR_UNDERLINE: set_flag(pen.flags, proto::cell_flags::underline, val.number != 0); break;
    case VTERM_ATTR_REVERSE: set_flag(pen.flags, proto::cell_flags::inverse, val.boolean); break;
    case VTERM_ATTR_FOREGROUND: pen.fg = map_color(val.color); break;
    case VTERM_ATTR_BACKGROUND: pen.bg = map_color(val.color); break;
    default: return;
  }
  pen_dirty = true;
}

void Grid::set_term_prop(VTermProp prop, const VTermValue& val) {
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE: cursor_visible = val.boolean; break;
    case VTERM_PROP_MOUSE: mouse = val.number; break;
    case VTERM_PROP_ALTSCREEN:
      if (val.boolean && !alt) {
        saved_main = std::move(screen.lines());
        screen.assign(std::vector<ScreenLine>(rows, blank_line(0)));
        alt = true;
        offset = 0;
      } else if (!val.boolean && alt) {
        screen.assign(std::move(saved_main));
        saved_main.clear();
        alt = false;
      }
      wrap_pending = false;
      break;
    default: break;
  }
}

void Grid::engine_resize(int new_rows, int new_cols, VTermPos* delta) {
  const int old_cols = cols;
  auto fit_cols = [&](std::vector<ScreenLine>& lines) {
    for (ScreenLine& l : lines) {
      if (l.cells.empty()) {
        if (new_cols < old_cols) l.wrapped = false;  // as a line cut shorter loses its mark
        l.view_current = false;
        continue;
      }
      if (static_cast<int>(l.cells.size()) > new_cols) {
        l.cells.resize(static_cast<size_t>(new_cols));
        l.used = std::min<uint16_t>(l.used, static_cast<uint16_t>(new_cols));
        if (l.cells.back().kind == kWide) set(l, new_cols - 1, GridCell{0, l.cells.back().pen, kNarrow});
        l.wrapped = false;
      } else {
        l.cells.resize(static_cast<size_t>(new_cols), GridCell{0, 0, kNarrow});
      }
      l.view_current = false;
    }
  };
  const uint16_t old_rows = rows;
  cols = static_cast<uint16_t>(new_cols);
  std::vector<ScreenLine>& scr = screen.lines();
  fit_cols(scr);
  fit_cols(saved_main);
  if (new_rows < old_rows) {
    int excess = old_rows - new_rows;
    // Blank lines below the cursor go first; the rest leave over the top, into the scrollback.
    while (excess > 0 && static_cast<int>(scr.size()) - 1 > cursor.row) {
      const ScreenLine& last = scr.back();
      const bool blank = std::all_of(last.cells.begin(), last.cells.end(), [](const GridCell& c) { return c.ch == 0; });
      if (!blank) break;
      scr.pop_back();
      --excess;
    }
    int pushed = 0;
    while (excess > 0) {
      if (!alt) push_scrollback(scr.front());
      scr.erase(scr.begin());
      --excess;
      ++pushed;
    }
    if (delta) delta->row -= pushed;
    scr.resize(static_cast<size_t>(new_rows));
    if (!saved_main.empty()) saved_main.resize(static_cast<size_t>(new_rows));
  }
  rows = static_cast<uint16_t>(new_rows);
  while (scr.size() < rows) scr.push_back(blank_line(0));
  if (alt)
    while (saved_main.size() < rows) saved_main.push_back(blank_line(0));
  wrap_pending = false;
  if (offset > sb.size()) offset = static_cast<uint32_t>(sb.size());
}

void Grid::resize(uint16_t r, uint16_t c) {
  vterm_set_size(vt, r, c);
  // The engine moves its cursor by the lines the resize pushed out without telling.
  vterm_state_get_cursorpos(state, &cursor);
  selection.reset();
}

// ---- reading ----

void Grid::cells_of(int64_t line, std::vector<GridCell>& out) const {
  out.assign(cols, GridCell{});
  if (line >= 0) {
    if (line < rows && !screen[static_cast<size_t>(line)].cells.empty())
      std::copy_n(screen[static_cast<size_t>(line)].cells.begin(), cols, out.begin());
    return;
  }
  const int64_t idx = static_cast<int64_t>(sb.size()) + line;
  if (idx < 0) return;
  const StoredLine& s = sb[static_cast<size_t>(idx)];
  if (!s.simple) {
    std::copy_n(s.cells.begin(), std::min<size_t>(s.cells.size(), cols), out.begin());
    return;
  }
  size_t run = 0;
  const size_t n = std::min<size_t>(s.ascii.size(), cols);
  for (size_t i = 0; i < n; ++i) {
    while (run + 1 < s.runs.size() && s.runs[run + 1].first <= i) ++run;
    out[i] = GridCell{static_cast<char32_t>(static_cast<unsigned char>(s.ascii[i])), s.runs[run].second, kNarrow};
  }
}

bool Grid::wrapped(int64_t line) const {
  if (line >= 0) return line < rows && screen[static_cast<size_t>(line)].wrapped;
  const int64_t idx = static_cast<int64_t>(sb.size()) + line;
  return idx >= 0 && sb[static_cast<size_t>(idx)].wrapped;
}

namespace {

// Row versions: a made view takes the next one, from one count for the whole
// process, so that no two views of any panes ever share one; every blank line
// of the default pen as wide as another shows the same cells, and the versions
// below the count's start are theirs, one for each width.
uint64_t blank_version(uint16_t cols) { return cols; }
std::atomic<uint64_t> next_view_version{uint64_t{UINT16_MAX} + 1};

}  // namespace

proto::Frame Grid::build_frame(std::vector<uint64_t>* versions) const {
  if (versions) versions->assign(rows, 0);
  proto::Frame f;
  f.rows = rows;
  f.cols = cols;
  const int64_t d = offset;
  f.cells.reserve(static_cast<size_t>(rows) * cols);
  std::vector<GridCell> buf;
  std::vector<proto::Cell> stored;
  // Blank cells are copied from a blank row in runs, as the views are: one copy
  // of a run is quicker than putting its cells down one by one.
  if (blank_row.size() != cols) blank_row.assign(cols, proto::Cell{});
  const std::vector<proto::Cell>& blank = blank_row;
  for (int r = 0; r < rows; ++r) {
    const int64_t line = r - d;
    if (line >= 0) {
      const ScreenLine& l = screen[static_cast<size_t>(line)];
      if (l.used == 0) {
        // A blank line of the default pen needs no view of its own; an idle
        // shell's screen is mostly these.
        f.cells.insert(f.cells.end(), blank.begin(), blank.end());
        if (versions) (*versions)[static_cast<size_t>(r)] = blank_version(cols);
        continue;
      }
      // The view keeps only the cells up to the line's used end: past it every
      // cell shows as a blank of the default pen, so an idle prompt line keeps a
      // few cells of view rather than a whole row.
      const size_t shown = std::min<size_t>(l.used, static_cast<size_t>(cols));
      if (!l.view_current) {
        l.view.resize(shown);
        render(l.cells.data(), shown, l.view.data());
        l.view_current = true;
        l.view_version = next_view_version.fetch_add(1, std::memory_order_relaxed);
      }
      if (versions) (*versions)[static_cast<size_t>(r)] = l.view_version;
      f.cells.insert(f.cells.end(), l.view.begin(), l.view.end());
      f.cells.insert(f.cells.end(), blank.begin(), blank.begin() + static_cast<std::ptrdiff_t>(cols - l.view.size()));
    } else {
      cells_of(line, buf);
      stored.resize(cols);
      render(buf.data(), cols, stored.data());
      f.cells.insert(f.cells.end(), stored.begin(), stored.end());
    }
  }
  if (selection) {
    const Selection& s = *selection;
    for (int r = 0; r < rows; ++r) {
      const int64_t line = r - d;
      const uint64_t abs = static_cast<uint64_t>(static_cast<int64_t>(sb.size()) + line);
      if (s.start_line > abs || s.end_line < abs) continue;
      proto::Cell* out = &f.cells[static_cast<size_t>(r) * cols];
      if (versions) (*versions)[static_cast<size_t>(r)] = 0;  // its cells are the view's and the selection's
      for (int x = 0; x < cols; ++x) {
        const bool from = s.start_col <= x || (abs != s.start_line && !s.block);
        const bool to = s.end_col >= x || (abs != s.end_line && !s.block);
        if (from && to) out[x].flags |= proto::cell_flags::selected;
      }
    }
  }
  f.cursor_row = static_cast<uint16_t>(std::max<int64_t>(0, cursor.row + d));
  f.cursor_col = static_cast<uint16_t>(std::max(0, cursor.col));
  f.cursor_visible = d == 0 && cursor_visible;
  f.scroll_offset = static_cast<uint16_t>(std::min<uint32_t>(offset, 65535));
  return f;
}

std::string Grid::frame_text() const {
  // The same rows and cells `build_frame` shows, read for their characters
  // alone, as `join_screen_lines` gives them: each row without its trailing
  // blanks, rows joined by newlines, the empty rows at the bottom dropped. Built
  // in one string, as a screen is read once per request.
  std::string out;
  out.reserve(static_cast<size_t>(rows) * (static_cast<size_t>(cols) + 1));
  size_t kept = 0;  // the text's end after its last row that is not empty
  std::vector<GridCell> buf;
  auto text_of = [&](const GridCell* cells, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const GridCell& c = cells[i];
      if (c.kind == kSpacer) continue;
      const char32_t ch = c.ch != 0 && !pens[c.pen].hidden ? c.ch : U' ';
      if (ch < 0x80)
        out.push_back(static_cast<char>(ch));
      else
        text::append_utf8(out, ch);
    }
  };
  for (int r = 0; r < rows; ++r) {
    if (r > 0) out.push_back('\n');
    const size_t start = out.size();
    const int64_t line = r - static_cast<int64_t>(offset);
    if (line >= 0) {
      const ScreenLine& l = screen[static_cast<size_t>(line)];
      if (l.used != 0) text_of(l.cells.data(), std::min<size_t>(l.used, static_cast<size_t>(cols)));
    } else {
      cells_of(line, buf);
      text_of(buf.data(), static_cast<size_t>(cols));
    }
    size_t end = out.size();
    while (end > start && out[end - 1] == ' ') --end;
    out.resize(end);
    if (end > start) kept = end;
  }
  out.resize(kept);
  return out;
}

// ---- the byte tracker in front of the engine ----

void Grid::reset_modes() {
  modes = Modes{};
  next_dim = next_hidden = false;
  next_link = 0;
  sync = false;
  held.reset();
}

Effect Grid::on_csi(char final) {
  const std::string& b = tracker.buf;
  const char lead = b.empty() ? 0 : b[0];
  if (final == 'p' && b == "!") {
    const bool was = next_dim || next_hidden || next_link || sync;
    reset_modes();
    return was ? Effect::Reset : Effect::None;
  }
  if (final == 'm' && (lead == 0 || (lead >= '0' && lead <= '9') || lead == ';' || lead == ':')) {
    // SGR: only the parameters libvterm 0.1.4 drops (dim and hidden) matter here,
    // and colour arguments (38;5;2, 38;2;r;g;b) must not be read as attributes.
    bool d = next_dim, h = next_hidden;
    std::vector<std::string_view> params;
    std::string_view rest = b;
    while (true) {
      const auto semi = rest.find(';');
      params.push_back(rest.substr(0, semi));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    for (size_t i = 0; i < params.size(); ++i) {
      std::string_view p = params[i];
      const auto colon = p.find(':');
      const bool sub = colon != std::string_view::npos;
      p = p.substr(0, colon);
      int v = 0;
      for (char ch : p) v = ch >= '0' && ch <= '9' ? std::min(v * 10 + (ch - '0'), 100000) : v;
      if (p.empty()) v = 0;
      if ((v == 38 || v == 48 || v == 58) && !sub && i + 1 < params.size()) {
        if (params[i + 1] == "5") i += 2;
        else if (params[i + 1] == "2") i += 4;
        continue;
      }
      if (v == 0) d = h = false;
      else if (v == 2) d = true;
      else if (v == 22) d = false;
      else if (v == 8) h = true;
      else if (v == 28) h = false;
    }
    if (d == next_dim && h == next_hidden) return Effect::None;
    next_dim = d;
    next_hidden = h;
    return Effect::Pen;
  }
  if (lead == '?' && (final == 'h' || final == 'l')) {
    const uint8_t on = final == 'h';
    Effect e = Effect::None;
    std::string_view rest = std::string_view(b).substr(1);
    while (true) {
      const auto semi = rest.find(';');
      const std::string_view p = rest.substr(0, semi);
      if (p == "1") modes.app_cursor = on;
      else if (p == "1004") modes.focus_events = on;
      else if (p == "2004") modes.bracketed_paste = on;
      else if (p == "1006") modes.sgr_mouse = on;
      else if (p == "1005") modes.utf8_mouse = on;
      else if (p == "1007") modes.alternate_scroll = on;
      else if (p == "2026") {
        if (on && !sync) e = Effect::SyncOn;
        if (!on) {
          sync = false;
          held.reset();
        }
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    return e;
  }
  if (final == 'u' && lead == '=') {
    std::string_view rest = std::string_view(b).substr(1);
    const auto semi = rest.find(';');
    auto num = [](std::string_view s, int def) {
      if (s.empty()) return def;
      int v = 0;
      for (char ch : s) {
        if (ch < '0' || ch > '9') return def;
        v = std::min(v * 10 + (ch - '0'), 1000);
      }
      return v;
    };
    const int flags = num(rest.substr(0, semi), 0) & 31;
    const int how = semi == std::string_view::npos ? 1 : num(rest.substr(semi + 1), 1);
    if (how == 1) modes.keyboard_flags = static_cast<uint8_t>(flags);
    else if (how == 2) modes.keyboard_flags = static_cast<uint8_t>(modes.keyboard_flags | flags);
    else if (how == 3) modes.keyboard_flags = static_cast<uint8_t>(modes.keyboard_flags & ~flags);
    return Effect::None;
  }
  if (final == 'u' && b == "?") replies += "\x1b[?" + std::to_string(modes.keyboard_flags) + "u";
  return Effect::None;
}

Effect Grid::on_osc() {
  const std::string& b = tracker.buf;
  if (tracker.overflow || b.size() < 2 || b[0] != '8' || b[1] != ';') return Effect::None;
  const auto semi = b.find(';', 2);
  if (semi == std::string::npos) return Effect::None;
  const std::string_view params = std::string_view(b).substr(2, semi - 2);
  const std::string uri = b.substr(semi + 1);
  if (uri.empty()) {
    if (!next_link) return Effect::None;
    next_link = 0;
    return Effect::Link;
  }
  std::string id;
  std::string_view rest = params;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view kv = rest.substr(0, colon);
    if (kv.starts_with("id=")) id = std::string(kv.substr(3));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // A link without an id is its own link: the cells it covers until it ends.
  if (id.empty()) id = "\x01" + std::to_string(++anonymous_links);
  auto key = std::make_pair(id, uri);
  auto it = link_index.find(key);
  uint32_t n = 0;
  if (it != link_index.end()) {
    n = it->second;
  } else if (links.size() < kLinkCap) {
    links.push_back(Hyperlink{id, uri});
    n = static_cast<uint32_t>(links.size());
    link_index.emplace(std::move(key), n);
  }
  if (n == next_link) return Effect::None;
  next_link = n;
  return Effect::Link;
}

Effect Grid::track(unsigned char c, bool& cut) {
  using S = Tracker::State;
  Tracker& t = tracker;
  switch (t.state) {
    case S::Ground:
      if (c == 0x1B) t.state = S::Esc;
      return Effect::None;
    case S::Esc:
      t.buf.clear();
      t.overflow = false;
      switch (c) {
        case '[': t.state = S::Csi; return Effect::None;
        case ']': t.state = S::Osc; return Effect::None;
        case 'P': case 'X': case '^': case '_': t.state = S::Str; return Effect::None;
        case 0x1B: return Effect::None;
        case 'c': {
          t.state = S::Ground;
          const bool was = next_dim || next_hidden || next_link || sync;
          reset_modes();
          cut = was;
          return was ? Effect::Reset : Effect::None;
        }
        case '=': modes.app_keypad = 1; t.state = S::Ground; return Effect::None;
        case '>': modes.app_keypad = 0; t.state = S::Ground; return Effect::None;
        default:
          t.state = c >= 0x20 && c <= 0x2F ? S::EscInter : S::Ground;
          return Effect::None;
      }
    case S::EscInter:
      if (c == 0x1B) t.state = S::Esc;
      else if (c >= 0x30 && c <= 0x7E) t.state = S::Ground;
      return Effect::None;
    case S::Csi:
      if (c >= 0x40 && c <= 0x7E) {
        t.state = S::Ground;
        if (t.overflow) return Effect::None;
        const Effect e = on_csi(static_cast<char>(c));
        cut = e != Effect::None;
        return e;
      }
      if (c == 0x1B) t.state = S::Esc;
      else if (c == 0x18 || c == 0x1A) t.state = S::Ground;
      else if (c >= 0x20) {
        if (t.buf.size() < kCsiCap) t.buf.push_back(static_cast<char>(c));
        else t.overflow = true;
      }
      return Effect::None;
    case S::Osc:
      if (c == 0x07) {
        t.state = S::Ground;
        const Effect e = on_osc();
        cut = e != Effect::None;
        return e;
      }
      if (c == 0x1B) t.state = S::OscEsc;
      else if (c == 0x18 || c == 0x1A) t.state = S::Ground;
      else if (t.buf.size() < kOscCap) t.buf.push_back(static_cast<char>(c));
      else t.overflow = true;
      return Effect::None;
    case S::OscEsc:
      if (c == '\\') {
        t.state = S::Ground;
        const Effect e = on_osc();
        cut = e != Effect::None;
        return e;
      }
      t.state = S::Esc;
      return track(c, cut);
    case S::Str:
      if (c == 0x1B) t.state = S::StrEsc;
      else if (c == 0x18 || c == 0x1A) t.state = S::Ground;
      return Effect::None;
    case S::StrEsc:
      if (c == '\\') {
        t.state = S::Ground;
        return Effect::None;
      }
      t.state = S::Esc;
      return track(c, cut);
  }
  return Effect::None;
}

void Grid::write(std::string_view input) {
  // libvterm 0.1.4 does not keep a UTF-8 character across writes, and a pane's
  // output arrives in chunks cut anywhere; the start of a cut character waits here.
  std::string joined;
  std::string_view bytes = input;
  if (!carry.empty()) {
    joined = std::move(carry);
    joined.append(input);
    carry.clear();
    bytes = joined;
  }
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t start = 0, i = 0;
  auto feed_engine = [&](size_t end) {
    size_t at = start;
    while (at < end) {
      const size_t took = vterm_input_write(vt, p + at, end - at);
      if (took == 0) break;
      at += took;
    }
    if (sync) {
      sync_bytes += end - start;
      if (sync_bytes > kSyncCap) {
        // A program that never ends its update must not freeze the pane.
        sync = false;
        held.reset();
      }
    }
    start = end;
  };
  while (i < n) {
    if (tracker.state == Tracker::State::Ground) {
      const void* esc = std::memchr(p + i, 0x1B, n - i);
      if (!esc) break;
      i = static_cast<size_t>(static_cast<const char*>(esc) - p);
    }
    bool cut = false;
    const Effect e = track(static_cast<unsigned char>(p[i]), cut);
    ++i;
    if (!cut) continue;
    feed_engine(i);
    switch (e) {
      case Effect::Pen:
      case Effect::Link:
      case Effect::Reset:
        // The bytes before the sequence were drawn with the old pen; the new one starts here.
        dim = next_dim;
        hidden = next_hidden;
        link = next_link;
        pen_dirty = true;
        break;
      case Effect::SyncOn:
        held = build_frame();
        sync = true;
        sync_bytes = 0;
        break;
      case Effect::None: break;
    }
  }
  const size_t held_back = tracker.state == Tracker::State::Ground ? text::utf8_incomplete_tail(bytes.substr(start)) : 0;
  feed_engine(n - held_back);
  carry.assign(bytes.substr(n - held_back));
}

}  // namespace jiv::vt::internal
