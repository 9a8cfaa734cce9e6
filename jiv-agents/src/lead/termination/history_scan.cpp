/*
 * Builds a report of check-in rows from the event stores of several journals, and finds the
 * transcript file of a holder session. A scan takes one journal at a time: it imports, opens the
 * store for reading, selects raw lines, then parses and classifies them, so rows the import has
 * just added are seen. The set of seen rows and the totals span all journals, while each journal
 * also gets counts of its own. Sorting and the combined completeness time come last because they
 * need every journal's rows and entry. A failed import, open or query ends the whole scan with an
 * error instead of a partial report.
 */
#include "lead/termination/history_scan.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/codex/codex_store.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/import.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::lead_history {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kType = "lead_checkin";
// Their mere presence in `data` makes a row malformed, whatever the value. The order here is the
// order of a row's `forbidden` list.
constexpr const char* kForbidden[] = {"role", "role_scope", "result"};

// Years 0000 to 9999: what RFC 3339 can write.
constexpr std::int64_t kFirstMs = -62'167'219'200'000;
constexpr std::int64_t kLastMs = 253'402'300'799'999;

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The sort key of a row: its `ts` text, the empty text when it has none.
std::string ts_key(const Json& row) {
  if (!row.is_object()) return {};
  auto it = row.find("ts");
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Byte order with bytes as unsigned values, a prefix before what extends it.
bool bytes_less(const std::string& a, const std::string& b) {
  // Plain char may be signed, which would put byte 0xC3 (-61) below 'A' (65); as unsigned it is
  // 195 and sorts above.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Only the live journals are read: rotations and the ephemeral sibling reach
// the store through the import.
std::vector<fs::path> journal_list(const std::vector<fs::path>& journals) {
  std::vector<fs::path> out;
  for (const auto& j : journals) {
    if (j.filename().string().find(".ephemeral") != std::string::npos) continue;
    fs::path live = event_store::live_journal(j);
    // A journal and its rotation share one live path, so `events.jsonl` and `events.jsonl.1` give
    // one entry. Searching the list keeps the caller's order, which the report follows.
    if (std::find(out.begin(), out.end(), live) == out.end()) out.push_back(std::move(live));
  }
  return out;
}

Result<void, std::string> query(store_conn::Conn& conn, const fs::path& store, std::string_view sql,
                                const std::vector<std::string>& params, std::vector<std::string>& out) {
  auto st = conn.prepare(sql);
  if (!st) return Err(store.string() + ": " + st.error().message());
  auto r = lead_rows(*st, params, out);
  if (!r) return Err(store.string() + ": " + r.error());
  return {};
}

}  // namespace

Json coverage_time(const std::optional<std::int64_t>& ms) {
  if (!ms) return nullptr;
  // A time outside the range keeps its exact number: one millisecond past the last becomes
  // "253402300800000".
  if (*ms < kFirstMs || *ms > kLastMs) return std::to_string(*ms);
  return time_text::rfc3339_ms(time_text::Clock::time_point(std::chrono::milliseconds(*ms)));
}

Json combined_complete_since(const Json& journals) {
  // The stores together are complete only from the latest of their own times.
  bool usable = journals.is_array() && !journals.empty();
  std::optional<std::string> latest;
  if (usable)
    for (const auto& e : journals) {
      // The const lookup cannot add a missing key, so an entry must carry `coverage`; the keys
      // inside it are tested because they may be absent.
      const Json& cov = e["coverage"];
      const std::string status = cov.contains("status") && cov["status"].is_string() ? cov["status"].get<std::string>() : "";
      if (status != "complete" && status != "partial") usable = false;
      if (cov.contains("complete_since") && cov["complete_since"].is_string()) {
        std::string t = cov["complete_since"].get<std::string>();
        // For times in the fixed-width UTC form, text order is time order. A usable journal
        // without a time neither raises nor voids the result.
        if (!latest || bytes_less(*latest, t)) latest = std::move(t);
      }
    }
  if (usable && latest) return *latest;
  return nullptr;
}

Result<void, std::string> lead_rows(store_conn::Stmt& stmt, const std::vector<std::string>& params,
                                    std::vector<std::string>& out) {
  // SQLite reads an unbound parameter as NULL, which would quietly match nothing, so a wrong count
  // is refused before binding.
  if (stmt.parameters() != static_cast<int>(params.size()))
    return Err("the statement expects " + std::to_string(stmt.parameters()) + " parameters, " +
               std::to_string(params.size()) + " given");
  for (size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
  // Rows appended before a failing step stay in `out`, so the list is complete only on success.
  while (true) {
    auto row = stmt.step();
    if (!row) return Err(row.error().message());
    if (!*row) return {};
    // A `line` that is not text is a damaged store, reported rather than read as empty.
    if (stmt.type(0) != 3 /* SQLITE_TEXT */) return Err(stmt.invalid_column_type(0));
    // The text is copied into `out` because SQLite may reuse a column's memory at the next step.
    out.emplace_back(stmt.col_view(0));
  }
}

// There are three outcomes: matched, rejected, or neither. The last is a well-formed row of
// another scope, which the scan counts as scanned and nothing more.
Classification classify(const Json& row, const std::optional<std::string>& scope) {
  Classification c;
  const Json* data = nullptr;
  if (row.is_object())
    if (auto it = row.find("data"); it != row.end() && it->is_object()) data = &*it;
  if (!data) {
    c.rejected = true;
    return c;
  }
  Json forbidden = Json::array();
  bool alias_names_scope = false;
  for (const char* key : kForbidden) {
    auto it = data->find(key);
    if (it == data->end()) continue;
    forbidden.push_back(key);
    // A forbidden key can still tie a row to the requested scope: {"role_scope": "alpha"} belongs
    // to "alpha" although it has no `scope`.
    if (scope && it->is_string() && it->get_ref<const std::string&>() == *scope) alias_names_scope = true;
  }
  auto sc = data->find("scope");
  const bool scope_text = sc != data->end() && sc->is_string();
  // An empty scope is text but not set, so it is listed as missing, yet below it can still equal a
  // requested empty scope.
  const bool scope_set = scope_text && !sc->get_ref<const std::string&>().empty();
  const bool has_change = data->contains("change");
  if (scope_set && has_change && forbidden.empty()) {
    c.matched = !scope || sc->get_ref<const std::string&>() == *scope;
    return c;
  }
  c.rejected = true;
  // This decides only whether the rejection gets a detail. A malformed row that does not name the
  // requested scope stays rejected without one.
  const bool belongs = scope && ((scope_text && sc->get_ref<const std::string&>() == *scope) || alias_names_scope);
  if (belongs) {
    Json missing = Json::array();
    if (!scope_set) missing.push_back("scope");
    if (!has_change) missing.push_back("change");
    c.detail = Json{{"forbidden", std::move(forbidden)}, {"missing", std::move(missing)}};
  }
  return c;
}

Result<Json, std::string> scan_scopes(const std::vector<fs::path>& journals, const std::optional<std::string>& scope) {
  // ordered_json prints keys in insertion order, so setting them all here fixes the layout; the
  // assignments at the end replace values in place.
  Json report = Json::object();
  report["scope"] = opt_text(scope);
  report["journals"] = Json::array();
  report["scanned"] = 0;
  report["matched"] = 0;
  report["events"] = Json::array();
  report["rejected"] = 0;
  report["rejected_legacy"] = Json::array();
  report["duplicates"] = 0;
  report["ingested"] = 0;
  report["complete_since"] = nullptr;

  // Shared by all journals, so a row already met in one is a duplicate in the next.
  std::unordered_set<std::string> seen;
  std::vector<Json> events, rejected_legacy;
  Json entries = Json::array();
  std::uint64_t scanned_all = 0, rejected_all = 0, ingested_all = 0, duplicates = 0;
  std::vector<event_store::CoverageReport> coverages;

  for (const auto& journal : journal_list(journals)) {
    auto imported = event_store::import_all(journal);
    if (!imported) return Err(imported.error().message());
    auto store = event_store::try_store_path(journal);
    if (!store) return Err(store.error().message());
    auto conn = event_store::open_read(*store);
    if (!conn) return Err(conn.error().message());
    std::vector<std::string> lines;
    if (scope) {
      // The scope is bound, never written into the SQL.
      JIV_TRY(query(*conn, *store, "SELECT line FROM events WHERE scope = ?1 AND type = ?2 ORDER BY ts_ms",
                    {*scope, kType}, lines));
      // Legacy rows were stored before the scope had a column of its own.
      JIV_TRY(query(*conn, *store, "SELECT line FROM events WHERE scope IS NULL AND type = ?1 ORDER BY ts_ms",
                    {kType}, lines));
    } else {
      JIV_TRY(query(*conn, *store, "SELECT line FROM events WHERE type = ?1 ORDER BY ts_ms", {kType}, lines));
    }
    std::uint64_t scanned = 0, matched = 0, rejected = 0;
    const std::string store_shown = imported->store.string();
    for (const auto& line : lines) {
      ++scanned;
      // With exceptions off, a line that is not JSON gives a discarded value. It stays in
      // `scanned` but is neither matched nor rejected.
      Json row = Json::parse(line, nullptr, false);
      if (row.is_discarded()) continue;
      Classification c = classify(row, scope);
      if (c.matched) {
        // Counted before the mirror test, so a mirrored row is matched in both journals' entries
        // but appears once in `events`.
        ++matched;
        // The key is the row written out again, so copies that differ only in spacing are one,
        // while another key order makes a second row.
        if (seen.insert(row.dump()).second)
          events.push_back(std::move(row));
        else
          ++duplicates;
      } else if (c.rejected) {
        ++rejected;
        if (c.detail) {
          (*c.detail)["file"] = store_shown;
          auto ts = row.is_object() ? row.find("ts") : row.end();
          (*c.detail)["ts"] = row.is_object() && ts != row.end() ? *ts : Json(nullptr);
          rejected_legacy.push_back(std::move(*c.detail));
        }
      }
    }
    auto cov = event_store::coverage(journal, std::nullopt, {kType});
    Json coverage = Json::object();
    coverage["status"] = cov.status;
    coverage["complete_since"] = coverage_time(cov.complete_since_ms);
    coverage["observed_first"] = coverage_time(cov.first_ts_ms);
    coverage["observed_last"] = coverage_time(cov.last_ts_ms);
    coverage["reason"] = opt_text(cov.detail);
    Json entry = Json::object();
    entry["path"] = journal.string();
    entry["store"] = store_shown;
    entry["ingested"] = imported->rows_inserted;
    entry["corrupt"] = imported->corrupt_json_lines;
    entry["scanned"] = scanned;
    entry["matched"] = matched;
    entry["rejected"] = rejected;
    entry["coverage"] = std::move(coverage);
    entries.push_back(std::move(entry));
    coverages.push_back(std::move(cov));
    scanned_all += scanned;
    rejected_all += rejected;
    ingested_all += imported->rows_inserted;
  }

  // The swapped arguments put the newest first, and rows without a text `ts` last. Being stable,
  // the sort leaves equal keys in the order they were read.
  std::stable_sort(events.begin(), events.end(),
                   [](const Json& a, const Json& b) { return bytes_less(ts_key(b), ts_key(a)); });
  std::stable_sort(rejected_legacy.begin(), rejected_legacy.end(),
                   [](const Json& a, const Json& b) { return bytes_less(ts_key(a), ts_key(b)); });

  // Must run before the next line moves `entries` away.
  Json complete_since = combined_complete_since(entries);
  report["journals"] = std::move(entries);
  report["scanned"] = scanned_all;
  // Distinct rows: journals that matched 4 and 1 with one duplicate give 4 here.
  report["matched"] = events.size();
  report["events"] = Json(std::move(events));
  report["rejected"] = rejected_all;
  report["rejected_legacy"] = Json(std::move(rejected_legacy));
  report["duplicates"] = duplicates;
  report["ingested"] = ingested_all;
  report["complete_since"] = std::move(complete_since);
  return report;
}

std::optional<std::filesystem::path> hygiene_transcript_for_holder(const std::string& harness,
                                                                   const std::string& session) {
  // Every name contains the empty text, so an empty id would match any rollout file.
  if (session.empty()) return std::nullopt;
  if (harness == "claude") return claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), session);
  if (harness != "codex") return std::nullopt;
  const auto home = codex_store::codex_home();
  if (!home) return std::nullopt;
  std::vector<std::filesystem::path> found;
  // rfind at position 0 tests only the start of the name. The id is looked for as plain text
  // anywhere in it, so a part of an id matches too.
  for (const auto& entry : codex_store::sessions_tree(*home / "sessions"))
    if (entry.name.rfind("rollout-", 0) == 0 && entry.name.find(session) != std::string::npos)
      found.push_back(entry.path);
  // Listing order is the file system's; the least path is the same on every run.
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

}  // namespace jiv::lead_history
