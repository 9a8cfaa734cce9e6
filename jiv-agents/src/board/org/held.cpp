/*
 * Splits a source's rows into those that stay open to dispatch and those a hold keeps back, and
 * wraps held rows as a `sources` entry. Both partitions work on copies, so the input read is
 * untouched, and both halves keep the input's order. A failed read is passed through with no held
 * rows, so its error is not mistaken for an empty queue.
 */
#include "board/org/held.h"

#include "backlog/ready/dispatch_hold.h"

namespace jiv::org_board {

using json_text::Json;

namespace {

std::string id_text(const Json& row) {
  if (!row.is_object()) return "";
  auto id = row.find("id");
  return id != row.end() && id->is_string() ? id->get<std::string>() : "";
}

}  // namespace

std::pair<SourceRead, std::vector<Json>> partition_question_held(const SourceRead& ready,
                                                                 const std::map<std::string, std::string>& held) {
  if (held.empty() || ready.error) return {ready, {}};
  std::vector<Json> moved;
  // A read without a value, or with one that is no array, comes out as a successful read of an
  // empty array.
  Json kept = Json::array();
  if (ready.value && ready.value->is_array())
    for (Json row : *ready.value) {
      // A row without a string id is looked up as the empty string, so it stays in `kept` unless
      // `held` has an empty key.
      if (auto q = held.find(id_text(row)); q != held.end()) {
        if (row.is_object()) row["question_id"] = q->second;
        moved.push_back(std::move(row));
      } else {
        kept.push_back(std::move(row));
      }
    }
  return {SourceRead::read(std::move(kept)), std::move(moved)};
}

std::pair<SourceRead, std::vector<Json>> partition_dispatch_held(const SourceRead& undispatched,
                                                                 const std::optional<std::vector<Json>>& graph_rows) {
  SourceRead in = undispatched;
  // A report object carries its rows under `rows`.
  if (!in.error && in.value && in.value->is_object())
    if (auto rows = in.value->find("rows"); rows != in.value->end() && rows->is_array())
      in = SourceRead::read(Json(*rows));
  if (in.error) return {in, {}};
  // The index serves twice: to find a row's own graph node, and as the map the hold verdict gets
  // for looking up other nodes. The last row of a repeated id wins.
  std::map<std::string, Json> by_id;
  if (graph_rows)
    for (const auto& row : *graph_rows)
      if (row.is_object())
        if (auto id = row.find("id"); id != row.end() && id->is_string()) by_id[id->get<std::string>()] = row;
  std::vector<Json> moved;
  Json kept = Json::array();
  if (in.value && in.value->is_array())
    for (Json row : *in.value) {
      // The graph's row is judged when there is one, else the row as it came. The marks below
      // still go on the undispatched row, not on the graph's.
      const Json* node = &row;
      if (row.is_object())
        if (auto id = row.find("id"); id != row.end() && id->is_string())
          if (auto it = by_id.find(id->get_ref<const std::string&>()); it != by_id.end()) node = &it->second;
      auto receipt = backlog_ready::hold_verdict_receipt(*node, by_id);
      // A receipt that is not active leaves the row dispatchable.
      if (receipt && receipt->is_active) {
        if (row.is_object()) {
          row["hold_reason"] = receipt->reason;
          row["held_by"] = "dispatch_hold";
        }
        moved.push_back(std::move(row));
      } else {
        kept.push_back(std::move(row));
      }
    }
  return {SourceRead::read(std::move(kept)), std::move(moved)};
}

Json held_entry(const std::vector<Json>& rows) {
  Json e = Json::object();
  e["ok"] = true;
  e["truncated"] = false;
  e["error"] = "";
  e["count"] = rows.size();
  e["rows"] = rows;
  return e;
}

}  // namespace jiv::org_board
