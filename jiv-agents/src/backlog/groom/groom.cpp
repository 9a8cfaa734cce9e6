/*
 * Grooms the backlog under a claim keyed by the UTC day, and manages the launchd agent that starts
 * the pass daily. run_groom parses the words and picks one of four paths: freshness check, agent
 * refresh, agent install or the pass itself. In groom_pass the claim must be won before any leg
 * runs; the legs then run as child processes, and each is reduced to a name and a status text.
 * Those pairs feed both the worker's prompt and the printed JSON record, and a status that does
 * not start with "ok" marks its leg as trouble. The agent refresh reads its hour and work
 * directory back out of the property list that render_plist lays out, so the two must agree on
 * keys and tags.
 */
#include "backlog/groom/groom.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "backlog/advance_base/settings.h"
#include "backlog/advance_base/spawn_failure.h"
#include "backlog/workflow_verbs/workflow_verbs.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "evidence/scrape/scrape.h"
#include "graph/model/settings.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "pr_watch/refresh/refresh.h"
#include "registry/identity/naming.h"

namespace jiv::backlog::groom {

namespace fs = std::filesystem;

namespace {

// Bound on each mechanical leg separately, so four legs can take up to 2400 seconds before the
// worker is spawned.
constexpr std::uint64_t kLegSecs = 600;
// Exceeds the 1800 passed to the spawn command as --timeout by 120, which leaves that command room
// to stop at its own limit before it is ended from outside.
constexpr std::uint64_t kSpawnSecs = 1920;
// 24 hours in milliseconds: 24 * 3600 * 1000.
constexpr std::int64_t kDayTtlMs = 86'400'000;
// Counted in code points and applied to the error part alone, so a whole leg status such as
// "failed: 1: ..." can be somewhat longer.
constexpr std::size_t kStatusChars = 120;
constexpr std::size_t kDetailChars = 200;
constexpr std::string_view kLabel = "local.jiv.groom";
constexpr std::string_view kPlistName = "local.jiv.groom.plist";

// Overrides for the child program and the two time bounds. With `program` empty, self_program asks
// the system; holding an error, it makes every leg fail as if the lookup had failed.
struct Seams {
  std::optional<Result<fs::path, std::string>> program;
  std::uint64_t leg_secs = kLegSecs;
  std::uint64_t spawn_secs = kSpawnSecs;
};
// One instance for the whole process, built on first use and handed out by reference, so a change
// made through the testing setters stays in force until it is set again. Nothing here locks it.
Seams& seams() {
  static Seams s;
  return s;
}

// Cuts by code points rather than bytes, so a multi-byte UTF-8 character is not split at the
// limit.
std::string cut(std::string_view s, std::size_t n) { return std::string(text::first_code_points(s, n)); }

// The legs run the same binary as this process, found through the /proc link, and not whichever
// `jiv` comes first on PATH.
Result<fs::path, std::string> self_program() {
  if (seams().program) return *seams().program;
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(ec.message());
  return p;
}

// Strict signed parse after trimming: the whole text must be one number that fits. std::from_chars
// takes a leading minus but no plus, so the plus is stripped by hand: "+5" gives 5 and "-3" gives
// -3, while "+-3", "5x", an empty text and an overflowing value give nothing.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view v = text::trim(text);
  bool plus = !v.empty() && v[0] == '+';
  if (plus) v.remove_prefix(1);
  if (v.empty() || (plus && v[0] == '-')) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The digit test comes first because std::from_chars alone would accept "-4". An empty text or a
// number beyond 64 bits gives nothing.
std::optional<std::int64_t> digits_i64(std::string_view d) {
  if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (ec != std::errc{} || end != d.data() + d.size()) return std::nullopt;
  return n;
}

// The views point into `out`, which must outlive them. A final line feed adds no empty last line
// and a carriage return before the break is dropped: "a\r\nb\n" gives "a" and "b", while blank
// lines in the middle are kept.
std::vector<std::string_view> lines_of(std::string_view out) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    std::string_view line = out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A hold label: letters and digits (bytes beyond ASCII taken as letters), "-" and "_".
bool label_ok(std::string_view label) {
  if (label.empty()) return false;
  // The unsigned type matters twice: std::isalnum is undefined for negative values, and the 0x80
  // comparison would never hold for a signed char.
  for (unsigned char c : label)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c >= 0x80)) return false;
  return true;
}

