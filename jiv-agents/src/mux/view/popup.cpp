/*
 * Turns a popup's rows into framed terminal lines and keeps selection and scroll in step with
 * them. Layout measures the texts, derives the key column and inner width, wraps the rows to that
 * width, draws each wrapped line and passes the lines inside the scroll window to the frame
 * builder; `render` then converts that frame to UTF-8. Selection is an index into the list
 * `targets` builds, and drawing numbers its hit spans in the same order, so a clicked id can serve
 * as a selection index. `follow_sel` and `clamp_sel_to_view` repeat the same measuring and
 * wrapping, so their line numbers agree with what is drawn.
 */
#include "mux/view/popup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <list>
#include <string_view>

#include "base/text/text.h"
#include "mux/view/width.h"

namespace jiv::popup {

namespace {

using chrome::RoleKind;
using chrome::str_cols;

size_t w(std::string_view s) { return str_cols(s); }
// Counts code points, not cells. A span over a whole line ends at this count, while highlights and
// hits are given in cells; the two differ once a line holds a double-width character.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) chrome::next_code_point(s, i);
  return n;
}
// a − b, or 0 when b is larger: every size here is unsigned.
size_t sub(size_t a, size_t b) { return a > b ? a - b : 0; }

bool bmp_glyph(std::string_view g) {
  if (g.empty()) return false;
  for (size_t i = 0; i < g.size();) {
    auto cp = text::decode_lenient(g, i);
    if (cp.cp > 0xFFFF) return false;
    i += cp.len;
  }
  return true;
}

// Only a builder's own glyph can fail this, so it is a fault of the program, not of its input.
void check_glyph(const std::string& g) {
  if (bmp_glyph(g)) return;
  std::fprintf(stderr, "menu glyph must be a non-empty BMP string: %s\n", text::debug_quoted(g).c_str());
  std::abort();
}

std::vector<std::string> pieces(std::string_view s, size_t width) {
  std::vector<std::string> out;
  chrome::wrap_line(s, width, out);
  return out;
}

// The widths in cells of each row's texts, measured once for a layout, whose
// every step asks for them. By kind: Header, Text, Choice: a is the text;
// Legend: a the key, b the description; Item: a the glyph, b the label, c the
// hint; Swatch: a the glyph, b the label; Input: a the text, b the placeholder,
// c the label.
struct Cols {
  size_t a = 0, b = 0, c = 0;
};

struct ColsVisitor {
  Cols operator()(const Header& r) const { return {w(r.text)}; }
  Cols operator()(const Text& r) const { return {w(r.text)}; }
  Cols operator()(const Choice& r) const { return {w(r.text)}; }
  Cols operator()(const Legend& r) const { return {w(r.key), w(r.description)}; }
  Cols operator()(const Item& r) const { return {w(r.glyph), w(r.label), w(r.hint)}; }
  Cols operator()(const Swatch& r) const { return {w(r.glyph), w(r.label)}; }
  Cols operator()(const Input& r) const { return {w(r.text), w(r.placeholder), w(r.label)}; }
  Cols operator()(const Separator&) const { return {}; }
  // A grid's width is the shared cell width times its number of cells, so it has no widths of its
  // own here.
  Cols operator()(const Grid&) const { return {}; }
};

// The result runs parallel to `rows`: later steps read `m[i]` for `rows[i]`, so it must be
// measured again whenever the rows change.
std::vector<Cols> measure(const std::vector<PopupRow>& rows) {
  std::vector<Cols> out;
  out.reserve(rows.size());
  for (const PopupRow& r : rows) out.push_back(std::visit(ColsVisitor{}, r));
  return out;
}

size_t key_col_of(const std::vector<PopupRow>& rows, const std::vector<Cols>& m) {
  size_t k = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (std::holds_alternative<Legend>(rows[i]) || std::holds_alternative<Item>(rows[i]) ||
        std::holds_alternative<Swatch>(rows[i]))
      k = std::max(k, m[i].a);
  return k;
}

// The constants are the blanks around each kind's texts. An item without key column, with a glyph
// of 1, a label of 4 and a hint of 2, needs 1 + 5 + 4 + 2 = 12 cells: blank, glyph, blank and
// label take 7, and the hint with its blanks takes 5.
size_t content_w_of(const std::vector<PopupRow>& rows, const std::vector<Cols>& m, size_t K, size_t cw,
                    bool key_column) {
  size_t best = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PopupRow& r = rows[i];
    const Cols& c = m[i];
    size_t n = 0;
    if (std::holds_alternative<Header>(r) || std::holds_alternative<Text>(r) || std::holds_alternative<Choice>(r))
      n = c.a + 2;
    else if (std::holds_alternative<Legend>(r)) n = (key_column ? K : 0) + 4 + c.b;
    else if (const auto* it = std::get_if<Item>(&r))
      n = key_column ? K + 4 + c.b : (it->glyph.empty() ? 5 : c.a + 5) + c.b + c.c;
    else if (const auto* g = std::get_if<Grid>(&r)) n = cw * g->cells.size();
    else if (const auto* sw = std::get_if<Swatch>(&r))
      n = key_column ? K + 7 + c.b : (sw->glyph.empty() ? 7 : c.a + 7) + c.b;
    else if (const auto* in = std::get_if<Input>(&r))
      n = std::max(c.a, in->placeholder.empty() ? size_t(1) : c.b + 1) + 6 + c.c;
    best = std::max(best, n);
  }
  return best;
}

