/*
 * Turns decision events from a graph database and a JSONL journal into flat JSON rows and works
 * out which rulings still stand. A read takes the database rows first and adds the journal rows
 * whose key the database lacks; derive_rows then drops each ruling that a retraction or another
 * ruling names. Lines that cannot be used are counted beside the rows and do not fail the read.
 * The scope and law filters work on rows already in memory, and nothing is cached, so each read
 * goes back to the stores.
 */
#include "plans/decision_index/decision_index.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "graph/store/graph_db.h"
#include "graph/store/graph_path.h"
#include "graph/tables/decisions.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::decision_index {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// JIV_HOME is the state root itself, while HOME gets ".jiv" added: JIV_HOME=/x gives /x, HOME=/x
// gives /x/.jiv. With neither set, the path depends on the working directory.
fs::path default_state_path() {
  if (auto home = env::var("JIV_HOME")) return fs::path(*home);
  if (auto home = env::var("HOME")) return fs::path(*home) / ".jiv";
  return fs::path(".") / ".jiv";
}

fs::path default_state_path(std::string_view name) { return default_state_path() / fs::path(std::string(name)); }

namespace {

// An absent key, a null and a value of another type all read as empty text, so callers test only
// for empty.
std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// other_type is a sound envelope of an event not indexed here, so it is skipped without counting
// as damage.
enum class LineUse { row, other_type, unusable };

// Lifts the envelope's type and time stamp into its data object:
// {"type":"operator_decision","ts":"T","data":{"decision_id":"d1"}} becomes
// {"decision_id":"d1","_event_type":"operator_decision","ts":"T"}. `row` is written only when the
// answer is LineUse::row.
LineUse flatten_line(std::string_view line, Json& row) {
  // With exceptions turned off, a line that does not parse comes back as a discarded value.
  Json env = Json::parse(line, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return LineUse::unusable;
  auto type = env.find("type");
  auto data = env.find("data");
  if (type == env.end() || !type->is_string() || data == env.end() || !data->is_object()) return LineUse::unusable;
  const std::string t = type->get<std::string>();
  const char* id_key = t == "operator_decision" ? "decision_id" : t == "decision_retracted" ? "target_decision_id" : nullptr;
  if (!id_key) return LineUse::other_type;
  auto id = data->find(id_key);
  if (id == data->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return LineUse::unusable;
  row = std::move(*data);
  row["_event_type"] = t;
  auto ts = env.find("ts");
  // The envelope's stamp replaces any "ts" inside the data. A missing one becomes null, which
  // text_of reads as empty and so sorts before every real stamp.
  row["ts"] = ts != env.end() ? *ts : Json(nullptr);
  return LineUse::row;
}

// A retirement offered for an id replaces the one stored only when it sorts
// strictly later by (time stamp, cause): an equal pair keeps the first, so a
// retraction and a supersession of one moment leave the retraction.
void offer(std::map<std::string, Retirement>& map, const std::string& id, Retirement r) {
  // `r` is copied in, not moved, because the comparison below still needs it whole.
  auto [it, fresh] = map.try_emplace(id, r);
  if (!fresh && std::tie(it->second.ts, it->second.cause) < std::tie(r.ts, r.cause)) it->second = std::move(r);
}

}  // namespace

std::optional<Json> flat_row(std::string_view line) {
  Json row;
  if (flatten_line(line, row) != LineUse::row) return std::nullopt;
  return row;
}

// A final line feed adds no line, but an empty line in the middle does not parse and counts as
// damaged: "\n" between two good records gives two rows and one damaged.
StoreRows flatten_envelopes(std::string_view text) {
  StoreRows out;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Json row;
    switch (flatten_line(line, row)) {
      case LineUse::row: out.rows.push_back(std::move(row)); break;
      case LineUse::unusable: ++out.damaged; break;
      case LineUse::other_type: break;
    }
  }
  return out;
}

// Identity of a row when the two stores are merged. A retraction normally goes by its own
// retraction_id, so two retractions of one target stay apart; without one it falls back to the
// target. Ids are compared here in their exact case, unlike in retirement_map.
std::pair<std::string, std::string> row_key(const Json& row) {
  auto type = row.find("_event_type");
  std::string kind = type != row.end() && type->is_string() ? type->get<std::string>() : "operator_decision";
  for (const char* key : {"decision_id", "retraction_id", "target_decision_id"})
    if (std::string id = text_of(row, key); !id.empty()) return {std::move(kind), std::move(id)};
  return {std::move(kind), std::string()};
}

Result<std::vector<Json>, std::string> read_store_rows(const fs::path& decisions) {
  auto read = read_store_rows_counted(decisions);
  if (!read) return Err(std::move(read.error()));
  return std::move(read->rows);
}

Result<StoreRows, std::string> read_store_rows_counted(const fs::path& decisions) {
  return read_store_rows_counted(graph_store::default_graph_path(), decisions);
}

// Either store alone is enough; only when neither exists is that an error. An existence check that
// itself fails counts as absent.
Result<StoreRows, std::string> read_store_rows_counted(const fs::path& graph, const fs::path& decisions) {
  const fs::path db = backlog::database_path(graph);
  std::error_code ec;
  bool journal_present = fs::exists(decisions, ec);
  if (!journal_present)
    if (auto store = event_store::try_store_path(decisions)) journal_present = fs::exists(*store, ec);
  const bool db_present = fs::exists(db, ec);
  if (!db_present && !journal_present)
    return Err("no decision store: nothing at " + db.string() + " and nothing at " + decisions.string());

  StoreRows out;
  if (db_present) {
    // The lambda gathers a failed connection and a failed read into one result, so both fall back
    // to the journal in the same way.
    auto read = [&]() -> Result<std::vector<Json>, std::string> {
      auto conn = backlog::read_connection(db);
      if (!conn) return Err(conn.error().message());
      return backlog::decisions::read_rows(*conn, &out.damaged);
    }();
    if (read) {
      out.rows = std::move(*read);
    } else {
      // A failed read may have counted some damage already; the journal answers alone from here
      // and brings its own count.
      out.damaged = 0;
      // The journal holds every ruling the database was given, so it still answers.
      if (!journal_present)
        return Err("the decision db at " + db.string() + " is unreadable (" + read.error() + ") and no JSONL sits at " +
                   decisions.string());
    }
  }
  if (!journal_present) return out;
  std::set<std::pair<std::string, std::string>> graph_keys;
  for (const auto& r : out.rows) graph_keys.insert(row_key(r));
  auto journal = read_journal_rows_counted(decisions);
  // A journal that exists but cannot be read fails the whole call, even with database rows in
  // hand.
  if (!journal) return Err(std::move(journal.error()));
  // Only rows the graph already holds are dropped: repeats within the journal all stay.
  for (auto& r : journal->rows)
    if (!graph_keys.contains(row_key(r))) out.rows.push_back(std::move(r));
  out.damaged += journal->damaged;
  return out;
}

Result<StoreRows, std::string> read_journal_rows_counted(const fs::path& decisions) {
  auto text = event_store::journal_text_checked(decisions, event_store::EventQuery{});
  if (!text) return Err(text.error().message());
  return flatten_envelopes(*text);
}

// Retractions go first so that they win ties in offer. A supersession counts even if the ruling
// that made it is itself retired: when B supersedes A and B is then retracted, both are retired
// and A does not come back.
std::map<std::string, Retirement> retirement_map(const std::vector<Json>& rows) {
  std::map<std::string, Retirement> retired;
  for (const auto& r : rows)
    if (text_of(r, "_event_type") == "decision_retracted")
      if (auto id = text::ascii_lower(text_of(r, "target_decision_id")); !id.empty())
        offer(retired, id, {text_of(r, "ts"), text_of(r, "reason"), "retracted"});
  for (const auto& r : rows)
    if (text_of(r, "_event_type") == "operator_decision")
      if (auto id = text::ascii_lower(text_of(r, "supersedes")); !id.empty())
        offer(retired, id, {text_of(r, "ts"), text_of(r, "decision_id"), "superseded"});
  return retired;
}

// Needs the full set of rows, since a retraction missing from the input retires nothing. A ruling
// without an id cannot be named by another row and stays live.
std::vector<Json> derive_rows(const std::vector<Json>& rows) {
  const auto retired = retirement_map(rows);
  std::vector<Json> live;
  for (const auto& r : rows) {
    if (text_of(r, "_event_type") != "operator_decision") continue;
    const std::string id = text::ascii_lower(text_of(r, "decision_id"));
    if (id.empty() || !retired.contains(id)) live.push_back(r);
  }
  return live;
}

// A row without a text scope belongs to project:jiv, so it is in scope for "jiv" and for no other
// project.
bool row_in_scope(const Json& row, std::string_view project) {
  auto it = row.find("scope");
  const std::string scope = it != row.end() && it->is_string() ? it->get<std::string>() : std::string("project:jiv");
  return scope == "global" || scope == "project:" + std::string(project);
}

// Run this after derive_rows: a retraction carrying no scope would be dropped here for any project
// but jiv, and its target would look live again.
void retain_in_scope(std::vector<Json>& rows, std::string_view project) {
  std::erase_if(rows, [&](const Json& r) { return !row_in_scope(r, project); });
}

// Stamps are compared as text, which follows time only while they share one format. A stamp equal
// to the bound passes; a missing one is empty and does not.
bool is_law(const Json& row) {
  auto it = row.find("authority_source");
  if (it == row.end() || !it->is_string()) return false;
  const std::string& a = it->get_ref<const std::string&>();
  return (a == "operator" || a == "chat_attested") && text_of(row, "ts") >= std::string("2026-08-21T00:00:00Z");
}

// Retired rulings are not filtered out here, so pass rows from derive_rows. Rows with equal stamps
// keep their input order.
std::vector<Json> laws_of(const std::vector<Json>& rows) {
  std::vector<Json> laws;
  for (const auto& r : rows)
    if (is_law(r)) laws.push_back(r);
  // Byte-wise descending: a prefix sorts after the longer text.
  std::stable_sort(laws.begin(), laws.end(),
                   [](const Json& a, const Json& b) { return text_of(a, "ts") > text_of(b, "ts"); });
  return laws;
}

// The damaged count covers everything read, not just the live rows.
Result<StoreRows, std::string> default_store_live_counted() {
  auto read = read_store_rows_counted(default_state_path("decisions.jsonl"));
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
