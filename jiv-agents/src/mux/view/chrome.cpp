/*
 * Builds the bordered boxes of overlays as lines of characters with a role per character, and
 * paints such lines into a grid of cells. A caller may first wrap header and footer to a width;
 * the minimum width and the row overhead are then measured from the wrapped texts. Framing lays
 * out the borders, chips, body, scroll bar and footer, and attaches hit spans for what can be
 * clicked. Separately, a per-thread list collects the screen positions of close hints while
 * overlays are drawn.
 */
#include "mux/view/chrome.h"

#include <algorithm>

#include "mux/view/width.h"

namespace jiv::chrome {

namespace {

// Empty means no collection is running and recording does nothing. Being per thread, it needs no
// lock, but begin, record and take must run on the same thread.
thread_local std::optional<std::vector<CloseSpan>> close_chips;

// Gives at least one line even for an empty string, and a trailing newline adds an empty last
// line. Row counting and drawing both use this, so they agree.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

size_t widest(const std::optional<std::string>& s) {
  size_t w = 0;
  if (s)
    for (const auto& line : split_lines(*s)) w = std::max(w, str_cols(line));
  return w;
}

// A row being built: characters with their roles and widths. The text and the
// roles are written in place into storage sized once for the row's width, since
// every overlay lays out every line of every frame.
struct Row {
  // The text is sized ahead and may be longer than what is written; the first `n` characters are
  // valid, and the roles hold exactly `n` entries. `cols` counts display columns, which differs
  // from `n` once a wide character is added.
  FramedLine line;
  size_t n = 0, cols = 0;
  explicit Row(size_t width) {
    line.text.resize(width);
    line.roles.reserve(width);
  }
  // Reached when a row takes more characters than the width it was sized for. Doubling keeps
  // repeated growth cheap.
  [[gnu::noinline]] void grow(size_t at_least) { line.text.resize(std::max(2 * line.text.size(), at_least)); }
  void add(char32_t c, const Role& r) { add(c, r, char_cols(c)); }
  // A character whose width the caller has measured already.
  void add(char32_t c, const Role& r, size_t w) {
    if (n == line.text.size()) grow(n + 1);
    line.text[n] = c;
    line.roles.push_back(r);
    ++n;
    cols += w;
  }
  void add(std::u32string_view s, Role r) {
    for (char32_t c : s) add(c, r);
  }
  void pad(size_t to, char32_t c, Role r) {
    if (cols >= to) return;
    if (char_cols(c) != 1) {
      while (cols < to) add(c, r);
      return;
    }
    // A narrow fill is one run.
    const size_t k = to - cols;
    if (n + k > line.text.size()) grow(n + k);
    std::fill_n(line.text.begin() + ptrdiff_t(n), k, c);
    line.roles.insert(line.roles.end(), k, r);
    n += k;
    cols = to;
  }
  size_t size() const { return n; }
  // Cuts the unused tail so that text and roles have the same length, then moves the line out. The
  // row is spent afterwards.
  FramedLine done() && {
    line.text.resize(n);
    return std::move(line);
  }
};

constexpr Role role(RoleKind k) { return Role{k}; }
// Named constants, because the body loop points at a role instead of building one per character.
constexpr Role kMuted{RoleKind::Muted}, kHighlight{RoleKind::Highlight};

Row content_row(std::string_view text, Role r, size_t width) {
  Row row(width + 2);
  row.add(U'│', role(RoleKind::Border));
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    // The left border is already counted in `cols`, hence the minus one. A wide character that
    // would cross the edge ends the text, and the padding fills the column it leaves.
    if (row.cols - 1 + char_cols(c) > width) break;
    row.add(c, r);
  }
  row.pad(width + 1, U' ', r);
  row.add(U'│', role(RoleKind::Border));
  return row;
}

// Replaces the kind alone, so other fields of the role, such as a chip's `on`, are kept. Kinds not
// listed pass through unchanged.
Role plain_role(Role r) {
  switch (r.kind) {
    case RoleKind::Border:
    case RoleKind::ScrollTrack: r.kind = RoleKind::PaletteGrey; break;
    case RoleKind::Title:
    case RoleKind::ScrollThumb: r.kind = RoleKind::PlainBold; break;
    case RoleKind::Key: r.kind = RoleKind::PaletteYellow; break;
    case RoleKind::Header:
    case RoleKind::Chip:
    case RoleKind::Footer: r.kind = RoleKind::Rule; break;
    default: break;
  }
  return r;
}

}  // namespace