// Reads the count from a line such as "  held back (recent): 4": past the head the rest is
// "recent): 4", the label ends at index 6, and the digits start three characters on, after "): ".
// The count must run to the end of the line, so trailing text makes the line count for nothing.
std::optional<std::int64_t> held_line_count(std::string_view line) {
  constexpr std::string_view head = "  held back (";
  if (line.rfind(head, 0) != 0) return std::nullopt;
  std::string_view rest = line.substr(head.size());
  std::size_t close = rest.find("): ");
  if (close == std::string_view::npos || !label_ok(rest.substr(0, close))) return std::nullopt;
  return digits_i64(rest.substr(close + 3));
}

// Runs one leg and turns each outcome into a status text instead of an error, so the caller can go
// on to the next leg. Only exit code 0 reaches ok_status and can yield a status starting with
// "ok".
LegResult run_leg(const Leg& leg) {
  auto program = self_program();
  if (!program) return {leg.first, "failed: OSError: " + cut(program.error(), kStatusChars)};
  std::vector<std::string> args{"backlog"};
  // The leg holds only the words after `backlog`, so that verb is put in front here.
  args.insert(args.end(), leg.second.begin(), leg.second.end());
  const auto started = std::chrono::steady_clock::now();
  auto out = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(program->string(), args), seams().leg_secs);
  if (!out) return {leg.first, "failed: OSError: " + cut(out.error().message(), kStatusChars)};
  // A signal alone does not tell a timeout from an outside kill. It counts as a plain kill only
  // when the run was shorter than the bound and was not flagged as timed out.
  if (out->signal()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    if (static_cast<std::uint64_t>(secs) < seams().leg_secs && !out->timed_out)
      return {leg.first, "failed: killed by a signal"};
    // The text quotes the constant, so it says 600 even when the bound in force was set through
    // testing::set_bounds.
    return {leg.first, fmt::format("failed: TimeoutExpired: timed out after {} seconds", kLegSecs)};
  }
  int code = out->exit_code().value_or(-1);
  if (code != 0) {
    // Standard error is preferred; standard output serves only when standard error is empty.
    std::string said = text::utf8_lossy(out->err.empty() ? out->out : out->err);
    std::string trimmed(text::trim(said, text::Blanks::Unicode));
    // Line feeds become spaces because the status is later joined into the single line that
    // mechanical_line builds.
    std::replace(trimmed.begin(), trimmed.end(), '\n', ' ');
    // Exit code 4 is worded as "partial" but is still trouble, since leg_trouble accepts only
    // statuses that start with "ok".
    return {leg.first, fmt::format("{}: {}: {}", code == 4 ? "partial" : "failed", code, cut(trimmed, kStatusChars))};
  }
  return {leg.first, ok_status(leg.first, text::utf8_lossy(out->out))};
}

