/*
 * Turns the fold's records into JSON and reads timestamps back as seconds. report_json is the
 * outermost builder: it calls a builder for each nested record, and session_row_json in turn calls
 * those for relay facets and line counts. Strings and map keys from the records pass through shown
 * first, and an unset optional becomes null instead of being dropped. The order of the assignments
 * is the order of the written members, so moving a line changes the output. The functions share no
 * state.
 */
#include "intel/records/records.h"

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mail/control_drain/mail_control_drain.h"

namespace jiv::intel {

using json_text::Json;

namespace {

// Valid text is copied as it is and anything else goes through the lossy conversion, so a path
// with a stray byte still gives a JSON string.
std::string shown(std::string_view s) { return text::valid_utf8(s) ? std::string(s) : text::utf8_lossy(s); }

// Absent and empty stay apart: nullopt gives null, while a set but empty string gives "".
Json opt_text(const std::optional<std::string>& s) { return s ? Json(shown(*s)) : Json(nullptr); }

// std::map iterates in byte order of its keys, so counters filled as unknown, operator, keepalive
// come out as keepalive, operator, unknown. An empty map gives {} and not null.
Json count_map(const std::map<std::string, std::uint64_t>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[shown(k)] = v;
  return out;
}

}  // namespace

Json relay_facet_json(const RelayFacet& f) {
  Json out = Json::object();
  out["id"] = shown(f.id);
  out["from_session"] = opt_text(f.from_session);
  out["ts"] = shown(f.ts);
  out["words"] = f.words;
  out["delivered"] = f.delivered;
  out["answered"] = f.answered;
  out["within_contract"] = f.within_contract;
  out["control"] = f.control;
  out["duplicate"] = f.duplicate;
  return out;
}

Json lines_json(const Lines& l) {
  Json out = Json::object();
  out["added"] = l.added;
  out["removed"] = l.removed;
  return out;
}

Json session_row_json(const SessionRow& r) {
  Json out = Json::object();
  out["harness"] = shown(r.harness);
  out["session"] = shown(r.session);
  out["path"] = shown(r.path);
  out["started"] = opt_text(r.started);
  // The count is signed, so a negative duration such as -3 is written as it stands.
  out["duration_s"] = r.duration_s ? Json(*r.duration_s) : Json(nullptr);
  out["kind"] = shown(r.kind);
  out["counters"] = count_map(r.counters);
  // Built as an array up front, so a row without operator turns writes [] and not null.
  Json turns = Json::array();
  for (const auto& t : r.operator_turns) turns.push_back(shown(t));
  out["operator_turns"] = std::move(turns);
  out["tool_use"] = r.tool_use;
  out["commits"] = r.commits;
  out["mtime"] = r.mtime;
  out["size"] = r.size;
  out["node"] = opt_text(r.node);
  out["pr_number"] = r.pr_number ? Json(*r.pr_number) : Json(nullptr);
  Json relay = Json::array();
  for (const auto& f : r.relay) relay.push_back(relay_facet_json(f));
  out["relay"] = std::move(relay);
  out["tokens"] = r.tokens ? session_activity::tokens_json(*r.tokens) : Json(nullptr);
  out["lines"] = r.lines ? lines_json(*r.lines) : Json(nullptr);
  // Null means the errors were not recorded for this row; a map that is present but empty writes
  // {}. The languages below follow the same rule.
  out["tool_errors"] = r.tool_errors ? count_map(*r.tool_errors) : Json(nullptr);
  out["languages"] = r.languages ? count_map(*r.languages) : Json(nullptr);
  out["interruptions"] = r.interruptions;
  Json gaps = Json::array();
  for (auto g : r.response_s) gaps.push_back(g);
  out["response_s"] = std::move(gaps);
  out["substantive"] = r.substantive;
  out["idle"] = r.idle;
  out["sampled"] = r.sampled;
  return out;
}

namespace {

Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(shown(s));
  return out;
}

Json opt_count(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json scope_json(const Scope& s) {
  Json out = Json::object();
  out["harnesses"] = text_list(s.harnesses);
  out["all_projects"] = s.all_projects;
  out["projects"] = text_list(s.projects);
  out["roots"] = text_list(s.roots);
  return out;
}

Json totals_json(const Totals& t) {
  Json out = Json::object();
  out["sessions"] = t.sessions;
  out["operator_sessions"] = t.operator_sessions;
  out["counters"] = count_map(t.counters);
  out["relay_rows"] = t.relay_rows;
  out["undelivered"] = t.undelivered;
  out["unanswered"] = t.unanswered;
  return out;
}

Json node_row_json(const NodeRow& n) {
  Json out = Json::object();
  out["node"] = shown(n.node);
  out["sessions"] = n.sessions;
  out["pairs"] = count_map(n.pairs);
  out["unanswered"] = n.unanswered;
  out["median_reply_s"] = opt_count(n.median_reply_s);
  out["longest_silence_s"] = opt_count(n.longest_silence_s);
  return out;
}

// Copies what the fold computed and derives nothing: the totals are not recounted from the
// sessions written beside them.
Json report_json(const Report& r) {
  Json out = Json::object();
  out["days"] = r.days;
  out["scope"] = scope_json(r.scope);
  Json sessions = Json::array();
  for (const auto& row : r.sessions) sessions.push_back(session_row_json(row));
  out["sessions"] = std::move(sessions);
  Json nodes = Json::array();
  for (const auto& n : r.nodes) nodes.push_back(node_row_json(n));
  out["nodes"] = std::move(nodes);
  Json skipped = Json::object();
  for (const auto& [k, v] : r.skipped) skipped[shown(k)] = shown(v);
  out["skipped"] = std::move(skipped);
  out["totals"] = totals_json(r.totals);
  out["witness"] = operator_witness::witness_receipt_json(r.witness);
  out["events"] = count_map(r.events);
  out["events_scope"] = shown(r.events_scope);
  // From here to the sample, the insight blocks are already Json and go in unchanged, without
  // passing through shown; daily_undated is a plain count.
  out["populations"] = r.populations;
  out["activity"] = r.activity;
  out["hours"] = r.hours;
  out["response_time"] = r.response_time;
  out["parallel"] = r.parallel;
  out["daily"] = r.daily;
  out["daily_undated"] = r.daily_undated;
  out["sample"] = r.sample;
  return out;
}

// Tries the whole text first and falls back to its clock part. "2025-03-01T12:34:56.5+01:00" is
// cut to "2025-03-01T12:34:56", gets a "Z" and gives 1740832496; the +01:00 moves nothing.
std::optional<std::uint64_t> ts_secs(std::string_view text) {
  if (auto s = time_text::rfc3339_like_to_secs(text)) return s;
  // Length of "YYYY-MM-DDTHH:MM:SS": 10 for the date, 1 for the T, 8 for the time.
  constexpr std::size_t kClock = 19;
  if (text.size() < kClock) return std::nullopt;
  // Cutting inside a multi-byte character would read half a character as the clock.
  if (text.size() > kClock && (static_cast<unsigned char>(text[kClock]) & 0xC0) == 0x80) return std::nullopt;
  std::string head(text.substr(0, kClock));
  head += 'Z';
  // The cut text is still checked by the same reader, so 19 bytes that are not a clock time give
  // none.
  return time_text::rfc3339_like_to_secs(head);
}

std::filesystem::path bus_log_path(const std::filesystem::path& root) { return mail_control_drain::bus_log_path(root); }

}  // namespace jiv::intel
