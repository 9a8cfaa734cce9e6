/*
 * Replays review findings and their resolutions from event journals into the graph, or only counts
 * them in a preview. Each journal file is first checked as UTF-8 and then read again to process
 * its rows; after that come the rows its event store holds and the file does not. Both kinds of
 * row go through the same handler, which shares its counts and its set of finding ids across all
 * journals. The totals are printed at the end and decide the exit status.
 */
#include "backlog/note_migrate/import.h"

#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/model/model.h"
#include "graph/writes/finding_import.h"
#include "journal/event_store/query.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::note_migrate {

namespace fs = std::filesystem;

namespace {

// One journal line is one event envelope; a longer line is no row of ours.
constexpr std::size_t kLineCap = 16 * 1024 * 1024;

// A missing key, a value that is no string and an `obj` that is no object all give nullopt, so
// callers may pass a null `data`.
std::optional<std::string> str_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto v = obj.find(key);
  if (v == obj.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only UTC stamps are taken as written; any other offset is not trusted as one.
std::optional<std::string> valid_ts(const Json& row) {
  auto ts = str_of(row, "ts");
  // The suffix is tested before the parse, so a well-formed time at +02:00 is refused too. A
  // finding then has no created_at, while a resolution falls back to the current time.
  if (!ts || ts->empty() || !(ts->ends_with("Z") || ts->ends_with("+00:00"))) return std::nullopt;
  if (!time_text::parse_rfc3339(*ts)) return std::nullopt;
  return ts;
}

// Callers trim the line first, so the same event with other blanks around it gets the same id.
std::string event_id_of(std::string_view line) {
  auto d = digest::sha256(line);
  return "evt:" + text::hex_lower(d.data(), d.size());
}

// Holds the graph path by reference, so it must not outlive the caller's path. It is built as an
// aggregate, which makes the order of the fields matter.
struct Run {
  const fs::path& graph;
  bool apply;
  ImportCounts counts;
  // Holds finding ids only; repeated resolutions are left to import_resolve to tell apart.
  std::set<std::string> seen;

  void line(std::string_view raw) {
    std::string_view l = text::trim(raw, text::Blanks::Unicode);
    if (l.empty()) return;
    // Counts every line that is not blank, including those that fail to parse and events of other
    // types.
    ++counts.rows;
    auto row = json_text::parse(l);
    if (!row) {
      ++counts.errors;
      return;
    }
    std::string kind;
    if (row->is_object()) {
      // A `type` key wins even when it is not text: the kind is then empty and `event_type` is not
      // consulted.
      if (auto t = row->find("type"); t != row->end())
        kind = t->is_string() ? t->get<std::string>() : "";
      else if (auto e = row->find("event_type"); e != row->end() && e->is_string())
        kind = e->get<std::string>();
    }
    if (kind != "review_finding" && kind != "review_finding_resolved") return;
    // A kind that got this far came from an object, so the key lookup is valid. Missing `data`
    // becomes null, has no finding_id, and counts as an error below.
    Json data = row->contains("data") ? (*row)["data"] : Json(nullptr);
    auto id = str_of(data, "finding_id");
    if (!id || id->empty()) {
      ++counts.errors;
      return;
    }
    if (kind == "review_finding") {
      // Done before the preview check, so a preview also counts repeats within the journals as
      // duplicates.
      if (!seen.insert(*id).second) {
        ++counts.duplicates;
        return;
      }
      // A preview does not ask the graph, so a finding the graph already holds still counts as
      // imported here.
      if (!apply) {
        ++counts.imported;
        return;
      }
      model::Finding f;
      f.finding_id = *id;
      f.body = str_of(data, "text").value_or("");
      f.created_at = valid_ts(*row);
      f.block_cmd = str_of(data, "block_cmd");
      f.block_excerpt = str_of(data, "block_excerpt");
      f.source_harness = "annotate-import";
      // Three outcomes: an error, true for a finding counted as imported, false for one counted as
      // a duplicate. A missing node is passed as an empty string.
      auto r = findings::import_finding(graph, str_of(data, "node").value_or(""), f);
      if (!r)
        ++counts.errors;
      else
        ++(*r ? counts.imported : counts.duplicates);
      return;
    }
    const std::string at = valid_ts(*row).value_or(time_text::isoformat(time_text::now()));
    if (!apply) {
      ++counts.resolutions;
      return;
    }
    auto r = findings::import_resolve(graph, *id, at, std::nullopt);
    if (!r)
      ++counts.errors;
    else
      ++(*r ? counts.resolutions : counts.duplicates);
  }
};

}  // namespace

ImportCounts import_journals(const fs::path& graph, const std::vector<fs::path>& journals, bool apply) {
  Run run{graph, apply, {}, {}};
  for (const fs::path& journal : journals) {
    // The live file, read a line at a time: a journal can be large.
    std::set<std::string> live_ids;
    // This pass only checks, and stops at the first bad line. Doing it before any row is handled
    // means a journal with invalid UTF-8 late in the file is rejected whole, not half imported.
    bool utf8 = true;
    auto read = safe_read::each_line(journal, kLineCap, [&](std::string_view line) {
      if (!text::valid_utf8(line)) {
        utf8 = false;
        return false;
      }
      return true;
    });
    if (!read || !utf8) {
      // A rejected journal counts as one error, is left out of the journal count, and its stored
      // rows are not queried.
      ++run.counts.errors;
      continue;
    }
    ++run.counts.journals;
    (void)safe_read::each_line(journal, kLineCap, [&](std::string_view line) {
      std::string_view t = text::trim(line, text::Blanks::Unicode);
      // Ids are gathered for all lines, whatever their type, before the store is consulted.
      if (!t.empty()) live_ids.insert(event_id_of(t));
      run.line(line);
      return true;
    });
    // What the emitter handed to the journal's store and never wrote to the
    // file: each stored row once, unless the file holds the same event.
    auto stored = event_store::query_events(
        journal, event_store::EventQuery::of_types({"review_finding", "review_finding_resolved"}));
    // A failed query is not counted as an error; what the file gave stays imported.
    if (!stored) continue;
    for (const auto& row : *stored) {
      // A stored row matches by its recorded id or by the hash of its trimmed text. Without this,
      // events in both places would inflate the row and duplicate counts.
      if (live_ids.count(row.event_id) || live_ids.count(event_id_of(text::trim(row.line, text::Blanks::Unicode))))
        continue;
      run.line(row.line);
    }
  }
  return run.counts;
}

int run_import(const fs::path& graph, const std::vector<fs::path>& journals, bool apply, bool json) {
  ImportCounts c = import_journals(graph, journals, apply);
  std::string line;
  if (json) {
    Json out = Json::object();
    out["journals_scanned"] = c.journals;
    out["rows_scanned"] = c.rows;
    out["findings_imported"] = c.imported;
    out["resolutions_applied"] = c.resolutions;
    out["duplicates"] = c.duplicates;
    out["errors"] = c.errors;
    // Tells the mode of the run, not whether anything was written.
    out["applied"] = apply;
    line = json_text::compact_dumps(out, false) + "\n";
  } else {
    line = fmt::format(
        "import: {} journal(s), {} row(s), {} finding(s) imported, {} resolution(s) applied, {} duplicate(s), {} "
        "error(s){}\n",
        c.journals, c.rows, c.imported, c.resolutions, c.duplicates, c.errors, apply ? "" : " (preview)");
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  // A single bad row gives status 1, even when the other rows were imported.
  return c.errors > 0 ? 1 : 0;
}

}  // namespace jiv::backlog::note_migrate