Chrome Chrome::make(std::string title, bool framed) {
  Chrome c;
  c.title = std::move(title);
  c.compact = !framed;
  return c;
}

// The smallest inner width at which the top border, header, chips and footer fit. A compact frame
// needs 6 columns: one dash and " esc " with its blanks.
size_t Chrome::min_inner_w() const {
  if (compact) return 6;
  // The 9 is a dash and a blank before the title, a blank and a dash after it, and five columns
  // for " esc ".
  size_t w = title.empty() ? 6 : str_cols(title) + 9;
  w = std::max({w, widest(header), widest(footer)});
  if (!chips.empty()) {
    size_t sum = 0;
    for (const auto& [label, on] : chips) sum += str_cols(label) + 2;
    // Each chip is its mark, a blank and the label. Two blanks between chips and one in front add
    // 2n - 1: labels of 3 and 4 columns need 5 + 6 + 3 = 14.
    w = std::max(w, sum + 2 * chips.size() - 1);
  }
  return w;
}

// Must match the lines the framing adds around the body: two borders, the header and footer lines,
// and one row for chips. A compact frame has just the borders.
size_t Chrome::rows_overhead() const {
  if (compact) return 2;
  size_t n = 1;
  if (header) n += split_lines(*header).size();
  if (!chips.empty()) n += 1;
  if (footer) n += split_lines(*footer).size();
  return n + 1;
}

// Wraps the footer and header in place, so call it before asking for the minimum width or the row
// overhead, which both depend on the line breaks.
Chrome& Chrome::fit_to(size_t inner_w) {
  for (std::optional<std::string>* t : {&footer, &header}) {
    if (!*t || str_cols(**t) <= inner_w) continue;
    std::vector<std::string> lines;
    wrap_line(**t, inner_w, lines);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    **t = joined;
  }
  return *this;
}

