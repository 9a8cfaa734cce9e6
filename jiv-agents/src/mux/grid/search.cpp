// Reading and steering a pane's scrollback: block navigation, plain-text search
// and the link under a cell.

#include <algorithm>
#include <cstring>

#include "base/text/text.h"
#include "mux/grid/internal/grid.h"
#include "mux/grid/pane.h"
#include "mux/links/links.h"

namespace jiv::vt {

namespace {

using internal::GridCell;

// Folds ASCII letters only, so searching ignores case for A to Z while other letters must match
// exactly.
char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

std::u32string to_chars(std::string_view s) { return link::chars_of(s); }

}  // namespace

// Moves the view to the start of a neighbouring block. Lines are counted from the oldest stored
// line, so with 100 lines of history and the view scrolled back by 40, the top visible line is 60.
JumpOutcome Pane::block_jump(bool down) {
  std::vector<std::pair<uint64_t, uint64_t>> list;  // (start line, seq)
  for (const Block& b : blocks_) list.emplace_back(b.start_line, b.seq);
  // The open block goes last, after the finished ones, so that the newest is at the end of the
  // list.
  if (open_block_) list.emplace_back(open_block_->start_line, open_block_->seq);
  if (list.empty()) return JumpOutcome{};
  const uint64_t d = display_offset();
  const uint64_t top = history() - d;
  if (down) {
    const std::pair<uint64_t, uint64_t>* best = nullptr;
    for (const auto& e : list)
      if (e.first > top && (!best || e.first < best->first)) best = &e;
    // Already at the bottom, or no block starts below the top line: the view returns to the live
    // screen instead of staying where it is.
    if (d == 0 || !best) {
      scroll_to_bottom();
      return JumpOutcome{JumpOutcome::Kind::AtBottom, 0, 0};
    }
    scroll_to_abs(best->first);
    return JumpOutcome{JumpOutcome::Kind::Jumped, best->second, best->first};
  }
  // Going up takes the closest start above the top line. At the bottom every block qualifies, so
  // the first jump goes to the newest one, even if it starts on the visible screen. With equal
  // start lines the later entry wins.
  const std::pair<uint64_t, uint64_t>* best = nullptr;
  for (const auto& e : list)
    if ((d == 0 || e.first < top) && (!best || e.first >= best->first)) best = &e;
  // Nothing starts higher up, so the view goes to the first block in the list.
  if (!best) best = &list.front();
  scroll_to_abs(best->first);
  return JumpOutcome{JumpOutcome::Kind::Jumped, best->second, best->first};
}

std::optional<uint64_t> Pane::block_select(bool newer) {
  if (blocks_.empty()) return std::nullopt;
  // The newest block is chosen when nothing is selected yet, and also when the selected one is no
  // longer in the list.
  size_t target = blocks_.size() - 1;
  if (selected_block_) {
    for (size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].seq != *selected_block_) continue;
      // Stepping stops at both ends instead of wrapping round.
      target = newer ? std::min(i + 1, blocks_.size() - 1) : (i == 0 ? 0 : i - 1);
      break;
    }
  }
  const Block& b = blocks_[target];
  const int64_t h = history();
  auto engine_line = [&](uint64_t a) { return std::clamp<int64_t>(static_cast<int64_t>(a) - h, -h, rows_ - 1); };
  internal::Selection sel;
  sel.start_line = static_cast<uint64_t>(engine_line(b.start_line) + h);
  sel.end_line = static_cast<uint64_t>(engine_line(b.end_line) + h);
  // The selection takes in full rows, whatever the length of the output on them.
  sel.start_col = 0;
  sel.end_col = static_cast<uint16_t>(cols_ - 1);
  grid_->selection = sel;
  scroll_to_abs(b.start_line);
  selected_block_ = b.seq;
  return b.seq;
}

