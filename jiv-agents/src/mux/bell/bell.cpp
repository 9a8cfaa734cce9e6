/*
 * Runs a bell button and a side panel of four tabs that show questions beside announcements
 * fetched as JSON. maybe_kick hands out a generation, fetch_task gathers and posts the result, and
 * apply stores it only if the generation still matches; open and close raise it to drop older
 * fetches. The row list is rebuilt from state on demand, and the selection is an index into it, so
 * keys, hits and drawing agree only when given the same width and time. Input also moves a saved
 * mark of the newest announcement seen. Questions are only read here; clearing them is left to the
 * caller through a flag.
 */
#include "mux/bell/bell.h"

#include <algorithm>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mux/settings/view_store.h"
#include "mux/view/width.h"

namespace jiv::client::bell {

namespace {

// Returns a pointer into `a`, so it holds only while `a` lives unchanged. A value that is not an
// object is treated like one without the key.
const Json* member(const Json& a, const char* key) {
  if (!a.is_object()) return nullptr;
  const auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

// A member of another type counts as missing, so get never meets a non-string and does not throw.
std::optional<std::string> text_member(const Json& a, const char* key) {
  const Json* v = member(a, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Gives milliseconds since the epoch, the unit of the `now_ms` passed around here, or none when
// the text does not parse.
std::optional<int64_t> ms_of_text(std::string_view text) {
  const auto t = time_text::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

std::optional<int64_t> ms_member(const Json& a, const char* key) {
  const auto text = text_member(a, key);
  return text ? ms_of_text(*text) : std::nullopt;
}

// The boolean `system`, or none when it is missing or not a boolean.
std::optional<bool> system_of(const Json& a) {
  const Json* v = member(a, "system");
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Null covers a payload not yet fetched, one that is not an object, and one whose list is missing
// or not an array. Callers treat these alike.
const Json* announcements_of(const std::optional<Json>& payload) {
  if (!payload || !payload->is_object()) return nullptr;
  const Json* list = member(*payload, "announcements");
  return list && list->is_array() ? list : nullptr;
}

// The 4 is the two columns before a row's text plus the two-space indent of body lines. On a
// 120-column screen this gives 48 - 4 = 44, so a full line ends at the panel's edge. The sum is
// done in int because 3 columns would give -1, which becomes 1.
uint16_t wrap_width(uint16_t cols) {
  const int p = std::min<int>(cols, 48) - 4;
  return static_cast<uint16_t>(std::max(1, p));
}

Row note(std::string text) { return Row{Row::Kind::Note, std::move(text), 0}; }

constexpr std::string_view kBar = "\u2582\u2582\u2582\u2582\u2582\u2582\u2582\u2582\u2582\u2582";
// Stands in for a tab's count that is not known yet.
constexpr std::string_view kUnknown = "\u2026";
constexpr std::string_view kBellGlyph = "\uf0f3";

// A failed fold matters only while the index is not loaded either. Rows test this before the
// loading state, so a failure replaces the loading note.
bool questions_stale(const Questions& q) { return q.fold_failed && !q.index_loaded; }
std::string stale_note(const Questions& q) {
  return "stale: " + q.error.value_or("read failed") + " \u00b7 showing the last read";
}

// The digits are strings because each takes several bytes in UTF-8. 12 becomes "¹²".
std::string superscript(size_t n) {
  static constexpr std::string_view kDigits[] = {"\u2070", "\u00b9", "\u00b2", "\u00b3", "\u2074",
                                                 "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
  std::string digits = std::to_string(n), out;
  for (char d : digits) out += kDigits[d - '0'];
  return out;
}

// Unread questions count as 0, which leaves the number off the button.
size_t ready_open(const Questions& q) {
  if (!q.merged) return 0;
  return static_cast<size_t>(
      std::count_if(q.merged->begin(), q.merged->end(), [](const Question& x) { return is_open(x) && x.ready; }));
}

}  // namespace

// The list can shrink when data changes or an announcement expires, so the index is pulled back to
// the last row: 7 in a list of 5 becomes 4, and an empty list gives 0.
void clamp_selection(Bell& b, const Questions& q, uint16_t cols, int64_t now_ms) {
  const size_t n = rows(b, q, cols, now_ms).size();
  b.selection = n == 0 ? 0 : std::min(b.selection, n - 1);
}

namespace {

// Only raises a flag for the caller to act on. A repeat while a clear is in flight is dropped, so
// it does not queue a second one.
void request_clear(Bell& b) {
  if (!b.clear_in_flight) b.clear_requested = true;
}

// Opening a question is returned as an outcome carrying its id, while clearing goes through the
// bell's flag. Headers, notes and announcements can be selected but do nothing.
Outcome act_on_row(Bell& b, const Row& r) {
  if (r.kind == Row::Kind::Question) return Outcome{Outcome::Kind::OpenDetail, r.text};
  if (r.kind == Row::Kind::ClearAnswered) request_clear(b);
  return {};
}

// The old index belongs to the other tab's list, so it goes back to the top.
void select_tab(Bell& b, Tab t) {
  b.tab = t;
  b.selection = 0;
}

// The tabs start four columns into the panel. On 120 columns the panel begins at 72 and the tabs
// at 76; below 48 the panel begins at 0, so they start at 4.
uint16_t tabs_x0(uint16_t cols) { return cols < 48 ? 4 : static_cast<uint16_t>(cols - 44); }

}  // namespace

// An entry whose state still reads open is not open once it is settled.
bool is_open(const Question& q) { return q.state == "open" && !q.settled; }

// ---- rows

std::optional<int64_t> timestamp_of(const Json& a) { return ms_member(a, "ts"); }

// A missing or unreadable expiry means the announcement stays. One that expires exactly at
// `now_ms` is already gone.
bool standing(const Json& a, int64_t now_ms) {
  const auto expires = ms_member(a, "expires");
  return !expires || now_ms < *expires;
}

// Digits are masked so that repeats of one message with different numbers compare equal: "3 jobs
// failed" and "5 jobs failed" both become "# jobs failed". The number of digits still counts, so
// "12 jobs failed" is a different subject.
std::string subject_of(const Json& a) {
  std::string s = text_member(a, "summary").value_or("");
  for (char& c : s)
    if (c >= '0' && c <= '9') c = '#';
  return s;
}

// Keeps one announcement per subject, in the place where the subject first appeared, and swaps in
// a newer one when it comes. On equal times the earlier entry stays, and one without a readable
// time does not replace another. The pointers still refer to the caller's values.
std::vector<const Json*> deduped(const std::vector<const Json*>& list) {
  std::vector<const Json*> out;
  std::vector<std::string> subjects;
  for (const Json* a : list) {
    const std::string s = subject_of(*a);
    const auto at = std::find(subjects.begin(), subjects.end(), s);
    if (at == subjects.end()) {
      subjects.push_back(s);
      out.push_back(a);
      continue;
    }
    // A reference to the slot, so the assignment below replaces the entry where it stands instead
    // of appending.
    const Json*& kept = out[static_cast<size_t>(at - subjects.begin())];
    const auto mine = timestamp_of(*a), theirs = timestamp_of(*kept);
    if (mine && (!theirs || *mine > *theirs)) kept = a;
  }
  return out;
}

// The result points into `payload` and must not outlive it or be kept across an apply that
// replaces it.
Split split_announcements(const std::optional<Json>& payload, int64_t now_ms) {
  Split s;
  const Json* list = announcements_of(payload);
  if (!list) return s;
  std::vector<const Json*> all, others, system;
  for (const Json& a : *list) {
    if (!standing(a, now_ms)) continue;
    all.push_back(&a);
    const auto sys = system_of(a);
    // The flag has three states. An entry without a boolean `system` joins neither of these lists
    // and appears only in `all`. Duplicates are removed in each list separately.
    if (sys == std::optional<bool>(true)) system.push_back(&a);
    if (sys == std::optional<bool>(false)) others.push_back(&a);
  }
  s.all = deduped(all);
  s.announcements = deduped(others);
  s.system = deduped(system);
  return s;
}

// Each control character, line breaks included, becomes one blank, so the body reaches wrap_line
// as a single line and breaks only by width.
std::string wrap_body(std::string_view body) {
  std::u32string cps = chrome::code_points(body);
  std::string out;
  for (char32_t c : cps) text::append_utf8(out, c < 32 || (c >= 127 && c <= 159) ? U' ' : c);
  return out;
}

// Adds the headline row, then the body and the expiry as notes. `width` is the whole screen's
// width, which wrap_width reduces to the panel's. The expiry is printed as it was given, whether
// or not it parses.
void push_announcement(std::vector<Row>& rows, const Json& a, uint16_t width) {
  const std::string gear = system_of(a) == std::optional<bool>(true) ? "\u2699 " : "";
  const std::string from = text_member(a, "from").value_or("system");
  rows.push_back(Row{Row::Kind::Announcement, gear + from + ": " + text_member(a, "summary").value_or(""), 0});
  if (const auto body = text_member(a, "body"); body && !body->empty()) {
    std::vector<std::string> lines;
    chrome::wrap_line(wrap_body(*body), wrap_width(width), lines);
    for (auto& line : lines) rows.push_back(note("  " + line));
  }
  if (const auto expires = text_member(a, "expires")) rows.push_back(note("  expires " + *expires));
}

// Ready questions come first, and the stable partition keeps the merged order within both halves.
// The pointers refer into `merged`.
std::vector<const Question*> question_rows(const std::vector<Question>& merged) {
  std::vector<const Question*> out;
  for (const auto& q : merged)
    if (is_open(q)) out.push_back(&q);
  std::stable_partition(out.begin(), out.end(), [](const Question* q) { return q->ready; });
  return out;
}

// Rows are grouped per entry before sorting so that an announcement's body and expiry notes travel
// with its headline.
std::vector<Row> all_rows(const std::vector<Question>* merged, const std::vector<const Json*>& announcements,
                          uint16_t width) {
  std::vector<std::pair<int64_t, std::vector<Row>>> groups;
  if (merged)
    for (const auto& q : *merged)
      if (is_open(q)) groups.push_back({ms_of_text(q.created_at).value_or(0), {Row{Row::Kind::Question, q.id, 0}}});
  for (const Json* a : announcements) {
    std::vector<Row> rows;
    push_announcement(rows, *a, width);
    groups.push_back({timestamp_of(*a).value_or(0), std::move(rows)});
  }
  // Newest first. Entries without a readable time were given 0 and so sink below current ones.
  // Being stable, the sort leaves questions ahead of announcements of the same time, as they were
  // added first.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<Row> out;
  for (auto& g : groups)
    for (auto& r : g.second) out.push_back(std::move(r));
  return out;
}

// Spans are half open with one blank column between them: a five-character label at 76 covers 76
// to 80, and the next starts at 82. A longer count shifts the tabs after it, so painting and hit
// testing must use the same counts.
std::vector<TabSpan> tab_spans(const std::array<std::string, 4>& counts, uint16_t x0) {
  std::vector<TabSpan> out;
  uint16_t x = x0;
  for (size_t i = 0; i < kTabs.size(); ++i) {
    const std::string label = std::string(kTabNames[i]) + " " + counts[i];
    const auto chars = static_cast<uint16_t>(chrome::code_points(label).size());
    out.push_back(TabSpan{kTabs[i], x, static_cast<uint16_t>(x + chars)});
    x = static_cast<uint16_t>(x + chars + 1);
  }
  return out;
}

// ---- the panel

Bell make(std::filesystem::path prefs) {
  Bell b;
  // The mark has to be read before `prefs` is moved away on the next line.
  b.seen_mark = view_store::bell_seen_at(view_store::read_raw(prefs));
  b.prefs = std::move(prefs);
  return b;
}

// Returns the generation to fetch for, or none when the panel has no width, a fetch is running or
// the last one began too recently. The interval runs from the start of a fetch, so a failed one
// waits as long as a good one.
std::optional<uint64_t> maybe_kick(Bell& b, uint16_t panel_w, Instant now) {
  if (panel_w == 0 || b.in_flight) return std::nullopt;
  if (b.last_fetch && now - *b.last_fetch < kFetchEvery) return std::nullopt;
  b.in_flight = true;
  b.last_fetch = now;
  return b.generation;
}

// Takes no Bell: the generation travels with the result so that apply can judge whether it is
// still wanted.
void fetch_task(uint64_t generation, const std::function<GatherResult()>& gather,
                const std::function<void(uint64_t, GatherResult)>& post) {
  post(generation, gather());
}

void apply(Bell& b, const Questions& q, uint64_t generation, GatherResult result, uint16_t cols, int64_t now_ms) {
  // Cleared before the generation check, since a dropped result must still let maybe_kick start
  // the next fetch.
  b.in_flight = false;
  if (generation != b.generation) return;
  if (auto* e = std::get_if<std::string>(&result)) {
    // The older payload stays in place, so the announcement tabs go on showing it with a stale
    // note.
    b.error = std::move(*e);
  } else {
    b.payload = std::move(std::get<Json>(result));
    b.error.reset();
    // Without a readable mark, one announcement with a time is enough to count as unseen. The test
    // runs over the raw list, so expired and repeated entries count too.
    const auto mark = b.seen_mark ? ms_of_text(*b.seen_mark) : std::nullopt;
    b.unseen = false;
    if (const Json* list = announcements_of(b.payload))
      for (const Json& a : *list)
        if (const auto ts = timestamp_of(a); ts && (!mark || *ts > *mark)) b.unseen = true;
  }
  clamp_selection(b, q, cols, now_ms);
}

// Raising the generation makes apply drop a fetch begun earlier, and clearing last_fetch lifts the
// waiting interval. A fetch still in flight holds back the next one until its result reaches
// apply.
uint64_t open(Bell& b) {
  b.open = true;
  ++b.generation;
  b.last_fetch.reset();
  mark_seen(b);
  return b.generation;
}

void close(Bell& b) {
  b.open = false;
  ++b.generation;
}

// Moves the mark to the newest announcement with a readable time; on a tie the later one in the
// list is taken. With no such entry the unseen flag stays as it was.
void mark_seen(Bell& b) {
  const Json* list = announcements_of(b.payload);
  if (!list) return;
  const Json* newest = nullptr;
  std::optional<int64_t> newest_ms;
  for (const Json& a : *list)
    if (const auto ts = timestamp_of(a); ts && (!newest_ms || *ts >= *newest_ms)) {
      newest = &a;
      newest_ms = ts;
    }
  if (!newest) return;
  // The `ts` text must exist here, because `newest` is set only after its time was parsed from it.
  const std::string mark = *text_member(*newest, "ts");
  b.unseen = false;
  // Keys and clicks both come through here, so an unchanged mark returns before the preferences
  // are written again.
  if (b.seen_mark == mark) return;
  b.seen_mark = mark;
  view_store::save_members(b.prefs, {{view_store::Member::bell_seen_at, Json(mark)}});
}

// The single source of the panel's lines for the current tab. Notes and headers are rows too and
// take up indexes, so a change here shifts what the selection and clicks refer to.
std::vector<Row> rows(const Bell& b, const Questions& q, uint16_t cols, int64_t now_ms) {
  std::vector<Row> out;
  const Split split = split_announcements(b.payload, now_ms);
  switch (b.tab) {
    case Tab::All: {
      if (questions_stale(q))
        out.push_back(note(stale_note(q)));
      else if (!q.merged)
        out.push_back(note("loading questions..."));
      auto entries = all_rows(q.merged ? &*q.merged : nullptr, split.all, cols);
      // Emptiness is claimed only once questions have been read without a stale error; otherwise
      // the note above already tells the state.
      if (entries.empty() && q.merged && !questions_stale(q)) out.push_back(note("nothing here"));
      for (auto& r : entries) out.push_back(std::move(r));
      break;
    }
    case Tab::Questions: {
      if (questions_stale(q)) {
        out.push_back(note(stale_note(q)));
      } else if (!q.merged) {
        out.push_back(note("loading questions..."));
        out.push_back(note(std::string(kBar)));
      } else if (q.refreshing) {
        out.push_back(note("refreshing..."));
      }
      // Announcements do not appear on this tab, so without questions the notes above are the
      // whole list.
      if (!q.merged) break;
      const auto open_list = question_rows(*q.merged);
      for (const Question* x : open_list) out.push_back(Row{Row::Kind::Question, x->id, 0});
      if (open_list.empty()) out.push_back(note("no open questions"));
      // Answered means settled. A question that is neither open nor settled is in neither list.
      std::vector<const Question*> answered;
      for (const auto& x : *q.merged)
        if (x.settled) answered.push_back(&x);
      if (!answered.empty()) {
        out.push_back(Row{Row::Kind::Header, "Answered (" + std::to_string(answered.size()) + ")", 0});
        for (const Question* x : answered) out.push_back(Row{Row::Kind::Question, x->id, 0});
        // The count travels in the row for its label. This row is also what the `c` key looks for,
        // so it must be there whenever clearing should be possible.
        out.push_back(Row{Row::Kind::ClearAnswered, {}, answered.size()});
      }
      break;
    }
    case Tab::Announcements:
    case Tab::System: {
      const auto& list = b.tab == Tab::System ? split.system : split.announcements;
      for (const Json* a : list) push_announcement(out, *a, cols);
      if (list.empty()) out.push_back(note("nothing here"));
      // After a failed fetch, earlier data is still listed and marked stale. Without a payload the
      // note tells a failure from a first fetch still awaited.
      if (b.error && b.payload) {
        out.push_back(note("stale: " + *b.error));
      } else if (!b.payload) {
        if (b.error) {
          out.push_back(note("unavailable: " + *b.error));
        } else {
          out.push_back(note("loading announcements..."));
          out.push_back(note(std::string(kBar)));
        }
      }
      break;
    }
  }
  return out;
}

// Counts are taken after duplicates are removed. Two open questions, three other announcements and
// one system entry give 6, 2, 3 and 1. Without an announcement list the four counts are unknown;
// unread questions add 0 to the total and leave only their own count unknown.
std::array<std::string, 4> tab_counts(const Bell& b, const Questions& q, int64_t now_ms) {
  const std::string unknown(kUnknown);
  if (!announcements_of(b.payload)) return {unknown, unknown, unknown, unknown};
  const Split split = split_announcements(b.payload, now_ms);
  size_t system = 0;
  for (const Json* a : split.all)
    if (system_of(*a) == std::optional<bool>(true)) ++system;
  const size_t others = split.all.size() - system;
  std::optional<size_t> open_count;
  if (q.merged) open_count = static_cast<size_t>(std::count_if(q.merged->begin(), q.merged->end(), is_open));
  return {std::to_string(open_count.value_or(0) + others + system),
          open_count ? std::to_string(*open_count) : unknown, std::to_string(others), std::to_string(system)};
}

Outcome keys(Bell& b, const Questions& q, std::string_view folded, uint16_t cols, int64_t now_ms) {
  mark_seen(b);
  Outcome out;
  // Rows are rebuilt for each key because the one before may have changed the tab. Once a key
  // closes the panel, the rest of the input is dropped.
  for (const char k : folded) {
    if (!b.open) break;
    const auto list = rows(b, q, cols, now_ms);
    switch (k) {
      // The enum's value serves as an index into kTabs, so both must keep the same order. From the
      // last tab, (3 + 1) % 4 leads back to the first.
      case '\t': select_tab(b, kTabs[(static_cast<size_t>(b.tab) + 1) % kTabs.size()]); break;
      case '1':
      case '2':
      case '3':
      case '4': select_tab(b, kTabs[static_cast<size_t>(k - '1')]); break;
      case 'j':
        if (!list.empty() && b.selection + 1 < list.size()) ++b.selection;
        break;
      case 'k':
        if (b.selection > 0) --b.selection;
        break;
      case '\r':
      case '\n':
        // An outcome is replaced only by another real one, so a later Enter on a note does not
        // lose a question already chosen in the same input.
        if (b.selection < list.size())
          if (auto o = act_on_row(b, list[b.selection]); o.kind != Outcome::Kind::None) out = std::move(o);
        break;
      case 'c':
        // The clear row exists only on the Questions tab with answered entries, so the key does
        // nothing elsewhere.
        if (std::any_of(list.begin(), list.end(), [](const Row& r) { return r.kind == Row::Kind::ClearAnswered; }))
          request_clear(b);
        break;
      case '\x1b':
      case 'q':
      case 'B': close(b); break;
      default: break;
    }
  }
  return out;
}

std::string button_label(const Bell& b, const Questions& q) {
  std::string label(kBellGlyph);
  if (const size_t n = ready_open(q); n != 0) label += superscript(n);
  if (b.unseen) label += "\u2022";
  return label;
}

// The range is half open and leaves the screen's last column free: a label 3 wide on 120 columns
// gives 116 to 119. int arithmetic with a floor of 0 handles a screen narrower than the label.
std::pair<uint16_t, uint16_t> button_range(const Bell& b, const Questions& q, uint16_t cols) {
  const int w = static_cast<int>(chrome::str_cols(button_label(b, q)));
  const int end = std::max(0, int(cols) - 1);
  return {static_cast<uint16_t>(std::max(0, end - w)), static_cast<uint16_t>(end)};
}

bool button_at(const Bell& b, const Questions& q, uint16_t cols, uint16_t row, uint16_t col) {
  const auto [from, to] = button_range(b, q, cols);
  return row == 0 && col >= from && col < to;
}

namespace {

// Writes `s` from column `col` of `row`, clipped before column `end`, in `style`.
// Controls show as blanks; a wide character that would cross `end` is left out.
uint16_t put(proto::Frame& g, uint16_t row, uint16_t col, uint16_t end, std::string_view s, const theme::CellStyle& st) {
  if (row >= g.rows) return col;
  end = std::min(end, g.cols);
  for (char32_t c : chrome::code_points(s)) {
    if (c < 32 || (c >= 127 && c <= 159)) c = U' ';
    const auto w = static_cast<uint16_t>(chrome::char_cols(c));
    // Checked before writing and against an `end` already limited to the grid, which is what keeps
    // the second cell of a wide character inside the row.
    if (col + w > end) break;
    proto::Cell& cell = g.cells[size_t(row) * g.cols + col];
    cell = proto::Cell{c, st.fg, st.bg, st.flags};
    if (w == 2) g.cells[size_t(row) * g.cols + col + 1] = proto::Cell{U' ', st.fg, st.bg,
                                                                       uint8_t(st.flags | proto::cell_flags::wide_spacer)};
    col = static_cast<uint16_t>(col + w);
  }
  return col;
}

// The row carries just the question's id, so its title is looked up when painting. An unknown id
// or an empty title falls back to the id.
std::string row_text(const Row& r, const Questions& q) {
  switch (r.kind) {
    case Row::Kind::Question: {
      std::string title;
      if (q.merged)
        for (const auto& x : *q.merged)
          if (x.id == r.text) {
            title = x.title;
            break;
          }
      return "? " + (title.empty() ? r.text : title);
    }
    case Row::Kind::ClearAnswered: return "Clear all " + std::to_string(r.count) + " answered";
    case Row::Kind::Announcement: return "\u2022 " + r.text;
    default: return r.text;
  }
}

theme::CellStyle row_style(const Row& r, const theme::Theme& t) {
  using RK = theme::RoleKind;
  theme::CellStyle s;
  switch (r.kind) {
    case Row::Kind::Header:
    case Row::Kind::ClearAnswered:
      s = theme::cell_style(RK::Accent, t);
      s.flags |= proto::cell_flags::bold;
      return s;
    case Row::Kind::Question:
      s = theme::cell_style(RK::Body, t);
      s.flags |= proto::cell_flags::bold;
      return s;
    case Row::Kind::Announcement: return theme::cell_style(RK::Body, t);
    case Row::Kind::Note: return theme::cell_style(RK::Muted, t);
  }
  return s;
}

// The first list line and how many lines the list shows on a screen `rows` tall.
std::pair<uint16_t, size_t> list_lines(uint16_t rows) { return {1, rows > 2 ? size_t(rows - 2) : 0}; }

// Scrolls just enough to keep the selection on the last visible line: with 10 lines and selection
// 12 the list starts at row 3. Drawing and hit testing share this, so a click lands on the row
// that is shown.
size_t list_scroll(size_t selection, size_t shown) { return shown == 0 || selection < shown ? 0 : selection - shown + 1; }

}  // namespace

// The size check matters because put indexes the cells by rows and columns. draw blanks the
// panel's top line, so with the panel open the button has to be painted after it.
void paint_button(const Bell& b, const Questions& q, proto::Frame& grid, const theme::Theme& t) {
  if (grid.rows == 0 || grid.cells.size() != size_t(grid.rows) * grid.cols) return;
  const auto [from, to] = button_range(b, q, grid.cols);
  put(grid, 0, from, to, button_label(b, q), theme::cell_style(theme::RoleKind::Accent, t));
}

uint16_t panel_width(uint16_t cols) { return std::min<uint16_t>(cols, 48); }

std::optional<Hit> hit(const Bell& b, const Questions& q, uint16_t rows_n, uint16_t cols, uint16_t row, uint16_t col,
                       int64_t now_ms) {
  // The button comes first because it works with the panel closed and lies over the panel's top
  // line when it is open.
  if (button_at(b, q, cols, row, col)) return Hit{Hit::Kind::Button, Tab::All, 0};
  if (!b.open || rows_n == 0 || row >= rows_n || col >= cols) return std::nullopt;
  const uint16_t left = static_cast<uint16_t>(cols - panel_width(cols));
  if (col < left) return std::nullopt;
  if (row == 0) {
    for (const auto& s : tab_spans(tab_counts(b, q, now_ms), tabs_x0(cols)))
      if (col >= s.from && col < s.to) return Hit{Hit::Kind::Tab, s.tab, 0};
    return Hit{Hit::Kind::Inert, Tab::All, 0};
  }
  // The help line and the left border belong to the panel, so clicks there are taken but do
  // nothing. Blank space below the last row gives none instead.
  if (row + 1 == rows_n || col == left) return Hit{Hit::Kind::Inert, Tab::All, 0};
  const auto list = rows(b, q, cols, now_ms);
  const auto [first, shown] = list_lines(rows_n);
  // With 24 screen rows the list shows 22 lines. Selection 25 scrolls it to row 4, so a click on
  // screen row 3 means 4 + (3 - 1) = 6.
  const size_t at = list_scroll(b.selection, shown) + (row - first);
  if (at >= list.size()) return std::nullopt;
  return Hit{Hit::Kind::Row, Tab::All, at};
}

Outcome apply_hit(Bell& b, const Questions& q, const Hit& h, uint16_t cols, int64_t now_ms) {
  mark_seen(b);
  switch (h.kind) {
    case Hit::Kind::Button:
      if (b.open)
        close(b);
      else
        open(b);
      return {};
    case Hit::Kind::Tab: select_tab(b, h.tab); return {};
    case Hit::Kind::Row: {
      const auto list = rows(b, q, cols, now_ms);
      // The list is built again here and may have shrunk since the hit was computed, so the index
      // is checked once more.
      if (h.row >= list.size()) return {};
      b.selection = h.row;
      return act_on_row(b, list[h.row]);
    }
    case Hit::Kind::Inert: return {};
  }
  return {};
}

// Paints over the right part of the grid: blanks and border first, then the tabs, the help line
// and the visible rows. A grid whose cells do not match its size is left untouched.
void draw(const Bell& b, const Questions& q, proto::Frame& grid, const theme::Theme& t, int64_t now_ms) {
  if (!b.open || grid.rows == 0 || grid.cols == 0 || grid.cells.size() != size_t(grid.rows) * grid.cols) return;
  using RK = theme::RoleKind;
  const uint16_t cols = grid.cols, width = panel_width(cols), left = static_cast<uint16_t>(cols - width);
  const auto body = theme::cell_style(RK::Body, t), accent = theme::cell_style(RK::Accent, t),
             dim = theme::cell_style(RK::Muted, t);
  for (uint16_t r = 0; r < grid.rows; ++r) {
    // A wide character cut by the border loses its left half too.
    if (left > 0) {
      proto::Cell& before = grid.cells[size_t(r) * cols + left - 1];
      if (chrome::char_cols(before.c) == 2) before.c = U' ';
    }
    for (uint16_t c = left; c < cols; ++c) grid.cells[size_t(r) * cols + c] = proto::Cell{U' ', body.fg, body.bg, 0};
    put(grid, r, left, cols, "\u2502", accent);
  }
  put(grid, 0, static_cast<uint16_t>(left + 2), cols, kBellGlyph, accent);
  for (const auto& s : tab_spans(tab_counts(b, q, now_ms), tabs_x0(cols))) {
    const size_t i = static_cast<size_t>(s.tab);
    const std::string label = std::string(kTabNames[i]) + " " + tab_counts(b, q, now_ms)[i];
    put(grid, 0, std::max<uint16_t>(s.from, static_cast<uint16_t>(left + 1)), cols, label,
        s.tab == b.tab ? accent : dim);
  }
  // On a one-line screen row 0 already holds the tabs, so the help line is left out.
  if (grid.rows > 1)
    put(grid, static_cast<uint16_t>(grid.rows - 1), static_cast<uint16_t>(left + 2), cols,
        "1-4/Tab tab \u00b7 j/k move \u00b7 Enter open \u00b7 c clear \u00b7 q close", dim);
  auto list = rows(b, q, cols, now_ms);
  if (list.empty()) list.push_back(note("nothing here"));
  const auto [first, shown] = list_lines(grid.rows);
  const size_t scroll = list_scroll(b.selection, shown);
  for (size_t i = 0; i < shown && scroll + i < list.size(); ++i) {
    const size_t at = scroll + i;
    const auto r = static_cast<uint16_t>(first + i);
    auto style = row_style(list[at], t);
    if (at == b.selection) {
      const auto sel = theme::cell_style(RK::Selected, t);
      style.bg = sel.bg;
      style.fg = sel.fg;
      style.flags |= sel.flags;
      // The whole line is filled first so that the highlight reaches past the text to the panel's
      // edge. The selection's flags were added to the row's own, so a bold row stays bold.
      for (uint16_t c = static_cast<uint16_t>(left + 1); c < cols; ++c)
        grid.cells[size_t(r) * cols + c] = proto::Cell{U' ', sel.fg, sel.bg, sel.flags};
    }
    put(grid, r, static_cast<uint16_t>(left + 2), cols, row_text(list[at], q), style);
  }
}

}  // namespace jiv::client::bell
