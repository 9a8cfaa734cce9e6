/*
 * Counts unplanned ideas per scope and refuses a write that files a new one into a scope left over
 * the cap. Counted rows get their scope by climbing their parents, and the ideas whose id was not
 * stored before the write mark the scopes to judge. The moved-rows check repeats that test for a
 * new idea without the counting, and the load shares the row test and the scope rule, so a change
 * to one of these rules must keep them in step.
 */
#include "backlog/gates/idea_cap.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backlog/ready/config_int.h"
#include "base/text/text.h"

namespace jiv::backlog::idea_cap {

namespace {

// The pointer reads into the row, so it must not outlive it. A value that is not text gives null,
// like an absent one.
const std::string* text_at(const Json& row, std::string_view key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Absent, null or the empty text.
bool unset(const Json& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

bool text_is(const Json& row, std::string_view key, std::string_view want) {
  const std::string* t = text_at(row, key);
  return t && *t == want;
}

std::string_view id_or_empty(const Json& row) {
  const std::string* id = graph_store::entry_id_ref(row);
  return id ? std::string_view(*id) : std::string_view();
}

// An idea without a dated `created_at` sorts after every dated one, as if its
// date were the last code point.
constexpr std::string_view kUndated = "\xF4\x8F\xBF\xBF";

// Dates are compared as text, so a `created_at` that is the empty text sorts before the dated
// ones, not after them.
std::string_view created_or_last(const Json& row) {
  const std::string* t = text_at(row, "created_at");
  return t ? std::string_view(*t) : kUndated;
}

}  // namespace

std::pair<std::optional<std::uint64_t>, std::string> configured_cap(const std::filesystem::path& graph_path) {
  auto value = backlog_ready::backlog_config_int(graph_path.parent_path(), "max_open_ideas");
  // Zero switches the cap off, while a negative value falls through to the default.
  if (value && *value == 0) return {std::nullopt, "off"};
  if (value && *value > 0) return {static_cast<std::uint64_t>(*value), "config"};
  return {kDefaultCap, "default"};
}

// A number in `plan_path` or `group_slug` counts as set, while one in `type` or `source_kind`
// matches nothing and leaves the idea capped.
bool capped_idea(const Json& row) {
  return row.is_object() && text_is(row, "status", "idea") && unset(row, "plan_path") && !text_is(row, "type", "epic") &&
         unset(row, "group_slug") && !text_is(row, "source_kind", "operator_request");
}

// Looks at the ancestors and not at the row's own type, and falls back to the row's own project,
// not an ancestor's.
std::string scope_for(const Json& row, const IdIndex& index) {
  const std::string* project = row.is_object() ? text_at(row, "project") : nullptr;
  if (!index.empty()) {
    const Json* at = &row;
    // The limit ends the climb when parents form a loop, such as two nodes that name each other.
    for (int link = 0; link < kClimbLimit && at->is_object(); ++link) {
      const std::string* parent = text_at(*at, "parent");
      if (!parent || parent->empty()) break;
      auto up = index.find(*parent);
      if (up == index.end()) break;
      if (text_is(*up->second, "type", "epic")) return "epic:" + *parent;
      at = up->second;
    }
  }
  return "project:" + (project ? *project : std::string());
}

std::optional<std::string> enforce(const Rows& before, const Rows& after, std::optional<std::uint64_t> cap) {
  if (!cap) return std::nullopt;
  const auto existed = graph_store::index_by_id(before);
  const auto index = graph_store::index_by_id(after);
  struct Scoped {
    const Json* row;
    std::string scope;
  };
  std::vector<Scoped> ideas;
  std::map<std::string, std::size_t, std::less<>> count;
  std::map<std::string, std::vector<const Json*>, std::less<>> fresh;
  for (const auto& row : after) {
    if (!capped_idea(row)) continue;
    Scoped s{&row, scope_for(row, index)};
    ++count[s.scope];
    // An old idea moved into a scope adds to its count but is not new there. A row without an id
    // is counted and never new.
    if (const std::string* id = graph_store::entry_id_ref(row); id && !existed.contains(*id))
      fresh[s.scope].push_back(&row);
    // The move can empty the scope text, so it has to follow the last use of `s.scope` as a key.
    ideas.push_back(std::move(s));
  }
  // The map runs in byte order, so with several scopes over the cap an epic scope is refused
  // before a project scope.
  for (auto& [scope, news] : fresh) {
    std::size_t held = count[scope];
    // A count equal to the cap passes: at a cap of 25, the 25th idea fits and the 26th does not.
    if (held <= *cap) continue;
    std::stable_sort(news.begin(), news.end(),
                     [](const Json* a, const Json* b) { return id_or_empty(*a) < id_or_empty(*b); });
    const Json& refused = *news.front();
    const std::string* title = text_at(refused, "title");
    std::string_view shown = title ? text::first_code_points(*title, 80) : std::string_view();
    std::vector<const Json*> oldest;
    for (const auto& s : ideas)
      if (s.scope == scope) oldest.push_back(s.row);
    std::stable_sort(oldest.begin(), oldest.end(), [](const Json* a, const Json* b) {
      auto ca = created_or_last(*a), cb = created_or_last(*b);
      if (ca != cb) return ca < cb;
      return id_or_empty(*a) < id_or_empty(*b);
    });
    std::vector<std::string_view> listed;
    // Looks no further than the three oldest, so one without an id shortens the list.
    for (std::size_t i = 0; i < oldest.size() && i < 3; ++i)
      if (const std::string* id = graph_store::entry_id_ref(*oldest[i])) listed.push_back(*id);
    return fmt::format(
        "idea cap: refusing to file '{0}' ('{1}') in {2}: it would hold {3} unplanned ideas and the cap is {4} "
        "(backlog.max_open_ideas). No node was minted. Fold the finding into the open node it belongs to: jiv backlog "
        "idea \"{1}\" --wave-of <node-id> --difficulty <low|medium|high>. Or put it under an epic with room: --parent "
        "<epic-id>. Or free room by closing the oldest unplanned ideas in {2}: {5}. An operator ask files with "
        "--source-kind operator_request and is not capped.",
        id_or_empty(refused), shown, scope, held, *cap, fmt::join(listed, ", "));
  }
  return std::nullopt;
}

// A false answer skips the count, so this must be true for any row that enforce would call new. An
// edited idea has a twin and does not trip it.
bool moved_rows_can_trip(const Rows& twins, const Rows& moved) {
  const auto existed = graph_store::index_by_id(twins);
  for (const auto& row : moved)
    if (const std::string* id = graph_store::entry_id_ref(row); id && capped_idea(row) && !existed.contains(*id))
      return true;
  return false;
}

Json LoadRow::to_json() const {
  Json out = Json::object();
  out["scope"] = scope;
  out["open_ideas"] = open_ideas;
  out["full"] = full;
  return out;
}

std::vector<LoadRow> idea_load(const Rows& rows, std::optional<std::uint64_t> cap) {
  const auto index = graph_store::index_by_id(rows);
  std::map<std::string, std::uint64_t> count;
  for (const auto& row : rows)
    if (capped_idea(row)) ++count[scope_for(row, index)];
  std::vector<LoadRow> out;
  // Full starts at the cap itself, since one more idea would then be refused.
  for (const auto& [scope, n] : count) out.push_back({scope, n, cap && n >= *cap});
  // Equal counts keep the map's scope order because the sort is stable.
  std::stable_sort(out.begin(), out.end(),
                   [](const LoadRow& a, const LoadRow& b) { return a.open_ideas > b.open_ideas; });
  return out;
}

}  // namespace jiv::backlog::idea_cap