// Zero-padded, as in 2025-03-07. The text becomes part of the claim key, so a change of format
// would make a pass already claimed that day go unnoticed.
std::string day_text(const std::chrono::year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// The `enabled` setting inside `groom`: on unless it plainly says off.
bool groom_enabled(const Json& settings) {
  // A missing or misshapen level counts as on, here and for `groom` below.
  if (!settings.is_object()) return true;
  auto g = settings.find("groom");
  if (g == settings.end() || !g->is_object()) return true;
  auto e = g->find("enabled");
  if (e == g->end()) return true;
  if (e->is_boolean()) return e->get<bool>();
  // Only the integer 1 turns it on; 0 and 2 both mean off, and so does a float, even 1.0.
  if (e->is_number_integer() || e->is_number_unsigned()) return e->get<std::int64_t>() == 1;
  if (e->is_number_float()) return false;
  if (e->is_string()) {
    std::string v(text::trim(e->get<std::string>(), text::Blanks::Unicode));
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    // Compared after trimming and lowercasing, so " On " is on. Any other string, the empty one
    // included, is off.
    return v == "1" || v == "on" || v == "yes" || v == "true";
  }
  // What remains is null, an array or an object, none of which plainly says off.
  return true;
}

// The short id from the spawn's receipt lines; none when no line names one.
std::optional<std::string> short_id_of(std::string_view out) {
  for (std::string_view line : lines_of(out)) {
    // A cheap text test that spares parsing lines that cannot hold the key. A line that passes but
    // is not a JSON object is skipped, so log text mixed into the output does no harm.
    if (line.find("\"short_id\"") == std::string_view::npos) continue;
    auto doc = json_text::parse(line);
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find("short_id");
    if (it == doc->end()) continue;
    // An empty string is not taken as an id; the search moves on to the next line.
    if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    // A numeric id is returned as its JSON text, so 42 becomes "42".
    if (it->is_number()) return it->dump();
  }
  return std::nullopt;
}

// The two fields shared by the records of a pass; callers add the rest.
Json record(std::string_view status, std::string_view day) {
  Json r = Json::object();
  r["status"] = std::string(status);
  r["day"] = std::string(day);
  return r;
}

std::optional<std::string> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::string home_dir() {
  auto h = env::var("HOME");
  return h ? *h : std::string("/");
}

// The first executable `jiv` on the installing process's PATH, else the bare name.
std::string jiv_on_path() {
  auto path = env::var("PATH");
  if (path) {
    std::string_view rest = *path;
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // An empty PATH entry, which a shell would read as the current directory, is skipped.
      if (!dir.empty()) {
        fs::path cand = fs::path(std::string(dir)) / "jiv";
        std::error_code ec;
        if (fs::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) return cand.string();
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "jiv";
}

// Undoes the escaping of a value read back from the property list. The ampersand must come last:
// "&amp;lt;" stands for the text "&lt;", and replacing "&amp;" first would turn it into "<".
std::string unescape_xml(std::string s) {
  using pr_watch::refresh::replace_all;
  s = replace_all(std::move(s), "&lt;", "<");
  s = replace_all(std::move(s), "&gt;", ">");
  s = replace_all(std::move(s), "&quot;", "\"");
  s = replace_all(std::move(s), "&apos;", "'");
  return replace_all(std::move(s), "&amp;", "&");
}

constexpr const char* kHelp =
    "Usage: jiv backlog groom [OPTIONS]\n"
    "\n"
    "  Run today's grooming pass over the backlog (at most once a day).\n"
    "\n"
    "  One pipeline: the mechanical legs (archive, reconcile, maintain,\n"
    "  relatedness) run first under the daily claim, then ONE worker makes the\n"
    "  judgment calls. Judgment is levers-only: the worker may supersede,\n"
    "  defer/undefer, re-prioritize, promote, and file ideas, and mails a\n"
    "  one-screen report of every mutation with its receipt. A second run on the\n"
    "  same UTC day exits 0 with an `already-ran` receipt, running nothing at all.\n"
    "\n"
    "Options:\n"
    "  -m, --model TEXT   Model for the groom worker (default: sonnet).\n"
    "  -N, --dry-run      Print the brief and day key without dispatching.\n"
    "  --age INTEGER      Archive-leg age gate in days (default: 14).\n"
    "  --install-agent    Install the daily LaunchAgent and exit (macOS).\n"
    "  --refresh-agent    Re-render an installed LaunchAgent onto the current\n"
    "                     binary and exit.\n"
    "  --hour INTEGER     Local hour for --install-agent (default: 2).\n"
    "  --check            Report grooming freshness and exit 0 only if a pass is\n"
    "                     due. Runs nothing.\n"
    "  -h, --help         Show this message and exit.";

// Returns 2, which keeps a wrong command line apart from a failed pass, which exits with 1.
int usage_error(const std::string& message) {
  std::fputs(fmt::format("Usage: jiv backlog groom [OPTIONS]\nTry 'jiv backlog groom -h' for help.\n\nError: {}\n",
                         message)
                 .c_str(),
             stderr);
  return 2;
}

void print_pretty(const Json& j) { std::fputs((json_text::indented_dumps(j, 2) + "\n").c_str(), stdout); }

// Exit code 0 means a pass is due, 1 that it is not or that this cannot be told. The record starts
// as "unknown" with code 1 and keeps both when there is no claims root or the listing fails.
int run_check() {
  Json rec = Json::object();
  rec["state"] = "unknown";
  rec["hours"] = nullptr;
  int code = 1;
  if (auto root = claims_root::global_claims_root()) {
    auto listed = claims::list_in_result_with_policy({*root / ".jiv" / "claims"}, std::string_view("groom:"), true, false);
    if (listed) {
      if (listed->records.empty()) {
        // No claim at all means no pass is on record, so one is due.
        rec["state"] = "never";
        code = 0;
      } else {
        std::int64_t newest = 0;
        // Several days can be listed at once, and the latest acquisition decides.
        for (const auto& r : listed->records) newest = std::max(newest, r.acquired_at);
        // The difference is taken in whole microseconds first, so that exactly
        // 48 hours reads as 48 and not a rounding either side of it.
        const auto now_us = static_cast<std::int64_t>(time_text::unix_nanos_or_zero(time_text::now()) / 1000);
        // acquired_at is in milliseconds, hence the factor of 1000 to reach microseconds. A claim
        // stamped later than the present clock gives 0 hours instead of a negative number.
        const double hours = std::max(0.0, static_cast<double>(now_us - newest * 1000) / 1e6 / 3600.0);
        rec["state"] = "ran";
        rec["hours"] = hours;
        // Strictly more than 48: exactly 48 hours is not yet due, 48.5 is.
        code = hours > 48.0 ? 0 : 1;
      }
    }
  }
  std::fputs((json_text::python_dumps(rec) + "\n").c_str(), stdout);
  return code;
}

// Installs again over an existing agent, carrying over the hour and work directory found in its
// file. Without a file it changes nothing and reports "skipped". What cannot be read back falls to
// hour 2 and to the directory install_agent works out itself.
Json refresh_agent() {
  const fs::path plist = launch_agents_dir() / std::string(kPlistName);
  std::error_code ec;
  if (!fs::exists(plist, ec)) {
    Json r = Json::object();
    r["status"] = "skipped";
    r["detail"] = "no groom agent installed";
    return r;
  }
  std::int64_t hour = 2;
  std::optional<std::string> workdir;
  std::string text;
  bool readable = false;
  if (std::FILE* f = std::fopen(plist.c_str(), "rb")) {
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // A read error part way leaves a truncated text, which must not be searched; the flag has to
    // be taken before the stream is closed.
    readable = !std::ferror(f);
    std::fclose(f);
  }
  if (readable && text.find("<plist") != std::string::npos) {
    if (auto sci = text.find("<key>StartCalendarInterval</key>"); sci != std::string::npos) {
      // The search stops at the end of this dictionary, so an Hour key further down the file is
      // not mistaken for the schedule's.
      std::size_t end = text.find("</dict>", sci);
      if (end == std::string::npos) end = text.size();
      // Cutting from position 0 and not from `sci` keeps the found offset valid in the full text,
      // where element_after uses it.
      if (auto hk = text.substr(0, end).find("<key>Hour</key>", sci); hk != std::string::npos)
        if (auto v = element_after(text, hk, end, "integer"))
          if (auto n = parse_i64(*v)) hour = *n;
    }
    constexpr std::string_view wk = "<key>WorkingDirectory</key>";
    if (auto w = text.find(wk); w != std::string::npos) {
      // Bounded by the next key, so a WorkingDirectory without a string value does not pick up the
      // value of a later key.
      std::size_t end = text.find("<key>", w + wk.size());
      if (end == std::string::npos) end = text.size();
      if (auto v = element_after(text, w, end, "string")) workdir = unescape_xml(*v);
    }
  }
  return install_agent(launch_agents_dir(), hour, workdir);
}

}  // namespace

// Each entry pairs the name used in reports with the words that follow `backlog`. The names
// "archive" and "reconcile" are also what ok_status tests for, so renaming one here loses its
// counts.
std::vector<Leg> mechanical_legs(std::int64_t age_days) {
  return {{"archive", {"archive", "--apply", "--older-than-days", std::to_string(age_days)}},
          {"reconcile", {"reconcile"}},
          {"maintain", {"maintain", "--apply", "--no-validity"}},
          {"relatedness", {"relatedness", "build"}}};
}

// One after another in the given order, and a failed leg does not stop those behind it.
std::vector<LegResult> run_mechanical(const std::vector<Leg>& legs) {
  std::vector<LegResult> out;
  for (const Leg& leg : legs) out.push_back(run_leg(leg));
  return out;
}

// Stands in for results on a dry run, where no leg is started.
std::vector<LegResult> pending_legs(const std::vector<Leg>& legs) {
  std::vector<LegResult> out;
  for (const Leg& leg : legs) out.emplace_back(leg.first, "pending");
  return out;
}

// Takes the digits between two fixed texts: "Archived 12 terminal node(s)" with the prefix
// "Archived " gives 12. The line may go on after the suffix, but at least one digit is needed, and
// a number beyond 64 bits gives nothing.
std::optional<std::int64_t> leading_count(std::string_view line, std::string_view prefix, std::string_view suffix) {
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || rest.substr(n).rfind(suffix, 0) != 0) return std::nullopt;
  return digits_i64(rest.substr(0, n));
}

// Sums up a successful leg from its output. For archive, the first "Archived" line gives the count
// and the held-back lines are added up: 5 archived with holds of 2 and 1 gives "ok (archived 5,
// held back 3)". Lines that do not match leave the counts at 0, and the status still starts with
// "ok".
std::string ok_status(std::string_view leg, std::string_view out) {
  if (leg == "archive") {
    std::optional<std::int64_t> archived;
    std::int64_t held = 0;
    for (std::string_view line : lines_of(out)) {
      if (!archived) archived = leading_count(line, "Archived ", " terminal node(s)");
      if (auto n = held_line_count(line)) held += *n;
    }
    return fmt::format("ok (archived {}, held back {})", archived.value_or(0), held);
  }
  if (leg == "reconcile") {
    std::optional<std::int64_t> n;
    // The test assigns `n` on each line, and a line that does not match resets it to empty, so the
    // loop must stop at the first match or lose the count.
    for (std::string_view line : lines_of(out))
      if ((n = leading_count(line, "re-parented ", " stranded child"))) break;
    return fmt::format("ok (re-parented {})", n.value_or(0));
  }
  return "ok";
}

Json legs_object(const std::vector<LegResult>& results) {
  Json o = Json::object();
  for (const auto& [name, status] : results) o[name] = status;
  return o;
}

// Names of the legs whose status does not start with "ok", so "partial", "failed" and "pending"
// all count. Sorted by name, not in the order they ran.
std::vector<std::string> leg_trouble(const std::vector<LegResult>& results) {
  std::vector<std::string> names;
  for (const auto& [name, status] : results)
    if (status.rfind("ok", 0) != 0) names.push_back(name);
  std::stable_sort(names.begin(), names.end());
  return names;
}

// Joins the pairs into one line, such as "reconcile ok (re-parented 2), maintain ok".
std::string mechanical_line(const std::vector<LegResult>& results) {
  std::string s;
  for (const auto& [name, status] : results) {
    if (!s.empty()) s += ", ";
    s += name + " " + status;
  }
  return s;
}

// Builds the worker's prompt. Empty results, as on a dry run, leave the mechanical paragraph out
// altogether, so the prompt does not claim a pass that never ran.
std::string brief(std::string_view day, const std::vector<LegResult>& results) {
  std::string mech;
  if (!results.empty())
    mech = fmt::format(
        "\n\nToday's mechanical pass already ran: {}.\nReport these verbatim as the leading Mechanical line, naming "
        "every leg. Any leg that did not come back `ok` is an anomaly: say so plainly in the report - that line is "
        "the only signal an operator gets.",
        mechanical_line(results));
  return fmt::format(
      "Daily backlog grooming pass for {}.{}\n\nLoad the `jiv:groom` skill and follow it end to end. Use ONLY the "
      "levers it allowlists - never edit graph files directly. Anything the patterns do not support goes to the "
      "triage pile as a one-line question. Finish by mailing the one-screen report.",
      day, mech);
}

// Runs one pass and returns its record. The steps are ordered by effect: the dry run returns
// before settings or claims are looked at, the settings come before the claim, and the claim
// before the first leg, so an early return has run nothing.
Json groom_pass(const GroomRequest& req) {
  const std::string day = day_text(req.day);
  // For example "groom:2025-03-07". The "groom:" prefix is what run_check lists claims by.
  const std::string key = fmt::format("{}:{}", "groom", day);
  // The release further down must name this same holder, so it is built once and includes the
  // process id.
  const std::string holder = fmt::format("groom:{}", ::getpid());
  auto keyed = [&](std::string_view status) {
    Json r = record(status, day);
    r["key"] = key;
    return r;
  };
  const auto legs = mechanical_legs(req.age_days);
  if (req.dry_run) {
    Json r = keyed("dry-run");
    r["model"] = req.model;
    r["brief"] = brief(day, {});
    r["mechanical"] = legs_object(pending_legs(legs));
    return r;
  }
  // The settings of the directory the pass runs in, as every advance setting is read.
  if (!advance_settings::autonomy_master_enabled(std::nullopt) ||
      !groom_enabled(advance_settings::load_merged(std::nullopt))) {
    Json r = keyed("disabled");
    r["detail"] = "config.groom.enabled is false";
    return r;
  }
  // An early look that spares the attempt to acquire. A Suspect claim counts as taken too, so a
  // doubtful holder blocks a second pass.
  auto [state, held] = claims::status(key, std::nullopt);
  if (state == claims::ClaimState::Live || state == claims::ClaimState::Suspect) return keyed("already-ran");
  claims::AcquireOpts opts;
  opts.ttl_ms = kDayTtlMs;
  opts.reason = fmt::format("daily grooming pass {}", day);
  auto got = claims::acquire_with_session_witness(key, holder, opts, nullptr);
  // Another process can take the claim between the look above and this call; the loser reports the
  // same status as a late run.
  if (std::holds_alternative<claims::HeldByOther>(got.value)) return keyed("already-ran");
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&got.value)) {
    Json r = record("failed", day);
    r["detail"] = "claim: " + cut(e->message, kDetailChars);
    return r;
  }

  const auto results = run_mechanical(legs);
  const std::string prompt = brief(day, results);
  auto named = naming::dispatch_agent_name("gr", "th", "backlog", day, std::nullopt, std::nullopt, std::nullopt);
  // The day-based name is used when no agent name can be made, so a naming failure does not stop
  // the dispatch.
  const std::string name = named ? *named : fmt::format("groom-{}", day);
  // The brief travels as one argument of its own, never through a shell.
  bounded_cmd::Command cmd(scrape::jiv_bin(),
                           {"agents", "spawn", "--harness", "claude", "--substrate", "headless", "--model", req.model,
                            "--cwd", req.cwd, "--timeout", "1800", "--name", name, prompt});
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), seams().spawn_secs);
  // The spawn gave no process result at all, so the claim is handed back to let a later run try
  // the same day again. That run repeats the legs, which have already been run here.
  if (!out) {
    Json r = record("failed", day);
    r["detail"] = cut(out.error().message(), kDetailChars);
    r["mechanical"] = legs_object(results);
    auto released = claim_store::release(key, holder, std::nullopt, std::nullopt);
    if (!released) {
      r["released"] = false;
      r["release_error"] = cut(released.error(), kDetailChars);
    } else if (!*released) {
      // The release call itself went through, but nothing was held under this holder; this is
      // reported apart from a release error.
      r["released"] = false;
      r["release_error"] = fmt::format("{} is not held by {}", key, holder);
    } else {
      r["released"] = true;
    }
    return r;
  }
  if (out->signal() || out->exit_code().value_or(-1) != 0) {
    std::string detail =
        out->signal() ? fmt::format("jiv agents spawn killed after {}s", kSpawnSecs)
                      : fmt::format("jiv agents spawn exited {}: {}", *out->exit_code(),
                                    advance::gate_refusal_detail(text::utf8_lossy(out->err.empty() ? out->out : out->err)));
    Json r = record("failed", day);
    r["detail"] = cut(detail, kDetailChars);
    // Unlike the branch above, a spawn that ran and then failed does not give the claim back, and
    // the record says so.
    r["released"] = false;
    r["mechanical"] = legs_object(results);
    return r;
  }
  auto short_id = short_id_of(out->out);
  const auto trouble = leg_trouble(results);
  // Even with trouble in a leg the worker has been dispatched at this point; "degraded" says that
  // both are true.
  Json r = record(trouble.empty() ? "dispatched" : "degraded", day);
  r["short_id"] = short_id.value_or("unknown");
  r["model"] = req.model;
  r["mechanical"] = legs_object(results);
  if (!trouble.empty()) r["degraded_legs"] = trouble;
  // Tells a lost id apart from a real one, since short_id then holds only the placeholder
  // "unknown".
  if (!short_id) r["short_id_lost"] = true;
  return r;
}

