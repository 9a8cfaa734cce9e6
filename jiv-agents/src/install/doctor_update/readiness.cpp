/*
 * Finds out whether an update is due and what it would do to running work. `update_readiness` does
 * the probing: it runs git, `jiv` and `jiv-agents` under time limits, reads the marker and source
 * files, and stores what it finds in a ReadinessEvidence. `readiness_report` then turns that
 * evidence into the JSON report without running anything, so its decisions can be checked with
 * hand-made evidence. A probe without an answer stays empty all the way through, and ends as a
 * null or empty key, in several cases with a note that also changes the advice.
 */
#include "install/doctor_update/readiness.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <system_error>

#include "base/text/text.h"
#include "base/version/version.h"
#include "install/bootstrap/front_end.h"
#include "install/doctor_update/bounded_run.h"
#include "install/doctor_update/claim.h"
#include "install/doctor_update/internal/common.h"
#include "install/doctor_update/paths.h"
#include "install/doctor_update/source_pin.h"
#include "install/doctor_update/verdicts.h"
#include "mux/settings/companions.h"
#include "os/census/census.h"
#include "os/safe_read/safe_read.h"

namespace jiv::doctor_update {

namespace fs = std::filesystem;
using detail::trimmed;
using json_text::Json;

namespace {

// Limits in seconds: the first for `jiv mux ls`, the second for each of the two `jiv-agents`
// calls, release notes and census.
constexpr uint64_t kLiveRowsLimitSecs = 5;
constexpr uint64_t kReportAgentsLimitSecs = 30;
constexpr std::size_t kMostChangelogSubjects = 10;
// Must match the declaration in `proto.rs` character for character from the start of the line. If
// that line is indented or spaced differently, the source version becomes unreadable and the
// report assumes a wire bump.
constexpr std::string_view kProtoPrefix = "pub const PROTO_VERSION: u32 = ";

// Replaces bytes that are not valid UTF-8, so that any path can be written as JSON text.
std::string lossy(const fs::path& p) { return text::utf8_lossy(p.string()); }

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json path_or_null(const std::optional<fs::path>& p) { return p ? Json(lossy(*p)) : Json(nullptr); }

// A row's integer member read as a signed 64-bit value; nothing for any other value.
std::optional<int64_t> signed_member(const Json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    // A larger value would turn negative in the cast and look like a very old version, so it
    // counts as no answer.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

// Tells whether one live server would be cut off by the new build. A row without a usable version
// counts as a bump. With a boolean `stale`, that flag decides, except that a server newer than the
// source is still a bump; without it any difference is one. For source 7: version 6 with `stale`
// false is no bump, version 8 with `stale` false is one, and version 6 with no flag is one.
bool row_is_bump(const Json& row, uint32_t source) {
  const auto wire = signed_member(row, "wire_version");
  if (!wire) return true;
  const auto stale = row.find("stale");
  if (stale != row.end() && stale->is_boolean()) return stale->get<bool>() || *wire > static_cast<int64_t>(source);
  return *wire != static_cast<int64_t>(source);
}

bool starts_with_text(const Json& obj, const char* key, std::string_view prefix) {
  const auto s = json_text::str_member(obj, key);
  return s && s->starts_with(prefix);
}

// A decimal count with an optional leading "+", digits only.
std::optional<uint64_t> count_from(const std::string& s) {
  std::string_view v = s;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so `n` never wraps. The largest 64-bit value,
    // 18446744073709551615, still passes; the same number ending in 6 gives nothing.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// A git question of the report. Unlike the update's own questions it is bounded,
// because the terminal client's menu waits on the report and a git hung in a
// broken checkout must not hold it; a time-out gives nothing, like a failure.
std::optional<std::string> git_bounded(const fs::path& dir, const std::vector<std::string>& words,
                                       uint64_t limit_secs) {
  std::vector<std::string> args = {"-C", lossy(dir)};
  args.insert(args.end(), words.begin(), words.end());
  auto run = run_bounded("git", args, limit_secs);
  if (!run || run->code != 0) return std::nullopt;
  std::string out = trimmed(text::utf8_lossy(run->out));
  // Success with empty output also counts as no answer. A count of zero is kept, because git
  // prints it as "0".
  if (out.empty()) return std::nullopt;
  return out;
}

// Hands `jiv-agents release-notes` the installed revision and the checkout as one JSON object. The
// whole answer is returned, not just its `notes` member, but only when `notes` is there and not
// null.
std::optional<Json> release_notes_for(const std::string& installed, const fs::path& checkout) {
  Json request = Json::object();
  request["installed_rev"] = installed;
  request["source"] = lossy(checkout);
  auto run = run_bounded(mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"), {"release-notes"}, kReportAgentsLimitSecs,
                         json_text::compact_dumps(request));
  if (!run || run->code != 0) return std::nullopt;
  auto doc = json_text::parse(trimmed(run->out));
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto notes = doc->find("notes");
  if (notes == doc->end() || notes->is_null()) return std::nullopt;
  return doc;
}

// Nothing means the census failed, while an empty list means it answered with no rows; only the
// first adds a note to the report.
std::optional<std::vector<Json>> census_rows() {
  auto run = run_bounded(mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"), {"census", "--json"},
                         kReportAgentsLimitSecs);
  if (!run || run->code != 0) return std::nullopt;
  auto doc = json_text::parse(trimmed(run->out));
  if (!doc || !doc->is_array()) return std::nullopt;
  return running_components(*doc);
}

std::optional<uint32_t> source_wire_of(const fs::path& checkout) {
  // The crates directory lies beside the front-end checkout, not inside it, hence the step up to
  // the parent.
  const auto root = parent_dir(checkout);
  if (!root) return std::nullopt;
  auto body = safe_read::read_regular(*root / "crates" / "jiv" / "src" / "proto.rs", safe_read::kConfigCap);
  if (!body) return std::nullopt;
  return proto_version_from(*body);
}

}  // namespace

// Keeps the order and any repeats it is given; the report passes versions already sorted and
// without duplicates, so 6 and 7 read "v6/v7".
std::string wire_label(const std::vector<uint32_t>& wires) {
  if (wires.empty()) return "unknown";
  std::string out;
  for (const auto w : wires) {
    if (!out.empty()) out += '/';
    out += "v" + std::to_string(w);
  }
  return out;
}

std::optional<std::vector<Json>> live_rows_from(int code, const std::string& out) {
  if (code != 0) return std::nullopt;
  const auto doc = json_text::parse(trimmed(out));
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Json> rows;
  // Rows in any other state are dropped here, so their panes never reach the shell count and their
  // versions never cause a bump.
  for (const auto& row : *doc)
    if (row.is_object() && json_text::str_member(row, "state") == "live") rows.push_back(row);
  return rows;
}

std::optional<std::vector<Json>> live_mux_rows() {
  // The binary in the cargo home wins over one on PATH. With neither there is no list, which the
  // report treats as unknown and not as zero sessions.
  auto jiv = cargo_bin("jiv");
  if (!jiv) jiv = on_path("jiv");
  if (!jiv) return std::nullopt;
  auto run = run_bounded(jiv->string(), {"mux", "ls", "--json"}, kLiveRowsLimitSecs);
  if (!run) return std::nullopt;
  return live_rows_from(run->code, run->out);
}

std::vector<std::string> changelog_subjects(const std::string& log) {
  std::vector<std::string> subjects;
  std::size_t at = 0;
  // The limit counts kept subjects, so blank lines do not use it up. After a final newline `at`
  // equals the size and yields one empty line, which is skipped; after that `at` is past the end
  // and the loop must stop, since `substr` would throw.
  while (at <= log.size() && subjects.size() < kMostChangelogSubjects) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.ends_with('\r')) line.pop_back();
    if (!trimmed(line).empty()) subjects.push_back(line);
    at = end + 1;
  }
  return subjects;
}

std::vector<Json> running_components(const Json& census) {
  std::vector<Json> rows;
  if (!census.is_array()) return rows;
  for (const auto& row : census)
    if (row.is_object()) rows.push_back(row);
  return rows;
}

std::optional<uint32_t> proto_version_from(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with(kProtoPrefix)) continue;
    // Only the first matching line is tried.
    while (line.starts_with(kProtoPrefix)) line.remove_prefix(kProtoPrefix.size());
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // Gives up instead of trying later lines. Text after the digits is ignored, so "7;" reads as
    // 7.
    if (digits == 0) return std::nullopt;
    uint64_t n = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      n = n * 10 + static_cast<uint64_t>(line[i] - '0');
      // Tested after every digit, so `n` is at most 4294967295 before the next multiplication and
      // cannot overflow its 64 bits.
      if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

// Works from the evidence alone. The notes come first because they decide both the `degraded` text
// and which advice is given.
Json readiness_report(const ReadinessEvidence& e) {
  std::vector<std::string> notes;
  if (!e.installed_rev) notes.emplace_back("installed rev marker missing");
  if (!e.checkout) notes.emplace_back("source checkout not resolvable");
  if (e.pin_error) notes.push_back("source pin unresolved (" + *e.pin_error + ")");
  // The revision and wire notes need a checkout; without one the missing checkout is already noted
  // and explains both.
  if (e.checkout && !e.source_rev) notes.emplace_back("source rev unreadable");
  if (e.checkout && !e.source_wire) notes.emplace_back("source PROTO_VERSION unreadable");
  if (!e.live_rows) notes.emplace_back("jiv mux ls --json failed");
  if (!e.census) notes.emplace_back("running-process census unavailable");

  const std::optional<Json>& pin = e.pin;
  const bool refused = pin && json_text::str_member(*pin, "path").has_value() &&
                       json_text::str_member(*pin, "decision") == "refuse";
  // Any difference between the two revisions counts, whichever is newer. If either is unknown, or
  // the pin refuses the source, no update is offered.
  const bool update_available = !refused && e.source_rev && e.installed_rev && *e.source_rev != *e.installed_rev;
  const std::string short_rev = e.source_rev ? e.source_rev->substr(0, 8) : "unknown";

  static const std::vector<Json> kNoRows;
  const std::vector<Json>& rows = e.live_rows ? *e.live_rows : kNoRows;
  uint64_t pane_total = 0;
  std::vector<uint32_t> live_wires;
  for (const auto& row : rows) {
    const auto panes = row.find("panes");
    // A missing, non-integer or negative pane count adds nothing, but the row still counts as a
    // session.
    if (panes != row.end() && panes->is_number_integer()) {
      if (panes->is_number_unsigned())
        pane_total += panes->get<uint64_t>();
      else if (panes->get<int64_t>() > 0)
        pane_total += static_cast<uint64_t>(panes->get<int64_t>());
    }
    const auto wire = signed_member(row, "wire_version");
    if (wire && *wire >= 0 && *wire <= std::numeric_limits<uint32_t>::max())
      live_wires.push_back(static_cast<uint32_t>(*wire));
  }
  // `unique` only removes equal neighbours, so the sort has to come first: 7, 6, 7 becomes 6, 7.
  std::sort(live_wires.begin(), live_wires.end());
  live_wires.erase(std::unique(live_wires.begin(), live_wires.end()), live_wires.end());

  // An unreadable source version is taken as a bump, so the report does not promise that shells
  // survive when it cannot tell.
  bool bump = true;
  if (e.source_wire) {
    bump = e.live_rows && std::any_of(rows.begin(), rows.end(),
                                      [&](const Json& row) { return row_is_bump(row, *e.source_wire); });
  }
  // One bumped row puts all panes at risk, not only its own: two servers with 3 and 2 panes, one
  // of them bumped, give 5.
  const uint64_t shells_ended = bump ? pane_total : 0;

  const std::vector<Json> census = e.census ? *e.census : std::vector<Json>{};
  std::vector<Json> stale_running;
  uint64_t restart_count = 0;
  for (const auto& row : census) {
    if (json_text::str_member(row, "verdict") != "stale") continue;
    stale_running.push_back(row);
    // Some stale processes are not cycled by a restart, so this count can be lower than the number
    // of stale rows; the advice shows both.
    if (starts_with_text(row, "on_restart", "restarts") || starts_with_text(row, "on_restart", "cycles"))
      ++restart_count;
  }

  std::optional<std::string> degraded;
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
    degraded = joined;
  }

