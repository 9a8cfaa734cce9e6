#pragma once
// The search fields of one feed event: each key with its distinct values,
// lower-cased (all but `ts`), in the order they were offered. The feed's
// client-side search and its completion both test these, and the page filter
// keeps the events a query keeps.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "board/search_query/search_query.h"
#include "board/search_sessions/search_sessions.h"
#include "mux/feed/page.h"

namespace jiv::feed_overlay {

/// What the field index knows of a node beside the event itself.
struct NodeCtx {
  std::optional<std::string> project, parent;
  bool open = true;
};

/// The context of field extraction: nodes by id and the registry's sessions.
struct EventCtx {
  std::unordered_map<std::string, NodeCtx> nodes;
  search_sessions::SessionDirectory sessions;
  /// From node rows (objects with a string `id`; a later id replaces an
  /// earlier one) and registry rows.
  static EventCtx from_rows(const std::vector<nlohmann::ordered_json>& node_rows,
                            const std::vector<agents_view::RegistryAgent>& registry);
};

/// The field index of one event.
search_query::Row event_fields(const FeedItem& item, const EventCtx& ctx);
/// Keeps, in page order, the events the query keeps.
void filter_page(std::vector<FeedItem>& items, const EventCtx& ctx, const search_query::Parsed& query);

}  // namespace jiv::feed_overlay
