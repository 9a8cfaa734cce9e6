/*
 * Shows the desk's open question or pin as a full-screen page. page_text writes the item as
 * Markdown, page_lines turns that into styled lines of a given width, and draw_detail_at paints
 * them from the scroll position. On a screen of at least eight rows the last two go to the status
 * or key hint. The notes box is painted last, over the body, while an input is open. draw_detail
 * is the same with the current time.
 */
#include "mux/questions/page.h"

#include <algorithm>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mux/styled/backlog_md.h"
#include "mux/styled/paint.h"
#include "mux/view/overlay_paint.h"
#include "mux/view/width.h"

namespace jiv::client::questions {

namespace {

using backlog_style::BLine;

// The six risk fields are the asker's own words: shown trimmed, and named as
// missing so the operator sees what the asker left out.
std::string recorded(const std::optional<std::string>& v) {
  if (!v) return "NOT RECORDED";
  const auto t = text::trim(*v, text::Blanks::Unicode);
  return t.empty() ? "NOT RECORDED" : std::string(t);
}

// The empty lines after the heading and the body keep each a Markdown block of its own, so
// sections do not run together.
void section(std::string& out, std::string_view heading, const std::string& body) {
  out += "## ";
  out += heading;
  out += "\n\n";
  out += body;
  out += "\n\n";
}

}  // namespace

std::string age_text(const std::string& created_at, std::uint64_t now_secs) {
  const auto at = time_text::parse_rfc3339(created_at);
  if (!at) return "";
  const std::uint64_t filed = time_text::unix_secs_or_zero(*at);
  // A filing time ahead of the clock counts as age 0, shown as "0m"; the plain unsigned difference
  // would wrap to a huge number.
  const std::uint64_t age = now_secs > filed ? now_secs - filed : 0;
  // Whole units, rounded down: 3599 seconds give "59m", 3600 give "1h" and so do 7199.
  return age < 3600 ? std::to_string(age / 60) + "m" : std::to_string(age / 3600) + "h";
}

// Absent risk fields still get their section, filled with NOT RECORDED, while the body,
// recommendation, cost, delegation and notes appear only when there is something to say.
std::string page_text(const Detail& d, std::uint64_t now_secs) {
  const auto& q = d.item;
  std::string out = "# " + (q.title.empty() ? std::string("(no title)") : q.title) + "\n\n";
  const std::string handle = q.asker ? q.asker->handle : "?";
  const std::string harness = q.asker && q.asker->harness ? *q.asker->harness : "?";
  out += handle + " \u00b7 " + harness + " \u00b7 node " + (q.node ? *q.node : "none") + " \u00b7 " +
         age_text(q.created_at, now_secs) + " " + (q.settled ? std::string("answered") : q.state);
  if (!q.ready) out += " \u00b7 missing: " + text::join(q.missing, ", ");
  out += "\n\n";
  // A body that only repeats the title is left out, as the heading already shows it.
  if (q.body && !q.body->empty() && *q.body != q.title) out += *q.body + "\n\n";
  section(out, "why asked", recorded(q.blocked_because));
  section(out, "why these options", recorded(q.options_rationale));
  std::string opts;
  for (const auto& o : q.options) {
    opts += std::to_string(o.n) + ". " + o.text;
    // The two marks are independent, so an option that is both chosen and recommended carries
    // both.
    if (d.choice && *d.choice == o.n) opts += "  [selected]";
    if (q.recommendation && q.recommendation->option == o.n) opts += "  [recommended]";
    opts += "\n";
    for (const auto& p : o.pros) opts += "   + " + p + "\n";
    for (const auto& c : o.cons) opts += "   - " + c + "\n";
  }
  // Choice 0 means none of the options and is not the same as no choice, so the optional is tested
  // before its value. The line appears only where there are options to turn down.
  if (!q.options.empty()) opts += std::string("0. none of these") + (d.choice && *d.choice == 0 ? "  [selected]" : "") + "\n";
  out += "## options\n\n" + opts + "\n";
  if (q.recommendation) {
    std::string rec = "option " + std::to_string(q.recommendation->option) + " \u00b7 " + q.recommendation->why;
    if (q.recommendation->downside) rec += " \u00b7 downside: " + *q.recommendation->downside;
    section(out, "recommended", rec);
  }
  section(out, "reversible", recorded(q.reversible));
  // Only a costly reversal has a cost worth asking for; the word is matched as the asker wrote it.
  if (q.reversible && *q.reversible == "costly") section(out, "cost if wrong", recorded(q.cost_if_wrong));
  section(out, "meanwhile", recorded(q.meanwhile));
  section(out, "not thought through", recorded(q.unknowns));
  // Delegation and notes are independent: with both set, the page gets two "answer" sections.
  if (d.delegate) section(out, "answer", "agents decide: the team over the node decides a reversible call");
  if (d.notes) section(out, "answer", "notes: " + *d.notes);
  return out;
}

std::vector<BLine> page_lines(const Detail& d, std::size_t width, std::uint64_t now_secs) {
  return node_detail::backlog_md::md_lines(page_text(d, now_secs), width);
}

// 80 columns give 78. Below 12 columns the result stays at 10, wider than the frame's inside, so
// wrapping never gets a zero or tiny width.
std::size_t page_width(std::uint16_t cols) { return std::max<std::size_t>(cols > 2 ? cols - 2u : 0u, 10); }

std::string key_hint(const Detail& d) {
  const bool options = !d.item.options.empty();
  // No input open means the keys act on the page itself, and a question without options offers
  // typing an answer in place of picking a number.
  if (!d.input) {
    return options ? "1-9 option \u00b7 0 none \u00b7 a agents decide \u00b7 j/k select \u00b7 Enter sends \u00b7 n notes "
                     "\u00b7 ^d/^u scroll \u00b7 x archive \u00b7 X archive all \u00b7 Esc close"
                   : "Enter answer \u00b7 j/k scroll \u00b7 n notes \u00b7 Esc close";
  }
  // With options, or on a pin, the typed text is notes; otherwise it is the answer itself.
  // draw_notes_box makes the same test for its own note, so the two must change together.
  return options || d.item.kind == "pin" ? "notes \u00b7 Enter saves \u00b7 Esc cancels"
                                          : "type the answer \u00b7 Enter sends \u00b7 Esc cancels";
}

std::vector<std::string> notes_box_lines(const std::string& input, std::size_t width) {
  std::vector<std::string> wrapped;
  const std::size_t inner = width > 4 ? width - 4 : 0;
  // The cursor glyph is wrapped together with the text, so it takes up a column and can move to a
  // new line by itself.
  if (inner > 0) chrome::wrap_line(input + "\u258f", inner, wrapped);
  std::vector<std::string> out;
  // A box of 4 columns or fewer has no room for text, so the cursor stands alone without the lead;
  // the result is never empty.
  if (wrapped.empty()) {
    out.emplace_back("\u258f");
    return out;
  }
  for (std::size_t i = 0; i < wrapped.size() && i < 3; ++i) out.push_back((i == 0 ? "\u276f " : "  ") + wrapped[i]);
  return out;
}

// On 24 rows by 80 columns with one shown line: width 64, left 8, height 3 (the line and two more
// rows), top 24 - 2 - 3 = 19. The box thus ends just above the two hint rows. The top is at least
// 1, which leaves a row over the box for its note.
BoxPlace notes_box_place(std::uint16_t rows, std::uint16_t cols, std::size_t shown) {
  BoxPlace p;
  p.width = static_cast<std::uint16_t>(std::clamp<int>(int(cols) - 4, 1, 64));
  p.left = static_cast<std::uint16_t>((cols - p.width) / 2);
  p.height = static_cast<std::uint16_t>(shown + 2);
  p.top = static_cast<std::uint16_t>(std::max<int>(int(rows) - 2 - int(p.height), 1));
  return p;
}

void draw_notes_box(const Detail& d, const theme::Theme& theme, std::span<proto::Cell> cells, std::uint16_t rows,
                    std::uint16_t cols) {
  if (!d.input || cols == 0 || rows == 0) return;
  // The width does not depend on the number of lines, so a first place for one line gives the wrap
  // width, and a second one, made with the real line count, gives the final height and top.
  const BoxPlace initial = notes_box_place(rows, cols, 1);
  const auto lines = notes_box_lines(*d.input, initial.width);
  const BoxPlace p = notes_box_place(rows, cols, lines.size());
  overlay_paint::Area area{p.top, p.left, p.height, p.width};
  auto ch = chrome::Chrome::make("notes", true);
  ch.close_hint = false;
  auto layout = overlay_paint::layout_lines_overlay(area, ch, lines, false, std::nullopt, std::nullopt);
  // The place worked out above decides where the box stands, whatever position the layout came
  // with.
  layout.top = p.top;
  layout.left = p.left;
  overlay_paint::draw_overlay_layout(cells, rows, cols, layout, theme);
  // The note says what Enter does here: saving notes, or sending the typed answer.
  const bool saves = !d.item.options.empty() || d.item.kind == "pin";
  const std::string note = saves ? "Enter saves \u00b7 Esc cancels" : "Enter sends \u00b7 Esc cancels";
  if (p.top == 0) return;
  const int end = int(p.left) + int(p.width) - 1;  // one column before the box's right edge
  // With the box at left 8 and 64 wide, end is 71; the note takes 25 columns, so it starts at 46
  // and its last character is in column 70.
  const int start = end - int(chrome::str_cols(note));
  backlog_style::Grid g{cells, rows, cols, theme};
  const int from = std::max(start, 0);
  std::string shown = note;
  // On a screen too narrow for the note it starts at column 0 and is cut to the columns before
  // `end`.
  if (start < 0) shown = chrome::clip_tail(note, std::size_t(end));
  if (from >= cols) return;
  const BLine line = BLine::in(backlog_style::BRole::Muted, shown);
  backlog_style::paint_bline(g, static_cast<std::uint16_t>(p.top - 1), static_cast<std::uint16_t>(from),
                             std::min<std::size_t>(line.width(), std::size_t(cols - from)), line, {});
}

bool draw_detail_at(const Desk& desk, const theme::Theme& theme, std::span<proto::Cell> cells, std::uint16_t rows,
                    std::uint16_t cols, std::uint64_t now_secs) {
  if (!desk.detail) return false;
  const Detail& d = *desk.detail;
  // Still true: the result tells whether a page is open, not whether anything was painted.
  if (cells.size() != std::size_t(rows) * cols) return true;
  const std::size_t width = page_width(cols);
  const auto lines = page_lines(d, width, now_secs);
  // Must agree with the `rows > 7` test below: with 8 rows the body gets 6 and the hint 2, with 7
  // the body takes them all and no hint is drawn.
  const std::uint16_t body_rows = rows < 8 ? rows : static_cast<std::uint16_t>(rows - 2);
  if (body_rows > 0 && cols > 0) {
    // The scroll position is clamped only for painting and is not written back; a position past
    // the end shows the last line.
    const std::size_t first = lines.empty() ? 0 : std::min(d.scroll, lines.size() - 1);
    std::vector<chrome::BodyLine> body;
    // The frame's inside width, without the minimum of 10 that page_width applies for wrapping: 5
    // columns give 3 here.
    const std::size_t pad = cols > 2 ? cols - 2u : 0u;
    for (std::size_t i = first; i < lines.size(); ++i) body.push_back(backlog_style::to_body_line(lines[i].pad_to(pad)));
    auto ch = chrome::Chrome::make("question \u00b7 " + d.item.id, true);
    ch.fit_to(pad);
    auto layout =
        overlay_paint::layout_body_overlay({0, 0, body_rows, cols}, ch, body, false, std::nullopt, std::nullopt);
    // Pins the frame to the top left corner, so that the page fills the screen down to the hint
    // rows.
    layout.top = 0;
    layout.left = 0;
    overlay_paint::draw_overlay_layout(cells, rows, cols, layout, theme);
  }
  if (rows > 7) {
    std::vector<std::string> wrapped;
    // A status takes the place of the key hint until it is cleared.
    chrome::wrap_line(d.status ? *d.status : key_hint(d), cols, wrapped);
    std::vector<BLine> hint;
    for (auto& w : wrapped) hint.push_back(BLine::in(backlog_style::BRole::Muted, std::move(w)));
    backlog_style::paint_panel(backlog_style::Grid{cells, rows, cols, theme}, static_cast<std::uint16_t>(rows - 2),
                               cols, 2, hint, false, 0);
  }
  if (d.input) draw_notes_box(d, theme, cells, rows, cols);
  return true;
}

bool draw_detail(const Desk& desk, const theme::Theme& theme, std::span<proto::Cell> cells, std::uint16_t rows,
                 std::uint16_t cols) {
  // The clock is read only here; draw_detail_at takes the time as an argument, so the ages it
  // prints follow from its inputs.
  return draw_detail_at(desk, theme, cells, rows, cols, time_text::unix_secs_or_zero(time_text::now()));
}

}  // namespace jiv::client::questions
