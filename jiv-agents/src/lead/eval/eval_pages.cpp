/*
 * Renders a folded session as Markdown pages and creates them on disk, leaving any page that is
 * already there. write_eval builds the page texts in memory from the JSON record, then hands them
 * one by one to write_if_missing, with the index last. The record is read through lookups that
 * turn a missing key or a wrong type into null, zero or an empty list, so a sparse record still
 * renders. The fold itself supplies the session, the dates, the transcript path and the window
 * summaries.
 */
#include "lead/eval/eval_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "lead/eval/fold.h"
#include "lead/eval/lead_eval.h"
#include "lead/eval/projections.h"
#include "os/atomic_file/atomic_file.h"

namespace jiv::lead_eval {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Used for the "kept" lines only. A path without a last component, or whose name is not valid
// UTF-8, is shown as "file".
std::string file_name_of(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.empty() || !text::valid_utf8(name) ? std::string("file") : name;
}

const Json& null_json() {
  static const Json null;
  return null;
}

// Gives a reference into `j`, or to one shared null when `j` is not an object or lacks the key.
// Lookups can therefore nest: at(at(record, "totals"), "tool_calls") is null when "totals" is
// absent. The reference lives no longer than `j`, so don't keep one taken from a temporary.
const Json& at(const Json& j, const char* key) {
  if (!j.is_object()) return null_json();
  auto it = j.find(key);
  return it == j.end() ? null_json() : *it;
}

// Puts a value into a page as JSON text: strings keep their quotes and an absent value reads
// `null`, which sets it apart from a real 0.
std::string js(const Json& j) { return json_text::compact_dumps(j, false); }

// 2.5, -1 and "x" all count as 0. Both branches are needed because the JSON library holds a number
// built from a plain int as signed, even when it is positive; the sign is tested before the cast
// so that -1 can't wrap to a huge count.
std::uint64_t count_of(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return 0;
}

double hours_of(const Json& j) { return j.is_number() ? j.get<double>() : 0.0; }

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string json_block(const Json& value) { return "```json\n" + js(value) + "\n```\n"; }

// Milliseconds since the epoch of an RFC 3339 text; none for anything else.
std::optional<std::int64_t> time_ms(const Json& ts) {
  if (!ts.is_string()) return std::nullopt;
  auto t = time_text::parse_rfc3339(ts.get_ref<const std::string&>());
  if (!t) return std::nullopt;
  // Floors to whole milliseconds. Window bounds and events go through the same rounding, so an
  // event 0.4 ms after an end of 13:00:00.000 still compares equal to that end.
  return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// One timeline row. `ts` is printed as the record holds it, while `at` is its parsed time; without
// `at` the event fits no window and isn't printed.
struct Event {
  Json ts;
  std::string kind;
  Json detail;
  std::optional<std::int64_t> at;
};

Json timeline_event(const Json& ts, std::string_view kind, const Json& detail) {
  Json e = Json::object();
  if (!ts.is_null()) e["ts"] = ts;
  e["kind"] = std::string(kind);
  e["detail"] = detail;
  return e;
}

// Gathers typed turns, merges, spawns and team moves into one list, lets timeline_order sort it,
// then parses the times once so that part2 can compare plain integers for each window. A list that
// is missing or not an array adds nothing.
std::vector<Event> timeline_events(const Json& record) {
  std::vector<Json> events;
  if (const Json& turns = at(record, "typed_turns"); turns.is_array())
    for (const auto& t : turns) events.push_back(timeline_event(at(t, "ts"), "typed_turn", at(t, "text")));
  for (const auto& [key, kind] : {std::pair{"merges", "merge"}, {"spawns", "spawn"}, {"team_moves", "team_move"}}) {
    const Json& list = at(record, key);
    if (!list.is_array()) continue;
    for (const auto& e : list) {
      const bool has_command = e.is_object() && e.contains("command");
      const bool has_target = e.is_object() && e.contains("target");
      // A command wins over a target; an entry with neither is shown whole. A spawn with both "jiv
      // agents spawn" and "x" shows the command.
      events.push_back(timeline_event(at(e, "ts"), kind, has_command ? e["command"] : has_target ? e["target"] : e));
    }
  }
  std::vector<Event> out;
  out.reserve(events.size());
  for (auto& e : timeline_order(std::move(events))) {
    const Json& ts = at(e, "ts");
    out.push_back({ts, at(e, "kind").get<std::string>(), at(e, "detail"), time_ms(ts)});
  }
  return out;
}

// The shared empty array lets callers loop and take size() without checking the type first.
const Json& windows_of(const Json& record) {
  static const Json empty = Json::array();
  const Json& w = at(record, "windows");
  return w.is_array() ? w : empty;
}

std::string part1(const Json& record, const fs::path& transcript) {
  const Json& windows = windows_of(record);
  const Json& totals = at(record, "totals");
  const Json& rates = at(record, "bound_error_rates");
  const Json& inside = at(rates, "inside");
  const Json& after = at(rates, "after");
  std::string s = "# Part 1: metrics\n\nSource: `data/fold.json`.\n\n";
  s += "| # | Start (UTC) | Hours | Tools | Errors | Error % | Tools per hour | User lines | cache_read | Output |\n"
       "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& w : windows) {
    const double hours = hours_of(at(w, "hours"));
    const std::uint64_t tools = count_of(at(w, "tool_calls"));
    const std::uint64_t errors = count_of(at(w, "errors"));
    // Both ratios fall back to 0.0 when the divisor is zero. With 4 tools, 1 error and 1.0 hours
    // the row shows 25.0 and 4.0; with 0 tools and 2 errors it shows 0.0 for both.
    const double error_pct = tools == 0 ? 0.0 : static_cast<double>(errors) / static_cast<double>(tools) * 100.0;
    const double per_hour = hours == 0.0 ? 0.0 : static_cast<double>(tools) / hours;
    s += "| " + js(at(w, "n")) + " | " + js(at(w, "start")) + " | " + one_decimal(hours) + " | " +
         std::to_string(tools) + " | " + std::to_string(errors) + " | " + one_decimal(error_pct) + " | " +
         one_decimal(per_hour) + " | " + js(at(at(w, "wakes"), "typed")) + " | " +
         js(at(at(w, "tokens"), "cache_read")) + " | " + js(at(at(w, "tokens"), "output")) + " |\n";
  }
  // An unreadable transcript is no error here: file_size fills `ec` and the page reports 0 bytes.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(transcript, ec);
  s += "\n## Size\n\nTranscript bytes: " + std::to_string(ec ? 0 : size) +
       ". Windows: " + std::to_string(windows.size()) + ". Tool calls: " + js(at(totals, "tool_calls")) + ".\n";
  s += "\n## Inside and after the compaction bound\n\nInside: " + js(at(inside, "errors")) + " errors over " +
       js(at(inside, "tool_calls")) + " tool calls. After: " + js(at(after, "errors")) + " errors over " +
       js(at(after, "tool_calls")) + " tool calls.\n";
  // The pointers avoid copying large parts of the record. They stay valid because at() returns
  // either a part of `record` or the static null, which prints as a `null` block.
  const std::pair<const char*, const Json*> sections[] = {
      {"Error buckets", &at(totals, "buckets")},
      {"Tools", &at(totals, "tools")},
      {"Top jiv verbs", &at(record, "verbs")},
      {"Wake economy by class", &at(totals, "wakes_by_class")},
      {"Merges", &at(record, "merges")},
      {"Spawns and subagents", &at(record, "spawns")},
      {"Check-in journal", &at(record, "lead_checkin")},
      {"Hygiene", &at(record, "hygiene")},
  };
  for (const auto& [title, value] : sections) s += "\n## " + std::string(title) + "\n\n" + json_block(*value);
  s += "\n## Fold\n\n" + json_block(record);
  return s;
}

std::string part2(const Json& record) {
  const std::vector<Event> events = timeline_events(record);
  std::string s = "# Part 2: timeline\n\nSource: `data/fold.json`.\n\n";
  for (const auto& w : windows_of(record)) {
    s += "## Window " + js(at(w, "n")) + "\n\nStart: " + js(at(w, "start")) + "  \nEnd: " + js(at(w, "end")) +
         "  \nHours: " + one_decimal(hours_of(at(w, "hours"))) + "  \nTool calls: " + js(at(w, "tool_calls")) +
         "  \nErrors: " + js(at(w, "errors")) + "\n\n";
    s += "### Timeline events\n\n| Time | Kind | Detail |\n|---|---|---|\n";
    const auto start = time_ms(at(w, "start"));
    const auto end = time_ms(at(w, "end"));
    // Both ends are inclusive, so an event exactly where one window ends and the next starts is
    // listed in both. If either bound doesn't parse, the table keeps its header and gets no rows.
    if (start && end)
      for (const auto& e : events)
        if (e.at && *start <= *e.at && *e.at <= *end)
          s += "| " + js(e.ts) + " | " + js(Json(e.kind)) + " | " + js(e.detail) + " |\n";
    s += "\n";
  }
  return s;
}

std::string part3(const Json& record) {
  std::string s =
      "---\nstatus: pending\n---\n\n# Part 3: failures\n\nSource: `data/fold.json`.\n\n## Repeated refusals\n\n"
      "| Lead | Count | Windows |\n|---|---:|---|\n";
  s += text::join(refusal_rows(record), "\n");
  s += "\n\n## Hygiene\n\n" + json_block(at(record, "hygiene"));
  return s;
}

constexpr std::string_view kPart4 =
    "---\nstatus: pending\n---\n\n# Part 4: reforms\n\nEach reform names its specimen and its home, a node filed with "
    "`jiv backlog idea --parent <epic>`.\n";

std::string index_page(const Fold& fold, const Json& record, const std::string& name) {
  std::string teamed, ended;
  // Only the first check-in is looked at for `teamed` and only the last for `ended`. If its "ts"
  // isn't a string, the fold's own time is used, and failing that the field stays empty.
  if (!fold.checkins.empty() && at(fold.checkins.front(), "ts").is_string())
    teamed = fold.checkins.front()["ts"].get<std::string>();
  else if (fold.first_row_ts)
    teamed = *fold.first_row_ts;
  if (!fold.checkins.empty() && at(fold.checkins.back(), "ts").is_string())
    ended = fold.checkins.back()["ts"].get<std::string>();
  else if (fold.until)
    ended = *fold.until;
  const Json& rates = at(record, "bound_error_rates");
  const Json& inside = at(rates, "inside");
  const Json& after = at(rates, "after");
  std::string s = "---\n";
  s += "session: " + fold.session + "\n";
  s += "handle: " + handle(fold.session) + "\n";
  s += "scope: " + js(at(at(record, "lead_checkin"), "scopes")) + "\n";
  s += "teamed: " + teamed + "\n";
  s += "ended: " + ended + "\n";
  s += "transcript: " + fold.transcript.string() + "\n";
  s += "windows: " + std::to_string(windows_of(record).size()) + "\n";
  s += "tool_calls: " + js(at(at(record, "totals"), "tool_calls")) + "\n";
  s += "graded_by: pending\n";
  s += "method: jiv-agents intel --session " + fold.session + " --windows --write\n";
  s += "---\n\n# Lead eval\n\n";
  s += "The one number candidate: " + js(at(inside, "errors")) + " errors of " + js(at(inside, "tool_calls")) +
       " tool calls inside the compaction bound, then " + js(at(after, "errors")) + " errors of " +
       js(at(after, "tool_calls")) + " after it.\n\n";
  // The links start with the directory's name because the index lies beside that directory, not in
  // it.
  for (const auto& [n, title, file] : {std::tuple{1, "metrics", "part1-metrics.md"},
                                       {2, "timeline", "part2-timeline.md"},
                                       {3, "failures", "part3-failures.md"},
                                       {4, "reforms", "part4-reforms.md"}})
    s += "- [Part " + std::to_string(n) + ": " + title + "](" + name + "/" + file + ")\n";
  return s;
}

// Pads to at least two digits: 7 gives "window-07-summary.md", 123 stays "123". The longest 64-bit
// number has 20 digits, making 38 characters, which fits the buffer.
std::string summary_file(std::uint64_t n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "window-%02llu-summary.md", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

Result<void, std::string> write_if_missing(const fs::path& path, std::string_view bytes, std::ostream& out) {
  std::error_code ec;
  // A link counts as there, wherever it points: the create below would refuse it anyway.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    out << "kept " << file_name_of(path) << "\n";
    return {};
  }
  // A bare file name has an empty parent, and there is nothing to create for it.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return Err(parent.string() + ": " + ec.message());
  }
  // O_EXCL makes the existence test and the creation one step, so a file that appears after the
  // status check above is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Saved at once, since later calls may change errno.
    const int e = errno;
    if (e == EEXIST) {
      out << "kept " << file_name_of(path) << "\n";
      return {};
    }
    return Err(path.string() + ": " + errno_text(e));
  }
  const int w = atomic_file::write_all(fd, bytes);
  // Closed before either result is checked, so a failed write doesn't leak the descriptor. The
  // write error is reported first.
  const int c = ::close(fd);
  if (w != 0) return Err(path.string() + ": " + errno_text(w));
  if (c != 0) return Err(path.string() + ": " + errno_text(errno));
  return {};
}

Result<void, std::string> write_eval(const Fold& fold, const Json& record, const fs::path& dir, std::ostream& out) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(dir.string() + ": " + ec.message());
  const fs::path index = index_page_path(dir);
  const std::string name = index.stem().string();
  // The index and page texts are all rendered before the first page is written.
  const std::string index_text = index_page(fold, record, name);
  const std::pair<const char*, std::string> pages[] = {
      {"part1-metrics.md", part1(record, fold.transcript)},
      {"part2-timeline.md", part2(record)},
      {"part3-failures.md", part3(record)},
      {"part4-reforms.md", std::string(kPart4)},
      {"data/fold.json", js(record) + "\n"},
  };
  for (const auto& [file, body] : pages)
    if (auto w = write_if_missing(dir / file, body, out); !w) return w;
  for (const Window& w : fold.windows) {
    // A window without a summary gets no file, so the numbers under `data/` may have gaps.
    if (!w.summary) continue;
    if (auto r = write_if_missing(dir / "data" / summary_file(w.n), *w.summary, out); !r) return r;
  }
  return write_if_missing(index, index_text, out);
}

}  // namespace jiv::lead_eval