  const std::string source_label = e.source_wire ? "v" + std::to_string(*e.source_wire) : "unknown";
  const std::string live_label = wire_label(live_wires);
  std::string guidance;
  const auto pin_guidance = pin ? json_text::str_member(*pin, "guidance") : std::nullopt;
  // The first matching branch supplies the advice. The pin goes first, as a refusal must hide any
  // "update ready" text; its own guidance is also used when no update is due.
  if (pin && (refused || (pin_guidance && !update_available))) {
    if (pin_guidance) {
      guidance = *pin_guidance;
    } else {
      const auto refusal = json_text::str_member(*pin, "refusal");
      guidance = "update blocked: " + refusal.value_or("the resolved source failed the source-pin gate");
    }
  } else if (!e.checkout && !e.installed_rev) {
    guidance = "no source checkout and no installed-rev marker; a release install refreshes with `uv tool upgrade jiv`";
  } else if (!update_available && (notes.empty() || (e.source_rev && e.installed_rev))) {
    // Two known, equal revisions are enough to get here, even if other probes failed and left
    // notes. Older builds may still be running after an update, so they are mentioned even though
    // nothing is pending.
    if (stale_running.empty())
      guidance = "up to date at " + short_rev + " - no update pending, " + std::to_string(pane_total) +
                 " shell(s) unaffected";
    else
      guidance = "installed " + short_rev + " is current; " + std::to_string(stale_running.size()) +
                 " running process(es) are older builds - restart cycles " + std::to_string(restart_count);
  } else if (update_available && notes.empty()) {
    // Reached only with no notes, so the versions and shell counts in these sentences come from
    // probes that answered.
    if (bump)
      guidance = "update ready " + short_rev + " - WIRE BUMP " + live_label + " -> " + source_label +
                 " - `jiv doctor update && jiv agents restart --mux` ends " + std::to_string(shells_ended) +
                 " shell(s)";
    else
      guidance = "update ready " + short_rev + " - wire unchanged (" + source_label +
                 ") - detach, `jiv doctor update`, reattach; " + std::to_string(pane_total) + " shell(s) survive";
  } else {
    // Something needed for a firm answer is missing. The sentence names the failed probes and says
    // "unknown" where a count or version could not be had, instead of showing zero.
    const std::string at_risk =
        e.live_rows ? std::to_string(pane_total) + " live shell(s)" : "an unknown number of live shells";
    std::string wire;
    if (!e.live_rows || !e.source_wire)
      wire = "wire status unknown, treated as a wire bump";
    else if (!bump)
      wire = "wire unchanged";
    else
      wire = "WIRE BUMP " + live_label + " -> " + source_label;
    guidance = "update check degraded (" + degraded.value_or("") + ") - " + wire + "; " + at_risk + " at risk";
  }