fs::path launch_agents_dir() { return fs::path(home_dir()) / "Library" / "LaunchAgents"; }

// Returns the raw text inside the first <tag>...</tag> that lies wholly within [from, to). Escapes
// are left as they are, so the caller undoes them, and an opening tag with attributes is not
// matched. With the tag "integer", "<key>Hour</key><integer>2</integer>" gives "2".
std::optional<std::string> element_after(std::string_view text, std::size_t from, std::size_t to, std::string_view tag) {
  // Clamping `to` and then testing `from` keeps the substr below from throwing when an offset lies
  // past the end.
  to = std::min(to, text.size());
  if (from > to) return std::nullopt;
  std::string_view range = text.substr(from, to - from);
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  auto a = range.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  auto b = range.find(close, a + open.size());
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(range.substr(a + open.size(), b - a - open.size()));
}

// The text depends on the arguments alone, with no timestamp or other varying part, which lets
// install_agent detect an unchanged file. The format arguments follow the order of the
// placeholders, where the hour comes before the work directory, and not the order of the
// parameters. Each text value is escaped as XML.
std::string render_plist(std::string_view program, std::string_view agent_path, std::string_view home,
                         std::string_view workdir, std::int64_t hour, std::string_view out_log,
                         std::string_view err_log) {
  using pr_watch::refresh::xml_escape;
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!--\n"
      "  Daily backlog grooming pass: mechanical legs then one Sonnet judgment worker.\n"
      "  Firing twice is harmless - the UTC-day claim makes the second run a no-op.\n"
      "-->\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{}</string>\n"
      "\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{}</string>\n"
      "    <string>backlog</string>\n"
      "    <string>groom</string>\n"
      "  </array>\n"
      "\n"
      "  <!-- launchd launches with a minimal PATH; capture install-time PATH so\n"
      "       jiv / gh / claude resolve without a login shell. -->\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "    <key>PATH</key>\n"
      "    <string>{}</string>\n"
      "    <key>HOME</key>\n"
      "    <string>{}</string>\n"
      "  </dict>\n"
      "\n"
      "  <key>StartCalendarInterval</key>\n"
      "  <dict>\n"
      "    <key>Hour</key>\n"
      "    <integer>{}</integer>\n"
      "    <key>Minute</key>\n"
      "    <integer>0</integer>\n"
      "  </dict>\n"
      "\n"
      "  <key>RunAtLoad</key>\n"
      "  <false/>\n"
      "\n"
      "  <key>ProcessType</key>\n"
      "  <string>Standard</string>\n"
      "\n"
      "  <!-- A repo root, not $HOME: maintain's validity sweep resolves its git\n"
      "       evidence root from the cwd, and from a non-repo it records every symbol\n"
      "       \"unavailable\" while the leg still reports ok. -->\n"
      "  <key>WorkingDirectory</key>\n"
      "  <string>{}</string>\n"
      "\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>{}</string>\n"
      "\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      xml_escape(kLabel), xml_escape(program), xml_escape(agent_path), xml_escape(home), hour, xml_escape(workdir),
      xml_escape(out_log), xml_escape(err_log));
}

