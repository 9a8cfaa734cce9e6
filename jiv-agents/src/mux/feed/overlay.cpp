/*
 * Keeps the feed panel's state consistent while pages arrive in the background. `maybe_kick`
 * starts at most one fetch at a time, and its result comes back through `apply_fold`, which lands
 * the page in the window and puts the scroll and the selection back on the events they were on.
 * `sel` and `scroll` count display slots, not events, so they mean something only together with
 * the current window and order. The slots are not stored: each routine that needs them derives
 * them again with `display_slots`.
 */
#include "mux/feed/overlay.h"

#include <algorithm>
#include <map>

#include "base/time_text/time_text.h"
#include "mux/feed/fields.h"
#include "mux/feed/search.h"
#include "mux/view/width.h"

namespace jiv::client::feed_view {

namespace {

// A reaped session belongs to the team group only when it carries a role.
bool team_event(const FeedItem& e) {
  return e.kind == "team_granted" || e.kind == "team_vacated" || (e.kind == "session_reaped" && e.role);
}

// None is below every key.
bool newer(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  // Two missing keys compare as equal, which the sorts need for a valid strict ordering.
  if (!a) return false;
  if (!b) return true;
  return *a > *b;
}

void add_group(std::vector<Slot>& out, const std::vector<FeedItem>& items, std::string label,
               std::vector<std::size_t> group) {
  // An empty group gets no header, so each header has at least one event under it.
  if (group.empty()) return;
  out.push_back(Slot::head(std::move(label)));
  for (std::size_t i : newest_first(items, std::move(group))) out.push_back(Slot::of(i));
}

}  // namespace

// `hint` is the cursor of the page's first event before local filtering. It lets `oldest_cursor`
// move back even when the filter removed that event or the whole page.
std::pair<std::size_t, std::size_t> FeedWindow::land(const PageReq& req, std::vector<FeedItem> page,
                                                     const std::optional<std::string>& hint) {
  std::size_t newest_dropped = 0, oldest_dropped = 0;
  // Read up front, because the branches below move the page away.
  const bool short_page = page.size() < kPageSize;
  const auto append = [&] {
    // The cursor must be taken before the loop moves the events out.
    if (!page.empty()) newest_cursor = page.back().cursor;
    for (auto& e : page) items.push_back(std::move(e));
    if (items.size() > kWindowCap) {
      // With 600 loaded and 10 new, the 10 oldest at the front go.
      oldest_dropped = items.size() - kWindowCap;
      items.erase(items.begin(), items.begin() + static_cast<long>(oldest_dropped));
    }
  };
  switch (req.kind) {
    // The newest page replaces the window instead of joining it, so no gap can arise between old
    // and new events. An empty page leaves both cursors as they were.
    case PageReq::Kind::Latest:
      at_head = true;
      unseen = 0;
      exhausted = short_page;
      if (!page.empty()) {
        newest_cursor = page.back().cursor;
        oldest_cursor = hint.value_or(page.front().cursor);
      }
      items = std::move(page);
      break;
    case PageReq::Kind::Before: {
      exhausted = short_page;
      if (!page.empty())
        oldest_cursor = hint.value_or(page.front().cursor);
      else if (hint)
        oldest_cursor = *hint;
      // The window is appended to the older page and the result taken back, which keeps the events
      // oldest first.
      page.insert(page.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      items = std::move(page);
      if (items.size() > kWindowCap) {
        // Going back in time gives up the newest end: 600 + 150 events drop the last 150. The
        // window then no longer reaches the head, so later polls count instead of appending.
        newest_dropped = items.size() - kWindowCap;
        items.resize(kWindowCap);
        at_head = false;
      }
      break;
    }
    case PageReq::Kind::After:
      // Fewer events than a full page means nothing newer was left to fetch.
      if (short_page) at_head = true;
      append();
      break;
    case PageReq::Kind::Poll:
      if (at_head) {
        append();
      } else {
        // Appending here would leave a hole between the window's end and the polled events. They
        // are only counted, and the cursor moves on so that the next poll does not count them
        // again.
        unseen += page.size();
        if (!page.empty()) newest_cursor = page.back().cursor;
      }
      break;
  }
  return {newest_dropped, oldest_dropped};
}

// The selection, the scroll, the error and the in-flight mark start afresh; a fetch still running
// for the previous panel is told apart by its generation.
FeedOverlay open_overlay(const FeedOverlay* previous, std::uint64_t generation,
                         const std::optional<std::string>& saved_order) {
  FeedOverlay o;
  if (previous) {
    o.window = previous->window;
    o.filter = previous->filter;
    o.query = previous->query;
    o.parsed = previous->parsed;
    o.server_filter = previous->server_filter;
  }
  o.generation = generation;
  // With no `last_fetch` yet, the first `maybe_kick` sends this at once.
  o.pending = PageReq::latest();
  // Only the exact word "recent" counts; a missing or different word gives the grouped order.
  o.recent = saved_order == std::optional<std::string>("recent");
  o.sel = first_item_slot(display_slots(o.window.items, o.recent));
  return o;
}

// Stamps with different offsets compare by instant: 12:00+02:00 and 10:00Z give the same key.
std::optional<std::int64_t> time_key(const FeedItem& item) {
  const auto t = time_text::parse_rfc3339(item.ts);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

std::vector<std::size_t> newest_first(const std::vector<FeedItem>& items, std::vector<std::size_t> indexes) {
  std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> keyed;
  keyed.reserve(indexes.size());
  // Each stamp is parsed once here rather than in every comparison of the sort.
  for (std::size_t i : indexes) keyed.emplace_back(time_key(items[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return newer(a.first, b.first); });
  for (std::size_t k = 0; k < keyed.size(); ++k) indexes[k] = keyed[k].second;
  return indexes;
}

std::vector<Slot> display_slots(const std::vector<FeedItem>& items, bool recent) {
  std::vector<Slot> out;
  if (recent) {
    // Recent order is the window reversed; the stamps are not consulted.
    for (std::size_t i = items.size(); i-- > 0;) out.push_back(Slot::of(i));
    return out;
  }
  std::vector<std::size_t> teams, other;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  std::map<std::string, std::size_t, std::less<>> group_of;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FeedItem& e = items[i];
    // Tested before the owner, so a team event with an owner still goes to the team group.
    if (team_event(e)) {
      teams.push_back(i);
    } else if (!e.owner) {
      other.push_back(i);
    } else {
      // `groups.size()` is the index the new group is about to get; for a known owner it is
      // ignored and the stored index is used.
      auto [it, fresh] = group_of.try_emplace(*e.owner, groups.size());
      if (fresh) groups.emplace_back(*e.owner, std::vector<std::size_t>{});
      groups[it->second].second.push_back(i);
    }
  }
  // A group ranks by its newest event; one without a readable stamp keeps none and sorts after the
  // dated groups.
  std::vector<std::optional<std::int64_t>> newest(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (std::size_t i : groups[g].second)
      if (newer(time_key(items[i]), newest[g])) newest[g] = time_key(items[i]);
  std::vector<std::size_t> order(groups.size());
  for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
  // Stable, so owners with equal newest times stay in the order they were first seen in the
  // window.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return newer(newest[a], newest[b]); });
  add_group(out, items, "team", std::move(teams));
  for (std::size_t g : order) add_group(out, items, groups[g].first, std::move(groups[g].second));
  add_group(out, items, "other", std::move(other));
  return out;
}

// A result of 0 can also mean that there is no event, so the slot still has to be checked before
// use.
std::size_t first_item_slot(const std::vector<Slot>& slots) {
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].item()) return i;
  return 0;
}

std::string header_line(bool focused, bool recent, std::size_t width) {
  const std::string order = recent ? "recent" : "grouped";
  // Ordered from longest to shortest; the first that fits wins. A focused panel 20 wide skips the
  // 29-column form and takes " FOCUSED · recent" with 17.
  const std::vector<std::string> candidates =
      focused ? std::vector<std::string>{" FEED FOCUSED \u00b7 order: " + order, " FOCUSED \u00b7 " + order, " FOCUSED"}
              : std::vector<std::string>{" activity feed", " feed"};
  for (const auto& c : candidates)
    if (chrome::str_cols(c) <= width) return c;
  return " feed";
}

std::string fit_cell(std::string_view text, std::size_t width) {
  if (chrome::str_cols(text) <= width) return std::string(text);
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    const std::string_view ch = text.substr(i, len);
    const std::size_t w = static_cast<unsigned char>(ch[0]) < 0x20 ? 0 : chrome::str_cols(ch);
    // The extra 1 reserves the column for the ellipsis: "abcdef" at width 4 stops before "d" (3 +
    // 1 + 1 > 4) and gives "abc…".
    if (used + w + 1 > width) break;
    out += ch;
    used += w;
    i += len;
  }
  return out + "\u2026";
}

void pad_cell(std::vector<Cell>& out, std::string_view label, std::size_t width,
              std::pair<std::uint8_t, std::uint8_t> style) {
  const std::size_t w = chrome::str_cols(label);
  // "kind" at width 6 gets 3 blanks; "longer" at width 3 gets 1. The comparison comes first
  // because the unsigned subtraction would wrap for long labels.
  const std::size_t blanks = w < width + 1 ? width + 1 - w : 1;
  out.push_back(Cell{std::string(label) + std::string(blanks, ' '), style});
}

void follow_selection(FeedOverlay& o, std::size_t content_rows) {
  const std::size_t visible = std::max<std::size_t>(content_rows >= 2 ? content_rows - 2 : 0, 1);
  if (o.sel < o.scroll) o.scroll = o.sel;
  // Scrolls just far enough to make the selection the last visible slot: 15 with 10 visible gives
  // 6.
  if (o.sel >= o.scroll + visible) o.scroll = o.sel + 1 - visible;
  const auto slots = display_slots(o.window.items, o.recent);
  const bool at_end = !slots.empty() && o.sel + 1 >= slots.size();
  // A running or waiting request blocks a new one, so repeated moves on the last slot do not queue
  // the same page twice or replace another request.
  if (at_end && !o.window.exhausted && !o.in_flight && !o.pending && o.older_pages < kOlderPagesMax &&
      !o.window.oldest_cursor.empty()) {
    o.pending = PageReq::before(o.window.oldest_cursor);
    o.force = true;
    ++o.older_pages;
  }
}

std::optional<std::size_t> press_line(FeedOverlay& o, std::size_t line) {
  // The header and status lines hold no slot, and returning here keeps the subtraction below from
  // wrapping.
  if (line < 2) return std::nullopt;
  const auto slots = display_slots(o.window.items, o.recent);
  const std::size_t slot = o.scroll + line - 2;
  if (slot >= slots.size() || !slots[slot].item()) return std::nullopt;
  if (slot == o.sel) return slots[slot].index();
  o.sel = slot;
  return std::nullopt;
}

// Moves only the scroll; the selection may leave the visible part. With 12 slots and 10 visible,
// scrolling down from 0 stops at 2 rather than 3.
void wheel(FeedOverlay& o, bool down, std::size_t content_rows) {
  const std::size_t visible = std::max<std::size_t>(content_rows >= 2 ? content_rows - 2 : 0, 1);
  const std::size_t slots = display_slots(o.window.items, o.recent).size();
  const std::size_t last = slots > visible ? slots - visible : 0;
  o.scroll = down ? std::min(o.scroll + 3, last) : (o.scroll > 3 ? o.scroll - 3 : 0);
}

// The optional columns skip events without a value, so their entries do not line up with event
// indexes.
ColumnMeasures feed_panel_rows(const std::vector<FeedItem>& items) {
  ColumnMeasures m;
  const auto last7 = [](const std::string& s) {
    // Collects where each UTF-8 character begins, so the last seven are counted in characters, not
    // bytes.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size(); ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    return starts.size() <= 7 ? s : s.substr(starts[starts.size() - 7]);
  };
  for (const auto& e : items) {
    m.kind.push_back(chrome::str_cols(e.kind == "pr_created" ? "node_shipped" : e.kind));
    if (e.harness) m.harness.push_back(chrome::str_cols(*e.harness));
    if (e.node) m.node.push_back(chrome::str_cols(*e.node));
    if (e.session_id) m.session.push_back(chrome::str_cols(last7(*e.session_id)));
    if (e.lead) m.lead.push_back(chrome::str_cols(*e.lead));
  }
  return m;
}

std::string identity(const FeedItem& item) {
  if (!item.cursor.empty()) return item.cursor;
  // The \x01 separators keep neighbouring fields from running together into the same identity.
  return item.ts + '\x01' + item.kind + '\x01' + item.title;
}

bool maybe_kick(FeedOverlay& o, Instant now, const StartFetch& start) {
  // Comes before the fetch checks, so whatever applying the query changes in the overlay counts in
  // this same pass.
  if (o.typing && o.edited_at && now - *o.edited_at >= kDebounce) {
    o.edited_at.reset();
    search::apply_query(o);
  }
  if (!o.force && o.last_fetch && now - *o.last_fetch < kPollEvery) return false;
  // `force` and `pending` are still untouched here, so a request made during a fetch goes out
  // after that fetch lands.
  if (o.in_flight) return false;
  o.in_flight = true;
  o.force = false;
  PageReq req = o.pending ? std::move(*o.pending) : PageReq::poll(o.window.newest_cursor);
  o.pending.reset();
  if (start) start(o.generation, std::move(req), o.filter);
  return true;
}

void apply_fold(FeedOverlay& o, std::uint64_t generation, std::variant<FeedPage, FeedError> result,
                std::size_t content_rows, Instant now) {
  // Must come before `in_flight` is cleared: a late result must not end the current generation's
  // fetch.
  if (generation != o.generation) return;
  const std::size_t visible = content_rows >= 2 ? content_rows - 2 : 0;
  auto slots = display_slots(o.window.items, o.recent);
  // Clamped the way the list can be shown, so the anchor is an event really at the top.
  const std::size_t top = slots.size() > visible ? std::min(o.scroll, slots.size() - visible) : 0;
  // Read before `last_fetch` is set below, or the first page would look like a later one.
  const bool fetched_before = o.last_fetch.has_value();
  o.in_flight = false;
  // Set on errors too, so an unforced retry waits out the poll interval.
  o.last_fetch = now;
  if (auto* e = std::get_if<FeedError>(&result)) {
    o.error = std::move(*e);
    return;
  }
  FeedPage page = std::move(std::get<FeedPage>(result));
  // Remembers events by identity, because landing a page shifts the slot numbers. A header or a
  // slot past the end gives no anchor.
  const auto anchor_at = [&](std::size_t slot) -> std::optional<std::string> {
    if (slot >= slots.size() || !slots[slot].item()) return std::nullopt;
    return identity(o.window.items[slots[slot].index()]);
  };
  const auto top_anchor = anchor_at(top), sel_anchor = anchor_at(o.sel);
  const std::optional<std::string> hint =
      page.items.empty() ? std::nullopt : std::optional<std::string>(page.items.front().cursor);
  if (const auto* q = std::get_if<search_query::Parsed>(&o.parsed); q && !o.server_filter)
    feed_overlay::filter_page(page.items, {}, *q);
  o.window.land(page.req, std::move(page.items), hint);
  // `find` captures `slots` by reference and must search the new list, not the one from before the
  // landing.
  slots = display_slots(o.window.items, o.recent);
  const auto find = [&](const std::string& id) -> std::optional<std::size_t> {
    for (std::size_t s = 0; s < slots.size(); ++s)
      if (slots[s].item() && identity(o.window.items[slots[s].index()]) == id) return s;
    return std::nullopt;
  };
  const auto top_now = top_anchor ? find(*top_anchor) : std::nullopt;
  // The first page of a panel does not hold the old place, even when the window was taken over
  // from a previous panel; a newest page then starts at the top.
  if (fetched_before && top_now)
    o.scroll = *top_now;
  else if (page.req.kind == PageReq::Kind::Latest)
    o.scroll = 0;
  if (sel_anchor) {
    // When the selected event is gone, the selection keeps its slot number.
    if (const auto s = find(*sel_anchor)) o.sel = *s;
  } else {
    o.sel = first_item_slot(slots);
  }
  const std::size_t room = std::max<std::size_t>(visible, 1);
  o.scroll = slots.size() > room ? std::min(o.scroll, slots.size() - room) : 0;
  o.error.reset();
}

}  // namespace jiv::client::feed_view
