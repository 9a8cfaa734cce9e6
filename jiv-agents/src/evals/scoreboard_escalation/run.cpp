// The escalation scoreboard over this machine's journals, ledger and graph.

#include <filesystem>
#include <string>
#include <vector>

#include "base/std_streams/std_streams.h"
#include "evals/scoreboard_escalation/scoreboard_escalation.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "journal/event_rows/event_rows.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "os/safe_read/safe_read.h"

namespace jiv::scoreboard_escalation {
namespace {

namespace fs = std::filesystem;

// Every event of a journal, imported into its store first; a journal that
// cannot be read, and each line that is not JSON, adds nothing.
void add_events(const fs::path& journal, Json& events) {
  // A missing journal has nothing to import, and a read leaves no store behind.
  std::error_code ec;
  if (!fs::is_regular_file(journal, ec)) return;
  // A failed import drops this journal's events altogether; the caller is not told and goes on
  // with the other sources.
  if (!event_store::import_all(journal)) return;
  auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({}));
  if (!rows) return;
  for (const std::string& line : event_rows::event_lines_of(*rows)) {
    if (auto parsed = json_text::parse(line)) events.push_back(std::move(*parsed));
  }
}

// An unreadable file, bad JSON, a top level that is no object and an "entries" that is no array
// all give an empty array, so the ledger cannot fail the run.
Json ledger_entries(const fs::path& ledger) {
  auto text = safe_read::read_regular(ledger, safe_read::kStoreDocCap);
  if (!text) return Json::array();
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return Json::array();
  auto it = doc->find("entries");
  return it != doc->end() && it->is_array() ? *it : Json::array();
}

}  // namespace

int run_escalation_view(std::int64_t since_days, bool json, std::ostream& out, std::ostream& err) {
  if (since_days < 1) {
    err << "evals-macro: --since-days must be at least 1\n";
    return 2;
  }
  const fs::path home = paths::AgentsHome::from_env().path();
  // The root is its own parent and a bare relative name has none; both fall back to `.jiv` under
  // the working directory.
  const fs::path base = home.has_parent_path() && home.parent_path() != home ? home.parent_path() : fs::path(".jiv");

  Json events = Json::array();
  // The project's journal must go first: of two escalations with equal times the view keeps the
  // earlier one in this array, and so its model.
  add_events(fs::path(".jiv") / "events.jsonl", events);
  add_events(base / "events.jsonl", events);
  Json ledger = ledger_entries(base / "ledger.json");

  backlog::RowQuery query;
  // Archived nodes are asked for as well, so a merge still counts once its node is archived.
  query.include_archived = true;
  query.fields = std::vector<std::string>{"id", "merge_status", "merged_at", "completed_at", "created_at"};
  auto conn = backlog::read_connection(base / "graph.db");
  if (!conn) {
    err << "jiv-agents: graph store unreadable: " << conn.error().message() << "\n";
    return 1;
  }
  auto rows = backlog::query_rows(*conn, query, backlog::RowReadMode::Normal);
  if (!rows) {
    err << "jiv-agents: graph store unreadable: " << rows.error().message() << "\n";
    return 1;
  }

  Json input = Json::object();
  // The names cross over here: the graph's rows go in as "entries" and the ledger's "entries" go
  // in as "rows". "now" is left unset, so the view takes the local clock.
  input["entries"] = Json(std::move(*rows));
  input["rows"] = std::move(ledger);
  input["events"] = std::move(events);
  input["since_days"] = since_days;
  auto result = view(input);
  if (!result) {
    err << "jiv-agents: " << result.error() << "\n";
    return 1;
  }
  if (json) {
    out << json_text::compact_dumps(result->at("view"), false) << "\n";
  } else {
    // The text brings its own final newline, while the JSON above needs one added.
    out << result->at("text").get<std::string>();
  }
  out.flush();
  return 0;
}

int run_escalation_view(std::int64_t since_days, bool json) {
  return run_escalation_view(since_days, json, std_streams::out(), std_streams::err());
}

}  // namespace jiv::scoreboard_escalation