// The wrapped lines: a row that fits is its own line, by reference; the lines of
// a wrapped row are made here and kept beside them. Layout runs on every frame,
// so the rows that fit (nearly all) are not copied.
struct Wrapped {
  // Each pointer leads into the caller's rows or into `made`, so this is usable only while those
  // rows stay alive and in place. Moving a Wrapped keeps the list's nodes where they are; a copy
  // would still point into the original's `made`.
  std::vector<const PopupRow*> lines;
  // Parallel to `lines`: the index of the row each line came from, never decreasing. Selection and
  // scrolling map between rows and lines through it.
  std::vector<size_t> src;
  std::list<PopupRow> made;  ///< stable addresses as it grows; nothing to allocate while empty

  void keep(const PopupRow& r, size_t from) {
    lines.push_back(&r);
    src.push_back(from);
  }
  // The row is stored first and then kept by its address in the list, because the parameter itself
  // ends with the call.
  void make(PopupRow r, size_t from) {
    made.push_back(std::move(r));
    keep(made.back(), from);
  }
};

// The continuation lines of a wrapped row: each piece after the first, indented.
template <class Kind>
void tail(const std::vector<std::string>& ps, size_t from, size_t indent, size_t src, Wrapped& out) {
  // `from` is 1 when the first piece already sits in the row itself, and 0 when all pieces go
  // below it, as with an item's hint that has been moved.
  for (size_t i = from; i < ps.size(); ++i) out.make(Kind{std::string(indent, ' ') + ps[i]}, src);
}

// Wrapping may give no pieces; the row is then still made, with an empty text, so that no source
// row goes without a line.
std::string first_piece(const std::vector<std::string>& ps) { return ps.empty() ? std::string() : ps[0]; }

struct WrapVisitor {
  size_t W, K;
  bool key_column;
  size_t src;
  const PopupRow& row;
  const Cols& c;
  Wrapped& out;

