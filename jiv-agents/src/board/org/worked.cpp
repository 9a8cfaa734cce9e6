/*
 * Joins what the board has already read into worker tokens and the list of planned nodes that
 * nobody has taken. Enrichment edits the worked rows in place and returns the tokens in use, which
 * the caller can then probe. The undispatched selection turns claims and worked nodes into one
 * list of claim records and leaves the choice to the backlog classifier. Bad input ends the
 * selection with a failed read, while the enrichment skips what it cannot use.
 */
#include "board/org/worked.h"

#include <algorithm>
#include <cctype>

#include "backlog/undispatched/undispatched.h"

namespace jiv::org_board {

using json_text::Json;

namespace {

// A linear search keeps the order of first use, which a set would lose.
void add_token_once(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// A worker entry's first word: its name ("name status note" names "name").
std::optional<std::string> worker_name(const Json& entry) {
  // Entries that are not strings, or hold nothing but blanks, name nobody and are dropped by the
  // caller, so they do not make a row unmapped.
  if (!entry.is_string()) return std::nullopt;
  const auto& s = entry.get_ref<const std::string&>();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  size_t end = start;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
  if (start == end) return std::nullopt;
  return s.substr(start, end - start);
}

}  // namespace

std::set<std::string> worked_node_ids(const SourceRead& worked) {
  std::set<std::string> out;
  if (!worked.value || !worked.value->is_array()) return out;
  for (const auto& row : *worked.value)
    if (row.is_object())
      if (auto id = row.find("id"); id != row.end() && id->is_string()) out.insert(id->get<std::string>());
  return out;
}

std::vector<std::string> enrich_worked_rows(Json& rows, const std::map<std::string, std::string>& tokens) {
  std::vector<std::string> used;
  if (!rows.is_array()) return used;
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    std::vector<std::string> names;
    if (auto w = row.find("workers"); w != row.end() && w->is_array())
      for (const auto& e : *w)
        if (auto n = worker_name(e)) names.push_back(std::move(*n));
    std::vector<std::string> mine;
    // An empty map skips the lookup below, so named workers are marked here.
    bool unmapped = !names.empty() && tokens.empty();
    if (!tokens.empty())
      for (const auto& n : names) {
        auto it = tokens.find(n);
        if (it == tokens.end()) {
          unmapped = true;
          continue;
        }
        add_token_once(used, it->second);
        add_token_once(mine, it->second);
      }
    row["tokens"] = mine;
    if (unmapped) row["unmapped"] = true;
  }
  return used;
}

SourceRead undispatched_from_board(const std::optional<std::vector<Json>>& graph_rows, const SourceRead& claims,
                                   const SourceRead& worked) {
  // The checks run in a fixed order, graph, claims, then worked, and the first failure decides the
  // text. An unreadable source must not pass for an empty one, or taken nodes would be listed as
  // free.
  if (!graph_rows) return SourceRead::failed("graph unreadable: no entries for undispatched selection");
  if (claims.error) return SourceRead::failed(*claims.error, claims.truncated);
  if (worked.error) return SourceRead::failed("worked overlay unreadable: " + *worked.error);
  std::vector<Json> records;
  if (claims.value && claims.value->is_array())
    for (const auto& row : *claims.value) {
      auto key = row.is_object() ? row.find("key") : row.end();
      if (!row.is_object() || key == row.end() || !key->is_string())
        return SourceRead::failed("claims unreadable: claim key is not a string");
      Json rec = Json::object();
      rec["key"] = *key;
      // The claim's own state is not passed on; a claim {"key":"node:n3","state":"live"} becomes a
      // record with that key and a null state.
      rec["state"] = nullptr;
      records.push_back(std::move(rec));
    }
  for (const auto& id : worked_node_ids(worked)) {
    Json rec = Json::object();
    // Worked ids are bare, so "n1" becomes "node:n1" to match the form of claim keys.
    rec["key"] = "node:" + id;
    rec["state"] = "live-worker";
    records.push_back(std::move(rec));
  }
  auto report = backlog::undispatched::classify_planned_unclaimed(*graph_rows, records);
  if (!report) return SourceRead::failed(report.error());
  if (report->is_object())
    if (auto rows = report->find("rows"); rows != report->end() && rows->is_array()) return SourceRead::read(*rows);
  return SourceRead::failed("undispatched: native observer omitted its rows");
}

}  // namespace jiv::org_board
