/*
 * Cuts a backlog down to what a public page may show, in two stages. Before rendering,
 * public_projection picks rows through select_public_rows, drops those whose title matches a leak
 * pattern, and builds new inputs from the rest. On the rendered payload, to_public_payload copies
 * only listed keys and removes links to cards that are not on the page. A new key in the payload,
 * a card or a node thus stays out until it is added to a list.
 */
#include <algorithm>
#include <set>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "web/snapshot/snapshot.h"

namespace jiv::backlog_snapshot {

namespace {

// A value under a listed key is copied whole, except where to_public_payload narrows it further,
// as it does for cards, nodes and facets.
const std::vector<std::string_view> kPayloadKeys = {"schema", "generated_at", "backend", "scope", "flow",
                                                    "facets", "columns",      "cards",   "nodes"};
const std::vector<std::string_view> kCardKeys = {"id",       "slug",   "title",  "column",      "order",
                                                 "rank",     "priority", "size", "status",      "project",
                                                 "parent",   "kind",   "tags",   "blocked",     "claimed",
                                                 "created_at", "completed_at", "encounters", "encounters_operator"};
const std::vector<std::string_view> kNodeKeys = {"card",     "kind",      "difficulty", "created_at",
                                                 "completed_at", "prs",   "children",   "contained",
                                                 "blocked_by", "blocks",  "related",    "parent"};
const std::vector<std::string_view> kFacetKeys = {"projects", "epics", "priorities", "sizes", "statuses", "kinds"};
// Each of these is in kNodeKeys as well. A new link field has to go into both lists: left out of
// this one, its entries would be published without the check against the page's cards.
const char* const kLinkKeys[] = {"children", "contained", "blocked_by", "blocks", "related", "parent"};

bool nonempty_string(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The compiled patterns, built once: a public render matches every title.
const std::vector<std::pair<std::string, regex::Regex>>& compiled() {
  static const auto patterns = [] {
    std::vector<std::pair<std::string, regex::Regex>> out;
    for (const auto& [name, pattern] : leak_patterns()) {
      auto re = regex::Regex::compile(pattern, regex::flag::jit);
      if (re) out.emplace_back(name, std::move(*re));
    }
    return out;
  }();
  return patterns;
}

}  // namespace

// Pairs of name and pattern; the name is what the warning shows. "~/notes" and "/home/user/x"
// match home-path, while "ses-ab12" or a UUID in either case matches session-id.
const std::vector<std::pair<std::string, std::string>>& leak_patterns() {
  static const std::vector<std::pair<std::string, std::string>> kPatterns = {
      {"home-path", R"((?:~/(?:[^\s]+)|/(?:Users|home)/[^\s/]+(?:/[^\s]+)?))"},
      {"session-id",
       R"((?i)\b(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|ses-[A-Za-z0-9_-]+)\b)"},
  };
  return kPatterns;
}

std::vector<Json> select_public_rows(const std::vector<Json>& rows, std::string_view project) {
  static const std::set<std::string> kOpen = {"idea", "ready", "blocked", "in_progress"};
  std::vector<Json> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto pub = row.find("public");
    // Only an explicit false holds a row back; a missing or non-boolean `public` does not.
    if (pub != row.end() && pub->is_boolean() && !pub->get<bool>()) continue;
    // Rows with no project, or a blank one, go under this name and can be requested by it.
    // Otherwise the value is compared untrimmed, so " p " does not match "p".
    std::string own = "(unscoped)";
    if (const auto p = row.find("project");
        p != row.end() && p->is_string() && !text::trim(p->get_ref<const std::string&>()).empty())
      own = p->get<std::string>();
    if (own != project) continue;
    const auto status = row.find("status");
    if (status == row.end() || !status->is_string() || !kOpen.count(status->get<std::string>())) continue;
    // A superseded node that was also closed is history, not backlog.
    if (nonempty_string(row, "superseded_by") && nonempty_string(row, "completed_at")) continue;
    out.push_back(row);
  }
  return out;
}

// Anything but an object gives an empty object, so callers test the type first where another kind
// of value has to survive.
Json allowlist_copy(const Json& object, const std::vector<std::string_view>& allow) {
  Json out = Json::object();
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (std::find(allow.begin(), allow.end(), it.key()) != allow.end()) out[it.key()] = it.value();
  return out;
}

Json to_public_payload(Json payload) {
  // The ids of this page's cards, used below to filter links. If the cards are a and b, a node
  // whose children are b and c keeps only b.
  std::set<std::string> published;
  if (const auto cards = payload.find("cards"); cards != payload.end() && cards->is_array())
    for (const auto& c : *cards)
      if (c.is_object())
        if (const auto id = c.find("id"); id != c.end() && id->is_string()) published.insert(id->get<std::string>());
  if (payload.is_object()) payload = allowlist_copy(payload, kPayloadKeys);
  if (auto cards = payload.find("cards"); cards != payload.end() && cards->is_array())
    for (auto& c : *cards)
      if (c.is_object()) c = allowlist_copy(c, kCardKeys);
  if (auto nodes = payload.find("nodes"); nodes != payload.end() && nodes->is_object())
    for (auto& [id, view] : nodes->items()) {
      (void)id;
      if (!view.is_object()) continue;
      view = allowlist_copy(view, kNodeKeys);
      // The card inside a node repeats card fields, so it gets the same list as the page's cards.
      if (auto card = view.find("card"); card != view.end() && card->is_object()) *card = allowlist_copy(*card, kCardKeys);
      // Links reach only the cards of this page: nothing unpublished is named.
      for (const char* key : kLinkKeys) {
        auto links = view.find(key);
        if (links == view.end() || !links->is_array()) continue;
        Json kept = Json::array();
        for (const auto& l : *links)
          if (l.is_object())
            if (const auto lid = l.find("id"); lid != l.end() && lid->is_string() && published.count(lid->get<std::string>()))
              kept.push_back(l);
        *links = std::move(kept);
      }
    }
  if (auto facets = payload.find("facets"); facets != payload.end() && facets->is_object())
    *facets = allowlist_copy(*facets, kFacetKeys);
  return payload;
}

// Works on the copies that select_public_rows returns and leaves inputs unchanged. The result
// starts from empty Inputs, so nothing but the kept rows and the values set here carries over.
Result<backlog_model::Inputs, std::string> public_projection(const backlog_model::Inputs& inputs,
                                                             std::string_view project, std::string* warning) {
  std::vector<Json> kept;
  std::set<std::string> matched;
  std::uint64_t omitted = 0;
  for (auto& row : select_public_rows(inputs.rows, project)) {
    std::string title;
    if (const auto t = row.find("title"); t != row.end() && t->is_string()) title = t->get<std::string>();
    // Changes only the copy used for matching; the published title keeps its line breaks.
    std::replace(title.begin(), title.end(), '\n', ' ');
    bool leaks = false;
    for (const auto& [name, re] : compiled()) {
      const auto hit = re.search(title);
      // A title the engine cannot judge is treated as leaking: publishing is the risky side.
      if (!hit || *hit) {
        leaks = true;
        // The loop goes on after a hit so that every matching pattern is named. The set lists each
        // name once, however many rows matched it.
        matched.insert(name);
      }
    }
    if (leaks) ++omitted;
    else kept.push_back(std::move(row));
  }
  // Filled in before the check for an empty result, so the caller has the warning along with the
  // error. It gives the count and the pattern names but not the titles.
  if (omitted > 0 && warning) {
    std::string names;
    for (const auto& n : matched) names += (names.empty() ? "" : ", ") + n;
    *warning = "Warning: omitted " + std::to_string(omitted) + " public row(s) from the " + std::string(project) +
               " backlog render: title matched " + names + "; the rest published.";
  }
  // Having no rows left is an error, so that an empty page is not written over an earlier one.
  if (kept.empty())
    return Err("no public rows carry project " + json_text::quote(project, false) + "; nothing rendered");
  backlog_model::Inputs out;
  out.backend = "graph";
  // Takes the ids in row order, and has to run before kept is moved away below.
  for (const auto& r : kept)
    if (const auto id = r.find("id"); id != r.end() && id->is_string()) out.order_ids.push_back(id->get<std::string>());
  out.rows = std::move(kept);
  out.flow = Json::object();
  out.flow["available"] = false;
  out.flow["reason"] = "public projection";
  out.now = 0;
  return out;
}

}  // namespace jiv::backlog_snapshot