// Finds a block by its number, or picks one when none is given: the open block first, then the
// newest finished one. A number that is not found gives nothing and never falls back to another
// block.
std::optional<std::pair<std::string, BlockMeta>> Pane::read_block(const proto::BlockSel& sel) const {
  auto open_answer = [&]() {
    BlockMeta m;
    m.seq = open_block_->seq;
    // The output of an open block may be longer than the limit while it is still being collected,
    // so its size is checked as well as its flag.
    m.truncated = open_block_->output.size() > kCaptureLimit || open_block_->truncated;
    return std::make_pair(open_text(), m);
  };
  auto done_answer = [](const Block& b) {
    BlockMeta m;
    m.seq = b.seq;
    m.exit = b.exit;
    m.complete = true;
    m.truncated = b.truncated;
    return std::make_pair(b.text, m);
  };
  if (sel.seq) {
    if (open_block_ && open_block_->seq == *sel.seq) return open_answer();
    for (const Block& b : blocks_)
      if (b.seq == *sel.seq) return done_answer(b);
    return std::nullopt;
  }
  if (open_block_) return open_answer();
  if (!blocks_.empty()) return done_answer(blocks_.back());
  // Once marks have been seen, having no block means there is really nothing to read. Without
  // marks, the whole history down to the cursor line is returned instead and flagged as implicit.
  if (marks_seen_) return std::nullopt;
  BlockMeta m;
  m.complete = true;
  m.implicit = true;
  return std::make_pair(rows_text(-static_cast<int64_t>(history()), cursor_line()), m);
}

// Searches line by line from the oldest history to the last screen row, so the matches come out in
// order. A match cannot run across a wrapped line, and its start and end columns are both
// inclusive.
std::vector<SearchState::Match> Pane::scan_matches(std::u32string_view q) const {
  std::vector<SearchState::Match> out;
  if (q.empty()) return out;
  // The query is folded once here and the text as it is read, so both sides are compared in the
  // same form.
  std::u32string fq(q);
  for (char32_t& c : fq) c = fold(c);
  const int64_t h = history();
  const size_t len = fq.size();
  std::vector<char32_t> chars;
  std::vector<uint16_t> colmap;
  std::vector<GridCell> cells;
  bool ascii_query = true;
  // The quick path below compares single bytes, so a query with any character from 0x80 up takes
  // the slower path over cells.
  for (char32_t c : fq) ascii_query = ascii_query && c < 0x80;
  for (int64_t line = -h; line < rows_; ++line) {
    const uint64_t abs = static_cast<uint64_t>(line + h);
    if (line < 0 && ascii_query) {
      const internal::StoredLine& s = grid_->sb[static_cast<size_t>(line + h)];
      if (s.simple) {
        // One byte per column; the trimmed tail reads as spaces up to the width.
        const std::string& a = s.ascii;
        // The stored text may be shorter than the row. Reading the missing tail as spaces lets a
        // query ending in a space match at the end of the text, as it would on screen.
        const size_t width = cols_;
        auto at = [&](size_t i) -> char32_t {
          return i < a.size() ? fold(static_cast<unsigned char>(a[i])) : U' ';
        };
        if (width < len) continue;
        const char32_t first = fq[0];
        const bool letter = first >= 'a' && first <= 'z';
        size_t p = 0;
        while (p + len <= width) {
          if (first != U' ' && p < a.size()) {
            // Jump to the next byte that can start a match.
            const char* base = a.data();
            // The query is already in lower case, so a letter has to be looked for in both cases;
            // the nearer of the two hits is the next possible start.
            const void* lo = std::memchr(base + p, static_cast<int>(first), a.size() - p);
            const void* up = letter ? std::memchr(base + p, static_cast<int>(first - 32), a.size() - p) : nullptr;
            const char* hit = nullptr;
            if (lo && up) hit = std::min(static_cast<const char*>(lo), static_cast<const char*>(up));
            else hit = static_cast<const char*>(lo ? lo : up);
            // What remains of the row is only the implied spaces, where a query that starts with
            // another character cannot match.
            if (!hit) break;
            p = static_cast<size_t>(hit - base);
            if (p + len > width) break;
          } else if (first != U' ') {
            // Past the stored text there are only spaces, so the row is finished.
            break;
          }
          size_t k = 0;
          while (k < len && at(p + k) == fq[k]) ++k;
          if (k == len) {
            out.push_back({abs, static_cast<uint16_t>(p), static_cast<uint16_t>(p + len - 1)});
            // Continues behind the match, so matches do not overlap: "aa" is found twice in
            // "aaaa", not three times.
            p += len;
          } else {
            ++p;
          }
        }
        continue;
      }
    }
    // The vectors are reused from line to line to save allocations, so the two built up here have
    // to be cleared.
    grid_->cells_of(line, cells);
    chars.clear();
    colmap.clear();
    for (size_t x = 0; x < cells.size(); ++x) {
      const GridCell& c = cells[x];
      // A wide character counts once in the text. colmap keeps its real column: with one in
      // columns 0 and 1, the next character has index 1 but column 2.
      if (c.kind == internal::kSpacer) continue;
      // Hidden text is searched as spaces, just as it is shown, so a search does not reveal it.
      const bool hidden = grid_->pen_of(c.pen).hidden;
      chars.push_back(fold(hidden || c.ch == 0 ? U' ' : c.ch));
      colmap.push_back(static_cast<uint16_t>(x));
    }
    if (chars.size() < len) continue;
    size_t p = 0;
    while (p + len <= chars.size()) {
      if (std::equal(fq.begin(), fq.end(), chars.begin() + static_cast<std::ptrdiff_t>(p))) {
        out.push_back({abs, colmap[p], colmap[p + len - 1]});
        p += len;
      } else {
        ++p;
      }
    }
  }
  return out;
}

