#pragma once
// The activity feed panel's state: the window of loaded events (at most 600,
// fetched 200 at a time, newest and oldest cursors, the count of newer events
// that arrived while the window was scrolled back), the background fetch with
// its 15 s poll and its generation, how a fetched page lands, the "grouped" and
// "recent" orders, the header line and the panel's cell routines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "board/search_query/search_query.h"
#include "mux/feed/page.h"

namespace jiv::client::feed_view {

using feed_overlay::FeedError;
using feed_overlay::FeedFilter;
using feed_overlay::FeedItem;
using feed_overlay::FeedPage;
using feed_overlay::PageReq;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kWindowCap = 600;
inline constexpr std::size_t kPageSize = 200;
inline constexpr std::chrono::seconds kPollEvery{15};
inline constexpr std::chrono::milliseconds kDebounce{250};
inline constexpr std::uint32_t kOlderPagesMax = 5;

/// The loaded events, oldest first.
struct FeedWindow {
  std::vector<FeedItem> items;
  std::string newest_cursor, oldest_cursor;
  std::uint64_t unseen = 0;
  bool at_head = false;
  bool exhausted = false;
  /// Lands a page; the counts of the newest and of the oldest events dropped past the cap.
  std::pair<std::size_t, std::size_t> land(const PageReq& req, std::vector<FeedItem> page,
                                           const std::optional<std::string>& hint);
};

/// One display line: a group header or an event (its index in the window).
struct Slot {
  std::optional<std::string> header;  ///< set for a header
  std::size_t event = 0;              ///< the event of an item slot
  static Slot head(std::string text) { return Slot{std::move(text), 0}; }
  static Slot of(std::size_t i) { return Slot{std::nullopt, i}; }
  bool operator==(const Slot&) const = default;
  bool item() const { return !header; }
  std::size_t index() const { return event; }
};

/// The parsed query: none, the parse error's text, or the query.
using ParsedQuery = std::variant<std::monostate, std::string, search_query::Parsed>;

/// The panel's state; absent while the panel is closed.
struct FeedOverlay {
  std::optional<FeedFilter> filter;
  std::optional<FeedError> error;
  std::optional<PageReq> pending;
  FeedWindow window;
  std::string query;
  ParsedQuery parsed;
  std::optional<Instant> last_fetch, edited_at;
  std::size_t sel = 0;
  std::size_t scroll = 0;  ///< the first slot shown
  std::uint64_t generation = 0;
  std::size_t hscroll = 0;
  std::uint32_t older_pages = 0;
  bool in_flight = false, force = false, recent = false, server_filter = false, help = false, typing = false;
  std::optional<std::string> status_note;
  std::string pending_keys;  ///< an unfinished escape sequence between two reads
};

/// A fresh panel; from `previous` it keeps the window, the filter and the query.
/// `saved_order` is the stored feed order ("recent" opens in recent order).
FeedOverlay open_overlay(const FeedOverlay* previous, std::uint64_t generation,
                         const std::optional<std::string>& saved_order);

/// An event's time in epoch milliseconds; none when its stamp does not read.
std::optional<std::int64_t> time_key(const FeedItem& item);
/// The indexes newest first (stable; events without a time last).
std::vector<std::size_t> newest_first(const std::vector<FeedItem>& items, std::vector<std::size_t> indexes);
/// The display slots in the recent or grouped order.
std::vector<Slot> display_slots(const std::vector<FeedItem>& items, bool recent);
/// The first item slot, 0 when there is none.
std::size_t first_item_slot(const std::vector<Slot>& slots);
/// The header line for `width` cells.
std::string header_line(bool focused, bool recent, std::size_t width);
/// The text cut with "…" to `width` cells.
std::string fit_cell(std::string_view text, std::size_t width);
/// A cell of the panel: text and its style bytes.
struct Cell {
  std::string text;
  std::pair<std::uint8_t, std::uint8_t> style;
  bool operator==(const Cell&) const = default;
};
/// Appends the label padded to `width` + 1 cells (at least one blank).
void pad_cell(std::vector<Cell>& out, std::string_view label, std::size_t width,
              std::pair<std::uint8_t, std::uint8_t> style);

/// Starts a fetch: the generation, the request and the filter; the page comes back through `apply_fold`.
using StartFetch = std::function<void(std::uint64_t, PageReq, std::optional<FeedFilter>)>;
/// The kick on every pass: applies a settled query, then fetches when due. True when a fetch started.
bool maybe_kick(FeedOverlay& o, Instant now, const StartFetch& start);
/// Lands a fetch's result for a panel `content_rows` high; one for another generation is dropped.
void apply_fold(FeedOverlay& o, std::uint64_t generation, std::variant<FeedPage, FeedError> result,
                std::size_t content_rows, Instant now);

/// Keeps the selected slot in sight for a panel `content_rows` high; on the last
/// slot it asks for the page of older events, at most `kOlderPagesMax` times in a row.
void follow_selection(FeedOverlay& o, std::size_t content_rows);

/// A press on the panel's line `line` (0 the header, 1 the status, then the
/// slots from the scroll): selects the event under it; the event's index when
/// it was selected already, so a second press opens it.
std::optional<std::size_t> press_line(FeedOverlay& o, std::size_t line);

/// The wheel over the panel: three slots up or down, within the list for a panel `content_rows` high.
void wheel(FeedOverlay& o, bool down, std::size_t content_rows);

/// The display widths of the panel's five value columns over the window's events.
struct ColumnMeasures {
  std::vector<std::size_t> kind, harness, node, session, lead;
  bool operator==(const ColumnMeasures&) const = default;
};
/// Every event's kind (a created pull request measured as "node_shipped", as
/// shown), and the harness, node, session (its last 7 characters) and lead of those that have one.
ColumnMeasures feed_panel_rows(const std::vector<FeedItem>& items);

/// The identity of an event for keeping its place: its cursor, else its stamp, kind and title.
std::string identity(const FeedItem& item);

}  // namespace jiv::client::feed_view
