/*
 * Reads journal rows and folds them into arm statuses, starvation marks and the PR watcher's tick
 * trace, and folds launchctl output into facts about jobs. The journal readers all go through
 * journal_rows, which can hand back more types and ages than were asked for, so mark_starved_rows
 * and read_tick_trace test the type again. Starvation depends on order: statuses are folded first,
 * then their switch values are filled, and idle arms are marked last, from the same rows. The
 * launchctl parsers take plain text, and the live functions run the command under a time bound and
 * pass its output to them.
 */
#include "loops/tick_ledger/journal_read.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_settings.h"
#include "board/budget/run.h"
#include "fleet/incident/fleet_incident.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/schema.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::tick_ledger {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::uint64_t kWeekSecs = 604'800;
// A live journal is only scanned: mapped, never copied, and refused past this.
constexpr std::size_t kLiveJournalCap = std::size_t{4} << 30;
constexpr std::string_view kWatcherLabel = "local.jiv.pr-watcher";

// Start of the window in milliseconds. A window longer than `now` starts at 0 instead of wrapping,
// and the cap on the seconds keeps the product within int64. With now = 1,000,000 and window =
// 604,800 the result is 395,200,000.
std::int64_t cut_ms(std::uint64_t now, std::uint64_t window) {
  const std::uint64_t cut = now > window ? now - window : 0;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(cut, INT64_MAX / 1000) * 1000);
}

void parse_lines(std::string_view text, std::vector<OJson>& out) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Moved past the line feed before any skip below, so a blank or broken line cannot stall the
    // loop.
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The second parser sees only what parse_plain turned down; a line both refuse is dropped
    // without a trace in `out`.
    if (auto v = json_text::parse_plain(line)) {
      out.push_back(std::move(*v));
    } else if (auto w = json_text::parse(line)) {
      out.push_back(std::move(*w));
    }
  }
}

// Splits at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Unlike parse_lines this keeps empty lines: "a\n" gives "a" and "", and empty text gives one
  // empty view. The views point into `text`, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// None for a value that is no object, for a missing key and for a non-string, so callers may pass