  // Compares the two directories as written, without resolving links. If either path is unknown
  // the answer is false.
  const bool same = e.python_script && e.running_program &&
                    e.python_script->parent_path() == e.running_program->parent_path();

  Json report = Json::object();
  report["update_ready"] = update_available;
  report["source_pin"] = pin ? *pin : Json(nullptr);
  report["last_update_event"] = e.last_event ? *e.last_event : Json(nullptr);
  report["installed_rev"] = text_or_null(e.installed_rev);
  report["installed_version"] = e.installed_version;
  report["source_prs_ahead"] = e.prs_ahead ? Json(*e.prs_ahead) : Json(nullptr);
  report["source_rev"] = text_or_null(e.source_rev);
  Json tool = Json::object();
  tool["script"] = path_or_null(e.python_script);
  tool["running"] = path_or_null(e.running_program);
  tool["same"] = same;
  report["python_tool"] = tool;
  Json wire = Json::object();
  wire["running"] = live_wires;
  wire["source"] = e.source_wire ? Json(*e.source_wire) : Json(nullptr);
  wire["bump"] = bump;
  report["wire"] = wire;
  // Null says the list of servers could not be read, and 0 says it was read and held no live
  // shells. A reader of the report needs that difference.
  report["shells"] = e.live_rows ? Json(pane_total) : Json(nullptr);
  report["shells_ended"] = e.live_rows ? Json(shells_ended) : Json(nullptr);
  report["sessions"] = e.live_rows ? Json(rows.size()) : Json(nullptr);
  report["changelog"] = e.changelog;
  report["release_notes"] = e.release_notes ? *e.release_notes : Json(nullptr);
  report["guidance"] = guidance;
  report["degraded"] = text_or_null(degraded);
  report["running"] = Json(stale_running);
  report["running_stale"] = stale_running.size();
  Json probes = Json::object();
  probes["installed_rev"] = text_or_null(e.installed_rev);
  probes["rust_subtree_rev"] = text_or_null(e.rust_subtree_rev);
  probes["source_rev"] = text_or_null(e.source_rev);
  probes["source"] = path_or_null(e.checkout);
  probes["cargo_bin"] = e.cargo_agents.has_value();
  probes["cargo_bin_path"] = path_or_null(e.cargo_agents);
  probes["cargo_mux"] = e.cargo_mux.has_value();
  probes["cargo_mux_path"] = path_or_null(e.cargo_mux);
  probes["components"] = e.components ? *e.components : Json(nullptr);
  // An empty census and a failed one both give null here, whereas `running` above is an empty
  // array in both cases.
  probes["running_components"] = census.empty() ? Json(nullptr) : Json(census);
  probes["mux_server_stale"] = e.mux_server_stale;
  report["probes"] = probes;
  return report;
}

