/*
 * Computes where everything in the agent composer goes and then paints it into the screen grid.
 * sheet_layout does the arithmetic: it measures chip texts, wraps facts, pills, hints and prompt
 * to the interior width, and stacks them into rows whose total gives the sheet's height.
 * draw_overlay and the three anchor functions each run it afresh from the launcher, the catalog
 * and the screen size, so they agree only when given the same inputs. Painting goes through a
 * clipping canvas, in the order frame, blank interior, texts, open picker. The one state kept
 * between calls is a per-thread copy of the painted frame lines.
 */
#include "mux/launcher/sheet.h"

#include <algorithm>
#include <array>
#include <span>
#include <fmt/format.h>

#include "base/text/text.h"
#include "mux/launcher/pickers.h"
#include "mux/view/chrome.h"
#include "mux/view/overlay_paint.h"
#include "mux/view/width.h"

namespace jiv::client::agent_launcher {

namespace {

using chrome::str_cols;
using theme::Role;
using theme::RoleKind;

// The sheet's limits: the rows it needs, its widest width, the prompt's most
// rows and the column where the fact text starts.
constexpr uint16_t kMinRows = 12;
constexpr uint16_t kMaxWidth = 96;
constexpr uint16_t kMaxPromptRows = 6;
constexpr uint16_t kFactColumn = 18;

// Saturates at 65535 instead of wrapping. A negative int would turn into a huge size_t and come
// out as 65535, so callers clamp differences at 0 or 1 first.
uint16_t u16(size_t v) { return static_cast<uint16_t>(std::min<size_t>(v, 0xffff)); }

// Each chip's text and width, made and measured once per layout.
struct ChipTexts {
  // Held by reference: the launcher and slot must outlive this object and stay unchanged while it
  // is in use, since a text once made is not made again.
  const Launcher& l;
  const CatalogSlot& slot;
  std::array<std::optional<std::pair<std::string, uint16_t>>, 10> made{};

  // Builds the entry on first use, indexed by the numeric value of the focus. The array never
  // moves its elements, so a returned reference stays good while other chips are asked for.
  const std::pair<std::string, uint16_t>& of(Focus f) {
    auto& m = made[static_cast<size_t>(f)];
    if (!m) {
      std::string text = chip_label(l, f, slot);
      // Beyond the text come two blank columns and one for the arrow that draw_overlay puts in the
      // last cell. "auto" is 4 wide, so its chip takes 7: text in 0 to 3, arrow in 6. The worktree
      // box gets one column more, 12 + 4 = 16, and no arrow.
      const uint16_t w = u16(str_cols(text) + 3 + (f == Focus::Worktree ? 1 : 0));
      m.emplace(std::move(text), w);
    }
    return *m;
  }
  uint16_t width(Focus f) { return of(f).second; }
};

std::vector<std::string> wrapped(std::string_view text, size_t width) {
  std::vector<std::string> out;
  for (auto& [at, row] : wrap_message(text, width)) out.push_back(std::move(row));
  return out;
}

std::string pill_label(const Launcher& l, size_t i) {
  const auto& d = l.draft;
  const Pill& p = d.pills[i];
  // Only the last pill can be waiting for its value. It shows what has been typed so far, or
  // "<value>" while nothing has, so the row changes width with each key.
  if (i + 1 == d.pills.size() && d.pill_value_pending && !l.pending_flag)
    return d.pill_input.empty() ? p.flag + " <value>" : p.flag + " " + d.pill_input;
  return p.value ? p.flag + " " + *p.value : p.flag;
}

// The hint's word for a chip: its picker's title, except where the hint names the chip itself.
std::string_view focus_word(Focus f) {
  if (f == Focus::Project) return "project";
  if (f == Focus::Mode) return "permission";
  return title_for(f);
}

// Gives an empty string while editing, which draw_overlay takes as nothing to paint. Refusals and
// unknown outcomes pass through detail_text, so raw_detail switches them between the short and the
// full text.
std::string phase_line(const Launcher& l) {
  const Phase& p = l.phase;
  switch (p.kind) {
    case Phase::Kind::Editing: return {};
    case Phase::Kind::Waiting: return "starting...";
    case Phase::Kind::Refused: return "refused: " + detail_text(l.raw_detail, p.text);
    case Phase::Kind::Unknown: return "outcome unknown: " + detail_text(l.raw_detail, p.text);
    case Phase::Kind::Launched: return "launched " + p.text + (p.seed_note ? " (" + *p.seed_note + ")" : "");
  }
  return {};
}

// The sheet's interior, painted straight into the screen grid at its offset and
// clipped to the grid, so no buffer is filled and copied per frame.
struct Canvas {
  // The canvas borrows the grid and the theme. x0 and y0 are the interior's corner on the screen
  // and w and h its size. Coordinates passed to the methods count from that corner.
  proto::Frame& grid;
  uint16_t x0, y0, w, h;
  const theme::Theme& th;