  // The argument is ignored on purpose. Passing one alternative builds a temporary PopupRow, and
  // its address would dangle in `out.lines`; `row` is the caller's own element.
  void keep(const PopupRow&) { out.keep(row, src); }
  void make(PopupRow r) { out.make(std::move(r), src); }
  template <class Kind, class Tail>
  void one_text(const Kind& r) {
    // A kept text needs one leading blank, but a wrapped one also leaves a cell free at the right.
    // At W = 20 a text of 19 cells is kept, and one of 20 is wrapped into pieces of at most 18.
    if (r.text.empty() || c.a + 1 <= W) return keep(r);
    auto ps = pieces(r.text, std::max<size_t>(sub(W, 2), 1));
    make(Kind{first_piece(ps)});
    tail<Tail>(ps, 1, 0, src, out);
  }
  void operator()(const Header& r) { one_text<Header, Header>(r); }
  // The continuation lines are Headers because those take no hit. A second Choice line would use
  // up another id and push all later ids off their target indices. Items and swatches continue the
  // same way.
  void operator()(const Choice& r) { one_text<Choice, Header>(r); }
  void operator()(const Text& r) { one_text<Text, Text>(r); }
  void operator()(const Legend& r) {
    if (c.b + K + 2 <= W) return keep(r);
    auto ps = pieces(r.description, std::max<size_t>(sub(W, K + 4), 1));
    // The description starts at column K + 2. Continuations are indented by K + 1 and a Header's
    // own leading blank adds the last cell, so they line up under it. With K = 3 and W = 20, a
    // description over 15 cells wraps at 13 and continues at column 5.
    make(Legend{r.key, first_piece(ps)});
    tail<Header>(ps, 1, K + 1, src, out);
  }
  void operator()(const Item& r) {
    // What the row needs besides its label and two blanks. With a key column the hint is not
    // drawn, so it does not count.
    size_t x = key_column ? K : c.a + (r.hint.empty() ? 0 : 3 + c.c);
    if (2 + c.b + x <= W) return keep(r);
    const size_t narrow = std::max<size_t>(sub(W, K + 5), 1);
    Item first = r;
    std::vector<std::string> hint_pieces;
    size_t L = narrow;
    if (!key_column && !r.hint.empty()) {
      const size_t D = r.glyph.empty() ? 5 : c.a + 5;
      // The label width left when the hint stays beside it. With W = 40, a glyph of 1 and a hint
      // of 6, D is 6 and E is 28. At W = 20 the same row leaves 8, under the limit of 12, so the
      // hint goes below and the label gets the full narrow width.
      const size_t E = sub(W, D + c.c);
      if (E >= 12) {
        L = E;
      } else {
        // Too little room beside the hint: it moves below the label.
        first.hint.clear();
        hint_pieces = pieces(r.hint, narrow);
      }
    }
    auto ps = pieces(r.label, L);
    first.label = first_piece(ps);
    make(std::move(first));
    tail<Header>(ps, 1, K + 1, src, out);
    tail<Header>(hint_pieces, 0, K + 1, src, out);
  }
  void operator()(const Swatch& r) {
    // Without a key column a swatch is never wrapped; drawing cuts its label to make room for the
    // value.
    if (!key_column || c.b + K + 5 <= W) return keep(r);
    auto ps = pieces(r.label, std::max<size_t>(sub(W, K + 8), 1));
    Swatch first = r;
    first.label = first_piece(ps);
    make(std::move(first));
    // The label starts at column K + 5, after the colour sample, hence the deeper indent than for
    // items.
    tail<Header>(ps, 1, K + 4, src, out);
  }
  void operator()(const Separator& r) { keep(r); }
  void operator()(const Grid& r) { keep(r); }
  // An input stays one line however long its text is: drawing shifts the text so that the cursor
  // is in view.
  void operator()(const Input& r) { keep(r); }
};

// Each row yields at least one line, in row order, so a row's first line can be found for any
// valid row index. The result refers to `rows` but not to `m`.
Wrapped wrap(const std::vector<PopupRow>& rows, const std::vector<Cols>& m, size_t W, size_t K, bool key_column) {
  Wrapped out;
  out.lines.reserve(rows.size());
  out.src.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) std::visit(WrapVisitor{W, K, key_column, i, rows[i], m[i], out}, rows[i]);
  return out;
}

std::string spaces(size_t n) { return std::string(n, ' '); }

// A text with its width in cells.
struct Piece {
  std::string_view text;
  size_t cols;
};

// Appends the pieces and then spaces to `n` cells when together they fit in `n`,
// and says whether they did (nothing is appended when they do not).
bool put_fitting(std::string& out, std::initializer_list<Piece> pieces, size_t n) {
  size_t cols = 0, bytes = 0;
  for (const Piece& p : pieces) {
    cols += p.cols;
    bytes += p.text.size();
  }
  // `n` covers only the cells added by this call, not what `out` already holds. Testing before the
  // first append leaves `out` untouched on failure, so the caller can try another way.
  if (cols > n) return false;
  out.reserve(out.size() + bytes + (n - cols));
  for (const Piece& p : pieces) out.append(p.text);
  out.append(n - cols, ' ');
  return true;
}

// Appends the text padded to `n` cells, or cut with "…" when wider. Measured
// once: every line of every frame passes through here.
void pad_into(std::string& out, std::string_view text, size_t n) {
  if (!put_fitting(out, {{text, w(text)}}, n)) out += chrome::fit_ellipsis(text, n);
}

// Lays out the wrapped lines as body lines of text width W.
struct LineVisitor {
  const Popup& p;
  size_t W, K, cw;
  std::optional<Target> sel;
  size_t src;
  // Shared by the visitors of one layout, so numbering runs on from line to line.
  int64_t& next_id;
  std::string &tmp, &tmp2;  ///< kept across lines, so their storage is made once
  const Cols* cols;         ///< the row's widths when this line is the row as it stands
  chrome::BodyLine line{};

  // " text", padded to the line.
  void one_text(std::string_view text) {
    if (put_fitting(line.text, {{" ", 1}, {text, cols ? cols->a : w(text)}}, W)) return;
    tmp.assign(" ");
    tmp += text;
    pad_into(line.text, tmp, W);
  }

  bool row_selected() const { return sel && sel->first == src && sel->second == 0; }

