#include "plans/decision_index/decision_index.h"

#include <nlohmann/json.hpp>

#include <map>
#include <utility>

#include "graph/store/graph_db.h"
#include "graph/store/graph_path.h"
#include "graph/tables/decisions.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "base/text/lower.h"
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
  return read_store_rows_counted(graph_store::default_graph_path(), decisions);
}

Result<StoreRows, std::string> read_store_rows_counted(const fs::path& graph, const fs::path& decisions) {
  StoreRows out;
  std::error_code ec;
  // The decision tables live in the graph's database; the graph's JSON form
  // beside it is retired once the database holds the graph, so either one
  // being there means the graph has decisions to read.
  if (fs::exists(graph, ec) || fs::exists(backlog::database_path(graph), ec)) {
    auto conn = backlog::read_connection(graph);
    if (!conn) return Err(conn.error().message());
    auto stored = backlog::decisions::read_rows(*conn, &out.damaged);
    if (!stored) return Err(stored.error());
    for (auto& r : *stored) out.rows.push_back(std::move(r));
  }
  auto journal = read_journal_rows_counted(decisions);
  if (!journal) return Err(std::move(journal.error()));
  for (auto& r : journal->rows) out.rows.push_back(std::move(r));
  out.damaged += journal->damaged;
  return out;
}

Result<StoreRows, std::string> read_journal_rows_counted(const fs::path& decisions) {
  StoreRows out;
  auto text = event_store::journal_text_checked(
      decisions, event_store::EventQuery::of_types({"operator_decision", "decision_retracted"}));
  if (!text) return Err(text.error().message());
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (auto row = flat_row(line))
      out.rows.push_back(std::move(*row));
    else if (damaged_line(line))
      ++out.damaged;
  }
  return out;
}

namespace {

std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A retirement offered for an id replaces the one stored only when it sorts
// strictly later by (time stamp, cause): an equal pair keeps the first, so a
// retraction and a supersession of one moment leave the retraction.
void offer(std::map<std::string, std::pair<std::string, std::string>>& map, const std::string& id, std::string ts,
           std::string cause) {
  auto [it, fresh] = map.try_emplace(id, ts, cause);
  if (!fresh && it->second < std::make_pair(ts, cause)) it->second = {std::move(ts), std::move(cause)};
}

}  // namespace

std::vector<Json> derive_rows(const std::vector<Json>& rows) {
  std::map<std::string, std::pair<std::string, std::string>> retired;
  for (const auto& r : rows)
    if (text_of(r, "_event_type") == "decision_retracted")
      if (auto id = text::ascii_lower(text_of(r, "target_decision_id")); !id.empty())
        offer(retired, id, text_of(r, "ts"), text_of(r, "reason"));
  for (const auto& r : rows)
    if (text_of(r, "_event_type") == "operator_decision")
      if (auto id = text::ascii_lower(text_of(r, "supersedes")); !id.empty())
        offer(retired, id, text_of(r, "ts"), text_of(r, "decision_id"));
  std::vector<Json> live;
  for (const auto& r : rows) {
    if (text_of(r, "_event_type") != "operator_decision") continue;
    const std::string id = text::ascii_lower(text_of(r, "decision_id"));
    if (id.empty() || !retired.contains(id)) live.push_back(r);
  }
  return live;
}

bool row_in_scope(const Json& row, std::string_view project) {
  auto it = row.find("scope");
  const std::string scope = it != row.end() && it->is_string() ? it->get<std::string>() : std::string("project:jiv");
  return scope == "global" || scope == "project:" + std::string(project);
}

void retain_in_scope(std::vector<Json>& rows, std::string_view project) {
  std::erase_if(rows, [&](const Json& r) { return !row_in_scope(r, project); });
}

bool is_law(const Json& row) {
  auto it = row.find("authority_source");
  if (it == row.end() || !it->is_string()) return false;
  const std::string& a = it->get_ref<const std::string&>();
  return (a == "operator" || a == "chat_attested") && text_of(row, "ts") >= std::string("2026-08-21T00:00:00Z");
}

Result<StoreRows, std::string> default_store_live_counted() {
  auto read = read_store_rows_counted(default_state_path() / "decisions.jsonl");
  if (!read) return Err(std::move(read.error()));
  read->rows = derive_rows(read->rows);
  return std::move(*read);
}

Result<std::vector<Json>, std::string> default_store_live() {
  auto live = default_store_live_counted();
  if (!live) return Err(std::move(live.error()));
  return std::move(live->rows);
}

}  // namespace jiv::decision_index
