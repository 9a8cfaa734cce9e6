/*
 * Reads the named journals into one time-ordered list of rows, with a session index and a record
 * of what could not be read. Each path is expanded, resolved and read at most once per call; its
 * lines are parsed, and equal events are kept once across all journals. Events then become rows,
 * where those without a usable time are counted and those before the cutoff dropped. Sorting comes
 * next, and the index is built last because it holds positions in the sorted list.
 */
#include "evals/evals_macro/intake.h"

#include <filesystem>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/json_text/shared_line.h"
#include "base/text/text.h"
#include "evals/evals_macro/orderings.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"
#include "os/env/env.h"

namespace jiv::evals_macro {

namespace {

namespace fs = std::filesystem;

// Only a leading "~" is replaced: with HOME=/h, "~/a" becomes "/h/a", while "x/~/a" stays as it
// is. An unset HOME counts as empty text.
fs::path expanded(const std::string& path) {
  if (!path.starts_with("~") || !text::valid_utf8(path)) return fs::path(path);
  return fs::path(env::var("HOME").value_or("") + path.substr(1));
}

// An existing path is made canonical, so "a", "./a" and a symlink to it compare equal. Otherwise
// it is joined to the working directory without tidying; an absolute path replaces the directory
// in that join.
fs::path resolved(const fs::path& path, bool exists) {
  std::error_code ec;
  if (exists) {
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
  }
  fs::path cwd = fs::current_path(ec);
  if (ec) return path;
  return cwd / path;
}

Json entry(const std::string& path, std::string_view status) {
  Json e = Json::object();
  e["path"] = path;
  e["status"] = status;
  return e;
}

// The since instant in whole milliseconds since the epoch, rounded down.
std::int64_t cutoff_ms(Instant since) {
  // Rounding down keeps the query from cutting too much: for a since of 10.0005 s it asks from
  // 10000 ms, and the exact comparison in read_journals drops the rest.
  return std::chrono::floor<std::chrono::milliseconds>(since).time_since_epoch().count();
}

}  // namespace

Json Coverage::to_json() const {
  Json out = Json::object();
  out["complete"] = complete;
  out["malformed_lines"] = malformed_lines;
  out["unreadable_paths"] = unreadable_paths;
  out["paths"] = Json(paths);
  // Left out when unset, so readers of the JSON must not expect the key.
  if (invalid_timestamps) out["invalid_timestamps"] = *invalid_timestamps;
  return out;
}

std::string Coverage::line() const {
  std::string out = fmt::format("coverage: {} journals, {} malformed lines skipped", paths.size(), malformed_lines);
  if (invalid_timestamps) out += fmt::format(", {} invalid timestamps skipped", *invalid_timestamps);
  return out;
}

Intake read_journals(const std::vector<std::string>& paths, Instant since) {
  Intake in;
  Coverage& cov = in.coverage;
  event_store::EventQuery query;
  query.since_ms = cutoff_ms(since);
  std::set<fs::path> seen_paths;
  std::unordered_set<std::string> seen_events;
  std::vector<Json> events;
  for (const std::string& given : paths) {
    const fs::path path = expanded(given);
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    const fs::path where = resolved(path, exists);
    // A repeated path is skipped before any entry is made, so it does not count as a journal
    // again.
    if (!seen_paths.insert(where).second) continue;
    const std::string shown = text::utf8_lossy(where.native());
    if (!exists) {
      // A journal whose events all moved into its store is read from there; a
      // path the store cannot even be named for has nothing to read.
      auto store = event_store::try_store_path(path);
      // The test on store comes first because it is dereferenced right after.
      if (!store || !fs::exists(*store, ec)) {
        Json e = entry(shown, "missing");
        e["malformed_lines"] = 0;
        cov.paths.push_back(std::move(e));
        continue;
      }
    }
    auto text = event_store::journal_text_checked(path, query);
    if (!text) {
      Json e = entry(shown, "unreadable");
      e["error"] = text.error().message();
      e["malformed_lines"] = 0;
      cov.paths.push_back(std::move(e));
      ++cov.unreadable_paths;
      continue;
    }
    std::uint64_t malformed = 0;
    json_text::each_line(*text, [&](std::string_view line) {
      // A CR before the LF needs no cutting: JSON reads it as a blank around
      // the value, and a line of a CR alone still holds no value.
      auto value = json_text::parse(line);
      if (!value || !value->is_object()) {
        ++malformed;
        return;
      }
      // Events are compared by canonical text, so the same event with its keys in another order is
      // dropped. The text is made before the value is moved away.
      if (seen_events.insert(canonical_json(*value)).second) events.push_back(std::move(*value));
    });
    cov.malformed_lines += malformed;
    Json e = entry(shown, malformed > 0 ? "malformed" : "ok");
    e["malformed_lines"] = malformed;
    cov.paths.push_back(std::move(e));
  }
  cov.complete = cov.unreadable_paths == 0 && cov.malformed_lines == 0;

  std::uint64_t invalid = 0;
  in.rows.reserve(events.size());
  for (const Json& event : events) {
    Row row = row_of(event);
    if (!row.time) {
      ++invalid;
      continue;
    }
    // An event exactly at since is kept.
    if (*row.time < since) continue;
    in.rows.push_back(std::move(row));
  }
  if (invalid > 0) {
    cov.invalid_timestamps = invalid;
    cov.complete = false;
  }
  // Must run before session_index, whose entries are row positions and would point at the wrong
  // rows after a later sort.
  in.rows = ordered(std::move(in.rows));
  in.sessions = session_index(in.rows);
  return in;
}

}  // namespace jiv::evals_macro
