/*
 * Turns command-line flags into one analyze call and prints its report as text, JSON or an HTML
 * page. run_fleet_cli answers a help request first, then lets parse fill the options, finds the
 * state directory, fills the inputs and picks the output form. Reports, or the path of a written
 * page, go to stdout and errors to stderr. The exit code is 2 for bad flags, 1 when no state
 * directory resolves or the page cannot be written, and 0 otherwise. text_report only formats: it
 * reads the finished report and computes no figures of its own beyond scaling shares to percent.
 */
#include <fmt/format.h>

#include <charconv>
#include <iostream>
#include <system_error>

#include "base/time_text/time_text.h"
#include "board/rundown/lead_rundown.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude/claude_drive.h"
#include "feed/fleet_page/fleet_page.h"
#include "fleet/load/fleet_load.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "intel/records/records.h"
#include "rundown/page/write_atomic.h"

namespace jiv::fleet_load {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "jiv-agents intel --fleet [--days N] [--backfill] [--json|--html] [--out PATH]\n"
    "\n"
    "The fleet capacity fold: the machine's load history beside what the\n"
    "fleet was running, a slowdown threshold from the operator's own\n"
    "turns, and a suggested session cap. Default window 30 days;\n"
    "--backfill lifts the per-run read budget so the first run reads\n"
    "every transcript in the window. Exit 0 when a report printed.\n";

// Shared by a missing, a malformed and a too large value.
constexpr const char* kDaysNeeded = "jiv-agents intel: --days needs a non-negative integer";

// Flags may be repeated; for `days` and `out` the last value stays.
struct Options {
  std::uint64_t days = 30;
  bool backfill = false, json = false, html = false;
  std::optional<std::string> out;
};

// A decimal count, optionally signed "+"; none for anything else.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // Only one sign is dropped: "+30" gives 30, while "+", "++3" and "-1" give none, as from_chars
  // reads no sign into an unsigned number.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // The end check turns away trailing text such as "3.5" or "7d"; a count too large for 64 bits
  // fails through `ec`.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Returns the exit code to stop with, or none when the options can be used. After a failure `o`
// may be partly filled and should not be read.
std::optional<int> parse(const std::vector<std::string>& args, Options& o) {
  auto fail = [](const std::string& line) {
    std::cerr << line << '\n';
    return std::optional<int>(2);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The flag that chose this report is still among the arguments, so it is accepted and passed
    // over.
    if (a == "--fleet") continue;
    if (a == "--backfill") {
      o.backfill = true;
    } else if (a == "--json" || a == "-J") {
      o.json = true;
    } else if (a == "--html") {
      o.html = true;
    } else if (a == "--out") {
      // The next word is taken as the path whatever it looks like: `--out --html` makes "--html"
      // the path, and the check after the loop then fails because HTML was not asked for.
      if (i + 1 >= args.size()) return fail("jiv-agents intel --fleet: --out needs a path");
      o.out = args[++i];
    } else if (a == "--days") {
      if (i + 1 >= args.size()) return fail(kDaysNeeded);
      const auto days = decimal(args[++i]);
      // Past the longest window the window's start is no formable time.
      if (!days || *days > kMaxDays) return fail(kDaysNeeded);
      // Zero is a valid count but an empty window, so it gets its own message.
      if (*days == 0)
        return fail("jiv-agents intel --fleet: --days 0 is not supported here; the window must be at least 1 day");
      o.days = *days;
    } else {
      return fail("jiv-agents intel: unknown flag " + a);
    }
  }
  // Flags that depend on each other are compared only after the loop, which lets them come in any
  // order.
  if (o.html && o.json) return fail("jiv-agents intel --fleet: --html and --json are mutually exclusive");
  if (o.out && !o.html) return fail("jiv-agents intel --fleet: --out requires --html");
  return std::nullopt;
}

std::string f1(double v) { return fmt::format("{:.1f}", v); }
std::string f1_or(const std::optional<double>& v, const char* missing) { return v ? f1(*v) : missing; }
// Whole counts print without a fraction here: 4.0 gives "4", where f1 would give "4.0".
std::string plain_or(const std::optional<double>& v, const char* missing) { return v ? plain_number(*v) : missing; }
std::string stamp_or(const std::optional<std::string>& v) { return v ? *v : "-"; }

// A series with no first or last time shows "-..-" in place of the range.
std::string series_line(const char* head, const char* unit, const SeriesCov& s, const char* tail = "") {
  return fmt::format("  {}: {} {} {}..{}{}\n", head, s.rows, unit, stamp_or(s.first), stamp_or(s.last), tail);
}

}  // namespace

