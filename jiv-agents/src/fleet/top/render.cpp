/*
 * Prints the fleet's top document as a text table or as JSON and handles the command's flags.
 * run() reads the words first, then asks payload() for one document and passes it to render() or
 * to the JSON dump. render() gathers lines in one vector, to which the helpers for lanes,
 * subagents and panes append in display order, and joins them at the end. Values are read through
 * member() and mostly printed through cell(), so an absent key shows as "-" instead of failing.
 */
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "fleet/top/top.h"

namespace jiv::agents_top {

namespace {

constexpr const char* kUsage =
    "jiv agents top [--json] [--subagents] [--pane-stats]\n\n"
    "Every live worker process (jiv registry and the claude roster) with pid, tree RSS (MB), served status and node. "
    "--subagents adds claude sidechains; --pane-stats adds per-pane mux counter deltas.\n";

// Returns a reference into the object, or to one shared null when the object lacks the key or
// isn't an object. The object must therefore outlive the result, and lookups can be chained
// without checks in between.
const Json& member(const Json& object, const char* key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

bool nonempty_array(const Json& v) { return v.is_array() && !v.empty(); }

std::string joined_cells(const Json& array) {
  std::string out;
  for (const auto& v : array) {
    // An empty result marks the first element, which works because cell() never returns an empty
    // text.
    if (!out.empty()) out += ", ";
    out += cell(v);
  }
  return out;
}

// Seconds as a signed count, truncated toward zero and saturated.
std::int64_t whole_seconds(double s) {
  // Casting NaN or an out-of-range double to an integer is undefined, so those values are settled
  // before the cast. The bound is 2^63, which a double holds exactly while the largest int64 does
  // not, hence >= and not >.
  if (std::isnan(s)) return 0;
  if (s >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (s <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(s);
}

void lane_line(std::vector<std::string>& lines, const Json& lane) {
  const Json& provider = member(lane, "provider");
  // A row with no provider stands for the whole answer being unreadable, so it carries only the
  // reason.
  if (provider.is_null()) {
    lines.push_back("LANES  " + cell(member(lane, "unreadable")));
    return;
  }
  const std::string cap = cell(member(lane, "cap"));
  const Json& count = member(lane, "count");
  std::string count_text, state;
  // An unknown count still shows the cap, as "?/4", and gives the reason where the state would
  // stand.
  if (count.is_null()) {
    count_text = "?/" + cap;
    state = "unreadable: " + cell(member(lane, "unreadable"));
  } else {
    count_text = json_text::compact_dumps(count) + "/" + cap;
    // Comparing with Json(true) lets a missing or null "full" count as not full. This test comes
    // before the cap test, so a lane marked full reads FULL even with a null cap.
    if (member(lane, "full") == Json(true))
      state = "FULL";
    else if (member(lane, "cap").is_null())
      state = "uncapped";
    else
      state = "ok";
  }
  std::string line = fmt::format("LANES  {:<9} {:>7}  {}", cell(provider), count_text, state);
  if (nonempty_array(member(lane, "holders"))) line += "  holders: " + joined_cells(member(lane, "holders"));
  lines.push_back(std::move(line));
}

std::string worker_line(const Json& w) {
  std::string name = cell(member(w, "name"));
  if (member(w, "role").is_string()) name += " [" + member(w, "role").get<std::string>() + "]";
  if (member(w, "handle").is_string()) name += " =" + member(w, "handle").get<std::string>();
  std::string status = cell(member(w, "status"));
  // The age is added only when it is a number; 59.9 becomes 59 and prints as "59s".
  if (const Json& age = member(w, "status_age_s"); age.is_number()) status += " " + age_label(whole_seconds(age.get<double>()));
  if (const Json& basis = member(w, "status_basis"); basis.is_string()) status += " (" + basis.get<std::string>() + ")";
  // The widths must match the header row in render(). They are minimums: a name over 24 characters
  // is kept whole and pushes the rest of its line to the right.
  return fmt::format("{:<7} {:<24} {:<9} {:<10} {:<9} {:>7} {:>7} {:<8} {:<17} {:<11} {}", cell(member(w, "source")),
                     name, cell(member(w, "harness")), cell(member(w, "substrate")), cell(member(w, "lead")),
                     cell(member(w, "pid")), cell(member(w, "rss_mb")), cell(member(w, "node")),
                     cell(member(w, "progress")), cell(member(w, "reach")), status);
}

void subagent_block(std::vector<std::string>& lines, const Json& payload) {
  const Json& rows = member(payload, "subagents");
  const Json& scope = member(payload, "subagent_scope");
  lines.emplace_back();
  // These two values skip cell(), so a missing scope prints "nulls" and "nullh" instead of a dash.
  lines.push_back(fmt::format("subagents (claude only; active = mtime within {}s; older rows age out after {}h)",
                              json_text::compact_dumps(member(scope, "live_threshold")),
                              json_text::compact_dumps(member(scope, "scan_window_h"))));
  lines.push_back(fmt::format("{:<16} {:<9} {:<12} {:>5} {:<8} CWD", "AGENT", "PARENT", "BRANCH", "AGE", "VERDICT"));
  // render() calls this only when "subagents" is an array, so empty here means that no rows were
  // found.
  if (rows.empty()) {
    lines.emplace_back("none in the scan window (claude only; codex/opencode/agy task layouts not measured)");
    return;
  }
  for (const auto& r : rows)
    lines.push_back(fmt::format("{:<16} {:<9} {:<12} {:>5} {:<8} {}", cell(member(r, "agent_id")),
                                cell(member(r, "parent")), cell(member(r, "branch")), cell(member(r, "age")),
                                cell(member(r, "verdict")), cell(member(r, "cwd"))));
}

void pane_block(std::vector<std::string>& lines, const Json& stats) {
  lines.emplace_back();
  lines.emplace_back("pane counters (mux server; monotonic totals differenced over the window)");
  const Json& status = member(stats, "status");
  if (status == Json("unreadable")) {
    lines.push_back("journal unreadable: " + cell(member(stats, "error")));
    return;
  }
  // Whatever is neither "unreadable" nor "ok" lands here, including a null stats value or a
  // missing status.
  if (status != Json("ok")) {
    lines.emplace_back(
        "insufficient samples: need two mux_pane_counters events in the journal (the mux emits one per 30s while panes "
        "live)");
    return;
  }
  if (const Json& window = member(stats, "window_s"); !window.is_null()) {
    // A float prints with its decimal, as 30.0 rather than 30.
    std::string w = json_text::compact_dumps(window);
    // A dump with an exponent is left alone, since ".0" after it would not be a number.
    if (window.is_number_float() && w.find_first_of(".eE") == std::string::npos) w += ".0";
    lines.push_back("session " + cell(member(stats, "session")) + " | window " + w + "s");
  }
  lines.push_back(fmt::format("{:>5} {:<11} {:<16} {:>10} {:>8} {:>10} {:>8} {:>9}", "PANE", "NODE", "NAME",
                              "BYTES_IN", "GRIDS", "COMPOSITED", "EMITTED", "CPU_MS"));
  const Json& rows = member(stats, "rows");
  if (!nonempty_array(rows)) {
    lines.emplace_back("no pane appeared in both samples");
  } else {
    for (const auto& r : rows) {
      const Json& ns = member(r, "cpu_ns");
      // Nanoseconds to milliseconds: 1500000 prints as 1.5. A missing value prints as 0.0, unlike
      // the other columns, which show "-".
      const double cpu_ms = ns.is_number() ? ns.get<double>() / 1'000'000.0 : 0.0;
      lines.push_back(fmt::format("{:>5} {:<11} {:<16} {:>10} {:>8} {:>10} {:>8} {:>9.1f}", cell(member(r, "pane_id")),
                                  cell(member(r, "node")), cell(member(r, "name")), cell(member(r, "bytes_in")),
                                  cell(member(r, "grid_updates")), cell(member(r, "frames_composited")),
                                  cell(member(r, "frames_emitted")), cpu_ms));
    }
  }
  // These lists follow the table even when it has no rows, and an empty list prints nothing.
  for (const char* word : {"born", "gone"})
    if (nonempty_array(member(stats, word)))
      lines.push_back(fmt::format("{} this window: {}", word, joined_cells(member(stats, word))));
}

}  // namespace

std::string cell(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s.empty() ? "-" : s;
  }
  return json_text::compact_dumps(value);
}

// Division rounds down, so 3599 is "59m" and 7199 is "1h". Negative values stay in the seconds
// branch, and hours are the largest unit: two days read "48h".
std::string age_label(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds / 3600) + "h";
}

std::string render(const Json& payload) {
  std::vector<std::string> lines;
  if (const Json& warnings = member(payload, "warnings"); warnings.is_array())
    for (const auto& w : warnings) lines.push_back(cell(w));
  // The blank line belongs to the section, so an absent or empty array leaves no gap above the
  // header.
  if (const Json& lanes = member(payload, "lanes"); nonempty_array(lanes)) {
    for (const auto& lane : lanes) lane_line(lines, lane);
    lines.emplace_back();
  }
  if (const Json& holds = member(payload, "long_hold_lines"); nonempty_array(holds)) {
    for (const auto& h : holds) lines.push_back(cell(h));
    lines.emplace_back();
  }
  lines.push_back(fmt::format("{:<7} {:<24} {:<9} {:<10} {:<9} {:>7} {:>7} {:<8} {:<17} {:<11} STATUS", "SOURCE", "NAME",
                              "HARNESS", "SUBSTRATE", "LEAD", "PID", "RSS_MB", "NODE", "PROGRESS", "REACH"));
  if (const Json& workers = member(payload, "workers"); nonempty_array(workers)) {
    for (const auto& w : workers) lines.push_back(worker_line(w));
  } else {
    lines.emplace_back("no live workers (runs holding a process)");
  }
  // Only a whole number above zero prints; 1.5, 0, negative counts and null are left out.
  if (const Json& slots = member(payload, "slot_claims"); slots.is_number_unsigned() || slots.is_number_integer()) {
    if (!slots.is_number_float() && slots.get<std::int64_t>() > 0)
      lines.push_back(fmt::format("(+{} queued headless slot claim(s))", json_text::compact_dumps(slots)));
  }
  lines.push_back(fmt::format(
      "census: {}. PID/RSS are the process at scan time; REACH reads the transcript (jiv agents truth for the full "
      "evidence); NODE reads the graph",
      kPredicate));
  if (member(payload, "subagents").is_array()) subagent_block(lines, payload);
  // Here the key's presence decides, not its type: a null value still opens the block, which then
  // reports too few samples. The const operator[] must not be given an absent key, so contains()
  // has to come first.
  if (payload.is_object() && payload.contains("pane_stats")) pane_block(lines, payload["pane_stats"]);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

int run(std::span<const std::string> words) {
  bool json = false, subagents = false, pane_stats = false;
  // Words take effect in order and the first help flag or unknown word ends the run, so "--help
  // --bogus" succeeds and "--bogus -h" returns 2. The document is built only after every word has
  // passed.
  for (const auto& w : words) {
    if (w == "--json" || w == "-J") {
      json = true;
    } else if (w == "--subagents") {
      subagents = true;
    } else if (w == "--pane-stats") {
      pane_stats = true;
    } else if (w == "-h" || w == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "jiv agents top: unknown flag %s\n", w.c_str());
      return 2;
    }
  }
  const Json doc = payload(subagents, pane_stats);
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw and
  // print no document.
  const std::string text = json ? doc.dump(2, ' ', false, Json::error_handler_t::replace) : render(doc);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::agents_top