namespace {

// `owned`, when not empty, is `body` itself, whose hit spans may be taken.
Framed frame_lines(std::span<const BodyLine> body, std::span<BodyLine> owned, const Chrome& ch, size_t inner_w,
                   std::optional<Scroll> scroll) {
  const size_t W = std::max(inner_w, ch.min_inner_w());
  constexpr size_t P = 2;
  // The text columns left after the two blanks of left padding.
  const size_t T = W - 2;
  // The scroll values are offset, total and visible. A bar appears when the total exceeds a
  // nonzero visible count, which also keeps the divisions by the total below away from zero.
  const bool bar = scroll && std::get<2>(*scroll) != 0 && std::get<1>(*scroll) > std::get<2>(*scroll);
  // The bar gets a column of its own, so the text width is the same with and without it.
  const size_t C = W + (bar ? 1 : 0);
  Framed out;
  out.lines.reserve(body.size() + 4);

  {  // top border
    Row row(C + 2);
    row.add(U'╭', role(RoleKind::Border));
    row.add(U'─', role(RoleKind::Border));
    if (!ch.compact && !ch.title.empty()) {
      row.add(U' ', role(RoleKind::Title));
      row.add(code_points(ch.title), role(RoleKind::Title));
      row.add(U' ', role(RoleKind::Title));
      row.add(U'─', role(RoleKind::Border));
    }
    if (ch.close_hint) {
      // Puts " esc " right before the corner. With C 20 the dashes stop at column 16, "esc" starts
      // at 17, which is C - 3, and the corner lands at 21.
      row.pad(C - 5 + 1, U'─', role(RoleKind::Border));
      row.add(U' ', role(RoleKind::Border));
      row.add(U"esc", role(RoleKind::Key));
      row.add(U' ', role(RoleKind::Border));
      row.line.hits.push_back(HitSpan{kCloseId, static_cast<uint16_t>(C - 3), 3});
    }
    row.pad(C + 1, U'─', role(RoleKind::Border));
    row.add(U'╮', role(RoleKind::Border));
    out.lines.push_back(std::move(row).done());
  }
  if (!ch.compact && ch.header)
    for (const auto& l : split_lines(*ch.header)) out.lines.push_back(content_row(l, role(RoleKind::Header), C).done());
  if (!ch.compact && !ch.chips.empty()) {
    Row row(C + 2);
    row.add(U'│', role(RoleKind::Border));
    Role off{RoleKind::Chip};
    row.add(U' ', off);
    for (size_t i = 0; i < ch.chips.size(); ++i) {
      const auto& [label, on] = ch.chips[i];
      if (i > 0) row.add(U"  ", off);
      std::u32string lc = code_points(label);
      size_t n = row.size() - 1;
      // The span covers the mark and the blank as well as the label, so a click on the circle
      // counts too.
      if (n + lc.size() + 2 <= C) row.line.hits.push_back(HitSpan{chip_id(i), uint16_t(n + 1), uint16_t(lc.size() + 2)});
      Role r{RoleKind::Chip};
      r.on = on;
      row.add(on ? U'●' : U'○', r);
      row.add(U' ', r);
      row.add(lc, r);
    }
    row.pad(C + 1, U' ', off);
    row.add(U'│', role(RoleKind::Border));
    out.lines.push_back(std::move(row).done());
  }
  size_t thumb_len = 0, thumb_start = 0;
  if (bar) {
    auto [offset, total, visible] = *scroll;
    thumb_len = std::max<size_t>(1, visible * visible / total);
    // Starts with the thumb at the bottom and moves it up only while the end of the list is out of
    // view. With 30 lines, 7 visible and offset 23, the scaled position rounds down to 5, but the
    // thumb stays at 6 because the last line is showing.
    thumb_start = visible > thumb_len ? visible - thumb_len : 0;
    size_t at = offset * visible / total;
    if (at < thumb_start && offset + visible < total) thumb_start = at;
  }
  for (size_t i = 0; i < body.size(); ++i) {
    const BodyLine& b = body[i];
    // A highlight that begins at the first character also colours the padding, so a selected line
    // lights up from border to border.
    const Role fill = b.muted ? role(RoleKind::Muted)
                      : b.highlight && b.highlight->first == 0 ? role(RoleKind::Highlight)
                                                               : b.role;
    Row row(C + 2);
    row.add(U'│', role(RoleKind::Border));
    row.add(U"  ", fill);
    size_t used = 0;
    // `at` is a byte offset while `k` counts characters; highlights and spans are given in
    // characters.
    for (size_t k = 0, at = 0; at < b.text.size(); ++k) {
      const char32_t c = next_code_point(b.text, at);
      size_t w = char_cols(c);
      if (used + w > T) break;
      used += w;
      // Chosen by reference and copied once: a role built up field by field on
      // the stack and then copied stalls every character of every frame.
      const Role* r = &b.role;
      // Muted beats the highlight, the highlight beats the spans, and among overlapping spans the
      // first one wins.
      if (b.muted)
        r = &kMuted;
      else if (b.highlight && k >= b.highlight->first && k < b.highlight->first + b.highlight->second)
        r = &kHighlight;
      else
        for (const auto& [start, len, sr] : b.spans)
          if (k >= start && k < start + len) {
            r = &sr;
            break;
          }
      row.add(c, *r, w);
    }
    row.pad(1 + P + T, U' ', fill);
    if (bar) {
      bool in = i >= thumb_start && i < thumb_start + thumb_len;
      row.add(in ? U'█' : U'░', role(in ? RoleKind::ScrollThumb : RoleKind::ScrollTrack));
    }
    row.add(U'│', role(RoleKind::Border));
    // Hit columns are relative to the body text and shift by 3 for the border and padding, so
    // column 0 becomes 3. Owned lines give up their hit lists; borrowed ones are copied.
    if (!owned.empty()) {
      row.line.hits = std::move(owned[i].hits);
      for (HitSpan& h : row.line.hits) h.col = static_cast<uint16_t>(h.col + P + 1);
    } else {
      row.line.hits.reserve(b.hits.size());
      for (HitSpan h : b.hits) {
        h.col = static_cast<uint16_t>(h.col + P + 1);
        row.line.hits.push_back(h);
      }
    }
    out.lines.push_back(std::move(row).done());
  }
  if (!ch.compact && ch.footer)
    for (const auto& l : split_lines(*ch.footer)) {
      Row row = content_row(l, role(RoleKind::Footer), C);
      std::u32string cps = code_points(l);
      // Prefers the whole phrase as the click target and falls back to the bare key name. The
      // column is summed from display widths, since wide characters before it would put a plain
      // character count off.
      size_t m = 9, at = cps.find(U"esc close");
      if (at == std::u32string::npos) {
        at = cps.find(U"esc");
        m = 3;
      }
      if (at != std::u32string::npos) {
        size_t w = 0;
        for (size_t k = 0; k < at; ++k) w += char_cols(cps[k]);
        if (w + m <= C) row.line.hits.push_back(HitSpan{kCloseId, uint16_t(w + 1), uint16_t(m)});
      }
      out.lines.push_back(std::move(row).done());
    }
  {
    Row row(C + 2);
    row.add(U'╰', role(RoleKind::Border));
    row.pad(C + 1, U'─', role(RoleKind::Border));
    row.add(U'╯', role(RoleKind::Border));
    out.lines.push_back(std::move(row).done());
  }
  // Runs last, so it reaches the borders, chips and scroll bar as well as the body.
  if (ch.plain)
    for (auto& l : out.lines)
      for (auto& r : l.roles) r = plain_role(r);
  out.width = C + 2;
  return out;
}

}  // namespace

