#include "backlog/gates/epic_cap.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backlog/ready/config_int.h"
#include "base/text/text.h"

namespace jiv::backlog::epic_cap {

namespace {

const std::string* text_at(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool text_is_id(const Json& row, std::string_view id) {
  const std::string* own = graph_store::entry_id_ref(row);
  return own && *own == id;
}

bool is_epic(const Json* row) {
  if (!row) return false;
  const std::string* type = text_at(*row, "type");
  return type && *type == "epic";
}

// The row's parent when it is non-empty text.
const std::string* parent_of(const Json& row) {
  const std::string* p = text_at(row, "parent");
  return p && !p->empty() ? p : nullptr;
}

const Json* find_in(const graph_store::IdIndex& index, std::string_view id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

std::optional<std::uint64_t> configured_cap(const std::filesystem::path& graph_path) {
  auto value = backlog_ready::backlog_config_int(graph_path.parent_path(), "epic_max_open_children");
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

bool counts_open(const Json& row) {
  if (!row.is_object() || graph_store::is_terminal_entry(row)) return false;
  const std::string* status = text_at(row, "status");
  return !status || *status != "deferred";
}

std::size_t open_child_count(const Rows& rows, std::string_view epic_id) {
  if (epic_id.empty()) return 0;
  std::size_t n = 0;
  for (const auto& row : rows) {
    const std::string* p = text_at(row, "parent");
    // A row naming itself as its parent is no child of its own.
    if (p && *p == epic_id && counts_open(row) && !text_is_id(row, epic_id)) ++n;
  }
  return n;
}

std::optional<std::string> enforce(const Rows& before, const Rows& after, std::optional<std::uint64_t> cap) {
  if (!cap) return std::nullopt;
  const auto after_index = graph_store::index_by_id(after);
  const auto before_index = graph_store::index_by_id(before);
  // Each epic that gains a new child, in the order it first does, with those children.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> gained;
  for (const auto& row : after) {
    const std::string* id = graph_store::entry_id_ref(row);
    if (!id || !counts_open(row)) continue;
    const std::string* p = parent_of(row);
    if (!p || *p == *id || !is_epic(find_in(after_index, *p))) continue;
    const Json* was = find_in(before_index, *id);
    if (was && counts_open(*was)) {
      const std::string* was_parent = parent_of(*was);
      // Already open under the same epic.
      if (was_parent && *was_parent == *p && is_epic(find_in(before_index, *p))) continue;
      // Moved out of a parent that is closed now.
      if (was_parent) {
        const Json* old = find_in(after_index, *was_parent);
        if (old && graph_store::is_terminal_entry(*old)) continue;
      }
    }
    auto at = std::find_if(gained.begin(), gained.end(), [&](const auto& g) { return g.first == *p; });
    if (at == gained.end()) at = gained.insert(gained.end(), {*p, {}});
    at->second.push_back(*id);
  }
  for (const auto& [epic, children] : gained) {
    std::size_t count = open_child_count(after, epic);
    if (count <= *cap) continue;
    const std::string* title = text_at(*find_in(after_index, epic), "title");
    return fmt::format(
        "epic cap: refusing to add {} under epic '{}' ('{}'): it would hold {} open children and the cap is {} "
        "(config backlog.epic_max_open_children). An epic stays small enough to finish, so new work starts a new "
        "epic. Next: jiv backlog idea \"EPIC: <theme>\" --type epic --difficulty <low|medium|high>, then point this "
        "write at the new epic id. If a lead leads '{}', it adds the new epic to its own team: jiv agents org promote "
        "<its handle> --scope <each epic it holds> --scope '<new-epic-id>'. That works for an epic the lead's own "
        "session created. Any other epic needs an attended shell or a team that contains both.",
        fmt::join(children, ", "), epic, title ? text::first_code_points(*title, 80) : std::string_view(), count,
        *cap, epic);
  }
  return std::nullopt;
}

bool moved_rows_can_trip(const Rows& twins, const Rows& moved) {
  const auto twin_of = graph_store::index_by_id(twins);
  for (const auto& row : moved) {
    const std::string* id = graph_store::entry_id_ref(row);
    if (!id) continue;
    const Json* was = find_in(twin_of, *id);
    // A node that becomes an epic makes every open child of it new.
    if (is_epic(&row) && !is_epic(was)) return true;
    const std::string* p = parent_of(row);
    const std::string* was_parent = was ? parent_of(*was) : nullptr;
    // A move between parents, or out of one, is judged on the whole rows: the
    // parent it leaves may roll up to open again.
    if (was_parent && (!p || *p != *was_parent)) return true;
    if (!p) continue;
    // An open child not open under the same parent before is new to it.
    if (counts_open(row) && !(was && counts_open(*was) && was_parent && *was_parent == *p)) return true;
    // A child whose status changed may roll the parents above it to open.
    if (was && row.value("status", Json()) != was->value("status", Json())) return true;
  }
  return false;
}

Json LoadRow::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["open_children"] = open_children;
  out["full"] = full;
  return out;
}

std::vector<LoadRow> epic_load(const Rows& rows, const std::set<std::string>& candidates,
                               std::optional<std::uint64_t> cap) {
  std::vector<LoadRow> out;
  const auto index = graph_store::index_by_id(rows);
  if (index.empty()) return out;
  for (const auto& id : candidates) {
    if (!is_epic(find_in(index, id))) continue;
    std::size_t count = open_child_count(rows, id);
    if (count == 0) continue;
    out.push_back({id, count, cap && count >= *cap});
  }
  std::stable_sort(out.begin(), out.end(), [](const LoadRow& a, const LoadRow& b) {
    if (a.open_children != b.open_children) return a.open_children > b.open_children;
    return a.id < b.id;
  });
  return out;
}

}  // namespace jiv::backlog::epic_cap