  void operator()(const Header& r) {
    one_text(r.text);
    // The span covers the padding too, since the text already fills the line.
    if (!r.text.empty()) line.spans.emplace_back(0, chars(line.text), RoleKind::Accent);
  }
  void operator()(const Text& r) { one_text(r.text); }
  void operator()(const Separator&) {
    constexpr std::string_view rule = "─";
    const size_t bytes = W * rule.size();
    // At W = 0 a single rule character would already be too long, and the subtraction below would
    // wrap round.
    if (W > 0) {
      // Doubled, then topped up: a few copies instead of one append per cell.
      line.text.reserve(bytes);
      line.text.assign(rule);
      while (2 * line.text.size() <= bytes) line.text.append(line.text);
      // At W = 5 the text grows to 3, 6 and 12 bytes, and the last 3 are copied from its start.
      // All sizes are multiples of the character's three bytes, so none is split.
      line.text.append(line.text, 0, bytes - line.text.size());
    }
    line.role = RoleKind::Rule;
  }
  void operator()(const Legend& r) {
    tmp.assign(" ");
    // K is the widest key in the popup, so this pads and does not cut.
    pad_into(tmp, r.key, K);
    tmp += ' ';
    tmp += r.description;
    pad_into(line.text, tmp, W);
    line.spans.emplace_back(1, K, RoleKind::Accent);
  }
  void operator()(const Choice& r) {
    one_text(r.text);
    if (row_selected()) line.highlight = std::pair<size_t, size_t>(0, W);
    hit(0, W);
  }
  void operator()(const Item& r) {
    const bool selected = r.enabled && row_selected();
    // With a key column the selection is shown through a span and the line's role; without one,
    // through a highlight over the W cells.
    if (p.key_column) {
      tmp.assign(" ");
      pad_into(tmp, r.glyph, K);
      tmp += ' ';
      tmp += r.label;
      pad_into(line.text, tmp, W);
      if (selected) {
        line.spans.emplace_back(0, chars(line.text), RoleKind::Selected);
        line.role = RoleKind::Selected;
      } else if (r.enabled) {
        line.spans.emplace_back(1, K, RoleKind::Accent);
      }
    } else {
      const Cols c = cols ? *cols : ColsVisitor{}(r);
      const size_t gw = c.a, lw = c.b, hw = c.c;
      // With W = 20 and a hint of 2, the glyph and label get 15 cells and the hint gets the other
      // 5: a blank, the hint, a blank and one cell of padding.
      const std::initializer_list<Piece> left_pieces{{" ", 1}, {r.glyph, gw}, {" ", 1}, {r.label, lw}};
      // What fits is written as it stands; only a cut takes the long way below.
      const bool fits = r.hint.empty() ? put_fitting(line.text, left_pieces, W)
                        : p.hints_right ? false
                                        : put_fitting(line.text, left_pieces, sub(W, hw + 3)) &&
                                              put_fitting(line.text, {{" ", 1}, {r.hint, hw}, {" ", 1}}, W - sub(W, hw + 3));
      if (!fits) {
        line.text.clear();
        item_cut(r);
      }
      if (selected) line.highlight = std::pair<size_t, size_t>(0, W);
    }
    if (r.enabled)
      hit(0, W);
    else
      line.muted = true;
  }
  // An item whose label or hint is cut to the line, or whose hint sits at the right edge.
  void item_cut(const Item& r) {
    // `left` is `tmp` under another name, so text built from it below must go into `tmp2`.
    std::string& left = tmp;
    left.assign(" ");
    left += r.glyph;
    left += ' ';
    left += r.label;
    if (r.hint.empty()) {
      pad_into(line.text, left, W);
    } else if (!p.hints_right) {
      tmp2.clear();
      // The label gives way before the hint. With W = 20 and a hint of 5, the left part is cut to
      // 12; the final padding cuts again only when the line is too narrow even for the hint.
      pad_into(tmp2, left, sub(W, w(r.hint) + 3));
      tmp2 += ' ';
      tmp2 += r.hint;
      tmp2 += ' ';
      pad_into(line.text, tmp2, W);
    } else {
      // Two cells are held back as the smallest gap between label and hint. The hint is shown
      // whole if it fits the room, cut if some room is left, and otherwise dropped.
      const size_t L = std::min(w(left), W), room = sub(W, L + 2);
      std::string shown = w(r.hint) <= room ? r.hint : W > L + 2 ? chrome::fit_ellipsis(r.hint, room) : "";
      const size_t used = L + w(shown);
      // The gap takes up the slack, so the hint ends at the right edge: with W = 30, a left part
      // of 12 and a hint of 6, it is 12. When fewer than three cells are left over it is the
      // minimum of 2.
      const size_t gap = used + 3 > W ? 2 : W - used;
      line.text = pad(left + spaces(gap) + shown, W);
    }
  }
  void operator()(const Grid& r) {
    std::string text;
    for (size_t i = 0; i < r.cells.size(); ++i) {
      const std::string t = r.cells[i].glyph + " " + r.cells[i].label;
      if (w(t) < cw) {
        // An odd spare cell goes to the right: a text of 6 in a cell of 9 gets 1 blank before and
        // 2 after.
        const size_t before = (cw - w(t)) / 2;
        text += spaces(before) + t + spaces(cw - w(t) - before);
      } else {
        text += pad(t, cw);
      }
      // Each cell takes an id, in the order in which `targets` lists the cells.
      hit(i * cw, cw);
      if (sel && sel->first == src && sel->second == i) line.highlight = std::pair<size_t, size_t>(i * cw, cw);
    }
    line.text = pad(text, W);
  }
  void operator()(const Swatch& r) {
    const bool selected = r.enabled && row_selected();
    if (p.key_column) {
      line.text = pad(" " + pad(r.glyph, K) + " ██ " + r.label, W);
      if (r.enabled && selected) {
        // Three spans, so that the sample keeps its own colour within the selected line. With K =
        // 1 they cover characters 0 to 2, then 3 and 4, then 5 to the end.
        line.spans.emplace_back(0, K + 2, RoleKind::Selected);
        line.spans.emplace_back(K + 2, 2, r.colour);
        line.spans.emplace_back(K + 4, sub(chars(line.text), K + 4), RoleKind::Selected);
        line.role = RoleKind::Selected;
      } else if (r.enabled) {
        if (r.glyph == "●") line.spans.emplace_back(1, K, RoleKind::Accent);
        line.spans.emplace_back(K + 2, 2, r.colour);
      }
    } else {
      // The value and its two blanks are reserved first. With W = 30 and a value of 7, the glyph
      // and label get 21 cells and are cut if longer.
      line.text = pad(pad(" " + r.glyph + " " + r.label, sub(W, w(r.value) + 2)) + " " + r.value + " ", W);
    }
    if (r.enabled)
      hit(0, W);
    else
      line.muted = true;
  }
  void operator()(const Input& r) {
    const std::string prefix = " " + r.label + ": ";
    const size_t P = chars(prefix);
    const std::u32string t = chrome::code_points(r.text);
    // The cursor may lie past the end of the text; it is then drawn just after the last character.
    const size_t n = t.size(), c = std::min(r.cursor, n);
    const size_t avail = std::max<size_t>(sub(W, P + 1), 1);
    // Shifts the text just far enough to show the cursor. With W = 20 and the label "Name", P is 7
    // and avail is 12; a cursor at 30 after 30 characters gives start 19, and the cursor is drawn
    // at 7 + 30 - 19 = 18.
    const size_t start = sub(c + 1, avail), end = std::min(start + avail, n);
    std::string s = prefix;
    for (size_t i = start; i < end; ++i) text::append_utf8(s, t[i]);
    // At the end of the text there is no character to mark, so a blank is added for the cursor. An
    // empty text always gets it, which is why the placeholder's span starts one character after
    // the cursor.
    if (r.cursor >= n) s += " ";
    const bool placeholder = r.text.empty() && !r.placeholder.empty();
    if (placeholder) s += r.placeholder;
    line.spans.emplace_back(1, sub(P, 2), RoleKind::Accent);
    line.spans.emplace_back(P + c - start, 1, RoleKind::Selected);
    if (placeholder) line.spans.emplace_back(P + c - start + 1, chars(r.placeholder), RoleKind::Rule);
    line.text = pad(s, W);
  }