  // Null for a cell outside the interior or outside the screen, so callers test the pointer
  // instead of clipping first. The sum is done in size_t and cannot wrap at 65535.
  proto::Cell* at(size_t x, size_t y) {
    const size_t gx = x0 + x, gy = y0 + y;
    if (x >= w || y >= h || gx >= grid.cols || gy >= grid.rows) return nullptr;
    return &grid.cells[gy * grid.cols + gx];
  }
  // Without a role the cell keeps its default colours. Extra flags are added to those the theme
  // gives and do not replace them.
  proto::Cell style_of(std::optional<Role> role, uint8_t extra = 0) const {
    proto::Cell c;
    if (role) {
      const auto s = theme::cell_style(*role, th);
      c.fg = s.fg;
      c.bg = s.bg;
      c.flags = s.flags;
    }
    c.flags |= extra;
    return c;
  }
  // Writes `text` from (col, row), at most `limit` columns, never past the right edge.
  void put(uint16_t col, uint16_t row, std::string_view text, const proto::Cell& style, size_t limit = SIZE_MAX) {
    if (row >= h) return;
    size_t x = col;
    // The unlimited case is tested by itself because col + SIZE_MAX would wrap to a small number
    // and cut the text off.
    const size_t end = std::min<size_t>(w, limit == SIZE_MAX ? w : col + limit);
    for (size_t i = 0; i < text.size();) {
      const auto cp = text::decode_lenient(text, i);
      i += cp.len;
      // A malformed byte sequence is drawn as the replacement character, and the loop moves on by
      // the length the decoder reported.
      const char32_t c = cp.valid ? cp.cp : U'\uFFFD';
      const size_t cw = chrome::char_cols(c);
      // A double-width character that would cross the end is dropped whole: at column 9 with the
      // end at 10, 9 + 2 is past it. Painting stops there, so a narrower character after it is not
      // pulled forward.
      if (x + cw > end) break;
      if (auto* cell = at(x, row)) {
        *cell = style;
        cell->c = chrome::safe_char(c);
      }
      // The second half of a double-width character carries the same style and a spacer flag,
      // which lets readers of the grid skip it.
      if (cw == 2)
        if (auto* spacer = at(x + 1, row)) {
          *spacer = style;
          spacer->flags |= proto::cell_flags::wide_spacer;
        }
      x += cw;
    }
  }
  // The rectangle clipped to the canvas and the grid once, then filled a row at a time.
  void fill(const Rect& r, const proto::Cell& style) {
    // The columns and rows left on the screen from the corner on, 0 when the corner itself lies
    // outside. Testing first keeps the unsigned subtraction from wrapping.
    const size_t room_x = grid.cols > x0 ? size_t{grid.cols} - x0 : 0, room_y = grid.rows > y0 ? size_t{grid.rows} - y0 : 0;
    const size_t x_end = std::min<size_t>({size_t{r.col} + r.width, w, room_x});
    const size_t y_end = std::min<size_t>({size_t{r.row} + r.height, h, room_y});
    // Without this return, std::fill would be handed a start behind its end.
    if (r.col >= x_end) return;
    for (size_t y = r.row; y < y_end; ++y) {
      auto* row = &grid.cells[(y0 + y) * grid.cols + x0];
      std::fill(row + r.col, row + x_end, style);
    }
  }
};

// Fills the rectangle and writes the text, ending in "…" when it is wider.
void paint_chip(Canvas& c, const Rect& r, std::string_view text, const proto::Cell& style) {
  // The fill colours the whole chip, including the columns after the text. It has to come first,
  // since it would erase text already written.
  c.fill(r, style);
  c.put(r.col, r.row, chrome::fit_ellipsis(text, r.width), style, r.width);
}

// The frame's top and bottom lines as painted cells. They depend only on the
// inner width and the theme, so a redraw of an unchanged width copies them
// instead of laying them out and measuring every border character again.
struct FrameCells {
  uint16_t inner = 0;
  theme::Theme theme;
  chrome::Framed lines;
  std::vector<proto::Cell> top, bottom;
};

// Keeps one entry per thread, so a new width or theme replaces the old one. The returned reference
// holds until the next call on the same thread with a different width or theme.
const FrameCells& frame_cells(uint16_t inner, const theme::Theme& th) {
  thread_local std::optional<FrameCells> cache;
  if (cache && cache->inner == inner && cache->theme == th) return *cache;
  FrameCells f{inner, th, chrome::frame(std::span<const chrome::BodyLine>{}, chrome::Chrome::make("new agent", true), inner),
               {}, {}};
  const auto paint = [&](const chrome::FramedLine& line, std::vector<proto::Cell>& into) {
    const uint16_t w = u16(f.lines.width);
    into.assign(w, proto::Cell{});
    // The target is treated as a screen of one row and w columns, so the line lands at (0, 0) and
    // can be copied to any place later.
    chrome::paint_line(into, 1, w, 0, 0, line.text, line.roles, th);
    // Only the columns the line covers are copied, as painting it leaves the rest alone.
    size_t covered = 0;
    for (char32_t ch : line.text) covered += chrome::char_cols(ch);
    into.resize(std::min<size_t>(covered, w));
  };
  paint(f.lines.lines.front(), f.top);
  paint(f.lines.lines.back(), f.bottom);
  // Moved in only after both lines are painted, because the paint lambda reads the width from f.
  cache = std::move(f);
  return *cache;
}

}  // namespace

std::string chip_label(const Launcher& l, Focus focus, const CatalogSlot& slot) {
  // Branch and Worktree share the three states of wants_worktree: unknown gives a question mark,
  // off shows the project's current branch, on shows the branch of the draft or "main".
  const auto& d = l.draft;
  const ProjectFacts* facts = d.facts(slot);
  const std::optional<bool> wants = d.wants_worktree(slot);
  switch (focus) {
    case Focus::Placement:
      return d.placement == Placement::Thread ? "Local" : fmt::format("Local · {}", placement_label(d.placement));
    case Focus::Project: {
      // The label is the last part of the path with trailing slashes removed: "/a/b/" gives "b"
      // and "rel" stays "rel". "/" and an empty path leave nothing and show "directory".
      const std::string cwd = d.cwd();  // a view of the returned copy would outlive it
      std::string_view dir = cwd;
      while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
      const auto slash = dir.rfind('/');
      const auto last = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
      return last.empty() ? "directory" : std::string(last);
    }
    case Focus::Branch:
      if (!wants) return "branch ?";
      if (!*wants) return facts && facts->branch ? *facts->branch : "?";
      return d.branch.value_or("main");
    case Focus::Worktree:
      if (!wants) return "worktree ?";
      return *wants ? "[x] worktree" : "[ ] worktree";
    case Focus::Prompt: return "";
    case Focus::Flags: return "+";
    case Focus::Mode: return d.permission_mode.empty() ? "auto" : d.permission_mode;
    case Focus::Harness: {
      // Trimmed in place: a view into the returned temporary would outlive it.
      const std::string harness = d.harness_name();
      auto name = text::trim(harness, text::Blanks::Unicode);
      return name.empty() ? "harness" : std::string(name);
    }
    case Focus::Model: {
      // A picked model wins over the model text and is shown as it stands, while the text is
      // trimmed and falls back to "default" when blank.
      if (d.picked_model) return *d.picked_model;
      auto m = text::trim(d.model, text::Blanks::Unicode);
      return m.empty() ? "default" : std::string(m);
    }
    case Focus::Effort: return d.effort.empty() ? "default" : d.effort;
  }
  return {};
}

// The cases go from least to most known: no facts yet, a policy that could not be read, a policy
// of "never", and then policy with branch, as in "policy auto · branch main".
std::string branch_facts(const Launcher& l, const CatalogSlot& slot) {
  const auto* f = l.draft.facts(slot);
  if (!f) return "reading project facts...";
  if (!f->policy.ok) return "policy unread: " + f->policy.text;
  if (f->policy.text == "never") return "policy never: runs in place";
  return fmt::format("policy {} · branch {}", f->policy.text, f->branch.value_or("?"));
}

// Raw text passes unchanged. Otherwise an admission refusal is replaced by fixed advice, and other
// text is cut to its first non-blank line and then to its first sentence.
std::string detail_text(bool raw, std::string_view text) {
  if (raw) return std::string(text);
  std::string out;
  if (text.find("process admission refused") != std::string_view::npos) {
    if (text.find("runaway") != std::string_view::npos)
      out = "process limit: machine runaway brake on; run it in a terminal or wait for the all-clear";
    else if (text.find("count=unknown") != std::string_view::npos || text.find("not measuring") != std::string_view::npos)
      out = "process limit: jiv cannot read the machine's load (count=unknown); wait a beat or run it in a terminal";
    else
      out = "process limit reached; wait for load to drop or run it in a terminal";
  } else {
    std::string_view line, rest = text;
    // Skips lines that are blank after trimming. When every line is blank, the result is empty and
    // shows just the raw marker.
    while (line.empty() && !rest.empty()) {
      const auto nl = rest.find('\n');
      line = text::trim(rest.substr(0, nl), text::Blanks::Unicode);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    out = std::string(line);
    // A line under 25 bytes is kept whole. In longer ones the search starts at the 11th character
    // so that an early abbreviation does not end it: "a. b. the rest of this long sentence; more"
    // passes over both early stops and is cut after the semicolon.
    if (line.size() >= 25) {
      // From the 11th character on, the first sentence end (". ", else "; ") keeps its mark.
      const size_t from = byte_offset(line, 10);
      auto at = line.find(". ", from);
      if (at == std::string_view::npos) at = line.find("; ", from);
      if (at != std::string_view::npos) out = std::string(line.substr(0, at + 1));
    }
  }
  // Compares with the original, so a text that lost nothing but blanks or further lines gets the
  // marker too.
  if (out != text) out += " (^o raw)";
  return out;
}

// The order of the tests is the priority: a running launch hides everything else, then a refusal,
// then shell mode, then the focus. sheet_layout recognises the closing button by the ending "esc
// close" or "esc cancel", so a new hint must end in one of them to have a button.
std::string hint_text(const Launcher& l) {
  if (l.phase.busy()) return "^o details · esc cancel";
  if (l.phase.kind == Phase::Kind::Refused) return "^o details · esc close";
  if (l.shell_mode) return "↵ run · ⌫ back to ❯ · ^j newline · esc close";
  if (l.focus == Focus::Worktree) return "↵ toggle worktree · tab next · ^j launch · esc close";
  if (l.focus == Focus::Prompt) return "↵ launch · tab next · ^j newline · esc close";
  return fmt::format("↵ open {} · tab next · ^j launch · esc close", focus_word(l.focus));
}

std::optional<SheetLayout> sheet_layout(const Launcher& l, const CatalogSlot& slot, uint16_t R, uint16_t C) {
  if (R < kMinRows) return std::nullopt;
  SheetLayout s;
  // Four columns stay free on both sides, and the result is kept between 3 and 96: 100 columns
  // give 92, 200 give 96 and 10 give 3. At least one interior column is therefore left once the
  // borders are taken off.
  uint16_t width = C < 8 ? 0 : C - 8;
  if (width < 4) width = 3;
  width = std::min(width, kMaxWidth);
  const uint16_t I = width - 2;
  s.width = width;
  const auto& d = l.draft;
  ChipTexts chips{l, slot};

  // Chips: positions first, rows once the rows above them are known.
  struct Placed {
    Focus f;
    uint16_t col, w;
    uint16_t line;  // 0 or 1 within its group
  };
  auto right_aligned = [&](std::span<const Focus> fs, uint16_t line, std::vector<Placed>& out) {
    uint32_t total = 0;
    for (size_t i = 0; i < fs.size(); ++i) total += chips.width(fs[i]) + (i ? 2 : 0);
    // Signed, because a group wider than the interior would start left of column 0. The running
    // column may stay negative while the stored one is raised to 0.
    int64_t col = int64_t{I} - total;
    for (Focus f : fs) {
      const uint16_t w = chips.width(f);
      out.push_back({f, u16(std::max<int64_t>(col, 0)), w, line});
      col += w + 2;
    }
  };
  std::vector<Placed> upper, lower;
  upper.reserve(4);
  lower.reserve(4);
  s.chips.reserve(8);
  s.chip_labels.reserve(8);
  const uint16_t wp = chips.width(Focus::Placement), wpr = chips.width(Focus::Project);
  upper.push_back({Focus::Placement, 0, wp, 0});
  upper.push_back({Focus::Project, u16(wp + 2), wpr, 0});
  uint16_t U1 = 1;
  if (l.draft.shows_branch(slot)) {
    const uint32_t pair = chips.width(Focus::Branch) + 2 + chips.width(Focus::Worktree);
    // The 4 is two gaps of two columns, one between placement and project and one before the pair.
    // Chips of 8 and 7 with a pair of 25 need 44 columns. With fewer, the pair moves to a second
    // row.
    const bool share = I >= wp + wpr + pair + 4;
    if (!share) U1 = 2;
    constexpr Focus kPair[] = {Focus::Branch, Focus::Worktree};
    right_aligned(kPair, share ? 0 : 1, upper);
  }
  const uint16_t wm = chips.width(Focus::Mode);
  lower.push_back({Focus::Mode, 0, wm, 0});
  constexpr Focus kGroup[] = {Focus::Harness, Focus::Model, Focus::Effort};
  const std::span<const Focus> group(kGroup, l.draft.offers_effort(slot) ? 3 : 2);
  uint32_t others = 0;
  for (Focus f : group) others += chips.width(f);
  // One gap of two columns per chip of the group, the first of them standing after the mode chip.
  // Widths 7, 9, 10 and 10 need 7 + 29 + 6 = 42.
  const bool lower_share = I >= wm + others + 2 * group.size();
  const uint16_t U2 = lower_share ? 1 : 2;
  right_aligned(group, lower_share ? 0 : 1, lower);

  // Facts: the longer of the branch facts and the path, wrapped beside their label.
  const size_t fact_w = std::max<int>(int{I} - kFactColumn, 1);
  // Both texts are measured whichever one is on show, so moving the focus between chips does not
  // change the height of this area. It holds at least one row even when neither text is displayed.
  const size_t F =
      std::max<size_t>({wrap_message(branch_facts(l, slot), fact_w).size(), wrap_message(d.cwd(), fact_w).size(), 1});

  // Pills.
  const size_t pill_w = std::max<int>(int{I} - 2, 1);
  // prow is the row of the last pill's last line and pcol_end the column just after its text. Rows
  // count from the top of the pill area until they are shifted below.
  uint16_t prow = 0, pcol_end = 0;
  bool any = false;
  for (size_t i = 0; i < d.pills.size(); ++i) {
    const auto lines = wrapped(pill_label(l, i), pill_w);
    uint16_t col = 0, row = prow;
    if (any) {
      // After the text come a blank, the × and two more blanks. "--verbose" at column 0 ends at 9,
      // has its × in column 10, and the next pill may start at 13. A pill that wraps, or does not
      // fit with its own ×, starts a new row.
      const uint32_t start = pcol_end + 4;
      if (lines.size() == 1 && start + str_cols(lines[0]) + 2 <= I) col = u16(start);
      else row = u16(prow + 1);
    }
    for (size_t k = 0; k < lines.size(); ++k) s.pill_labels.emplace_back(col, u16(row + k), lines[k]);
    const uint16_t last_row = u16(row + lines.size() - 1);
    const size_t last_w = lines.empty() ? 0 : str_cols(lines.back());
    // The box covers only the last line of a wrapped pill, with two extra columns for the blank
    // and the ×.
    s.pill_boxes.push_back(Rect{col, last_row, u16(std::min<size_t>(last_w + 2, I)), 1});
    prow = last_row;
    pcol_end = u16(col + last_w);
    any = true;
  }
  // With no pill yet but a value pending, one row is still kept.
  const uint16_t P2 = any ? u16(prow + 1) : (d.pill_value_pending ? 1 : 0);

  // Hint lines with the close button on the last one when it fits.
  const std::string hint = hint_text(l);
  std::optional<std::string> button;
  std::string body = hint;
  // The button words are cut off before wrapping, so a line break cannot fall inside them. They
  // are put back below, after the last line or on a line of their own when that line is too full.
  for (const char* end : {"esc close", "esc cancel"})
    if (!button && hint.size() >= std::strlen(end) && hint.ends_with(end)) {
      button = end;
      body = std::string(text::trim(std::string_view(hint).substr(0, hint.size() - std::strlen(end))));
    }
  chrome::wrap_line(body, I, s.hint_lines);
  size_t button_line = 0, button_col = 0;
  if (button) {
    const size_t lw = s.hint_lines.empty() ? 0 : str_cols(s.hint_lines.back());
    if (!s.hint_lines.empty() && lw + 1 + str_cols(*button) <= I) {
      button_col = lw + 1;
      s.hint_lines.back() += " " + *button;
    } else {
      s.hint_lines.push_back(*button);
    }
    button_line = s.hint_lines.size() - 1;
  }
  const uint16_t H = u16(s.hint_lines.size());

  // The two chip groups, the pill rows and two blank rows, one above and one below the prompt.
  const int U = U2 + U1 + P2 + 2;
  // Long facts give way before the prompt does: the 4 keeps one prompt row, the phase row and the
  // two frame lines. At least one fact row remains, even on a crowded screen.
  const uint16_t Fs = u16(std::min<int64_t>(F, std::max<int64_t>(int64_t{R} - H - U - 4, 1)));
  const int X = Fs + U + H + 3;
  // The prompt takes the rows that are left, up to 6, whatever its length. With 1 fact row, U = 4
  // and one hint row, X is 9, so 40 rows give 6 and 12 rows give 3. When X reaches the screen
  // height, one row is kept and the sheet grows past the screen, where painting clips it.
  const uint16_t P = X < R ? u16(std::min(R - X, int{kMaxPromptRows})) : 1;
  // The 3 is the two frame lines and the phase row after the hints. The numbers above make 6 + 4 +
  // 1 + 1 + 3 = 15 rows, so on 40 rows the top is 12.
  s.height = u16(P + U + H + Fs + 3);
  s.top = u16(std::max(0, (int{R} - s.height) / 2));
  s.left = u16(std::max(0, (int{C} - width) / 2));
  s.prompt_rows = P;
  s.facts_box = Rect{0, 0, I, Fs};
  s.prompt_box = Rect{0, u16(Fs + U1 + 1), I, P};
  s.pills_top = u16(Fs + U1 + P + 2);
  // The pill rows were counted from 0 and can be shifted only now that the rows above them are
  // known.
  for (auto& [c, r, t] : s.pill_labels) r = u16(r + s.pills_top);
  for (auto& b : s.pill_boxes) b.row = u16(b.row + s.pills_top);
  const uint16_t lower_top = u16(s.pills_top + P2);
  s.hints_top = u16(lower_top + U2);
  auto place = [&](const std::vector<Placed>& ps, uint16_t top) {
    for (const auto& p : ps) {
      // A chip running past the right edge is narrowed to what is left, and one that starts at or
      // beyond the edge keeps one column.
      const uint16_t w = u16(std::max<int>(1, std::min<int>(p.w, int{I} - p.col)));
      s.chips.emplace_back(p.f, Rect{p.col, u16(top + p.line), w, 1});
      // Pushed together with the rectangle: draw_overlay pairs chips and labels by index.
      s.chip_labels.push_back(chips.of(p.f).first);
    }
  };
  place(upper, Fs);
  place(lower, lower_top);
  if (button) s.close_button = Rect{u16(button_col), u16(s.hints_top + button_line), u16(str_cols(*button)), 1};
  if (l.phase.busy()) s.cancel_button = Rect{0, s.hints_top, 8, 1};

  // Wrapped two columns short of the interior because the prompt text starts after the two-column
  // sign. The cursor must be wrapped with the same width, or its row would not match these lines.
  s.prompt_lines = wrap_message(d.prompt(), I - 2);
  s.prompt_cursor = wrapped_cursor(d.prompt(), d.text.cursor, I - 2);
  const size_t L = s.prompt_lines.size();
  const size_t c = s.prompt_cursor.first;
  size_t scroll = 0;
  // Of 21 rows with 6 shown, a cursor on row 10 scrolls to 10 and sits at the top, while rows 15
  // to 20 scroll to 15, the last full window. A cursor beyond the wrapped rows is put on the last
  // visible row, and c is at least P there, so the subtraction cannot wrap.
  if (L >= P && c < L - P) scroll = c;
  else if (c < std::max<size_t>(L, P)) scroll = L > P ? L - P : 0;
  else scroll = c + 1 - P;
  s.prompt_scroll = u16(scroll);
  return s;
}

std::optional<std::pair<uint16_t, uint16_t>> chip_anchor(const Launcher& l, const CatalogSlot& slot, uint16_t rows,
                                                         uint16_t cols, Focus focus) {
  const auto s = sheet_layout(l, slot, rows, cols);
  if (!s) return std::nullopt;
  // Interior positions become screen positions by adding 1 for the left border, and 2 for the top
  // border and the step to the row below. A chip at (0, 1) in a sheet at left 4, top 12 gives (5,
  // 15).
  for (const auto& [f, r] : s->chips)
    if (f == focus) return std::make_pair(u16(s->left + 1 + r.col), u16(s->top + 2 + r.row));
  return std::nullopt;
}

std::optional<std::pair<uint16_t, uint16_t>> picker_anchor(const Launcher& l, const CatalogSlot& slot, uint16_t rows,
                                                           uint16_t cols) {
  if (l.focus != Focus::Prompt) return std::nullopt;
  const auto s = sheet_layout(l, slot, rows, cols);
  if (!s) return std::nullopt;
  return std::make_pair(u16(s->left + 1 + s->prompt_box.col), u16(s->top + 2 + s->prompt_box.row));
}

std::optional<std::pair<uint16_t, uint16_t>> pills_anchor(const Launcher& l, const CatalogSlot& slot, uint16_t rows,
                                                          uint16_t cols) {
  const auto s = sheet_layout(l, slot, rows, cols);
  if (!s) return std::nullopt;
  // The boxes were shifted by pills_top in the layout, so both choices are interior rows already.
  const uint16_t r = s->pill_boxes.empty() ? s->pills_top : s->pill_boxes.back().row;
  return std::make_pair(u16(s->left + 1), u16(s->top + 2 + r));
}

std::optional<std::pair<uint16_t, uint16_t>> draw_overlay(const LauncherApp& app, proto::Frame& grid,
                                                          const theme::Theme& th) {
  if (!app.open) return std::nullopt;
  const Launcher& l = *app.open;
  const auto& slot = app.catalog;
  const auto s = sheet_layout(l, slot, grid.rows, grid.cols);
  if (!s) return std::nullopt;
  const uint16_t I = s->width - 2;
  const uint16_t body_rows = s->height - 2;

  // The frame's top and bottom lines; its side borders are the same border cell on every body row.
  const FrameCells& framed = frame_cells(I, th);
  const auto paint_framed = [&](const std::vector<proto::Cell>& cells, const chrome::FramedLine& line, uint16_t row) {
    // Tested before the subtraction below, which would wrap for a sheet starting right of the
    // screen.
    if (row >= grid.rows || s->left >= grid.cols) return;
    const size_t n = std::min<size_t>(cells.size(), grid.cols - s->left);
    std::copy_n(cells.begin(), n, grid.cells.begin() + ptrdiff_t(size_t{row} * grid.cols + s->left));
    // Recorded on every draw, also when the cells come from the cache, because the close button's
    // place is reported separately from its painted cells.
    chrome::record_close_spans(row, s->left, u16(framed.lines.width), line.hits, grid.cols);
  };
  paint_framed(framed.top, framed.lines.lines.front(), s->top);
  paint_framed(framed.bottom, framed.lines.lines.back(), u16(s->top + s->height - 1));
  Canvas c{grid, u16(s->left + 1), u16(s->top + 1), I, body_rows, th};
  proto::Cell side = c.style_of(Role(RoleKind::Border));
  side.c = U'│';
  for (uint16_t y = 0; y < body_rows; ++y) {
    const uint32_t gy = uint32_t{s->top} + 1 + y;
    if (gy >= grid.rows) break;
    for (uint32_t gx : {uint32_t{s->left}, uint32_t{s->left} + 1 + I})
      if (gx < grid.cols) grid.cells[gy * grid.cols + gx] = side;
  }
  // Blanks the interior so that the screen underneath does not show between the texts. It must run
  // before them.
  c.fill(Rect{0, 0, I, body_rows}, proto::Cell{});
  const auto label = c.style_of(Role(RoleKind::Header)), chip = c.style_of(Role(RoleKind::Chip)),
             selected = c.style_of(Role(RoleKind::Selected)), dimmed = c.style_of(Role(RoleKind::Muted)),
             hint = c.style_of(Role(RoleKind::Footer)), button_style = c.style_of(Role(RoleKind::Key)),
             shell = c.style_of(Role(RoleKind::Accent)), plain = c.style_of(std::nullopt),
             phase_style = c.style_of(std::nullopt, proto::cell_flags::dim);
  const auto& d = l.draft;

  // The fact line of the focused chip.
  std::optional<std::pair<std::string, std::string>> fact;
  // A focused Branch or Worktree chip takes the line even while the project is hovered.
  if (l.focus == Focus::Branch || l.focus == Focus::Worktree) fact.emplace("Branch", branch_facts(l, slot));
  else if (l.focus == Focus::Project || l.project_hover) fact.emplace("Working directory", d.cwd());
  if (fact) {
    c.put(0, 0, fact->first, label);
    const auto lines = wrapped(fact->second, std::max<int>(int{I} - kFactColumn, 1));
    // Rows beyond the facts area are dropped, since they would run into the chips.
    for (size_t i = 0; i < lines.size() && i < s->facts_box.height; ++i) c.put(kFactColumn, u16(i), lines[i], chip);
  }

  const bool never = d.policy_never(slot);
  for (size_t i = 0; i < s->chips.size(); ++i) {
    const auto& [f, r] = s->chips[i];
    // Focus wins over dimming, so the worktree box is still seen as selected under a policy of
    // "never".
    const auto& style = f == l.focus ? selected : (f == Focus::Worktree && never ? dimmed : chip);
    paint_chip(c, r, s->chip_labels[i], style);
    // The arrow marks chips that open a picker and is written over the chip's last cell. The
    // worktree box is toggled in place and has none.
    if (f != Focus::Worktree) c.put(u16(r.col + r.width - 1), r.row, "▾", hint);
  }

  const Rect& pb = s->prompt_box;
  c.put(0, pb.row, l.shell_mode ? "! " : "❯ ", l.shell_mode ? shell : dimmed);
  if (d.prompt().empty()) {
    c.put(2, pb.row, l.shell_mode ? "shell command in " + d.cwd() : "prompt · -- flags · @ node · ! shell · ? help", hint);
  } else {
    const auto& rows = s->prompt_lines;
    // i walks the wrapped rows from the scroll position and n the visible ones, and whichever runs
    // out first ends the loop.
    for (size_t i = s->prompt_scroll, n = 0; i < rows.size() && n < s->prompt_rows; ++i, ++n)
      c.put(2, u16(pb.row + n), rows[i].second, plain);
  }

  for (const auto& [col, row, text] : s->pill_labels) c.put(col, row, text, button_style);
  for (const auto& b : s->pill_boxes) c.put(u16(b.col + b.width - 1), b.row, "×", hint);

  for (size_t i = 0; i < s->hint_lines.size(); ++i) {
    const uint16_t row = u16(std::min<size_t>(s->hints_top + i, body_rows - 1));
    c.put(0, row, s->hint_lines[i], plain);
  }
  if (s->close_button) {
    const auto& b = *s->close_button;
    const std::string& line = s->hint_lines[b.row - s->hints_top];
    // The button is written again in its own style over the hint line. Taking its width as a byte
    // count works because the button texts are plain ASCII and stand at the end of their line.
    c.put(b.col, b.row, line.substr(line.size() - b.width), button_style);
  }

  // The layout leaves one row after the hints, so a phase text that wraps shows its first row and
  // the rest is dropped.
  const uint16_t phase_top = u16(s->hints_top + s->hint_lines.size());
  if (const std::string phase = phase_line(l); !phase.empty()) {
    const auto phase_rows = wrapped(phase, I);
    for (size_t i = 0; phase_top + i < body_rows && i < phase_rows.size(); ++i)
      c.put(0, u16(phase_top + i), phase_rows[i], phase_style);
  }

  // The open picker over the sheet, with the rows its level shows now: the
  // stored rows are refreshed only before the next key or click.
  if (l.picker) {
    const Picker& p = *l.picker;
    const bool as_stored = p.kind == Focus::Prompt || p.level == PickerLevel::Connect || p.level == PickerLevel::Help;
    std::optional<Picker> fresh;
    if (!as_stored) {
      PickerRows now = p.level == PickerLevel::More ? more_rows(l, slot) : picker_rows(l, slot, p.kind, {});
      if (now.rows != p.all.rows) {
        // The launcher is const here, so the new rows go into a copy that lives until the popup is
        // painted. When the rows are unchanged, the stored popup is used and nothing is copied.
        fresh = p;
        fresh->all = std::move(now);
        rebuild_picker(*fresh);
      }
    }
    const popup::Popup& shown = fresh ? fresh->popup : p.popup;
    overlay_paint::draw_popup_overlay(std::span<proto::Cell>(grid.cells), grid.rows, grid.cols, shown, grid.rows, grid.cols, th);
  }

  // The cursor: its wrapped row and the width of the text before it (controls count nothing).
  const auto& rows = s->prompt_lines;
  const auto [crow, ccol] = s->prompt_cursor;
  // Keeps the unsigned subtraction in the returned row from wrapping. An empty result here means
  // no cursor is shown, although the sheet has been painted.
  if (crow < s->prompt_scroll) return std::nullopt;
  // Starts after the two-column prompt sign. A cursor row past the last wrapped row has no text to
  // measure and stays at this column.
  size_t col = 2;
  if (crow < rows.size()) {
    const auto cps = chrome::code_points(rows[crow].second);
    for (size_t i = 0; i < ccol && i < cps.size(); ++i) col += cps[i] < 0x20 ? 0 : chrome::char_cols(cps[i]);
  }
  if (col >= pb.width) return std::nullopt;
  return std::make_pair(u16(s->left + 1 + pb.col + col), u16(s->top + 1 + pb.row + crow - s->prompt_scroll));
}

}  // namespace jiv::client::agent_launcher