// any parsed line without checking its shape first.
std::optional<std::string> string_at(const OJson& d, const char* key) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find(key);
  if (it == d.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A stamp ahead of `now` has age 0; the plain unsigned difference would wrap to a huge age.
std::uint64_t age(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }

// Reads a whole field as a signed decimal. std::from_chars accepts no leading plus, so the sign is
// taken off by hand and only a minus is put back: "+3" gives 3, "-9" gives -9, and a bare "-"
// gives none.
std::optional<std::int64_t> status_value(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // all_of is true for an empty range, hence the separate empty test. Without the digit test "+-5"
  // would lose its plus and then parse as -5.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large for int64 ends here as none; it is not clamped.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Wider than WATCHED_LABELS: any label under the prefix counts, so a failed job that is not
// watched can still be reported as dead.
bool system_label(std::string_view label) {
  return label.rfind("local.jiv.", 0) == 0 || label == "com.user.autocorrect" ||
         label == "com.user.autocorrect-watcher";
}

}  // namespace

std::vector<OJson> journal_rows(const std::vector<fs::path>& journals, const std::vector<std::string>& types,
                                std::int64_t since_ms) {
  std::vector<OJson> rows;
  event_store::EventQuery q;
  q.types = types;
  q.since_ms = since_ms;
  // Rows are appended journal by journal and not sorted by stamp, so a reader that wants the
  // newest row must compare stamps.
  for (const auto& journal : journals) {
    if (auto text = event_store::journal_text_checked(journal, q)) {
      parse_lines(*text, rows);
      continue;
    }
    // The store refused: the live file is read as it is, every type and age;
    // each reader filters the rows itself.
    if (auto mapped = safe_read::map_regular(event_store::live_journal(journal), kLiveJournalCap))
      parse_lines(mapped->view(), rows);
  }
  return rows;
}

std::vector<ArmStatus> read_arms(const std::vector<fs::path>& journals, std::uint64_t now) {
  // Heal ticks are asked for too, because a heal pass counts as a tick of an arm.
  return arms_from_rows(journal_rows(journals, {"control_plane_tick", "pr_heal_tick"}, cut_ms(now, kWeekSecs)), now);
}

// Only ever sets `starved`, never clears it. It relies on `stale`, `failing` and `arm_value` being
// filled in beforehand.
void mark_starved_rows(const std::vector<OJson>& rows, std::vector<ArmStatus>& statuses, std::uint64_t now,
                       std::uint64_t threshold_s) {
  struct Tick {
    std::uint64_t t;
    std::uint64_t acted;
    bool other_skip;
  };
  std::unordered_map<std::string, std::vector<Tick>> ticks;
  for (const auto& raw : rows) {
    // Declared outside the branch so that `row` can point at it for the rest of the iteration.
    OJson converted;
    const OJson* row = &raw;
    if (string_at(raw, "type") == "pr_heal_tick") {
      converted = heal_tick_as_arm_row(raw);
      row = &converted;
    }
    if (string_at(*row, "type") != "control_plane_tick") continue;
    auto ts = string_at(*row, "ts");
    auto data = row->find("data");
    if (!ts || data == row->end() || !data->is_object()) continue;
    auto arm = string_at(*data, "arm");
    auto t = time_text::parse_rfc3339_unix(*ts);
    if (!arm || !t) continue;
    // A missing `acted`, or one that non_negative gives no value for, counts as having done
    // nothing.
    std::uint64_t acted = 0;
    if (auto a = data->find("acted"); a != data->end()) acted = non_negative(*a).value_or(0);
    // A null or absent reason gives no string and so is no excuse for idling; neither is "starved"
    // itself, so such a tick does not lift the mark.
    auto skip = string_at(*data, "skip_reason");
    ticks[*arm].push_back({*t, acted, skip && *skip != "starved"});
  }
  if (ticks.empty()) return;
  // The bound itself is outside the window: with a threshold of 3600 a tick at now - 3600 is
  // ignored and one at now - 3599 counts.
  const std::uint64_t since = now > threshold_s ? now - threshold_s : 0;
  for (auto& s : statuses) {
    // An arm whose switch value has not been filled is treated as switched on.
    if (s.arm_key && s.arm_value && *s.arm_value == "false") continue;
    if (s.producer_evidence == ProducerEvidence::unobserved || s.stale || s.failing) continue;
    auto it = ticks.find(s.arm);
    if (it == ticks.end()) continue;
    // `idle` starts true, so without `recent` an arm whose ticks all lie before the window would
    // be marked as well.
    bool recent = false, idle = true;
    for (const auto& k : it->second) {
      if (k.t <= since) continue;
      recent = true;
      if (k.acted != 0 || k.other_skip) idle = false;
    }
    if (recent && idle) s.starved = true;
  }
}

std::vector<ArmStatus> read_arms_starved(const std::vector<fs::path>& journals, std::uint64_t now) {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) dir = ".";
  const std::uint64_t threshold = agents_config::notify_arm_starved_after_s(dir);
  // A one-hour threshold still reads a week, which the status fold needs; a threshold longer than
  // a week widens the read so that its own ticks are there.
  const std::uint64_t window = std::max(threshold, kWeekSecs);
  auto rows = journal_rows(journals, {"control_plane_tick", "pr_heal_tick"}, cut_ms(now, window));
  auto statuses = arms_from_rows(rows, now);
  // Must come before the marking, which passes over arms whose value is "false".
  fill_arm_values(statuses, dir);
  mark_starved_rows(rows, statuses, now, threshold);
  return statuses;
}

TickTrace read_tick_trace(const std::vector<fs::path>& journals, std::uint64_t now) {
  TickTrace trace;
  for (const auto& row : journal_rows(journals, {"pr_watch_tick_attempt", "pr_watch_tick_end"}, cut_ms(now, kWeekSecs))) {
    auto type = string_at(row, "type");
    // Needed although the query names these types, since a live file read after a refusal holds
    // rows of every type.
    if (!type || (*type != "pr_watch_tick_attempt" && *type != "pr_watch_tick_end")) continue;
    auto ts = string_at(row, "ts");
    auto t = ts ? time_text::parse_rfc3339_unix(*ts) : std::nullopt;
    if (!t) continue;
    if (*type == "pr_watch_tick_attempt") {
      // Only a strictly older row is passed over, so of two equal stamps the later row wins.
      if (trace.attempt_stamp && *t < *trace.attempt_stamp) continue;
      trace.attempt_stamp = *t;
      trace.attempt_age_s = age(now, *t);
      continue;
    }
    if (trace.end_stamp && *t < *trace.end_stamp) continue;
    trace.end_stamp = *t;
    trace.end_age_s = age(now, *t);
    // Lets an end row without `data` take the same path as the others; static because `data` below
    // is a reference to it.
    static const OJson kNull = nullptr;
    auto d = row.find("data");
    const OJson& data = d != row.end() ? *d : kNull;
    // The fields are replaced together with the stamp, so nothing from an older end row lingers
    // when the newer one lacks a phase or outcome.
    trace.end_phase = string_at(data, "phase");
    trace.end_outcome = string_at(data, "outcome");
    trace.cut_phases.reset();
    if (data.is_object())
      if (auto c = data.find("cut"); c != data.end() && c->is_array()) {
        // Entries that are not strings are dropped: ["merge", 3, "sweep"] gives merge and sweep.
        // An empty array gives an empty list, not none.
        std::vector<std::string> phases;
        for (const auto& e : *c)
          if (e.is_string()) phases.push_back(e.get<std::string>());
        trace.cut_phases = std::move(phases);
      }
  }
  return trace;
}

