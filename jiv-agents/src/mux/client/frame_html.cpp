/*
 * Renders a frame of terminal cells as an HTML page or an SVG picture. Each cell goes through
 * `cell_colors`, which settles its palette colours and flags into one foreground and background,
 * and neighbours in a row that end up looking alike are merged into one span or text element. The
 * SVG path also draws box and block characters as shapes on a fixed cell grid, so that lines join
 * whatever the font. Both paths index `cells` row by row and need at least `rows` times `cols` of
 * them.
 */
#include "mux/client/frame_html.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <vector>

namespace jiv::frame_html {
namespace {

// Bits of a cell's `flags`. A spacer has no text of its own; it belongs to the character before
// it, which then covers more than one cell.
constexpr uint8_t kBold = 1, kItalic = 2, kUnderline = 4, kInverse = 8, kDim = 16, kSpacer = 32, kSelected = 64;
// The SVG cell size at font size 14. `shape` uses halves and eighths of these as plain numbers
// (4.2, 8.5, 1.05, 2.125), so they have to change together.
constexpr double kCellW = 8.4, kCellH = 17.0;

Rgb rgb(uint32_t v) { return Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Rgb of(const proto::Color& c) { return Rgb{c.r, c.g, c.b}; }

Rgb resolve(const proto::Color& c, const Palette& p, Rgb dflt) {
  switch (c.kind) {
    case proto::Color::Kind::Default: return dflt;
    case proto::Color::Kind::Rgb: return of(c);
    case proto::Color::Kind::Indexed: break;
  }
  const unsigned n = c.index;
  if (n < 16) return p.ansi[n];
  if (n < 232) {
    // Indexes 16 to 231 form a cube of 6 by 6 by 6 whose levels are 0, 95, 135, 175, 215 and 255.
    // For 208, i is 192, which splits into 5, 2 and 0 and gives (255, 135, 0).
    const unsigned i = n - 16;
    auto level = [](unsigned k) { return uint8_t(k == 0 ? 0 : 40 * k + 55); };
    return Rgb{level(i / 36), level((i / 6) % 6), level(i % 6)};
  }
  // The 24 greys run from 8 at index 232 to 238 at index 255.
  const auto g = uint8_t(8 + 10 * (n - 232));
  return Rgb{g, g, g};
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}
std::string f1(double v) { return fmt("%.1f", v); }
std::string f2(double v) { return fmt("%.2f", v); }

// Appends `c` as one to four bytes by its size: U+2500 becomes E2 94 80.
void utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// The flags that still matter once colours are settled. Dim, inverse and selected are already
// worked into the colours; bold changes both the colour and the weight.
constexpr uint8_t kStyle = kBold | kItalic | kUnderline;

// What decides whether two cells can share an element. It compares final colours, so cells with
// different raw colours still merge when they resolve to the same ones.
struct Look {
  Rgb fg, bg;
  uint8_t style = 0;
  bool operator==(const Look&) const = default;
};

Look look_of(const proto::Cell& c, const Palette& p) {
  auto [fg, bg] = cell_colors(c, p);
  return Look{fg, bg, uint8_t(c.flags & kStyle)};
}

// Arms of a box-drawing character: left, right, up, down, and whether heavy.
struct Arms {
  bool l, r, u, d, heavy;
};

// Dashed and double lines map to the same arms as plain ones, so they are drawn as a single solid
// line. Characters not listed give none and go on to the other checks in `shape`.
std::optional<Arms> box_arms(char32_t c) {
  switch (c) {
    case U'─': case U'┄': case U'┈': case U'╌': case U'═': return Arms{1, 1, 0, 0, 0};
    case U'━': case U'┅': case U'┉': case U'╍': return Arms{1, 1, 0, 0, 1};
    case U'│': case U'┆': case U'┊': case U'╎': case U'║': return Arms{0, 0, 1, 1, 0};
    case U'┃': case U'┇': case U'┋': case U'╏': return Arms{0, 0, 1, 1, 1};
    case U'┌': case U'╔': return Arms{0, 1, 0, 1, 0};
    case U'┏': return Arms{0, 1, 0, 1, 1};
    case U'┐': case U'╗': return Arms{1, 0, 0, 1, 0};
    case U'┓': return Arms{1, 0, 0, 1, 1};
    case U'└': case U'╚': return Arms{0, 1, 1, 0, 0};
    case U'┗': return Arms{0, 1, 1, 0, 1};
    case U'┘': case U'╝': return Arms{1, 0, 1, 0, 0};
    case U'┛': return Arms{1, 0, 1, 0, 1};
    case U'├': case U'╠': return Arms{0, 1, 1, 1, 0};
    case U'┤': case U'╣': return Arms{1, 0, 1, 1, 0};
    case U'┬': case U'╦': return Arms{1, 1, 0, 1, 0};
    case U'┴': case U'╩': return Arms{1, 1, 1, 0, 0};
    case U'┼': case U'╬': return Arms{1, 1, 1, 1, 0};
    case U'╴': return Arms{1, 0, 0, 0, 0};
    case U'╵': return Arms{0, 0, 1, 0, 0};
    case U'╶': return Arms{0, 1, 0, 0, 0};
    case U'╷': return Arms{0, 0, 0, 1, 0};
    default: return std::nullopt;
  }
}

// Appends the shape of a box-drawing or block character at (x, y); false when
// the character is drawn as text.
bool shape(std::string& out, char32_t c, double x, double y, const std::string& fg) {
  const double cx = x + 4.2, cy = y + 8.5;
  if (auto a = box_arms(c)) {
    std::string d;
    // Each arm runs from the centre of the cell to its edge, where it meets the arm of the
    // neighbouring cell.
    if (a->l) d += "M" + f2(x) + " " + f2(cy) + "H" + f2(cx);
    if (a->r) d += "M" + f2(cx) + " " + f2(cy) + "H" + f2(x + kCellW);
    if (a->u) d += "M" + f2(cx) + " " + f2(y) + "V" + f2(cy);
    if (a->d) d += "M" + f2(cx) + " " + f2(cy) + "V" + f2(y + kCellH);
    // The arms are separate strokes, and square caps fill the notch where two of them meet at a
    // corner.
    out += "<path d=\"" + d + "\" stroke=\"" + fg + "\" stroke-width=\"" + (a->heavy ? "2" : "1") +
           "\" stroke-linecap=\"square\" fill=\"none\"/>";
    return true;
  }
  std::optional<std::pair<bool, bool>> round;  // (horizontal arm right, vertical arm down)
  if (c == U'╭') round = {{true, true}};
  if (c == U'╮') round = {{false, true}};
  if (c == U'╯') round = {{false, false}};
  if (c == U'╰') round = {{true, false}};
  if (round) {
    // A straight piece from each edge and a curve bent towards the centre. For '╭' at (0, 0) the
    // path is M8.40 8.50 H8.40 Q4.20 8.50 4.20 12.70 V17.00: the horizontal piece has no length,
    // since half a cell width is already the curve's reach.
    const double hx = round->first ? x + kCellW : x, vy = round->second ? y + kCellH : y;
    const double hx2 = round->first ? cx + 4.2 : cx - 4.2, vy2 = round->second ? cy + 4.2 : cy - 4.2;
    out += "<path d=\"M" + f2(hx) + " " + f2(cy) + "H" + f2(hx2) + "Q" + f2(cx) + " " + f2(cy) + " " + f2(cx) + " " +
           f2(vy2) + "V" + f2(vy) + "\" stroke=\"" + fg + "\" stroke-width=\"1\" fill=\"none\"/>";
    return true;
  }
  double bx = x, by = y, bw = kCellW, bh = kCellH;
  std::string opacity;
  switch (c) {
    case U'▀': bh = 8.5; break;
    case U'▁': case U'▂': case U'▃': case U'▅': case U'▆': case U'▇':
      // The code points count eighths from U+2580 and the block grows from the bottom: '▅' is
      // U+2585, five eighths, 10.625 high.
      bh = kCellH * double(c - 0x2580) / 8.0;
      by = y + kCellH - bh;
      break;
    case U'▄': by = y + 8.5; bh = 8.5; break;
    case U'█': break;
    case U'▌': bw = 4.2; break;
    case U'▏': bw = 1.05; break;
    case U'▐': bx = x + 4.2; bw = 4.2; break;
    case U'░': opacity = " fill-opacity=\"0.25\""; break;
    case U'▒': opacity = " fill-opacity=\"0.5\""; break;
    case U'▓': opacity = " fill-opacity=\"0.75\""; break;
    case U'▔': bh = 2.125; break;
    case U'▕': bx = x + 7.35; bw = 1.05; break;
    default: return false;
  }
  out += "<rect x=\"" + f2(bx) + "\" y=\"" + f2(by) + "\" width=\"" + f2(bw) + "\" height=\"" + f2(bh) + "\" fill=\"" +
         fg + "\"" + opacity + "/>";
  return true;
}

}  // namespace

std::string hex(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

Palette jivane(const theme::Theme& t, std::string name) {
  Palette p;
  p.name = std::move(name);
  for (unsigned i = 0; i < 16; ++i) {
    const auto slot = theme::terminal16_slot(i, t);
    assert(slot && slot->kind == proto::Color::Kind::Rgb && "a house theme defines all 16 slots");
    // With assertions compiled out, a missing slot becomes black instead of reading an empty
    // optional.
    p.ansi[i] = slot ? of(*slot) : Rgb{};
  }
  p.fg = of(t.title);
  p.bg = of(t.background);
  return p;
}

std::optional<Palette> theme_by_name(std::string_view name) {
  if (name == "light") return jivane(theme::from_name("jivane-paper").theme, "light");
  if (name == "dark") return jivane(theme::from_name("jivane-superscript").theme, "dark");
  if (name != "macchiato") return std::nullopt;
  static constexpr uint32_t kMacchiato[16] = {0x494d64, 0xed8796, 0xa6da95, 0xeed49f, 0x8aadf4, 0xf5bde6,
                                              0x8bd5ca, 0xa5adcb, 0x5b6078, 0xec7486, 0x8ccf7f, 0xe1c682,
                                              0x78a1f6, 0xf2a9dd, 0x63cbc0, 0xb8c0e0};
  Palette p;
  p.name = "catppuccin macchiato";
  for (unsigned i = 0; i < 16; ++i) p.ansi[i] = rgb(kMacchiato[i]);
  p.fg = rgb(0xcad3f5);
  p.bg = rgb(0x24273a);
  return p;
}

// The order matters: bold lightens the foreground, dim then mixes that result with the background,
// and the swap comes last so that both worked on the text colour.
std::pair<Rgb, Rgb> cell_colors(const proto::Cell& cell, const Palette& p) {
  Rgb fg = resolve(cell.fg, p, p.fg);
  Rgb bg = resolve(cell.bg, p, p.bg);
  if (cell.flags & kBold) {
    auto up = [](uint8_t c) {
      // Moves each channel 45% of the way to 255, cut to a whole number: 100 becomes 100 + 69 =
      // 169.
      const float v = float(c) + std::trunc(float(255 - c) * 0.45f);
      return uint8_t(v > 255.0f ? 255.0f : v);
    };
    fg = Rgb{up(fg.r), up(fg.g), up(fg.b)};
  }
  if (cell.flags & kDim) {
    auto mix = [](uint8_t a, uint8_t b) { return uint8_t((unsigned(a) + unsigned(b)) / 2); };
    fg = Rgb{mix(fg.r, bg.r), mix(fg.g, bg.g), mix(fg.b, bg.b)};
  }
  // Swaps when exactly one of the two flags is set, so a selected cell that is already inverse
  // goes back to normal and still stands out from its inverse neighbours.
  if (bool(cell.flags & kInverse) != bool(cell.flags & kSelected)) std::swap(fg, bg);
  return {fg, bg};
}

std::string xml_escape(char32_t c) {
  switch (c) {
    // Empty cells and spaces become no-break spaces, which are not collapsed, so columns keep
    // their place. Quotes are left alone, so the result suits element text and not a quoted
    // attribute.
    case U'\0': case U' ': return "\u00a0";
    case U'&': return "&amp;";
    case U'<': return "&lt;";
    case U'>': return "&gt;";
    default: {
      std::string s;
      utf8(s, c);
      return s;
    }
  }
}

std::string frame_body(const proto::Frame& f, const Palette& p) {
  std::string out;
  for (std::size_t r = 0; r < f.rows; ++r) {
    out += "<div class=\"row\">";
    const std::size_t base = r * f.cols;
    std::size_t c = 0;
    while (c < f.cols) {
      const auto& first = f.cells[base + c];
      // Reached only for a spacer at the start of a row, because a run below ends at a cell that
      // is not a spacer.
      if (first.flags & kSpacer) {
        ++c;
        continue;
      }
      const Look look = look_of(first, p);
      std::string text;
      while (c < f.cols) {
        const auto& cell = f.cells[base + c];
        if (!(cell.flags & kSpacer)) {
          // The first cell always equals its own look, so each run takes at least one cell and the
          // outer loop moves on.
          if (!(look_of(cell, p) == look)) break;
          text += xml_escape(cell.c);
        }
        ++c;
      }
      out += "<span style=\"color:" + hex(look.fg) + ";background:" + hex(look.bg) +
             ((look.style & kBold) ? ";font-weight:700" : "") +
             ((look.style & kUnderline) ? ";text-decoration:underline" : "") +
             ((look.style & kItalic) ? ";font-style:italic" : "") + "\">" + text + "</span>";
    }
    out += "</div>";
  }
  return out;
}

std::string screen_html(const proto::Frame& f, const Palette& p) {
  return "<!doctype html><meta charset=\"utf-8\"><title>jiv mux</title><style>html,body{margin:0;background:" + hex(p.bg) +
         "}.screen{display:inline-block;padding:8px;font:14px/1.15 'SF Mono',Menlo,'DejaVu Sans Mono',monospace}"
         ".row{white-space:pre;height:1.15em}span{white-space:pre}</style><div class=\"screen\">" +
         frame_body(f, p) + "</div>";
}

std::string frame_svg(const proto::Frame& f, const Palette& p) {
  const double w = f.cols * kCellW, h = f.rows * kCellH;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + f1(w) + "\" height=\"" + f1(h) +
                    "\" viewBox=\"0 0 " + f1(w) + " " + f1(h) +
                    "\" xml:space=\"preserve\" font-family=\"'SF Mono',Menlo,'DejaVu Sans Mono',monospace\" "
                    "font-size=\"14\"><rect width=\"100%\" height=\"100%\" fill=\"" + hex(p.bg) + "\"/>";
  // Without cells the picture is just the background.
  if (f.rows == 0 || f.cols == 0) return out + "</svg>";
  for (std::size_t r = 0; r < f.rows; ++r) {
    const double y = r * kCellH;
    const std::size_t base = r * f.cols;
    // Gathered for the whole row and added after its runs, so that the background of a later run
    // cannot cover a line reaching its edge.
    std::string shapes;
    std::size_t n = 0;
    while (n < f.cols) {
      const Look look = look_of(f.cells[base + n], p);
      const std::string fg = hex(look.fg);
      // Characters of the run, each with the number of cells it covers; a spacer adds one to the
      // character before it, so a wide character counts as 2.
      std::vector<std::pair<char32_t, std::size_t>> entries;
      std::size_t w_end = n;
      for (; w_end < f.cols; ++w_end) {
        const auto& cell = f.cells[base + w_end];
        if (cell.flags & kSpacer) {
          if (!entries.empty()) ++entries.back().second;
          continue;
        }
        if (w_end > n && !(look_of(cell, p) == look)) break;
        // A drawn character leaves a blank in the text, which keeps the characters after it in
        // their columns.
        if (shape(shapes, cell.c, w_end * kCellW, y, fg)) entries.emplace_back(U' ', 1);
        else entries.emplace_back(cell.c, 1);
      }
      // The full-size rectangle already shows the palette's background, so only runs that differ
      // need their own.
      if (!(look.bg == p.bg))
        out += "<rect x=\"" + f1(n * kCellW) + "\" y=\"" + f1(y) + "\" width=\"" + f1((w_end - n) * kCellW) +
               "\" height=\"17\" fill=\"" + hex(look.bg) + "\"/>";
      auto blank = [](char32_t c) { return c == U'\0' || c == U' '; };
      // Blanks at both ends are dropped, and `lead` counts the cells cut on the left so that the
      // text starts further right. Two blanks and "ab" from column 0 give lead 2, x 16.8 and a
      // length of 16.8.
      std::size_t lo = 0, hi = entries.size(), lead = 0;
      while (lo < hi && blank(entries[lo].first)) lead += entries[lo++].second;
      while (hi > lo && blank(entries[hi - 1].first)) --hi;
      if (lo < hi) {
        std::size_t kept = 0;
        std::string text;
        for (std::size_t k = lo; k < hi; ++k) {
          kept += entries[k].second;
          text += xml_escape(entries[k].first);
        }
        // `textLength` stretches or squeezes the text to the cells it covers, so the columns line
        // up whatever width the viewer's font has. The 13.26 puts the baseline inside the 17 high
        // row.
        out += "<text x=\"" + f1((n + lead) * kCellW) + "\" y=\"" + f1(y + 13.26) + "\" fill=\"" + fg +
               "\" textLength=\"" + f1(kept * kCellW) + "\" lengthAdjust=\"spacingAndGlyphs\"" +
               ((look.style & kBold) ? " font-weight=\"700\"" : "") +
               ((look.style & kItalic) ? " font-style=\"italic\"" : "") +
               ((look.style & kUnderline) ? " text-decoration=\"underline\"" : "") + ">" + text + "</text>";
      }
      n = w_end;
    }
    out += shapes;
  }
  return out + "</svg>";
}

}  // namespace jiv::frame_html