// Starts a search and returns the number of matches and the one-based position of the current one.
// An empty query or no match ends any earlier search and gives {0, 0}.
std::pair<uint32_t, uint32_t> Pane::search_open(std::string_view query) {
  const std::u32string q = to_chars(query);
  auto matches = scan_matches(q);
  if (q.empty() || matches.empty()) {
    clear_search();
    return {0, 0};
  }
  const uint64_t top = history() - display_offset();
  size_t current = matches.size() - 1;
  bool found = false;
  for (size_t i = 0; i < matches.size(); ++i)
    if (matches[i].line <= top) {
      current = i;
      found = true;
    }
  if (!found) current = matches.size() - 1;
  // Counted before the list is moved into search_.
  const auto total = static_cast<uint32_t>(matches.size());
  search_ = SearchState{q, std::move(matches), current};
  apply_current_match();
  return {total, static_cast<uint32_t>(current + 1)};
}

std::optional<std::pair<uint32_t, uint32_t>> Pane::search_step(bool next) {
  if (!search_) return std::nullopt;
  // Scans again on each step, because output since the last one may have added, moved or removed
  // matches. The old index is then cut to the new list's size before use.
  auto matches = scan_matches(search_->query);
  if (matches.empty()) {
    clear_search();
    return std::pair<uint32_t, uint32_t>{0, 0};
  }
  size_t idx = std::min(search_->current, matches.size() - 1);
  if (grid_->selection) {
    for (size_t i = 0; i < matches.size(); ++i)
      if (matches[i].line == grid_->selection->start_line) {
        idx = i;
        break;
      }
  }
  // Stays on the first or last match instead of wrapping round.
  idx = next ? std::min(idx + 1, matches.size() - 1) : (idx == 0 ? 0 : idx - 1);
  search_->matches = std::move(matches);
  search_->current = idx;
  // Reads the match from search_, so the new list and index must be stored before this call.
  apply_current_match();
  return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(search_->matches.size()), static_cast<uint32_t>(idx + 1)};
}

void Pane::apply_current_match() {
  if (!search_ || search_->current >= search_->matches.size()) return;
  const auto& m = search_->matches[search_->current];
  const int64_t h = history();
  // Keeps the selection within the lines that exist now.
  const int64_t line = std::clamp<int64_t>(static_cast<int64_t>(m.line) - h, -h, rows_ - 1);
  internal::Selection sel;
  sel.start_line = sel.end_line = static_cast<uint64_t>(line + h);
  sel.start_col = m.start;
  sel.end_col = m.end;
  grid_->selection = sel;
  // The selection now belongs to the search, so the next block_select() starts again from the
  // newest block.
  selected_block_.reset();
  scroll_to_abs(m.line);
}

