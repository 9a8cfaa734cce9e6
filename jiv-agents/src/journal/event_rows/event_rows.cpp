#include "journal/event_rows/event_rows.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "journal/event_store/import.h"

namespace jiv::event_rows {

namespace fs = std::filesystem;

namespace {

std::vector<Json> parsed(const std::vector<EventRow>& rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    if (auto v = json_text::parse(r.line)) out.push_back(std::move(*v));
  return out;
}

// The text at a member path; nothing when a step is missing or the end is no string.
const std::string* text_at(const Json& v, std::initializer_list<const char*> path) {
  const Json* at = &v;
  for (const char* k : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

bool text_is(const Json& v, std::initializer_list<const char*> path, std::string_view want) {
  const std::string* s = text_at(v, path);
  return s && *s == want;
}

// Rows of the given types; a failed query reads as no rows.
std::vector<Json> envelopes(const fs::path& journal, std::vector<std::string> types, bool import_first) {
  if (import_first) (void)event_store::import_all(journal);  // a failed import still leaves the store to read
  event_store::EventQuery q;
  q.types = std::move(types);
  auto rows = event_store::query_events(journal, q);
  return rows ? parsed(*rows) : std::vector<Json>{};
}

}  // namespace

std::vector<std::string> event_lines_of(const std::vector<EventRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.line);
  return out;
}

std::map<std::int64_t, std::string> read_evidence_since(const std::vector<EventRow>& rows) {
  std::map<std::int64_t, std::string> out;
  for (const auto& r : rows) out[r.seq] = r.line;
  return out;
}

std::optional<time_text::Clock::time_point> last_stale_ts(const std::vector<EventRow>& rows) {
  std::optional<time_text::Clock::time_point> best;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    auto v = json_text::parse(it->line);
    if (!v || !v->is_object()) continue;
    const std::string* ts = text_at(*v, {"ts"});
    if (!ts) continue;
    if (auto t = time_text::parse_rfc3339(*ts); t && (!best || *t > *best)) best = t;
  }
  return best;
}

std::vector<EventRow> eval_stop_in(const std::vector<EventRow>& rows, std::int64_t seq) {
  std::vector<EventRow> out;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(out), [&](const EventRow& r) { return r.seq > seq; });
  return out;
}

std::string_view help_class_name(HelpClass c) {
  switch (c) {
    case HelpClass::stale_plan:
      return "stale-plan";
    case HelpClass::missing_prereq:
      return "missing-prereq";
    case HelpClass::ci_red:
      return "ci-red";
    case HelpClass::stuck:
      return "stuck";
    case HelpClass::held:
      return "held";
    case HelpClass::wait:
      return "wait";
    case HelpClass::env_denied:
      return "env-denied";
    case HelpClass::gate_deadlock:
      return "gate-deadlock";
    case HelpClass::gate_unsatisfiable:
      return "gate-unsatisfiable";
    case HelpClass::question:
      return "question";
    case HelpClass::budget:
      return "budget";
    case HelpClass::unclassified:
      return "unclassified";
  }
  return "unclassified";
}

std::optional<HelpClass> parse_help_class(std::string_view name) {
  for (int i = 0; i < static_cast<int>(HelpClass::unclassified); ++i)
    if (auto c = static_cast<HelpClass>(i); help_class_name(c) == name) return c;
  return std::nullopt;
}

std::vector<Json> blocked_rows_for(const fs::path& journal, std::string_view run, HelpClass cls,
                                   const std::optional<std::string>& turn) {
  (void)event_store::import_all(journal);  // a failed import still leaves the store to read
  event_store::EventQuery q;
  q.types = {"blocked"};
  auto rows = event_store::query_events(journal, q);
  if (!rows) return {};
  const std::string_view cls_name = help_class_name(cls);
  std::vector<Json> out;
  for (const auto& r : *rows) {
    // Every stop reads every blocked row of the journal, so a line is parsed
    // only when it can name the run and class: one without an escape holds
    // each string value as its own bytes, so it cannot without holding theirs.
    const std::string_view line = r.line;
    if (line.find('\\') == std::string_view::npos &&
        (line.find(run) == std::string_view::npos || line.find(cls_name) == std::string_view::npos))
      continue;
    auto v = json_text::parse(line);
    if (!v || !text_is(*v, {"run"}, run) || !text_is(*v, {"data", "class"}, cls_name)) continue;
    if (turn && !text_is(*v, {"data", "turn"}, *turn)) continue;
    out.push_back(std::move(*v));
  }
  return out;
}

bool blocked_distress_already_emitted(const fs::path& journal, std::string_view run, HelpClass cls,
                                      std::string_view turn) {
  return !blocked_rows_for(journal, run, cls, std::string(turn)).empty();
}

std::size_t blocked_rung(const fs::path& journal, std::string_view run, HelpClass cls) {
  // Every earlier distress of the run and class counts, whatever its turn:
  // the rung climbs while the same trouble keeps coming back.
  return blocked_rows_for(journal, run, cls, std::nullopt).size();
}

std::vector<std::string> journal_rerun_keys(const fs::path& journal) {
  std::vector<std::string> keys;
  for (const auto& v : envelopes(journal, {"pr_heal_tick"}, /*import_first=*/true)) {
    if (!v.is_object()) continue;
    auto d = v.find("data");
    if (d == v.end() || !d->is_object()) continue;
    auto k = d->find("rerun_keys");
    if (k == d->end() || !k->is_array()) continue;
    for (const auto& e : *k)
      if (e.is_string()) keys.push_back(e.get<std::string>());
  }
  return keys;
}

std::vector<Json> read_journal(const fs::path& journal) { return envelopes(journal, {}, /*import_first=*/true); }

Result<std::vector<Json>, event_store::StoreError> read_events_types(const fs::path& journal,
                                                                     const std::vector<std::string>& types) {
  event_store::EventQuery q;
  q.types = types;
  JIV_ASSIGN_OR_RETURN(auto rows, event_store::query_events(journal, q));
  return parsed(rows);
}

}  // namespace jiv::event_rows