// Without a precision, to_chars writes the fewest digits that read back as the same double, and
// the fixed format keeps it from using an exponent: 310.0 gives "310" and 6.25 gives "6.25". The
// largest doubles need 309 digits before the point, hence the large buffer.
std::string plain_number(double v) {
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  // to_chars writes no terminating zero, so the string is built from the range it filled.
  return std::string(buf, p);
}

// A section without data still prints a line, mostly with the reason the report gives, so a gap in
// the data can be told from a missing section.
std::string text_report(const FleetReport& r) {
  std::string out;
  const auto& reading = r.now.reading;
  // The first 16 characters of the time cut it to the minute: "2026-12-31T09:00:00Z" becomes
  // "2026-12-31T09:00". The text "now" stands in when there is no reading.
  out += fmt::format("fleet load, last {} days ({} .. {} UTC)\n", r.window_days, r.floor,
                     reading ? reading->ts.substr(0, 16) : std::string("now"));
  if (reading) {
    out += fmt::format(
        "now: {} busy {:.1f}%, load_15m {}, {} runnable of {} processes; ram {} gb available, swap {}% used\n",
        reading->verdict, reading->busy_pct, f1_or(reading->load_15m, "unavailable"), plain_or(reading->runnable, "?"),
        plain_or(reading->processes, "?"), f1_or(r.now.available_ram_gb, "unreadable"),
        r.now.swap_used_pct ? fmt::format("{:.0f}", *r.now.swap_used_pct) : std::string("unreadable"));
  } else {
    out += fmt::format("now: no machine_watch reading yet; ram {}, swap {}\n",
                       r.now.available_ram_gb ? f1(*r.now.available_ram_gb) + " gb available" : "unreadable",
                       r.now.swap_used_pct ? fmt::format("{:.0f}% used", *r.now.swap_used_pct) : "unreadable");
  }
  // `over_share` is a fraction, so 0.25 prints as "25%". A bucket without a median shows a dash,
  // which keeps it apart from a measured 0.
  if (r.curve) {
    out += "capacity curve, hours by sessions active (claude + subagents + codex):\n";
    out += "  sessions   hours  median load_15m  at-or-above  compressor gb  swap gb\n";
    for (const auto& b : *r.curve)
      out += fmt::format("  {:>8}  {:>5}  {:>15}  {:>12}  {:>13}  {:>7}\n", b.label, b.hours,
                         f1_or(b.load_15m_median, "-"),
                         b.over_share ? fmt::format("{:.0f}%", *b.over_share * 100) : std::string("-"),
                         f1_or(b.compressor_gb_median, "-"), f1_or(b.swap_gb_median, "-"));
  } else {
    out += "no capacity curve: " + r.curve_reason + "\n";
  }
  // The reason is printed either way: beside the threshold it says where the value comes from,
  // without one why there is none. The cap's reason appears only when the cap is absent.
  out += r.threshold ? fmt::format("threshold: load_15m {:.1f} ({})\n", *r.threshold, r.threshold_reason)
                     : "no threshold: " + r.threshold_reason + "\n";
  out += r.cap ? fmt::format("suggested cap: {} sessions active (claude + subagents + codex per hour; not "
                             "spawn-gate worker rows)\n",
                             *r.cap)
               : "no suggested cap: " + r.cap_reason + "\n";
  if (!r.slowdowns.empty()) {
    out += fmt::format("slowdown turns ({} in window, last 10):\n", r.slowdowns.size());
    const std::size_t n = r.slowdowns.size();
    // Walks back from the end of the list. With 12 turns it prints indexes 11 down to 2, with 3
    // turns 2 down to 0; the bound keeps the unsigned index from wrapping below zero. The heading
    // still gives the full count.
    for (std::size_t k = 0; k < std::min<std::size_t>(10, n); ++k) {
      const auto& s = r.slowdowns[n - 1 - k];
      const std::string near =
          s.reading ? fmt::format("load_15m {}, busy {:.1f}% at {} min", f1_or(s.reading->load_15m, "?"),
                                  s.reading->busy_pct, s.reading->offset_min)
                    : std::string("no reading within an hour");
      out += fmt::format("  {} {} [{}] \"{}\" ({})\n", s.ts, s.session, s.harness, s.text, near);
    }
  } else {
    out += "no slowdown turns in the window\n";
  }
  const Coverage& c = r.coverage;
  out += "coverage:\n";
  out += series_line("machine_watch", "reading rows", c.readings);
  out += series_line("gate refusals", "rows", c.refusals);
  out += series_line("live workers", "points", c.live);
  out += series_line("memory samples", "rows", c.memory, " (structured machine_sample rows)");
  if (!r.holders.empty()) {
    out += "top memory holders:\n";
    for (const auto& h : r.holders)
      out += fmt::format("  {} latest {:.1f} MB max {:.1f} MB at {}\n", h.name, h.latest_rss_mb, h.max_rss_mb, h.max_at);
  } else {
    out += "no top memory holders: no machine_sample rows in this window\n";
  }
  if (!r.stages.empty()) {
    out += "cost by stage:\n";
    for (const auto& s : r.stages)
      out += fmt::format("  {}: {:.1f} sessions, {:.1f} MB RSS, {:.1f}% CPU\n", s.stage, s.sessions_median,
                         s.rss_mb_median, s.cpu_pct_median);
  } else {
    out += "no cost by stage: session costs unavailable\n";
  }
  // The ratio and the seat count are printed together or not at all. An absent review flag reads
  // as false.
  if (r.shape.lead_ratio && r.shape.worker_seats_mean)
    out += fmt::format("fleet shape: {:.2f} leads per worker seat; {:.1f} seats; review={}\n", *r.shape.lead_ratio,
                       *r.shape.worker_seats_mean, r.shape.lead_ratio_review.value_or(false));
  else
    out += "fleet shape: " + r.shape.reason + "\n";
  out += fmt::format("  ticks unparsed: {} no-reading, {} unrecognized, {} skipped (no ts)\n", c.no_reading,
                     c.unrecognized, c.skipped_no_ts);
  out += fmt::format("  transcripts: {} files read, {} pending ({} bytes), {} replaced{}\n", c.fold.files_read,
                     c.fold.pending_files, c.fold.pending_bytes, c.fold.replaced,
                     c.fold.cache_reset ? "; cache reset: " + *c.fold.cache_reset : std::string());
  std::string journals;
  // The separator goes in front of a name once the text is no longer empty, so none trails at the
  // end.
  for (const auto& j : c.journals) journals += (journals.empty() ? "" : ", ") + j;
  out += "  journals: " + journals + "\n";
  // `floor` carries no zone of its own: the Z is added here, and the heading says UTC instead.
  out += fmt::format("  backfill floor: {}Z (window {} days)\n", r.floor, r.window_days);
  return out;
}

