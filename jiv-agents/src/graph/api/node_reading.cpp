#include "graph/api/node_reading.h"

#include <iterator>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "graph/store/node_state.h"
#include "graph/store/table_bridge.h"

namespace jiv::node_reading {

using graph_store::Json;

namespace {

// The text of a string member, read in place: every row of a thread is looked
// at, and copying each one's kind and text out would be most of the reading.
const std::string* text_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<std::string> reading_for(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  // The sentence is written straight into its text, each part after a "; ".
  std::string out;
  auto part = [&out]() -> std::string& {
    if (!out.empty()) out += "; ";
    return out;
  };
  if (auto it = node.find("progress_notes"); it != node.end() && it->is_array() && !it->empty()) {
    const Json* live = nullptr;
    const std::string* live_kind = nullptr;
    for (const auto& row : *it) {
      const std::string* kind = text_at(row, "kind");
      const std::string* text = text_at(row, "text");
      if (!kind || !text || text->empty()) continue;
      if (*kind == "ruling" || *kind == "finding" || *kind == "progress" || *kind == "collision") {
        live = &row;
        live_kind = kind;
      }
    }
    if (live) {
      const std::string* ts = text_at(*live, "ts");
      fmt::format_to(std::back_inserter(part()), "the thread's newest row ({}, {}) is the live reading", *live_kind,
                     ts ? std::string_view(*ts) : std::string_view("unknown"));
    }
  }
  if (out.empty()) {
    auto state = backlog::node_state::read_state(node);
    if (state && !state->body.empty())
      fmt::format_to(std::back_inserter(part()), "current_state (rev {}, {}) is the live reading", state->revision,
                     state->updated_at ? std::string_view(*state->updated_at) : std::string_view("unknown"));
  }
  if (const std::string* pp = text_at(node, "plan_path"); pp && !pp->empty())
    part() += "plan_path is authoritative for the file list";
  else if (out.empty())
    return std::nullopt;
  if (const std::string* d = text_at(node, "details"); d && !d->empty())
    part() += "details is the original filing and may be stale";
  return out;
}

namespace {

// Puts `_reading` first in one object node that has a reading.
void attach_one(Json& n) {
  auto reading = reading_for(n);
  if (!reading || !n.is_object()) return;
  // The members are appended to a fresh row one by one: each key is met once
  // (an object holds it once), so the ordered map's search on insert, which
  // makes a row of some eighty members quadratic, has nothing to find.
  auto& from = json_text::members(n);
  Json out = Json::object();
  auto& to = json_text::members(out);
  to.reserve(from.size() + 1);
  to.emplace_back("_reading", std::move(*reading));
  for (auto& [key, value] : from)
    if (key != "_reading") to.emplace_back(key, std::move(value));
  n = std::move(out);
}

}  // namespace

void attach_reading(graph_store::Rows& nodes) {
  for (auto& n : nodes) attach_one(n);
}

graph_store::Rows api_rows_with_reading(graph_store::Rows rows) {
  // Each row is read out on the thread that encoded it, while it is still at hand.
  backlog::encode_as_nodes(rows, attach_one);
  return rows;
}

Result<graph_store::Rows, backlog::DbError> read_api_rows_with_reading(store_conn::Conn& conn,
                                                                       const backlog::RowQuery& query,
                                                                       backlog::nodes::Unreadable* unreadable) {
  return backlog::query_api_rows(conn, query, unreadable, attach_one);
}

}  // namespace jiv::node_reading