  // Must be called once for each place `targets` lists, in the same order, and for nothing else.
  // Disabled items and swatches therefore take no hit and are muted instead.
  void hit(size_t col, size_t width) {
    line.hits.push_back(chrome::HitSpan{next_id++, static_cast<uint16_t>(std::min<size_t>(col, 0xFFFF)),
                                        static_cast<uint16_t>(std::min<size_t>(width, 0xFFFF))});
  }
};

// The frame's characters as UTF-8, written in place into a text sized once.
// Every character a frame is made of (ASCII, box drawing, glyphs, which are
// checked to be BMP) takes the short way; anything else the one encoder.
std::string to_utf8(std::u32string_view t) {
  size_t bytes = 0;
  // Three bytes is exact for the upper BMP. A character that needs four never reaches the in-place
  // writing, so its short count cannot cause an overrun.
  for (char32_t c : t) bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
  std::string out(bytes, '\0');
  char* const first = out.data();
  char* at = first;
  auto byte = [&](char32_t b) { *at++ = static_cast<char>(b); };
  for (size_t i = 0; i < t.size(); ++i) {
    const char32_t c = t[i];
    if (c < 0x80) {
      byte(c);
    } else if (c < 0x800) {
      byte(0xC0 | (c >> 6));
      byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
      // For example, "─" is U+2500 and becomes E2 94 80.
      byte(0xE0 | (c >> 12));
      byte(0x80 | ((c >> 6) & 0x3F));
      byte(0x80 | (c & 0x3F));
    } else {
      // Drops the part not yet written, then appends this character and all the rest. Growing may
      // move the buffer, so `at` and `first` must not be used after this.
      out.resize(size_t(at - first));
      for (; i < t.size(); ++i) text::append_utf8(out, t[i]);
      return out;
    }
  }
  return out;
}

