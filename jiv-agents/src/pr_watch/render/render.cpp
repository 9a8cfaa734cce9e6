/*
 * Renders one watcher status in two forms: build_json gives a JSON string, render_text a pair of
 * plain texts. Both ask watchdog_armed first and only then sweep_staleness, with the same
 * threshold, so the two forms agree on what counts as stale. The JSON is built as a Jv tree and
 * serialized by python_json. The text form adds counts from the state file and the parked pull
 * requests. State files that cannot be read or parsed turn into default or zero values instead of
 * errors.
 */
#include "pr_watch/render/render.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "home/state_layout/state_layout.h"
#include "os/safe_read/safe_read.h"
#include "pr_watch/park/park.h"

namespace jiv::pr_watch::render {

namespace fs = std::filesystem;
using status::Json;

namespace {

// 64 MiB, the size limit given to both state file reads here.
constexpr std::size_t kStateCap = 64u << 20;

void escape_into(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  auto unit = [&](unsigned u) { out += fmt::format("\\u{:04x}", u); };
  while (i < s.size()) {
    auto cp = text::decode_lenient(s, i);
    // Invalid bytes become U+FFFD. The index then moves by at least one byte, so a decoded length
    // of zero cannot loop forever.
    char32_t c = cp.valid ? cp.cp : U'\uFFFD';
    i += cp.len ? cp.len : 1;
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c >= 0x20 && c <= 0x7e) out += static_cast<char>(c);
    else if (c > 0xffff) {
      unsigned v = static_cast<unsigned>(c) - 0x10000;
      unit(0xd800 + (v >> 10));
      unit(0xdc00 + (v & 0x3ff));
    } else {
      unit(static_cast<unsigned>(c));
    }
  }
  out += '"';
}

// Recurses through the tree with ", " and ": " as separators, the default spacing of Python's
// json.dumps. Numbers are copied as they stand, so the value must already be valid JSON number
// text.
void write(std::string& out, const Jv& v) {
  switch (v.kind) {
    case Jv::Kind::text: escape_into(out, v.value); return;
    case Jv::Kind::flag: out += v.flag ? "true" : "false"; return;
    case Jv::Kind::null: out += "null"; return;
    case Jv::Kind::number: out += v.value; return;
    case Jv::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.members) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        // Keys are not escaped, so they must not contain quotes, backslashes or control
        // characters. The ones built here are literals.
        out += k;
        out += "\": ";
        write(out, m);
      }
      out += '}';
      return;
    }
  }
}

Jv opt_text(const std::optional<std::string>& s) { return s ? Jv::text(*s) : Jv::nothing(); }

// A scanned value keeps its kind where the tree has one; an array or object
// travels as its compact text.
Jv scanned_value(const Json& v) {
  if (v.is_null()) return Jv::nothing();
  if (v.is_boolean()) return Jv::boolean(v.get<bool>());
  if (v.is_number()) return Jv::number(v.dump());
  if (v.is_string()) return Jv::text(v.get<std::string>());
  return Jv::text(json_text::compact_dumps(v, false));
}

// Twice the interval, so one missed sweep does not yet count as stale: 300 s gives 600 s. An
// interval of zero or less is taken as 1, which gives 2 s.
double threshold_of(const status::Inputs& in) { return 2.0 * static_cast<double>(std::max<std::int64_t>(in.interval_seconds, 1)); }

// Seconds since the epoch with the nanoseconds as a fraction. A failed stat or a time before 1970
// gives nothing.
std::optional<double> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Whole minutes, rounded down: 119 seconds show as "1m" and 59 as "0m".
std::string age_text(const std::optional<std::int64_t>& age) {
  return age ? fmt::format("{}m", *age / 60) : std::string("?");
}

std::string shown(std::string_view s) { return text::visible_controls(s); }

bool config_flag(const fs::path& cwd, agents_config::KeyPath key, bool fallback) {
  return status::as_bool(agents_config::config_lookup(cwd, key), fallback);
}

}  // namespace

std::string python_json(const Jv& value) {
  std::string out;
  write(out, value);
  return out;
}

// All three flags must hold. The first falls back to false and the others to true, so the watchdog
// has to be switched on explicitly, while either wider switch can turn it off.
bool watchdog_armed(const fs::path& cwd) {
  return config_flag(cwd, {"recovery", "watchdog", "enabled"}, false) && config_flag(cwd, {"recovery", "enabled"}, true) &&
         config_flag(cwd, {"autonomy", "enabled"}, true);
}

