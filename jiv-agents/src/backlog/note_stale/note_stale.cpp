/*
 * Tells whether a node has notes newer than a plan file. stale_report finds the node's row, dates
 * the plan by its last git commit or else by its mtime, gathers note times from the row and from
 * the note journal, and counts those after the plan. Its JSON result holds `stale` as true, false
 * or null, and run_stale prints that result whole or as one line of text. Text stamps go through
 * parse_instant, so notes and commits are compared as instants whatever offset they were written
 * with.
 */
#include "backlog/note_stale/note_stale.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/api/graph_get.h"
#include "graph/db/note_history.h"
#include "graph/store/graph_db.h"
#include "graph/store/node_state.h"
#include "graph/store/table_bridge.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::backlog::note_stale {

namespace fs = std::filesystem;
using json_text::Json;
using Instant = std::chrono::system_clock::time_point;

namespace {

// A plan's last commit is a local read; a wedged git must not hold the report.
constexpr std::uint64_t kGitTimeoutSecs = 10;

// A value that is not an object, such as a bare string, has no time and yields nothing. A key
// whose value is not text is passed over for the next one.
std::optional<Instant> record_instant(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  for (const char* key : {"ts", "updated_at", "created_at"}) {
    auto it = record.find(key);
    // The first key holding text decides, even when that text does not parse.
    if (it != record.end() && it->is_string()) return parse_instant(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

// `stale` is null here, which is how run_stale tells a missing verdict from false, meaning fresh.
Json unknown(std::string_view node, const fs::path& plan, std::string_view reason) {
  Json out = Json::object();
  out["node"] = std::string(node);
  out["plan"] = plan.string();
  out["stale"] = nullptr;
  out["reason"] = std::string(reason);
  return out;
}

// Runs git from the plan's own directory with just the file name, so the repository is found from
// where the plan lies. For a file with no commit git prints nothing; the empty text does not parse
// and the caller falls back to the mtime.
std::optional<Instant> committed_at(const fs::path& dir, const std::string& name) {
  bounded_cmd::Command cmd("git", {"-C", dir.string(), "log", "-1", "--format=%cI", "--", name});
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitTimeoutSecs);
  if (!run || !run->success()) return std::nullopt;
  return parse_instant(text::trim(text::utf8_lossy(run->out)));
}

std::optional<Instant> modified_at(const fs::path& plan) {
  struct stat st {};
  if (::stat(plan.c_str(), &st) != 0) return std::nullopt;
  return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::optional<Instant> parse_instant(std::string_view raw) {
  std::string_view s = text::trim(raw);
  if (auto t = time_text::parse_rfc3339(s)) return t;
  // Offset-less stamps: the RFC 3339 reader with UTC made explicit, and only
  // when the text ends in the seconds or their fraction.
  if (s.size() < 19 || s[10] != 'T' || s.back() < '0' || s.back() > '9') return std::nullopt;
  // 2027-01-01T10:00:00 is 19 characters long with the 'T' at index 10, and is read as 10:00 UTC.
  return time_text::parse_rfc3339(std::string(s) + "Z");
}

std::optional<std::string> note_time(const Json& record) {
  auto t = record_instant(record);
  if (!t) return std::nullopt;
  return time_text::rfc3339_shortest(*t);
}

// A missing plan is the one error; other dead ends give an `unknown` report. An unreadable graph
// leaves `rows` empty and ends as "node not found in graph".
Result<Json, std::string> stale_report(const fs::path& graph_path, std::string_view reference, const fs::path& plan) {
  std::error_code ec;
  if (!fs::is_regular_file(plan, ec)) return Err("plan not found: " + plan.string());

  graph_store::Rows rows;
  if (auto conn = backlog::read_connection(graph_path)) {
    backlog::RowQuery q;
    q.filter.id_in = std::vector<std::string>{std::string(reference)};
    q.include_archived = true;
    if (auto got = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal)) rows = std::move(*got);
  }
  const Json* row = graph_get::find_entry(rows, reference);
  if (!row) return unknown(reference, plan, "node not found in graph");
  const auto id_it = row->find("id");
  const std::string node =
      id_it != row->end() && id_it->is_string() ? id_it->get<std::string>() : std::string(reference);

  const fs::path dir = plan.parent_path();
  const fs::path name = plan.filename();
  if (dir.empty() || name.empty()) return unknown(node, plan, "plan written-at unreadable");
  // A checkout or a copy can change the mtime, so it is used just when there is no commit time;
  // `basis` tells the reader which one counted.
  std::string basis = "commit";
  std::optional<Instant> written = committed_at(dir, name.string());
  if (!written) {
    basis = "mtime";
    written = modified_at(plan);
  }
  if (!written) return unknown(node, plan, "plan written-at unreadable");

  // Times come from three places: the legacy array, the current state and the journal. A note
  // without a readable time is left out and cannot make the plan stale.
  std::vector<Instant> times;
  if (auto notes = row->find("progress_notes"); notes != row->end() && notes->is_array())
    for (const Json& n : *notes)
      if (auto t = record_instant(n)) times.push_back(*t);
  if (auto state = node_state::read_state(*row); state && state->updated_at)
    if (auto t = parse_instant(*state->updated_at)) times.push_back(*t);
  // The time comes from the note kept under `original`, not from the record around it. The limit
  // SIZE_MAX asks for the node's whole journal in one page.
  if (fs::exists(note_history::history_path(graph_path), ec))
    if (auto page = note_history::read(graph_path, node, 0, SIZE_MAX))
      for (const Json& rec : page->records)
        if (auto orig = rec.find("original"); orig != rec.end())
          if (auto t = record_instant(*orig)) times.push_back(*t);

  // A note at the plan's exact instant does not count. With a plan at 10:00 and notes at 09:00,
  // 10:00, 10:05 and 11:00, `newer` is 2 and `newest` is 11:00.
  std::size_t newer = 0;
  std::optional<Instant> newest;
  for (Instant t : times)
    if (t > *written) {
      ++newer;
      if (!newest || t > *newest) newest = t;
    }

  Json out = Json::object();
  out["node"] = node;
  out["plan"] = plan.string();
  out["stale"] = newer > 0;
  out["basis"] = basis;
  out["plan_written_at"] = time_text::rfc3339_shortest(*written);
  out["newer_notes"] = newer;
  out["newest_note_at"] = newest ? Json(time_text::rfc3339_shortest(*newest)) : Json(nullptr);
  return out;
}

// Refusals go to stderr with code 2. A verdict gives code 0, even stale or unknown, so a caller
// has to read the output to learn the result.
int run_stale(const fs::path& graph_path, const std::optional<std::string>& reference,
              const std::optional<fs::path>& plan, bool json) {
  auto refuse = [](const std::string& text) {
    std::fputs(("jiv-agents backlog-notes stale: " + text + "\n").c_str(), stderr);
    return 2;
  };
  if (!reference || !plan) return refuse("needs <node> and --plan <path>");
  if (graph_get::external_backend_selected())
    return refuse("the graph store is not the authoritative backend under the selected external tracker");
  auto report = stale_report(graph_path, *reference, *plan);
  if (!report) return refuse(report.error());
  auto text_or = [&](const char* key) {
    auto v = report->find(key);
    return v != report->end() && v->is_string() ? v->get<std::string>() : std::string("?");
  };
  std::string line;
  const Json& stale = (*report)["stale"];
  if (json) {
    line = json_text::compact_dumps(*report, false);
  } else if (stale.is_boolean() && stale.get<bool>()) {
    auto n = report->find("newer_notes");
    line = "stale: plan predates " + (n == report->end() ? std::string("null") : json_text::compact_dumps(*n)) +
           " note(s) on " + text_or("node") + " (newest " + text_or("newest_note_at") + ", basis " + text_or("basis") +
           ")";
  } else if (stale.is_boolean()) {
    line = "fresh: no note newer than the plan (basis " + text_or("basis") + ")";
  } else {
    auto r = report->find("reason");
    line = "unknown: " + (r != report->end() && r->is_string() ? r->get<std::string>() : std::string("no verdict"));
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace jiv::backlog::note_stale
