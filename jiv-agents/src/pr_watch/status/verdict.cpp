// The inputs around the watcher and the verdict over them and its marks.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "loops/tick_ledger/explain.h"
#include "loops/tick_ledger/journal_read.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "pr_watch/park/park.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch::status {

namespace fs = std::filesystem;

namespace {

// `launchctl list` answers at once; one that hangs must not hang the report.
constexpr std::uint64_t kLaunchctlSecs = 10;
// Limit on the joined descriptions of cut arms, counted in code points so that the cut doesn't
// split a multibyte character.
constexpr std::size_t kCutArmsChars = 400;

// Missing, non-integer, zero and negative values all give nullopt, so the caller supplies one
// default for all of them.
std::optional<std::int64_t> positive_integer(const fs::path& cwd, const char* table, const char* key) {
  auto v = agents_config::config_lookup(cwd, {table, key});
  if (!v) return std::nullopt;
  auto i = v->as_integer();
  if (!i || *i <= 0) return std::nullopt;
  return i;
}

// A clock set before 1970 gives 0 rather than a negative time.
double seconds_now() {
  auto d = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return d < 0 ? 0 : d;
}

std::string joined(const std::vector<std::string>& parts) { return text::join(parts, ", "); }

}  // namespace

std::int64_t whole_seconds(double s) {
  // NaN fails both comparisons below and would reach the cast, so it has to be handled first.
  if (std::isnan(s)) return 0;
  // Converting a double outside the integer's range is undefined behaviour, so both ends are
  // clamped before the cast. In between, the value is cut toward zero: -90.7 gives -90.
  if (s >= 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
  if (s <= -9.223372036854775e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(s));
}

bool as_bool(const std::optional<agents_config::ConfigValue>& value, bool fallback) {
  if (!value) return fallback;
  if (auto b = value->as_bool()) return *b;
  // Only 0 and 1 are flags; an integer such as 2 gives the fallback.
  if (auto i = value->as_integer()) return *i == 0 ? false : *i == 1 ? true : fallback;
  if (const std::string* s = value->as_string()) {
    // The whole string must match, ignoring ASCII case. Blanks are not trimmed.
    for (const char* yes : {"1", "t", "y", "on", "yes", "true"})
      if (text::ascii_iequals(*s, yes)) return true;
    for (const char* no : {"0", "f", "n", "no", "off", "false"})
      if (text::ascii_iequals(*s, no)) return false;
  }
  return fallback;
}

fs::path state_root(const fs::path& dir) {
  fs::path parent = pr_park::Paths::resolve(dir).state.parent_path();
  // The parent is empty when the state path is a bare file name.
  return parent.empty() ? fs::path(".jiv") : parent;
}

fs::path launch_agents_dir() {
  if (auto v = env::operator_switch("JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR")) return fs::path(*v);
  if (auto home = env::var("HOME")) return fs::path(*home) / "Library" / "LaunchAgents";
  return fs::path("Library") / "LaunchAgents";
}

bool launchctl_is_loaded() {
  // Once the switch holds valid UTF-8 it settles the answer, and only "1" means loaded. Otherwise
  // launchctl is asked.
  if (auto v = env::operator_switch("JIV_TEST_PR_WATCH_LOADED"); v && text::valid_utf8(*v)) return *v == "1";
  auto out = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("launchctl", {"list"}), kLaunchctlSecs);
  // A command that gave no result or ran out of time counts as not loaded, which verdict reports
  // as dead for an enabled, installed watcher.
  if (!out || out->timed_out) return false;
  return text::utf8_lossy(out->out).find(kLabel) != std::string::npos;
}

CensusFlags census_flags(const std::vector<tick_ledger::ArmStatus>& arms) {
  CensusFlags f;
  for (const auto& a : arms) {
    if (a.arm != "pr_watch_merge" && a.arm != "pr_watch_sweep") continue;
    // Staleness is taken before the skip reason is looked at, so an arm that was cut can still
    // count as stale.
    if (a.stale) f.stale_arm = true;
    // A cut pass (time-out, starvation) is the cut-arms rule's, not a failure.
    if (a.failing && (!a.skip_reason || (*a.skip_reason != "timeout" && *a.skip_reason != "starved")))
      f.failing_arm = true;
  }
  return f;
}