// Looks for the sweep's age in a fixed order: a numeric last_tick_epoch, then the file's
// modification time if the source is "tick". Any other record is stale whatever its age. A file
// that cannot be read or parsed returns the struct's defaults.
SweepStaleness sweep_staleness(const fs::path& cwd, double now, double threshold) {
  SweepStaleness r;
  fs::path file = state_layout::place(status::state_root(cwd), "watchdog-sweep.json");
  auto text = safe_read::read_regular(file, kStateCap);
  if (!text) return r;
  auto mtime = mtime_of(file);
  auto doc = json_text::parse(*text);
  if (!doc) return r;
  std::string source, at;
  if (doc->is_object()) {
    if (auto it = doc->find("source"); it != doc->end() && it->is_string()) source = it->get<std::string>();
    if (auto it = doc->find("at"); it != doc->end() && !it->is_null())
      at = it->is_string() ? it->get<std::string>() : json_text::compact_dumps(*it, false);
  }
  // Set even when empty, so a parsed file without a source prints an empty one; the "none" in
  // render_text is for a source that was not set.
  r.source = source;
  r.at = at;
  auto aged = [&](double since) {
    // A time in the future counts as age zero, so clock skew reads as fresh.
    double age = std::max(0.0, now - since);
    r.age_s = status::whole_seconds(age);
    // Compares the unrounded age, and strictly: with a threshold of 600, exactly 600 seconds is
    // still fresh.
    r.stale = age > threshold;
  };
  std::optional<double> epoch;
  if (doc->is_object())
    if (auto it = doc->find("last_tick_epoch"); it != doc->end() && it->is_number()) epoch = it->get<double>();
  if (epoch) {
    aged(*epoch);
  } else if (source == "tick") {
    if (mtime) aged(*mtime);
    else r.stale = true;
  } else {
    // The modification time only supplies an age to show here; it cannot make the record fresh.
    r.stale = true;
    if (mtime) r.age_s = status::whole_seconds(now - *mtime);
  }
  return r;
}

// The vector keeps its order, so this is the key order of the output. Missing optional texts
// appear as null, while merge_scan and watchdog are left out entirely when there is no scan or the
// watchdog is not armed.
std::string build_json(const status::Verdict& verdict, const status::Marks& marks, const status::Inputs& inputs) {
  std::vector<std::pair<std::string, Jv>> m = {
      {"enabled", Jv::boolean(verdict.enabled)},
      {"verdict", Jv::text(verdict.verdict)},
      {"detail", Jv::text(verdict.detail)},
      {"fix", opt_text(verdict.fix)},
      {"loaded", Jv::boolean(inputs.loaded)},
      {"last_tick", opt_text(marks.last_tick)},
      {"interval_seconds", Jv::number(std::to_string(inputs.interval_seconds))},
      {"bounce_pending", Jv::boolean(verdict.bounce_pending)},
  };
  if (marks.merge_scan)
    m.emplace_back("merge_scan", Jv::object({{"completed", Jv::boolean(marks.merge_scan->completed)},
                                             {"completed_at", Jv::text(marks.merge_scan->ts)},
                                             {"scanned", scanned_value(marks.merge_scan->scanned)}}));
  if (watchdog_armed(inputs.cwd)) {
    auto s = sweep_staleness(inputs.cwd, inputs.now, threshold_of(inputs));
    m.emplace_back("watchdog", Jv::object({{"age_s", s.age_s ? Jv::number(std::to_string(*s.age_s)) : Jv::nothing()},
                                           {"stale", Jv::boolean(s.stale)},
                                           {"source", opt_text(s.source)},
                                           {"at", opt_text(s.at)}}));
  }
  return python_json(Jv::object(std::move(m)));
}

// Counts the entries whose last_seen_state is exactly "OPEN". A file that is unreadable,
// unparsable or no object gives 0, which looks the same as having no open ones.
std::uint64_t open_prs(const fs::path& state) {
  auto text = safe_read::read_regular(state, kStateCap);
  if (!text) return 0;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return 0;
  std::uint64_t n = 0;
  for (const auto& [k, v] : doc->items()) {
    if (!v.is_object()) continue;
    auto it = v.find("last_seen_state");
    if (it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "OPEN") ++n;
  }
  return n;
}