// Finds the rows that make up one logical line around the given one. wrapped(l) means that row l
// continues on row l + 1, so going up asks about the row before.
WrapRegion Pane::wrap_region(int64_t line) const {
  // Bounds the walk in each direction, so that one huge line cannot make a lookup slow. At 80
  // columns this is 51 + 2 = 53 rows.
  const int64_t n = 4096 / std::max<int64_t>(cols_, 1) + 2;
  const int64_t h = history();
  WrapRegion r;
  int64_t first = line, steps = 0;
  while (steps < n && first - 1 >= -h && grid_->wrapped(first - 1)) {
    --first;
    ++steps;
  }
  r.first = first;
  // True if the line goes on above the point where the walk stopped, so the caller knows that its
  // text would be incomplete.
  r.cut_top = first - 1 >= -h && grid_->wrapped(first - 1);
  int64_t last = line;
  steps = 0;
  while (steps < n && last < rows_ - 1 && grid_->wrapped(last)) {
    ++last;
    ++steps;
  }
  r.last = last;
  r.cut_bottom = last != rows_ - 1 && grid_->wrapped(last);
  return r;
}

std::optional<LinkSpan> Pane::link_span(uint16_t row, uint16_t col, const std::filesystem::path& dir) const {
  col = std::min<uint16_t>(col, static_cast<uint16_t>(cols_ - 1));
  row = std::min<uint16_t>(row, static_cast<uint16_t>(rows_ - 1));
  const int64_t d = display_offset();
  // Turns a row of the view into a row of the pane; scrolled back by 5, view row 2 is history row
  // -3.
  const int64_t pline = row - d;
  const WrapRegion reg = wrap_region(pline);

  // The logical text of the region, with each character's position.
  std::u32string text;
  std::vector<std::pair<uint16_t, int64_t>> pos;
  // Index in text of the character under the pointer. It stays empty if the pointer is on the
  // second half of a wide character, since spacers are skipped.
  std::optional<size_t> j;
  std::vector<GridCell> cells;
  // A region that was cut could give half a link, so its text is not searched. Hyperlinks set by
  // the program are still followed, as they do not depend on the text.
  const bool have_text = !reg.cut_top && !reg.cut_bottom;
  if (have_text) {
    for (int64_t l = reg.first; l <= reg.last; ++l) {
      grid_->cells_of(l, cells);
      for (size_t x = 0; x < cells.size(); ++x) {
        const GridCell& c = cells[x];
        if (c.kind == internal::kSpacer) continue;
        if (l == pline && x == col) j = text.size();
        text.push_back(grid_->pen_of(c.pen).hidden || c.ch == 0 ? U' ' : c.ch);
        pos.emplace_back(static_cast<uint16_t>(x), l);
      }
    }
  }
  // Gives the view cells for characters start up to but not including end, and leaves out those
  // that are scrolled out of sight.
  auto visible = [&](size_t start, size_t end) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (size_t k = start; k < end && k < pos.size(); ++k) {
      const int64_t r = pos[k].second + d;
      if (r >= 0 && r < rows_) out.emplace_back(static_cast<uint16_t>(r), pos[k].first);
    }
    return out;
  };

  if (have_text && j) {
    auto contains = [&](size_t s, size_t e) { return *j >= s && *j < e; };
    // A plain search for the prefix comes first, so that the costlier matching runs only on lines
    // that can contain such a token.
    if (text.find(U"jvmail-") != std::u32string::npos) {
      if (auto m = link::find_mail_message(text); m && contains(m->start, m->end))
        return LinkSpan{"jiv-message:" + m->text, visible(m->start, m->end)};
      if (auto s = link::find_mail_sender(text); s && link::is_handle_name(s->handle) && contains(s->start, s->end))
        return LinkSpan{"jiv-sender:" + s->handle, visible(s->start, s->end)};
      size_t from = 0;
      while (auto t = link::find_jvmail_token(text, from)) {
        // Tokens are found from left to right, so once one starts behind the pointer no later one
        // can contain it.
        if (t->start > *j) break;
        if (contains(t->start, t->end)) return LinkSpan{"jiv-message:" + t->text, visible(t->start, t->end)};
        from = t->end;
      }
    }
    if (text.find(U'@') != std::u32string::npos) {
      size_t from = 0;
      while (auto t = link::find_handle_token(text, from)) {
        if (t->start > *j) break;
        if (contains(t->start, t->end)) return LinkSpan{"jiv-handle:" + t->text, visible(t->start, t->end)};
        from = t->end;
      }
    }
  }

  // An OSC 8 hyperlink under the pointer decides on its own.
  grid_->cells_of(pline, cells);
  // Link numbers start at one, with zero for no link, hence the minus one when reading the table.
  const uint32_t here = grid_->pen_of(cells[col].pen).link;
  if (here) {
    const auto& target = grid_->links[here - 1];
    // Returns at once, so a target that cannot be opened is not replaced by a link guessed from
    // the visible text.
    if (!link::is_openable(target.uri)) return std::nullopt;
    auto same = [&](const GridCell& c) { return grid_->pen_of(c.pen).link == here; };
    std::vector<std::pair<int64_t, std::pair<int, int>>> spans;  // line, [from, to]
    int left = col, right = col;
    while (left > 0 && same(cells[left - 1])) --left;
    while (right + 1 < cols_ && same(cells[right + 1])) ++right;
    std::vector<std::pair<int64_t, std::pair<int, int>>> above, below;
    std::vector<GridCell> other;
    // Upward, while each line was covered to its first column.
    int64_t l = pline;
    int reach = left;
    // Goes up a row only if the link reaches column 0 here, the row above wraps into this one, and
    // its last cell has the same link. Two separate uses of a link on neighbouring rows are
    // therefore not joined.
    while (reach == 0 && reg.first < l) {
      grid_->cells_of(l - 1, other);
      if (!grid_->wrapped(l - 1) || !same(other[cols_ - 1])) break;
      int from = cols_ - 1;
      while (from > 0 && same(other[from - 1])) --from;
      above.push_back({l - 1, {from, cols_ - 1}});
      reach = from;
      --l;
    }
    l = pline;
    reach = right;
    // The same walk downwards: the link must fill the row to its last column and go on in the
    // first cell of the next.
    while (reach == cols_ - 1 && l < reg.last) {
      grid_->cells_of(l + 1, other);
      if (!grid_->wrapped(l) || !same(other[0])) break;
      int to = 0;
      while (to + 1 < cols_ && same(other[to + 1])) ++to;
      below.push_back({l + 1, {0, to}});
      reach = to;
      ++l;
    }
    // The rows above were collected from the nearest upwards; reversing them puts all the cells in
    // reading order.
    std::reverse(above.begin(), above.end());
    spans = above;
    spans.push_back({pline, {left, right}});
    spans.insert(spans.end(), below.begin(), below.end());
    LinkSpan out{target.uri, {}};
    for (const auto& [line, range] : spans) {
      const int64_t r = line + d;
      if (r < 0 || r >= rows_) continue;
      for (int x = range.first; x <= range.second; ++x)
        out.cells.emplace_back(static_cast<uint16_t>(r), static_cast<uint16_t>(x));
    }
    return out;
  }

  if (!have_text || !j) return std::nullopt;
  // Addresses in the text come after the special tokens and hyperlinks. The one under the pointer
  // decides: if it cannot be opened, the answer is nothing and paths are not tried.
  for (const auto& [s, e] : link::find_urls(text)) {
    if (*j < s || *j >= e) continue;
    std::string url;
    for (size_t k = s; k < e; ++k) text::append_utf8(url, text[k]);
    if (!link::is_openable(url)) return std::nullopt;
    return LinkSpan{url, visible(s, e)};
  }
  // Paths are the last resort, looked up with the directory passed in by the caller.
  for (const auto& p : link::find_paths(text, dir))
    if (*j >= p.start && *j < p.end) return LinkSpan{p.uri, visible(p.start, p.end)};
  return std::nullopt;
}

}  // namespace jiv::vt