Framed frame(std::span<const BodyLine> body, const Chrome& ch, size_t inner_w, std::optional<Scroll> scroll) {
  return frame_lines(body, {}, ch, inner_w, scroll);
}

// Passes the same lines twice, once to read and once to take the hit lists from. The body's texts
// stay intact, but its hits are moved away.
Framed frame_taking(std::vector<BodyLine>&& body, const Chrome& ch, size_t inner_w, std::optional<Scroll> scroll) {
  return frame_lines(body, body, ch, inner_w, scroll);
}

// Writes one line into a row-major grid and clips at the right edge. Characters beyond the role
// list are drawn as body text.
void paint_line(std::span<proto::Cell> cells, uint16_t rows, uint16_t cols, uint16_t row, uint16_t col,
                const std::u32string& text, std::span<const Role> roles, const theme::Theme& th) {
  if (row >= rows) return;
  size_t c = col;
  for (size_t i = 0; i < text.size(); ++i) {
    if (c >= cols) return;
    theme::CellStyle st = theme::cell_style(i < roles.size() ? roles[i] : Role{RoleKind::Body}, th);
    size_t at = size_t(row) * cols + c;
    if (at >= cells.size()) return;
    cells[at] = proto::Cell{text[i], st.fg, st.bg, st.flags};
    size_t w = text[i] < 0xA0 ? 1 : char_cols(text[i]);
    // A wide character also fills the next cell with a blank marked as its spacer. In the last
    // column there is no next cell, so no spacer is written.
    if (w == 2 && c + 1 < cols && at + 1 < cells.size())
      cells[at + 1] = proto::Cell{U' ', st.fg, st.bg, uint8_t(st.flags | proto::cell_flags::wide_spacer)};
    c += w;
  }
}

void begin_close_spans() { close_chips.emplace(); }

// Ends the collection and returns what was recorded, or an empty list if none was begun.
std::vector<CloseSpan> take_close_spans() {
  std::vector<CloseSpan> out = close_chips ? std::move(*close_chips) : std::vector<CloseSpan>{};
  close_chips.reset();
  return out;
}

void record_close_spans(uint16_t row, uint16_t start, uint16_t width, std::span<const HitSpan> hits, uint16_t screen_w) {
  if (!close_chips) return;
  const size_t end = size_t(start) + width;
  // A line drawn later covers what was there, so recorded spans that it overlaps are dropped.
  // Calls must therefore follow the painting order. Ends are exclusive: a span at column 10 of
  // width 3 survives a line that starts at 13.
  std::erase_if(*close_chips, [&](const CloseSpan& s) {
    return s.row == row && size_t(s.col) < end && size_t(s.col) + s.width > start;
  });
  for (const HitSpan& h : hits) {
    if (h.id != kCloseId) continue;
    size_t column = size_t(start) + h.col;
    // A hint beyond the screen is skipped, and one that crosses the edge is shortened: width 3 at
    // column 79 of 80 becomes 1.
    if (column >= screen_w) continue;
    close_chips->push_back(
        CloseSpan{row, uint16_t(column), uint16_t(std::min<size_t>(h.width, screen_w - column))});
  }
}

}  // namespace jiv::chrome