// Counts the rows by bucket first, because the heading needs the totals before any row is printed.
// Only open rows are listed one by one; finished and foreign ones appear as a count, and only when
// above zero.
std::string parked_block(const fs::path& cwd) {
  auto paths = pr_park::Paths::resolve(cwd);
  auto ctx = pr_park::Ctx::live(cwd, paths);
  auto rows = pr_park::list_rows(pr_park::parked_rows(paths), ctx);
  if (rows.empty()) return "Parked PRs:   none\n";
  std::uint64_t open = 0, finished = 0, foreign = 0;
  for (const auto& r : rows) {
    if (r.bucket == "open") ++open;
    else if (r.bucket == "finished") ++finished;
    else if (r.bucket == "foreign") ++foreign;
  }
  std::string out = fmt::format("Parked PRs ({} open, {} finished, {} foreign):\n", open, finished, foreign);
  for (const auto& r : rows) {
    if (r.bucket != "open") continue;
    // The detailed reason wins, and the short one fills in when it is empty. A negative age stands
    // for an unknown one and prints as "?".
    const std::string& label = r.reason_detail.empty() ? r.reason : r.reason_detail;
    out += fmt::format("  {}  {} ({}, node {}, {})\n", shown(r.key), shown(label),
                       r.age_hours >= 0 ? fmt::format("{}h", r.age_hours) : std::string("?"),
                       r.node.empty() ? std::string("-") : shown(r.node),
                       r.node_status.empty() ? std::string("no node status") : shown(r.node_status));
  }
  if (finished > 0) out += fmt::format("  finished: {} (the sweep marks these handled)\n", finished);
  if (foreign > 0) out += fmt::format("  foreign: {} (other repos, left alone)\n", foreign);
  return out;
}

// Returns the report and, separately, the warning text. The second string stays empty unless the
// watchdog is armed and stale.
std::pair<std::string, std::string> render_text(const status::Inputs& in, const status::Marks& marks,
                                                const status::Verdict& v) {
  std::string out, err;
  fs::path plist = in.launch_agents_dir / status::kPlistName;
  // Selects the exists overload that does not throw; a path that cannot be examined is reported as
  // missing.
  std::error_code ec;
  out += fmt::format("Agent loaded: {}\n", in.loaded ? "yes" : "no");
  out += fmt::format("Plist path:   {} ({})\n", plist.string(), fs::exists(plist, ec) ? "exists" : "missing");
  out += fmt::format("Verdict:      {} ({})\n", v.verdict, shown(v.detail));
  if (v.fix) out += fmt::format("Fix:          {}\n", *v.fix);
  out += shown(status::heal_readout(config_flag(in.cwd, {"auto_heal", "enabled"}, false), in.events_path)) + "\n";
  out += "Last tick:    " + (marks.last_tick ? shown(*marks.last_tick) : std::string("(no tick recorded)")) + "\n";
  out += "Last attempt: " + (marks.last_attempt ? shown(*marks.last_attempt) : std::string("(no attempt recorded)")) + "\n";
  if (marks.last_end) {
    auto bits = status::tick_end_bits(*marks.last_end);
    out += "Last tick outcome: " + shown(marks.last_end->outcome.value_or("")) +
           (bits.empty() ? std::string() : " (" + shown(text::join(bits, ", ")) + ")") + "\n";
  } else {
    out += "Last tick outcome: (no end record)\n";
  }
  if (marks.completed_tick)
    out += fmt::format("Completed tick: {} swept={}\n", shown(marks.completed_tick->ts), marks.completed_tick->swept);
  else
    out += "Completed tick: none\n";
  if (marks.merge_scan)
    out += fmt::format("Merge scan:   completed_at={} scanned={}\n", shown(marks.merge_scan->ts),
                       shown(json_text::compact_dumps(marks.merge_scan->scanned, false)));
  else
    out += "Merge scan:   (no scan receipt from a merge_scan-capable tick)\n";
  // An unarmed watchdog prints nothing at all, so the lack of a line does not mean fresh.
  if (watchdog_armed(in.cwd)) {
    auto s = sweep_staleness(in.cwd, in.now, threshold_of(in));
    if (!s.stale)
      out += fmt::format("Watchdog:     fresh ({} old, source {})\n", age_text(s.age_s), shown(s.source.value_or("")));
    else
      err += fmt::format("FLEET WATCHDOG STALE: last sweep {} old (interval {}s, source {}). A dead cadence reads as a "
                         "healthy fleet. Sweep manually: jiv agents watchdog\n",
                         age_text(s.age_s), in.interval_seconds, shown(s.source.value_or("none")));
  }
  out += fmt::format("Open PRs:     {}\n", open_prs(in.state_path));
  out += parked_block(in.cwd);
  return {out, err};
}

}  // namespace jiv::pr_watch::render