CensusFlags read_census(const fs::path& events, double now) {
  // The reader takes whole unsigned seconds. The bounds keep the conversion in range: negative
  // times become 0 and values from 2^64 up become the maximum.
  std::uint64_t at = now <= 0 ? 0 : now >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(now);
  std::vector<fs::path> journals{events};
  auto arms = tick_ledger::read_arms(journals, at);
  auto trace = tick_ledger::read_tick_trace(journals, at);
  tick_ledger::explain_inner(arms, tick_ledger::DaemonLiveness::not_read(), trace);
  return census_flags(arms);
}

Inputs gather(const fs::path& cwd) {
  Inputs in;
  in.cwd = cwd;
  in.launch_agents_dir = launch_agents_dir();
  in.interval_seconds = positive_integer(cwd, "pr_watch", "interval_seconds").value_or(600);
  in.wedged_after_ticks = positive_integer(cwd, "pr_watch", "wedged_after_ticks").value_or(3);
  in.enabled = as_bool(agents_config::config_lookup(cwd, {"pr_watch", "enabled"}), false);
  // Asked even when the watcher is disabled, so the fields are measured the same way whatever the
  // configuration says.
  in.loaded = launchctl_is_loaded();
  struct stat st {};
  fs::path plist = in.launch_agents_dir / kPlistName;
  // If the plist can't be examined, or its time lies before 1970, installed stays false and
  // installed_at stays 0.
  if (::stat(plist.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    in.installed = true;
    in.installed_at = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  }
  // Read after launchctl, which may take up to ten seconds, so the ages are measured from the end
  // of that wait.
  in.now = seconds_now();
  auto paths = pr_park::Paths::resolve(cwd);
  in.events_path = paths.events;
  in.state_path = paths.state;
  return in;
}

// The checks run from the outside in: configuration, plist, launchd, then the journal. The lambdas
// hold the wording of verdicts that several branches share, and the chain at the end chooses
// between them.
Verdict verdict(const Inputs& in, const Marks& marks, const CensusFlags& census) {
  auto make = [](std::string word, std::string detail, std::optional<std::string> fix, bool pending = false) {
    return Verdict{std::move(word), std::move(detail), std::move(fix), true, pending};
  };
  if (!in.enabled) return Verdict{"disabled", "pr_watch.enabled=false", std::nullopt, false, false};
  if (!in.installed) return make("dead", "enabled but no LaunchAgent plist installed", "jiv do pr watch install");
  if (!in.loaded) return make("dead", "plist present but agent not loaded", "jiv do pr watch install");

  // Twice the interval, so one missed tick is tolerated: 600 gives 1200 seconds. The lower bound
  // of 1 keeps the window above zero.
  const std::int64_t window = 2 * std::max<std::int64_t>(in.interval_seconds, 1);
  // At least 1, because with a threshold of 0 a streak of 0 would already count as wedged.
  const std::uint64_t threshold = static_cast<std::uint64_t>(std::max<std::int64_t>(in.wedged_after_ticks, 1));
  const double install_age = in.now - in.installed_at;
  // Stays empty when there is no tick stamp and also when the stamp can't be parsed. The rules
  // below treat these two cases differently.
  std::optional<double> tick_time;
  if (marks.last_tick)
    if (auto t = time_text::parse_rfc3339_unix(*marks.last_tick)) tick_time = static_cast<double>(*t);
  // The 0 only fills in for an unknown time. The rules below return before using the age when
  // tick_time is empty.
  const double tick_age = tick_time ? in.now - *tick_time : 0;

  // Set only if the newest end is broken and strictly later than the plist's modification time. An
  // end from before a reinstall says nothing about the new install.
  std::optional<std::string> failed_end;
  if (marks.last_end && marks.last_end->outcome &&
      (*marks.last_end->outcome == "error" || *marks.last_end->outcome == "timeout") && marks.last_end->ts)
    if (auto t = time_text::parse_rfc3339_unix(*marks.last_end->ts); t && static_cast<double>(*t) > in.installed_at)
      failed_end = fmt::format("post-install tick ended {} ({}) without completing", *marks.last_end->outcome,
                               joined(tick_end_bits(*marks.last_end)));
  // Ends from before the install count here as well, so a reinstall alone doesn't clear a wedge.
  const std::uint64_t streak = broken_streak(marks.ends);

  // Reads failed_end without checking it, so it may be called only where failed_end is set.
  auto failed_after_install = [&] {
    return make("dead", fmt::format("installed {}s ago; {}", whole_seconds(install_age), *failed_end), "jiv agents status");
  };
  auto never_ticked = [&] {
    return make("dead", fmt::format("no tick recorded and installed more than 2x interval ({}s) ago", window),
                "jiv do pr watch install");
  };
  auto pending = [&] {
    // A recent install is given the benefit of the doubt only while the streak is below the
    // threshold. With three timeouts before a plist written 100 seconds ago, the answer is wedged,
    // with bounce_pending still true.
    if (streak < threshold) return make("healthy-pending", "installed recently; awaiting first tick", std::nullopt, true);
    std::string last = tick_time ? fmt::format("last completed tick {}s ago", whole_seconds(in.now - *tick_time))
                                 : std::string("no completed tick recorded");
    return make("wedged",
                fmt::format("bounced {}s ago over {} consecutive broken ticks; {}; no tick has ended since the bounce, "
                            "so it is not yet a cure",
                            whole_seconds(install_age), streak, last),
                "jiv agents status", true);
  };
  auto fresh = [&] {
    // A fresh tick alone doesn't prove health. A long enough streak, or a failing arm in the
    // census, outranks the cut arms and the healthy answer below.
    if (streak >= threshold || census.failing_arm)
      return make("wedged",
                  fmt::format("last tick {}s ago but each of the last {} ticks ended broken; the watermark is fresh, so "
                              "the watcher is up and delivering nothing",
                              whole_seconds(tick_age), streak),
                  "jiv do pr watch refresh");
    std::vector<std::string> cut;
    for (const auto& [arm, row] : marks.arms) {
      if (!row.skip_reason || (*row.skip_reason != "timeout" && *row.skip_reason != "starved") || !row.ts) continue;
      auto t = time_text::parse_rfc3339_unix(*row.ts);
      if (!t) continue;
      double age = in.now - static_cast<double>(*t);
      // Rows older than the window or stamped in the future are left out: with a 1200-second
      // window, a cut from 1300 seconds ago no longer matters.
      if (age < 0 || age > static_cast<double>(window)) continue;
      cut.push_back(fmt::format("{} cut: {}", arm, row.detail.empty() ? std::string("none") : row.detail));
    }
    if (!cut.empty()) return make("unhealthy", std::string(text::first_code_points(text::join(cut, "; "), kCutArmsChars)), "jiv agents status");
    return make("healthy", fmt::format("last tick {}s ago", whole_seconds(tick_age)), std::nullopt);
  };
  auto old_tick = [&] {
    return make("dead", fmt::format("last tick {}s ago (> 2x interval {}s)", whole_seconds(tick_age), window),
                "jiv do pr watch install");
  };

  if (!marks.last_tick) {
    if (failed_end) return failed_after_install();
    // An install age of exactly the window already counts as too long, while a tick age of exactly
    // the window still counts as fresh further down.
    if (install_age >= static_cast<double>(window)) return never_ticked();
    return pending();
  }
  if (failed_end) {
    if (!tick_time) return failed_after_install();
    // The census can overrule the age of the tick: a stale arm makes the watcher dead even if the
    // last tick is 30 seconds old.
    if (tick_age <= static_cast<double>(window) && !census.stale_arm) return fresh();
    return make("dead",
                fmt::format("last tick {}s ago (> 2x interval {}s); {}", whole_seconds(tick_age), window, *failed_end),
                "jiv agents status");
  }
  // A tick older than the plist belongs to the earlier install and doesn't count. With the plist
  // 100 seconds old and the last tick 500 seconds ago, the first tick is still awaited.
  if (install_age < static_cast<double>(window) && (!tick_time || *tick_time < in.installed_at)) return pending();
  if (install_age >= static_cast<double>(window) && !tick_time) return never_ticked();
  // The two rules above have returned for a tick without a readable time, so tick_age is a real
  // age from here on. It may be negative for a tick in the future, which passes as fresh.
  if (census.stale_arm || tick_age > static_cast<double>(window)) return old_tick();
  return fresh();
}

}  // namespace jiv::pr_watch::status
