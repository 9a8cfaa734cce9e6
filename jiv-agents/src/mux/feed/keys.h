#pragma once
// The activity feed panel's keys while it holds the keyboard: the query line
// (typing, Tab completion, Enter applying at once, Esc clearing), the key
// help, the order switch, paging to the newest and oldest events, moving the
// selection over the event slots and panning the titles.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "mux/feed/overlay.h"
#include "mux/input/folds.h"

namespace jiv::client::feed_view {

/// What the keys reach outside the panel.
struct FeedKeysIo {
  /// Closes the panel as its toggle does.
  std::function<void()> close;
  /// Opens the detail of the event at a window index.
  std::function<void(std::size_t)> open_detail;
  /// Stores the order word ("recent" or "grouped").
  std::function<void(const std::string&)> save_order;
  /// Keeps the selection in sight after a move (it may ask for the next page at either end).
  std::function<void()> follow_selection;
  /// The open detail popup, when there is one, takes each key first.
  std::function<bool()> detail_open;
  std::function<void(const input_folds::ModalKey&)> detail_key;
};

/// One read of key bytes for a panel `content_rows` high.
void feed_keys(FeedOverlay& o, std::string_view bytes, std::size_t content_rows, Instant now, const FeedKeysIo& io);

}  // namespace jiv::client::feed_view
