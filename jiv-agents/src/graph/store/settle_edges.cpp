#include "graph/store/settle_edges.h"

#include <array>

#include <fmt/format.h>

#include "graph/store/members.h"

namespace jiv::graph_store {

namespace {

constexpr std::string_view kPruned = "blocked_by_pruned";
constexpr std::string_view kRewired = "blocked_by_rewired";
constexpr std::string_view kHeld = "blocked_by_held";

struct Settled {
  Json list = Json::array();
  bool changed = false;
};

// Every decision reads the rows as they stood on entry, so one row's new list
// never feeds another row's verdict within the same pass.
Settled settle_row(const Json& row, const std::string& node, const IdIndex& index, std::vector<Json>& receipts) {
  Settled out;
  for (const auto& e : row.at("blocked_by")) {
    if (!e.is_string()) {
      out.list.push_back(e);
      continue;
    }
    const auto& b = e.get_ref<const std::string&>();
    auto it = index.find(b);
    if (it == index.end()) {
      receipts.push_back(json_receipt(kHeld, node, b, "blocker missing from graph"));
      out.list.push_back(e);
      continue;
    }
    const Json& blocker = *it->second;
    // One walk of the blocker's members answers every question asked of it below.
    static constexpr std::string_view kBlockerKeys[] = {"completed_at", "superseded_by", "deferred_at", "status"};
    std::array<const Json*, 4> found{};
    if (blocker.is_object()) found = find_members(blocker.get_ref<const Json::object_t&>(), kBlockerKeys);
    auto [completed, superseded, deferred, status] = found;
    auto set = [](const Json* v) { return v && !v->is_null(); };
    if (set(completed)) {
      receipts.push_back(json_receipt(kPruned, node, b, "blocker done"));
      out.changed = true;
      continue;
    }
    if (!superseded || !superseded->is_string()) {
      // Deferral only holds an edge whose blocker is not superseded: a superseded
      // blocker's successor decides, deferred or not.
      if (set(deferred) || (status && status->is_string() && status->get_ref<const std::string&>() == "deferred"))
        receipts.push_back(json_receipt(kHeld, node, b, "blocker deferred"));
      out.list.push_back(e);
      continue;
    }
    Blocker live = effective_blocker(blocker, b, index);
    if (!live.row) {
      receipts.push_back(json_receipt(kHeld, node, b, fmt::format("supersession chain stops at {}", live.id)));
      out.list.push_back(e);
      continue;
    }
    if (is_set(*live.row, "completed_at")) {
      receipts.push_back(json_receipt(kPruned, node, b, fmt::format("superseded by {}, which is done", live.id)));
      out.changed = true;
      continue;
    }
    // Only a successor is compared with the list so far; the row's own entries
    // are copied as they stood, repeats included.
    bool held = false;
    for (const auto& x : out.list)
      if (x.is_string() && x.get_ref<const std::string&>() == live.id) held = true;
    if (!held) out.list.push_back(live.id);
    receipts.push_back(json_receipt(kRewired, node, b, "blocker superseded; edge now names the live successor"));
    out.changed = true;
  }
  return out;
}

}  // namespace

SettledEdges settle_blocked_by_edges(Rows rows) {
  SettledEdges out;
  std::vector<std::pair<size_t, Json>> edits;
  {
    // One walk of each row's members builds the id index and finds the rows
    // with edges; only those few are asked whether they are open.
    static constexpr std::string_view kRowKeys[] = {"id", "blocked_by"};
    IdIndex index;
    index.reserve(rows.size());
    std::vector<std::pair<size_t, const std::string*>> edged;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Json& row = rows[i];
      if (!row.is_object()) continue;
      auto [id, deps] = find_members(row.get_ref<const Json::object_t&>(), kRowKeys);
      if (!id || !id->is_string()) continue;
      const std::string& text = id->get_ref<const std::string&>();
      // A later row with the same id wins, as in every other lookup by id.
      index[text] = &row;
      if (deps && deps->is_array() && !deps->empty()) edged.emplace_back(i, &text);
    }
    for (auto [i, id] : edged) {
      const Json& row = rows[i];
      if (!is_open_entry(row)) continue;
      Settled s = settle_row(row, *id, index, out.receipts);
      if (!s.changed) continue;
      out.settled[*id] = s.list;
      edits.emplace_back(i, std::move(s.list));
    }
  }
  for (auto& [i, list] : edits) rows[i]["blocked_by"] = std::move(list);
  out.rows = std::move(rows);
  return out;
}

}  // namespace jiv::graph_store