// Writes the property list and registers it only if its text changed. The work directory comes
// from the argument, else JIV_REPO_ROOT, else the repository root of the current directory, else
// the home directory.
Json install_agent(const fs::path& dir, std::int64_t hour, const std::optional<std::string>& workdir_given) {
  const std::string program = jiv_on_path();
  const std::string agent_path = pr_watch::refresh::augment_path(pr_watch::refresh::default_agent_path(program));
  const std::string home = home_dir();
  const fs::path jiv_home = fs::path(home) / ".jiv";
  std::error_code ec;
  // launchd opens the log files the property list names, so their directory
  // must exist whichever state directory the backlog is configured with.
  fs::create_directories(jiv_home / "logs", ec);
  fs::create_directories(settings::state_dir().value_or(jiv_home) / "logs", ec);

  std::optional<std::string> workdir = workdir_given;
  if (!workdir) {
    if (auto root = env::var("JIV_REPO_ROOT"); root && !root->empty()) {
      std::error_code cec;
      fs::path canon = fs::canonical(*root, cec);
      // A path that cannot be resolved, for instance one that does not exist, is used as it was
      // given.
      workdir = cec ? *root : canon.string();
    } else if (auto here = current_dir()) {
      workdir = paths::worktree_repo_root(*here).string();
    }
  }
  const fs::path plist = dir / std::string(kPlistName);
  auto failed_write = [&](const std::string& why) {
    Json r = Json::object();
    r["status"] = "failed";
    r["detail"] = fmt::format("write {}: {}", plist.string(), why);
    return r;
  };
  // A line break or NUL from the environment would break the file's layout.
  if (workdir && workdir->find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
    return failed_write("work directory holds a line feed or NUL");

  const std::string text = render_plist(program, agent_path, home, workdir.value_or(home), hour,
                                        (jiv_home / "logs" / "groom.out.log").string(),
                                        (jiv_home / "logs" / "groom.err.log").string());
  fs::create_directories(dir, ec);
  auto changed = pr_watch::refresh::write_if_changed(plist, text);
  if (!changed) return failed_write(changed.error());
  // The same text is already in place, so the agent is left alone and not registered again.
  if (!*changed) {
    Json r = Json::object();
    r["status"] = "unchanged";
    r["detail"] = "plist matches; not re-registered";
    return r;
  }
  auto reg = pr_watch::refresh::bounce(plist, kLabel, false, false, "groom", settings::state_dir().value_or(jiv_home));
  Json r = Json::object();
  r["status"] = reg.code == 0 ? "installed" : "failed";
  r["plist"] = plist.string();
  r["hour"] = hour;
  // Null here means that no work directory was found and the home directory was written into the
  // file instead.
  r["workdir"] = workdir ? Json(*workdir) : Json(nullptr);
  r["detail"] = reg.text;
  return r;
}

// Parses the words by hand and runs the chosen path. Parsing stops at the first help option or
// error, so "-h" wins over a bad word after it but not over one before it. A repeated value option
// keeps its last value.
int run_groom(const std::vector<std::string>& args) {
  std::optional<std::string> model;
  std::optional<std::int64_t> age, hour;
  bool dry = false, install = false, refresh = false, check = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name = a;
    std::optional<std::string> attached;
    // Only long options are split at "=": "--age=30" becomes the name "--age" with the value "30".
    if (a.rfind("--", 0) == 0)
      if (auto eq = a.find('='); eq != std::string::npos && eq >= 2) {
        name = a.substr(0, eq);
        attached = a.substr(eq + 1);
      }
    if (name == "-h" || name == "--help") {
      std::fputs((std::string(kHelp) + "\n").c_str(), stdout);
      return 0;
    }
    if (name == "-m" || name == "--model" || name == "--age" || name == "--hour") {
      // Error texts name the long form even when "-m" was typed.
      const std::string long_name = name == "-m" ? "--model" : name;
      std::string value;
      if (attached)
        value = *attached;
      else if (i + 1 < args.size())
        value = args[++i];
      else
        return usage_error(fmt::format("Option '{}' requires an argument.", long_name));
      if (long_name == "--model") {
        model = value;
        continue;
      }
      auto n = parse_i64(value);
      if (!n) return usage_error(fmt::format("Invalid value for '{}': '{}' is not a valid integer.", long_name, value));
      (long_name == "--age" ? age : hour) = *n;
      continue;
    }
    if (name == "-N" || name == "--dry-run") {
      dry = true;
      continue;
    }
    if (name == "--install-agent" || name == "--refresh-agent" || name == "--check") {
      (name == "--check" ? check : name == "--install-agent" ? install : refresh) = true;
      continue;
    }
    if (!a.empty() && a[0] == '-') return usage_error(fmt::format("No such option: {}", name));
    return usage_error(fmt::format("Got unexpected extra argument ({})", a));
  }

  // When several modes are given, check wins over refresh and refresh over install. All three come
  // before the backend test below, so they work whichever backend is set.
  if (check) return run_check();
  if (refresh) {
    print_pretty(refresh_agent());
    return 0;
  }
  if (install) {
    Json r = install_agent(launch_agents_dir(), hour.value_or(2), std::nullopt);
    print_pretty(r);
    return r["status"] == "failed" ? 1 : 0;
  }
  if (workflow_verbs::refuse_non_graph_backend("groom")) return 1;
  GroomRequest req;
  req.cwd = current_dir().value_or(".");
  req.model = model.value_or("claude-sonnet-5");
  req.age_days = age.value_or(14);
  // Rounds the clock down to a whole UTC day, so 23:30 UTC still belongs to that date whatever the
  // local date is.
  req.day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(time_text::now()));
  req.dry_run = dry;
  Json r = groom_pass(req);
  print_pretty(r);
  const std::string status = r["status"].get<std::string>();
  // A degraded pass exits with 1 although its worker was dispatched; "already-ran", "disabled" and
  // "dry-run" exit with 0.
  return status == "degraded" || status == "failed" ? 1 : 0;
}

namespace testing {
// An empty optional brings back the lookup through /proc.
void set_self_program(std::optional<Result<fs::path, std::string>> program) { seams().program = std::move(program); }
// Sets both bounds together, in seconds; they apply to children started afterwards.
void set_bounds(std::uint64_t leg_secs, std::uint64_t spawn_secs) {
  seams().leg_secs = leg_secs;
  seams().spawn_secs = spawn_secs;
}
}  // namespace testing

}  // namespace jiv::backlog::groom
