/*
 * Turns the typed feed query into overlay state and offers help in typing it. apply_query parses
 * the text, pushes it down as a filter when every part has a slot there, and marks the newest page
 * as pending; the overlay carries the result, so nothing is fetched here. complete works on the
 * last word alone and draws its candidates from the key table or the loaded events. That same key
 * table feeds the popup, so a key added for events appears in both.
 */
#include "mux/feed/search.h"

#include <algorithm>

#include "mux/feed/fields.h"

namespace jiv::search {

namespace {

namespace sq = search_query;
using client::feed_view::FeedOverlay;
using feed_overlay::FeedFilter;
using feed_overlay::PageReq;

std::optional<std::string>* filter_slot(FeedFilter& f, const std::string& key) {
  if (key == "id") return &f.node;
  if (key == "kind") return &f.kind;
  if (key == "area") return &f.area;
  if (key == "session") return &f.session;
  if (key == "agent") return &f.agent;
  if (key == "harness") return &f.harness;
  if (key == "lead") return &f.lead;
  return nullptr;
}

// All or nothing: a single key without a slot yields no filter at all, never a partial one.
// Several values of one key are joined by commas, so "node shipped" and "pr created" become
// "node_shipped,pr_created".
std::optional<FeedFilter> filter_of(const sq::Parsed& parsed) {
  const auto down = parsed.pushdown();
  if (!down) return std::nullopt;
  FeedFilter f;
  for (const auto& [key, values] : down->filters) {
    auto* slot = filter_slot(f, key);
    if (!slot) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
    // The query language matches "_" and " " alike and hands its values on
    // with blanks; the verb compares kinds as written, in snake_case.
    if (key == "kind") std::replace(joined.begin(), joined.end(), ' ', '_');
    *slot = std::move(joined);
  }
  if (down->window) {
    // Bounds before 1970 are negative and would turn into huge numbers in the unsigned cast, hence
    // the clamp to 0 first.
    if (down->window->lo) f.since_epoch = static_cast<std::uint64_t>(std::max<std::int64_t>(*down->window->lo, 0));
    if (down->window->hi) f.until_epoch = static_cast<std::uint64_t>(std::max<std::int64_t>(*down->window->hi, 0));
  }
  return f;
}

// The candidate after `word` among the sorted `names`, wrapping; the first when `word` is not one of them.
const std::string& next_of(const std::vector<std::string>& names, const std::string& word) {
  auto it = std::find(names.begin(), names.end(), word);
  // `names` must not be empty, which both callers check first. The increment runs only when the
  // word was found: with "a" and "actor", "a" gives "actor" and "actor" wraps to "a".
  if (it == names.end() || ++it == names.end()) return names.front();
  return *it;
}

std::string_view kind_label(sq::Kind k) {
  switch (k) {
    case sq::Kind::Value:
      return "value prefix";
    case sq::Kind::Text:
      return "text";
    case sq::Kind::Date:
      return "date";
    case sq::Kind::Number:
      return "number";
    case sq::Kind::Age:
      return "age";
    case sq::Kind::Flag:
      return "exact word";
    case sq::Kind::Sort:
      return "sort";
  }
  return "";
}

// Maps a key or its alias to the field name looked up in an event's row; a key not listed here
// gets no value completion.
std::optional<std::string> completion_field(std::string_view typed) {
  if (typed == "id" || typed == "n") return "id";
  if (typed == "session" || typed == "sid") return "session";
  if (typed == "kind" || typed == "k") return "kind";
  if (typed == "lead" || typed == "l") return "lead";
  if (typed == "agent" || typed == "a") return "agent";
  if (typed == "harness" || typed == "h") return "harness";
  return std::nullopt;
}

}  // namespace

void apply_query(FeedOverlay& o, std::optional<std::int64_t> now_secs) {
  o.older_pages = 0;
  o.status_note.reset();
  if (o.query.empty()) {
    o.parsed = std::monostate{};
    o.filter.reset();
    o.server_filter = false;
  } else {
    auto parsed = sq::parse(o.query, true, now_secs.value_or(sq::now_secs()));
    if (!parsed) {
      // Leaving here keeps the filter, window, pending page and force flag of the last query that
      // parsed; only the message, the page count and the note have changed.
      o.parsed = parsed.error();
      return;
    }
    // The filter is read from the parsed query before the move below empties it.
    o.filter = filter_of(*parsed);
    o.server_filter = o.filter.has_value();
    o.parsed = std::move(*parsed);
    // Events loaded under the former query are dropped; the empty query above keeps its events.
    o.window = client::feed_view::FeedWindow{};
  }
  o.pending = PageReq::latest();
  o.force = true;
}

std::optional<std::string> complete(const std::string& query, const std::vector<feed_overlay::FeedItem>& items) {
  const auto space = query.rfind(' ');
  // Everything up to and including the last space is put back unchanged: "x a" splits into "x "
  // and "a".
  const std::string head = space == std::string::npos ? std::string() : query.substr(0, space + 1);
  const std::string word = space == std::string::npos ? query : query.substr(space + 1);
  const auto colon = word.find(':');
  std::vector<std::string> found;
  const auto collect = [&](std::string_view v, std::string_view prefix) {
    if (v.starts_with(prefix) && std::find(found.begin(), found.end(), v) == found.end()) found.emplace_back(v);
  };
  if (colon == std::string::npos) {
    for (const auto& k : sq::kKeys) {
      if (!k.event) continue;
      collect(k.name, word);
      // An empty alias would match an empty word and become a blank candidate.
      if (!k.alias.empty()) collect(k.alias, word);
    }
    if (found.empty()) return std::nullopt;
    std::sort(found.begin(), found.end());
    return head + next_of(found, word);
  }
  const std::string typed = word.substr(0, colon), prefix = word.substr(colon + 1);
  const auto field = completion_field(typed);
  if (!field) return std::nullopt;
  const feed_overlay::EventCtx none;
  for (const auto& e : items) {
    const auto row = feed_overlay::event_fields(e, none);
    if (const auto it = row.find(*field); it != row.end())
      for (const auto& v : it->second) collect(v, prefix);
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end());
  // The key returns as typed, alias included: "k:node_c" becomes "k:node_created".
  return head + typed + ":" + next_of(found, prefix);
}

popup::Popup feed_keys_popup() {
  std::vector<popup::PopupRow> rows{popup::Header{"keys"}, popup::Separator{}};
  for (const char* line : {"up/down row - enter details - o order", "g home (newest) - G oldest - arrows pan",
                           "/ search - ? keys - esc close"})
    rows.emplace_back(popup::Item{true, " ", line, ""});
  rows.emplace_back(popup::Header{"query keys"});
  rows.emplace_back(popup::Separator{});
  for (const auto& k : sq::kKeys) {
    if (!k.event) continue;
    std::string text = std::string(k.name) + ":";
    if (!k.alias.empty()) text += " " + std::string(k.alias) + ":";
    text += " - " + std::string(kind_label(k.kind));
    rows.emplace_back(popup::Item{true, " ", std::move(text), ""});
  }
  popup::Popup p = popup::Popup(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}}).footer("esc close");
  p.chrome.title = "feed keys";
  return p;
}

}  // namespace jiv::search
