#include "plans/decision_index/decision_index.h"

#include <nlohmann/json.hpp>

#include "graph/store/graph_db.h"
#include "graph/store/graph_path.h"
#include "graph/tables/decisions.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::decision_index {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path default_state_path() {
  if (auto home = env::var("JIV_HOME")) return fs::path(*home);
  if (auto home = env::var("HOME")) return fs::path(*home) / ".jiv";
  return fs::path(".") / ".jiv";
}

std::optional<Json> flat_row(std::string_view line) {
  Json env = Json::parse(line, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return std::nullopt;
  auto type = env.find("type");
  auto data = env.find("data");
  if (type == env.end() || !type->is_string() || data == env.end() || !data->is_object()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  const char* id_key = t == "operator_decision" ? "decision_id" : t == "decision_retracted" ? "target_decision_id" : nullptr;
  if (!id_key) return std::nullopt;
  auto id = data->find(id_key);
  if (id == data->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  Json row = std::move(*data);
  row["_event_type"] = t;
  if (auto ts = env.find("ts"); ts != env.end()) row["ts"] = *ts;
  return row;
}

namespace {

// A line that is no envelope at all, or a decision (or retraction) that is no
// row: the journal lost what it was meant to hold. Other event types are not ours.
bool damaged_line(std::string_view line) {
  if (text::trim(line).empty()) return false;
  Json env = Json::parse(line, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return true;
  auto type = env.find("type");
  return type != env.end() && type->is_string() &&
         (*type == "operator_decision" || *type == "decision_retracted");
}

}  // namespace

Result<std::vector<Json>, std::string> read_store_rows(const fs::path& decisions) {
  auto read = read_store_rows_counted(decisions);
  if (!read) return Err(std::move(read.error()));
  return std::move(read->rows);
}

Result<StoreRows, std::string> read_store_rows_counted(const fs::path& decisions) {
  StoreRows out;
  std::vector<Json>& rows = out.rows;
  const fs::path graph = graph_store::default_graph_path();
  std::error_code ec;
  if (fs::exists(graph, ec)) {
    auto conn = backlog::read_connection(graph);
    if (!conn) return Err(conn.error().message());
    auto stored = backlog::decisions::read_rows(*conn, &out.damaged);
    if (!stored) return Err(stored.error());
    for (auto& r : *stored) rows.push_back(std::move(r));
  }
  auto text = event_store::journal_text_checked(
      decisions, event_store::EventQuery::of_types({"operator_decision", "decision_retracted"}));
  if (!text) return Err(text.error().message());
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (auto row = flat_row(line))
      rows.push_back(std::move(*row));
    else if (damaged_line(line))
      ++out.damaged;
  }
  return out;
}

Result<std::vector<Json>, std::string> default_store_live() {
  // Which rows a later row retires, supersedes or retracts is the decision
  // index's own rule; until it is built no row is taken as live, so every
  // reader that waits on a ruling keeps waiting rather than act on a stale one.
  return Err(std::string("the decision index is not built into this jiv-agents yet"));
}

}  // namespace jiv::decision_index