TickTrace read_tick_trace_live(const std::vector<fs::path>& journals, const std::vector<ArmStatus>& statuses,
                               std::uint64_t now) {
  TickTrace trace = read_tick_trace(journals, now);
  auto pause = loops_pause::dispatch_pause();
  if (pause.kind != loops_pause::DispatchPause::Kind::Clear) trace.dispatch_pause = std::move(pause);
  // The literal is "launchd:" followed by kWatcherLabel; the two have to change together.
  const bool watcher_stale = std::any_of(statuses.begin(), statuses.end(), [](const ArmStatus& s) {
    return s.stale && s.scheduler && *s.scheduler == "launchd:local.jiv.pr-watcher";
  });
  if (!watcher_stale) return trace;
  auto home = env::var("HOME");
  if (!home) return trace;
  // launchctl names a job in a user's login session as gui/uid/label, for example
  // gui/501/local.jiv.pr-watcher.
  const std::string target = "gui/" + std::to_string(::getuid()) + "/" + std::string(kWatcherLabel);
  if (auto out = org_board::budget::run_with_timeout_full({"launchctl", "print", target}, ".", std::chrono::seconds(2)))
    trace.foreign_plist_path = foreign_plist_path(text::utf8_lossy(out->out), *home);
  return trace;
}

// The order here is the order of LaunchdFold::labels.
const std::vector<std::string_view> WATCHED_LABELS = {
    "local.jiv.pr-watcher",   "local.jiv.groom",        "local.jiv.autocontinue",       "local.jiv.sync-backlog",
    "local.jiv.board-server", "com.user.autocorrect", "com.user.autocorrect-watcher",
};

OJson LaunchdLabelFacts::json() const {
  OJson o = OJson::object();
  o["label"] = label;
  o["loaded"] = loaded;
  o["exit"] = exit ? OJson(*exit) : OJson(nullptr);
  return o;
}

LaunchdFold parse_launchctl_list(std::string_view text) {
  LaunchdFold fold;
  // Every watched label starts as not loaded, so one that the listing leaves out still has its
  // entry.
  for (auto label : WATCHED_LABELS) fold.labels.push_back({std::string(label), false, std::nullopt});
  for (std::string_view line : lines_of(text)) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (true) {
      std::size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    // Passes over the header and any line with fewer than three tab-separated fields, blank lines
    // included.
    if (fields.size() < 3 || text::trim(fields[0]) == "PID") continue;
    const std::string_view label = text::trim(fields[2]);
    // A "-" in the status column gives none, so the job shows as loaded with no exit.
    const auto status = status_value(text::trim(fields[1]));
    for (auto& f : fold.labels)
      if (f.label == label) {
        f.loaded = true;
        f.exit = status;
      }
    // Tested apart from the watched labels. A job without a readable status is not dead, and a
    // negative status counts as a failure like any other non-zero one.
    if (system_label(label) && status && *status != 0) fold.dead.push_back({std::string(label), true, status});
  }
  return fold;
}

std::optional<LaunchdFold> launchd_fold_live() {
  auto out = org_board::budget::run_with_timeout_full({"launchctl", "list"}, ".", std::chrono::seconds(5));
  if (!out) return std::nullopt;
  // The fold owns its strings, so nothing in it points into the command's output.
  return parse_launchctl_list(text::utf8_lossy(out->out));
}

std::optional<std::string> foreign_plist_path(std::string_view print_output, std::string_view home) {
  const fs::path expected = fs::path(home) / "Library" / "LaunchAgents" / (std::string(kWatcherLabel) + ".plist");
  for (std::string_view raw : lines_of(print_output)) {
    std::string_view line = text::trim(raw);
    // The prefix is seven characters and must match exactly; "path=/x" is ignored.
    if (line.rfind("path = ", 0) != 0) continue;
    const std::string candidate(text::trim(line.substr(7)));
    // Compared as written first, so the expected path is accepted even when no file is there and
    // canonical would fail.
    if (fs::path(candidate) == expected) continue;
    std::error_code e1, e2;
    const fs::path a = fs::canonical(candidate, e1), b = fs::canonical(expected, e2);
    // Both sides must resolve to count as the same file; a candidate that cannot be resolved is
    // reported as foreign.
    if (!e1 && !e2 && a == b) continue;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace jiv::tick_ledger
