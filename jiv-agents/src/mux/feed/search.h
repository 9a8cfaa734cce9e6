#pragma once
// The feed's search: the typed query read in the search language's feed
// mode, what the feed verb can apply pushed down as a filter (the rest
// filters each page on the client), Tab completion of key names and of values
// from the loaded events, and the popup listing the panel's and the query's keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mux/feed/overlay.h"
#include "mux/view/popup.h"

namespace jiv::search {

/// Applies the panel's query text at `now_secs` (the wall clock when none):
/// an unparsable text only stores its message; otherwise the filter, the
/// parsed query and the window are reset and the newest page is fetched at once.
void apply_query(client::feed_view::FeedOverlay& o, std::optional<std::int64_t> now_secs = std::nullopt);
/// The query with its last word completed from the feed keys or the events' values; none when nothing completes.
std::optional<std::string> complete(const std::string& query, const std::vector<feed_overlay::FeedItem>& items);
/// The popup of the panel's keys and the query keys that apply to feed events.
popup::Popup feed_keys_popup();

}  // namespace jiv::search