// A terminal size of zero is treated as one, so layout always has a row and a column to work with.
uint16_t at_least_1(uint16_t v) { return v == 0 ? 1 : v; }

size_t first_line_of(const std::vector<size_t>& src, size_t row) {
  auto it = std::find(src.begin(), src.end(), row);
  return it == src.end() ? 0 : static_cast<size_t>(it - src.begin());
}

}  // namespace

std::string pad(std::string_view text, size_t n) {
  std::string out;
  pad_into(out, text, n);
  return out;
}

Popup::Popup(std::vector<PopupRow> rows_in, PopupAnchor anchor_in) : rows(std::move(rows_in)), anchor(anchor_in) {
  // Reads the member, as the parameter has been moved from. Glyphs are checked only here, so code
  // that changes `rows` later must keep to the same rule.
  for (const PopupRow& r : rows) {
    if (const auto* it = std::get_if<Item>(&r)) check_glyph(it->glyph);
    if (const auto* sw = std::get_if<Swatch>(&r)) check_glyph(sw->glyph);
    if (const auto* g = std::get_if<Grid>(&r))
      for (const GridCell& c : g->cells) check_glyph(c.glyph);
  }
  chrome = chrome::Chrome::make("", std::holds_alternative<PopupAnchor::Centred>(anchor.v));
}

// Callable only on a temporary or a moved popup, so it can be chained onto the constructor; the
// popup is moved out to the caller.
Popup Popup::footer(std::string text) && {
  chrome.footer = std::move(text);
  return std::move(*this);
}

// An index into this list is what `selection` holds and what hit ids count. A Header, an enabled
// Item, a disabled Item and a Grid of two cells give (1,0), (3,0), (3,1).
std::vector<Target> Popup::targets() const {
  std::vector<Target> out;
  out.reserve(rows.size() + 2);
  for (size_t i = 0; i < rows.size(); ++i) {
    const PopupRow& r = rows[i];
    if (const auto* it = std::get_if<Item>(&r)) {
      if (it->enabled) out.emplace_back(i, 0);
    } else if (const auto* sw = std::get_if<Swatch>(&r)) {
      if (sw->enabled) out.emplace_back(i, 0);
    } else if (std::holds_alternative<Choice>(r)) {
      out.emplace_back(i, 0);
    } else if (const auto* g = std::get_if<Grid>(&r)) {
      for (size_t c = 0; c < g->cells.size(); ++c) out.emplace_back(i, c);
    }
  }
  return out;
}

std::optional<Target> Popup::selected() const {
  auto t = targets();
  if (t.empty()) return std::nullopt;
  // An index left too large by a change of rows reads as the last target; `selection` itself is
  // not altered.
  return t[std::min(selection, t.size() - 1)];
}

void Popup::select(size_t index) {
  const size_t n = targets().size();
  if (n > 0) selection = std::min(index, n - 1);
}

void Popup::nav(NavDir dir) {
  const auto t = targets();
  if (t.empty()) return;
  const size_t i = std::min(selection, t.size() - 1);
  const auto [r, c] = t[i];
  auto land_in_row = [&](size_t row) {
    size_t first = t.size(), n = 0;
    for (size_t k = 0; k < t.size(); ++k)
      if (t[k].first == row) {
        first = std::min(first, k);
        ++n;
      }
    // Keeps the cell index where the new row has one and otherwise takes its last cell: from cell
    // 3 into a row of two lands on cell 1. The row always comes from `t`, so `n` is at least 1
    // here.
    selection = first + std::min(c, n - 1);
  };
  switch (dir) {
    case NavDir::Up:
      for (size_t k = i; k-- > 0;)
        if (t[k].first < r) return land_in_row(t[k].first);
      return;
    case NavDir::Down:
      for (size_t k = i + 1; k < t.size(); ++k)
        if (t[k].first > r) return land_in_row(t[k].first);
      return;
    case NavDir::Left:
      // A row's cells are neighbours in the list, so the previous target is the cell to the left.
      if (c > 0) selection = i - 1;
      return;
    case NavDir::Right:
      // Comparing the whole target keeps the move in its row: after the last cell the next target
      // belongs to another row, and nothing changes.
      if (i + 1 < t.size() && t[i + 1] == Target{r, c + 1}) selection = i + 1;
      return;
  }
}

