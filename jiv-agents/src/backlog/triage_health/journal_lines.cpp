/*
 * Gathers a journal's events from its store and its live file into one list without repeats, and
 * folds that list into the report's two metric groups. The trimmed line text decides what counts
 * as the same event. Store rows are taken first, so a file line adds an event only when no row had
 * the same text.
 */
#include "backlog/triage_health/journal_lines.h"

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backlog/triage/health_folds.h"
#include "backlog/triage/scoping.h"
#include "base/text/text.h"
#include "journal/event_store/query.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::triage_health {

std::vector<json_text::Json> journal_events(const std::filesystem::path& journal) {
  std::vector<json_text::Json> out;
  // The store keeps an envelope's line trimmed, and an event's id is drawn from
  // that text, so the trimmed text is the key that keeps each event once.
  std::set<std::string, std::less<>> seen;
  // Text is remembered only once it has parsed. The view points into the caller's line, so `seen`
  // keeps a copy of its own.
  auto keep = [&](std::string_view line) {
    std::string_view key = text::trim(line, text::Blanks::Unicode);
    if (key.empty() || seen.count(key)) return;
    auto j = json_text::parse(key);
    if (!j) return;
    seen.emplace(key);
    out.push_back(std::move(*j));
  };
  // A failed query is passed over, and the file is still read.
  if (auto rows = event_store::query_events(journal, event_store::EventQuery{}))
    for (const auto& r : *rows) keep(r.line);
  auto text = safe_read::read_regular(journal, safe_read::kStateDocCap);
  if (!text) return out;
  std::string_view all = *text;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    keep(line);
    // A last line without a newline has already been offered to `keep` at this point.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::filesystem::path> canonical_events_path() {
  auto root = triage::intake_repo_root();
  if (!root) return std::nullopt;
  return *root / ".jiv" / "events.jsonl";
}

// Both folds get the same list, so their figures describe the same set of events.
JournalFolds journal_folds(const std::vector<json_text::Json>& events) {
  return {triage::fold_triage_health(events), triage::fold_routing_health(events)};
}

}  // namespace jiv::backlog::triage_health