// The order matters: the checkout comes from the pin, the revisions follow from the checkout, and
// the log, notes and count need both revisions. A probe whose input is missing is skipped and its
// field stays empty.
Json update_readiness(const std::optional<std::string>& source, uint64_t git_limit_secs) {
  ReadinessEvidence e;
  e.installed_rev = read_marker(installed_rev_file());
  if (auto answer = resolve_source_pin(source)) {
    const auto path = json_text::str_member(*answer, "path");
    // An answer without a usable path leaves the checkout empty, and with it all the git questions
    // below.
    if (path && !path->empty()) e.checkout = fs::path(*path);
  }
  if (auto answer = resolve_source_pin(source))
    e.pin = *answer;
  else
    e.pin_error = answer.error();
  if (e.checkout) {
    e.source_rev = git_bounded(*e.checkout, {"rev-parse", "HEAD"}, git_limit_secs);
    e.source_wire = source_wire_of(*e.checkout);
  }
  e.live_rows = live_mux_rows();
  if (e.checkout && e.source_rev && e.installed_rev) {
    // Commits reachable from the checkout's HEAD but not from the installed revision, so equal
    // revisions give an empty log and a count of 0.
    const std::string range = *e.installed_rev + "..HEAD";
    if (auto log = git_bounded(*e.checkout, {"log", "--no-merges", "--format=%s", range}, git_limit_secs))
      e.changelog = changelog_subjects(*log);
    e.release_notes = release_notes_for(*e.installed_rev, *e.checkout);
    // Counts merge commits on the main line only; merges made inside a branch before it was merged
    // do not add to the number.
    if (auto count =
            git_bounded(*e.checkout, {"rev-list", "--count", "--first-parent", "--merges", range}, git_limit_secs))
      e.prs_ahead = count_from(*count);
  }
  e.census = census_rows();
  e.last_event = last_update_event();
  e.installed_version = std::string(version::text());
  e.python_script = bootstrap::resolved_python_script();
  std::error_code ec;
  if (auto self = census::own_executable(ec); !ec && !self.empty()) e.running_program = self;
  if (e.checkout) {
    // Asked from the parent directory because git resolves `crates/` relative to the directory it
    // runs in. The answer is the last commit that touched the crates, which can be older than
    // HEAD.
    if (const auto root = parent_dir(*e.checkout))
      e.rust_subtree_rev = git_bounded(*root, {"log", "-1", "--format=%H", "--", "crates/"}, git_limit_secs);
  }
  e.cargo_agents = cargo_bin("jiv-agents");
  e.cargo_mux = cargo_bin("jiv");
  // The verdict compares installed binaries with the crates revision, so it needs both. Its
  // messages go to the error stream, apart from standard output.
  if (e.checkout && e.rust_subtree_rev && e.cargo_agents) {
    const fs::path bindir = parent_dir(*e.cargo_agents).value_or(*e.cargo_agents);
    e.components = component_verdict(*e.checkout, *e.rust_subtree_rev, bindir, *e.cargo_agents, false,
                                      MuxInclusion::Always, std::cerr);
  }
  e.mux_server_stale = stale_mux_servers();
  return readiness_report(e);
}

}  // namespace jiv::doctor_update