size_t Popup::key_col_w() const { return key_col_of(rows, measure(rows)); }

size_t Popup::grid_cell_w() const {
  // All grids share one width, so their cells line up. The 3 is the blank between glyph and label
  // and one on each side.
  size_t cw = 0;
  for (const PopupRow& r : rows)
    if (const auto* g = std::get_if<Grid>(&r))
      for (const GridCell& c : g->cells)
        cw = std::max(cw, c.glyph.empty() ? w(c.label) + 3 : w(c.glyph) + 3 + w(c.label));
  return cw;
}

size_t Popup::measure_content_w() const {
  const auto m = measure(rows);
  return content_w_of(rows, m, key_col_of(rows, m), grid_cell_w(), key_column);
}

size_t Popup::inner_w(uint16_t cols) const { return inner_w_for(cols, measure_content_w()); }

size_t Popup::inner_w_for(uint16_t cols, size_t content_w) const {
  const size_t C = at_least_1(cols);
  const size_t content = std::max({content_w, min_w, chrome.min_inner_w()});
  // With 40 columns the cap is 36, and the frame, two wider than its inner width, is asked for at
  // 38.
  const size_t cap = std::min(std::max<size_t>(sub(C, 4), 1), max_w);
  if (!grow_to_chrome) return std::clamp<size_t>(content, 1, std::max<size_t>(cap, 1));
  // Here the chrome's minimum may exceed the cap, though not the terminal. With 80 columns, a cap
  // of 60 and a chrome minimum of 70, the width is 70 instead of 60.
  return std::max({size_t(1), std::min(chrome.min_inner_w(), C), std::min(content, cap)});
}

std::pair<std::vector<PopupRow>, std::vector<size_t>> wrap_rows(const std::vector<PopupRow>& rows, size_t W, size_t K,
                                                               bool key_column) {
  Wrapped w = wrap(rows, measure(rows), W, K, key_column);
  std::pair<std::vector<PopupRow>, std::vector<size_t>> out;
  // The lines are copied because some of them live in `w.made`, which ends with this function.
  for (const PopupRow* r : w.lines) out.first.push_back(*r);
  out.second = std::move(w.src);
  return out;
}

// Must derive the width and key column exactly as `place` does; otherwise the scroll methods would
// count other lines than those drawn.
std::vector<size_t> Popup::line_src(uint16_t cols) const {
  const auto m = measure(rows);
  const size_t K = key_col_of(rows, m);
  return wrap(rows, m, inner_w_for(cols, content_w_of(rows, m, K, grid_cell_w(), key_column)), K, key_column).src;
}

size_t Popup::window_h(uint16_t rows_in) const {
  const size_t R = at_least_1(rows_in);
  size_t h = std::max<size_t>(sub(R, chrome.rows_overhead()), 1);
  // The percentage caps the body lines, not the whole frame: 40 percent of 50 rows is 20 lines.
  // One line is always allowed, even where the share rounds down to 0.
  if (max_h_pct > 0) h = std::min(h, std::max<size_t>(R * max_h_pct / 100, 1));
  return h;
}

