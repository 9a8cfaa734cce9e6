/*
 * Joins in-flight rows, queued ids, board nodes and agent entries into one list of lineup rows,
 * then prints that list as a Markdown table. `lineup_rows` puts work in flight first and remembers
 * its ids, so a queued id already shown is not repeated. The model of a running row comes from the
 * registry, that of a queued one from the route probe. Values that can't be found stay null in the
 * rows and become a dash only in `render_lineup`, which also applies the row limit.
 */
#include "checkin/readers/lineup.h"

#include <set>

#include "checkin/records/members.h"

namespace jiv::lead_checkin_lineup {

using lead_checkin::member_of;
using lead_checkin::member_or_null;
using lead_checkin::text_member;

namespace {

// Limits only the printed table; `lineup_rows` returns every row.
constexpr std::size_t kRowsShown = 25;

// The result points into `board_nodes` and is null when that is no array or holds no such id,
// which `node_value` turns into a null cell.
const Json* board_node(const Json& board_nodes, std::string_view id) {
  if (!board_nodes.is_array()) return nullptr;
  for (const auto& node : board_nodes)
    if (const std::string* nid = text_member(node, "id"); nid != nullptr && *nid == id) return &node;
  return nullptr;
}

Json node_value(const Json* node, std::string_view key) {
  return node != nullptr ? member_or_null(*node, key) : Json(nullptr);
}

bool text_equals(const Json& entry, std::string_view key, std::string_view want) {
  const std::string* v = text_member(entry, key);
  return v != nullptr && *v == want;
}

// The entry that runs an in-flight row: by session, else by worker and node,
// else by node alone.
const Json* running_entry(const std::vector<Json>& entries, const Json& row, const std::string& node) {
  // Each key gets a full pass over the entries before a weaker one is tried. An entry matching by
  // session therefore wins over an earlier one that merely names the same node. A session that
  // matches nothing falls through to the next key.
  if (const std::string* session = text_member(row, "session"))
    for (const auto& e : entries)
      if (text_equals(e, "harness_session_id", *session) || text_equals(e, "session_id", *session)) return &e;
  if (const std::string* worker = text_member(row, "worker"))
    for (const auto& e : entries)
      if (text_equals(e, "node", node) && text_equals(e, "name", *worker)) return &e;
  for (const auto& e : entries)
    if (text_equals(e, "node", node)) return &e;
  return nullptr;
}

Json harness_model(const Json* entry) {
  if (entry == nullptr) return Json(nullptr);
  const std::string* harness = text_member(*entry, "harness");
  const std::string* model = text_member(*entry, "model");
  // Both parts are required, so a half-known agent shows a dash and not a label such as "claude/".
  if (harness == nullptr || model == nullptr || harness->empty() || model->empty()) return Json(nullptr);
  return *harness + "/" + *model;
}

std::string cell(const Json& row, std::string_view key) {
  std::string shown = lead_checkin::without_controls(lead_checkin::dash(member_of(row, key)));
  std::string out;
  out.reserve(shown.size());
  for (char c : shown) {
    // An unescaped bar would end the cell and shift the columns after it: "a|b" is written as
    // "a\|b".
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::vector<Json> lineup_rows(const std::vector<Json>& in_flight, const std::vector<std::string>& queue,
                              const Json& board_nodes, const std::optional<std::vector<Json>>& registry,
                              const RouteProbe& route_probe) {
  std::vector<Json> out;
  std::set<std::string> listed;
  for (const auto& row : in_flight) {
    const std::string* id = text_member(row, "id");
    const std::string node = id != nullptr ? *id : std::string();
    listed.insert(node);
    const Json* board = board_node(board_nodes, node);
    Json pr = node_value(board, "pr_number");
    // The board's number has priority; the row's own is used only when the board has none. With
    // 123 on the board and 99 in the row, 123 is shown.
    if (pr.is_null()) pr = member_or_null(row, "pr_number");
    Json line = Json::object();
    line["node"] = member_or_null(row, "id");
    line["title"] = node_value(board, "title");
    line["difficulty"] = node_value(board, "difficulty");
    line["pr"] = std::move(pr);
    // An unreadable registry leaves the model null but keeps the row.
    line["model"] = registry ? harness_model(running_entry(*registry, row, node)) : Json(nullptr);
    line["status"] = member_or_null(row, "status");
    out.push_back(std::move(line));
  }
  for (const auto& id : queue) {
    // `listed` holds in-flight ids and is not extended here, so an id queued twice gives two rows.
    if (listed.contains(id)) continue;
    const Json* board = board_node(board_nodes, id);
    const std::string* difficulty = board != nullptr ? text_member(*board, "difficulty") : nullptr;
    const std::string* priority = board != nullptr ? text_member(*board, "priority") : nullptr;
    Json model(nullptr);
    // Without a difficulty the probe is not asked. A missing priority is passed as empty text, and
    // an empty probe is allowed.
    if (difficulty != nullptr && route_probe)
      if (auto label = route_probe(*difficulty, priority != nullptr ? *priority : std::string())) model = *label;
    Json line = Json::object();
    line["node"] = id;
    line["title"] = node_value(board, "title");
    line["difficulty"] = node_value(board, "difficulty");
    line["pr"] = node_value(board, "pr_number");
    line["model"] = std::move(model);
    line["status"] = "on deck";
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> render_lineup(const std::vector<Json>& rows) {
  std::vector<std::string> out{"lineup:", "| node | title | difficulty | PR | harness/model | status |",
                               "|---|---|---|---|---|---|"};
  // Thirty rows print 25 and then "5 more"; exactly 25 print no cut line. With no rows the heading
  // lines still appear.
  for (std::size_t i = 0; i < rows.size() && i < kRowsShown; ++i) {
    const Json& r = rows[i];
    out.push_back("| " + cell(r, "node") + " | " + cell(r, "title") + " | " + cell(r, "difficulty") + " | " +
                  cell(r, "pr") + " | " + cell(r, "model") + " | " + cell(r, "status") + " |");
  }
  if (rows.size() > kRowsShown) out.push_back("  ... " + std::to_string(rows.size() - kRowsShown) + " more rows cut");
  return out;
}

}  // namespace jiv::lead_checkin_lineup