int run_fleet_cli(const std::vector<std::string>& args) {
  // Help is looked for before any flag is checked, so `--days x --help` prints the usage and exits
  // 0. The scan does not skip flag values, so `--out -h` asks for help too.
  for (const auto& a : args)
    if (a == "-h" || a == "--help") {
      std::cout << kUsage << std::flush;
      return 0;
    }
  Options o;
  if (auto code = parse(args, o)) return *code;

  std::error_code ec;
  // The error_code form does not throw when the working directory is gone; "." then stands in for
  // it.
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) cwd = ".";
  const auto state_root = agents_config::state_dir(cwd);
  if (!state_root) {
    std::cerr << "jiv-agents intel --fleet: no state dir resolves from this directory\n";
    return 1;
  }

  Inputs in;
  // An empty budget means no limit. Otherwise it is 536870912, which is 512 * 1024 * 1024. The
  // optional type is spelled out because nullopt and a bare number have no common type for `?:`.
  in.read_budget = o.backfill ? std::nullopt : std::optional<std::uint64_t>(536870912);
  in.home = paths::AgentsHome::from_env().path();
  in.state_dir = *state_root;
  in.roots.claude_projects = claude_drive::claude_projects_dir();
  in.roots.bus_log = intel::bus_log_path(*state_root);
  in.days = o.days;
  // The clock is read once and the same value later stamps the HTML page, so page and window agree
  // on the time.
  in.now = time_text::now();
  const FleetReport report = analyze(in);

  if (o.html) {
    // Without --out the page goes to the place the state layout gives for fleet.html.
    const fs::path target = o.out ? fs::path(*o.out) : state_layout::place(*state_root, "fleet.html");
    const std::string page =
        fleet_page::render(report, time_text::rfc3339_shortest(in.now), rundown::page_reload_secs(cwd));
    if (auto wrote = rundown::write_atomic(target, page); !wrote) {
      std::cerr << "jiv-agents intel --fleet --html: " << wrote.error() << '\n';
      return 1;
    }
    // Only the path goes to stdout, so a script can pick it up and open the page.
    std::cout << target.string() << '\n' << std::flush;
    return 0;
  }
  // parse has already refused --html with --json, so the order of these two branches decides
  // nothing.
  if (o.json) {
    std::cout << report.to_json() << '\n' << std::flush;
    return 0;
  }
  std::cout << text_report(report) << '\n' << std::flush;
  return 0;
}

}  // namespace jiv::fleet_load