Popup::Placed Popup::place(uint16_t rows_in, uint16_t cols_in) const {
  const uint16_t R = at_least_1(rows_in), C = at_least_1(cols_in);
  const auto m = measure(rows);
  const size_t K = key_col_of(rows, m), cw = grid_cell_w();
  const size_t W = inner_w_for(C, content_w_of(rows, m, K, cw, key_column));
  const Wrapped wrapped = wrap(rows, m, W, K, key_column);
  const size_t N = wrapped.lines.size();
  const size_t h = window_h(R);
  const size_t shown = std::min(h, N);
  // Clamps a stale scroll for this layout only. `shown` is at most N, so the subtraction cannot
  // wrap round.
  const size_t top_line = std::min(scroll, N - shown);

  const auto sel = selected();
  int64_t next_id = 0;
  std::vector<chrome::BodyLine> body;
  body.reserve(shown);
  std::string tmp, tmp2;
  for (size_t i = 0; i < N; ++i) {
    const size_t src = wrapped.src[i];
    // The address tells a kept row from one made by wrapping. A made row holds only a piece of the
    // text, so the source row's widths would be wrong for it and it is measured again.
    LineVisitor v{*this, W, K, cw, sel, src, next_id, tmp, tmp2, wrapped.lines[i] == &rows[src] ? &m[src] : nullptr};
    std::visit(v, *wrapped.lines[i]);
    // Ids count every target line, shown or not, so they stay target indices.
    if (i >= top_line && i < top_line + shown) body.push_back(std::move(v.line));
  }
  std::optional<chrome::Scroll> sc;
  // The frame gets a scroll state only when some lines are not shown.
  if (h < N) sc = chrome::Scroll{top_line, N, shown};
  Placed out;
  out.frame = chrome::frame_taking(std::move(body), chrome, W + 2, sc);
  const size_t fh = out.frame.lines.size(), fw = out.frame.width;
  if (const auto* at = std::get_if<PopupAnchor::At>(&anchor.v)) {
    out.left = static_cast<uint16_t>(std::min<size_t>(at->col, sub(C, fw)));
    // Opens downward from the anchor if the frame fits, otherwise above it. With 24 rows, an
    // anchor at row 20 and a frame of 8, the top is 12 and the frame ends on row 19. A frame too
    // tall for either place starts at row 0 or as low as still fits.
    out.top = static_cast<uint16_t>(at->row + fh <= R ? at->row : std::min(sub(at->row, fh), sub(R, fh)));
  } else {
    out.top = static_cast<uint16_t>(sub(R, fh) / 2);
    out.left = static_cast<uint16_t>(sub(C, fw) / 2);
  }
  return out;
}

Rendered Popup::render(uint16_t rows_in, uint16_t cols_in) const {
  Placed p = place(rows_in, cols_in);
  Rendered out;
  out.top = p.top;
  out.left = p.left;
  out.width = p.frame.width;
  out.lines.reserve(p.frame.lines.size());
  for (auto& fl : p.frame.lines) {
    RenderedLine rl;
    rl.text = to_utf8(fl.text);
    // Only text, roles and hits are carried over; a line's other fields keep their defaults.
    rl.roles = std::move(fl.roles);
    rl.hits = std::move(fl.hits);
    out.lines.push_back(std::move(rl));
  }
  return out;
}

void Popup::follow_sel(uint16_t rows_in, uint16_t cols) {
  const auto src = line_src(cols);
  const size_t N = src.size(), shown = std::min(window_h(rows_in), N);
  if (auto sel = selected()) {
    // Only the first line of a wrapped row is brought into view; its continuation lines may stay
    // below the window.
    const size_t i = first_line_of(src, sel->first);
    if (i < scroll)
      scroll = i;
    else if (i >= scroll + shown)
      scroll = i - shown + 1;
  }
  scroll = std::min(scroll, sub(N, shown));
}

// The counterpart of `follow_sel`: here the scroll leads and the selection follows. It goes to the
// first target whose row starts in the window, and stays where it is if there is none.
void Popup::clamp_sel_to_view(uint16_t rows_in, uint16_t cols) {
  const auto src = line_src(cols);
  const size_t N = src.size(), shown = std::min(window_h(rows_in), N);
  const size_t top = std::min(scroll, N - shown);
  auto in_view = [&](size_t row) {
    size_t i = first_line_of(src, row);
    return i >= top && i < top + shown;
  };
  const auto sel = selected();
  if (!sel || in_view(sel->first)) return;
  const auto t = targets();
  for (size_t k = 0; k < t.size(); ++k)
    if (in_view(t[k].first)) {
      selection = k;
      return;
    }
}

std::vector<int64_t> Rendered::hits_at(uint16_t row, uint16_t col) const {
  std::vector<int64_t> ids;
  // These tests come first because the subtractions below would go wrong for a position above or
  // left of the frame.
  if (row < top || row >= top + height() || col < left) return ids;
  const size_t x = col - left;
  for (const auto& h : lines[row - top].hits)
    if (h.col <= x && x < size_t(h.col) + h.width) ids.push_back(h.id);
  return ids;
}

bool Rendered::contains(uint16_t row, uint16_t col) const {
  return row >= top && row < top + height() && col >= left && col < left + width;
}

// Target ids count from 0, so negative ones are passed over. The result can be given to `select`
// as long as the rows have not changed since the render.
std::optional<size_t> Rendered::target_at(uint16_t row, uint16_t col) const {
  for (int64_t id : hits_at(row, col))
    if (id >= 0) return static_cast<size_t>(id);
  return std::nullopt;
}

}  // namespace jiv::popup
