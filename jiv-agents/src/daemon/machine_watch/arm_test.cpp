/*
 * Checks the configuration readers, the process baseline, the text helpers and the verdict rules,
 * mostly through tables of cases. calm_sample gives a reading that trips no rule, and each case in
 * the rules table changes a few fields of a fresh copy, so a different verdict comes from that
 * change or the case's baseline. config_dir writes a real configuration file for the readers to
 * find from its directory. Many messages are compared as whole text, so a change of wording in
 * decide has to be made here too.
 */
#include "daemon/machine_watch/arm.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace arm = jiv::machine_watch::arm;
namespace probe = jiv::machine_sample::probe;
namespace t = jiv::testing;
using jiv::json_text::Json;

namespace {

using namespace std::chrono_literals;

// Turns ages in seconds into instants before `now`; the same `now` goes to process_baseline, so an
// age of 3600 lands exactly on its limit.
std::vector<std::pair<arm::Instant, std::uint64_t>> counts_before(arm::Instant now,
                                                                  std::vector<std::pair<int, std::uint64_t>> ago) {
  std::vector<std::pair<arm::Instant, std::uint64_t>> out;
  for (auto [secs, n] : ago) out.emplace_back(now - std::chrono::seconds(secs), n);
  return out;
}

// The first worked example: 8 cores half busy, calm.
probe::MachineSample calm_sample() {
  probe::MachineSample s;
  s.cores = 8;
  s.busy_fraction = 0.5;
  // 6.4 over 8 cores is the 0.8 jobs per core in the messages.
  s.load_15m = 6.4;
  s.runnable = 3;
  s.processes = 420;
  s.top_names = Json::parse(R"([{"name":"cargo","count":12,"ppid":1},{"name":"node","count":9,"ppid":1}])");
  // An empty array means no findings, so the mux rule stays quiet; the swap fields are left unset,
  // which skips the swap rule.
  s.mux_issues = Json::array();
  return s;
}

std::filesystem::path config_dir(const std::string& name, const std::string& toml) {
  // A directory of its own for each name keeps one case's settings out of another's lookup.
  const auto dir = t::tree() / "cfg" / name;
  t::write_file(dir / ".jiv" / "config.toml", toml);
  return dir;
}

}  // namespace

TEST(WatchBaseline, MeanOfTheLastHour) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::uint64_t>> ago;
    std::optional<std::uint64_t> want;
  };
  // 420 / 4 is 105; 5 / 4 is cut to 1; 1 / 4 is cut to 0 and raised to 1. At 3601 seconds the 5000
  // drops out and leaves three counts, one too few, while at 3600 the 500 stays: 800 / 4 is 200.
  const Case cases[] = {
      {"three counts", {{10, 100}, {20, 110}, {30, 90}}, std::nullopt},
      {"four counts", {{10, 100}, {20, 110}, {30, 90}, {40, 120}}, 105},
      {"rounded down", {{10, 1}, {20, 1}, {30, 1}, {40, 2}}, 1},
      {"a mean of zero is one", {{10, 0}, {20, 0}, {30, 0}, {40, 1}}, 1},
      {"older than an hour left out", {{3601, 5000}, {10, 100}, {20, 100}, {30, 100}}, std::nullopt},
      {"exactly an hour counts", {{3600, 500}, {10, 100}, {20, 100}, {30, 100}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(arm::process_baseline(counts_before(now, c.ago), now), c.want) << c.what;
}

TEST(WatchThresholds, DefaultsWhenNothingIsSet) {
  // The directory holds no configuration file of its own, so the lookups have to end in the
  // built-in values.
  const auto dir = t::tree() / "cfg" / "none";
  std::filesystem::create_directories(dir);
  EXPECT_DOUBLE_EQ(arm::busy_fraction_threshold(dir), 0.9);
  const auto th = arm::thresholds(dir);
  EXPECT_DOUBLE_EQ(th.runaway_load_per_core, 4.0);
  EXPECT_EQ(th.runaway_hold, 600s);
  EXPECT_EQ(th.hot_escalation, 1800s);
  EXPECT_EQ(arm::throttle_minutes(dir), 60u);
}

TEST(WatchThresholds, ValuesOfEachType) {
  struct Case {
    const char* toml;
    double busy, load;
    std::int64_t hold, escalation;
    std::uint64_t throttle;
  };
  // First: the integer 1 is no float, so 0.9 stays, while the load setting accepts integer 3.
  // Second: 20000 minutes is clamped to 10080. Third: values out of range or of the wrong type,
  // such as 1.5 seconds or a quoted 5, give the defaults. Fourth: 1.0 is the top of the range and
  // is allowed; a load of -1.0 is not.
  const Case cases[] = {
      {"[resource_meter.thresholds]\ncpu_busy_fraction = 1\nrunaway_load_per_core = 3\n"
       "[resource_meter.notifications]\nthrottle_minutes = -5\n",
       0.9, 3.0, 600, 1800, 0},
      {"[resource_meter.thresholds]\ncpu_busy_fraction = 0.75\nrunaway_load_per_core = 2.5\n"
       "runaway_load_hold_seconds = 30\nhot_escalation_seconds = 90\n"
       "[resource_meter.notifications]\nthrottle_minutes = 20000\n",
       0.75, 2.5, 30, 90, 10080},
      {"[resource_meter.thresholds]\ncpu_busy_fraction = 1.5\nrunaway_load_per_core = 0\n"
       "runaway_load_hold_seconds = 0\nhot_escalation_seconds = 1.5\n"
       "[resource_meter.notifications]\nthrottle_minutes = \"5\"\n",
       0.9, 4.0, 600, 1800, 60},
      {"[resource_meter.thresholds]\ncpu_busy_fraction = 1.0\nrunaway_load_per_core = -1.0\n"
       "[resource_meter.notifications]\nthrottle_minutes = 15\n",
       1.0, 4.0, 600, 1800, 15},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto dir = config_dir("case" + std::to_string(n++), c.toml);
    EXPECT_DOUBLE_EQ(arm::busy_fraction_threshold(dir), c.busy) << c.toml;
    EXPECT_DOUBLE_EQ(arm::runaway_load_per_core(dir), c.load) << c.toml;
    EXPECT_EQ(arm::runaway_load_hold(dir), std::chrono::seconds(c.hold)) << c.toml;
    EXPECT_EQ(arm::hot_escalation(dir), std::chrono::seconds(c.escalation)) << c.toml;
    EXPECT_EQ(arm::throttle_minutes(dir), c.throttle) << c.toml;
  }
}

TEST(WatchText, Helpers) {
  // 7.26 is 0.26 from 7, more than 0.05, so it keeps one decimal; -0.04 must not print as -0.
  const std::pair<double, const char*> nums[] = {{3.98, "4"}, {2.5, "2.5"}, {0.04, "0"}, {0.8, "0.8"},
                                                 {10.0, "10"}, {-0.04, "0"}, {7.26, "7.3"}};
  for (auto [x, want] : nums) EXPECT_EQ(arm::num(x), want) << x;
  // 89 is the last value told in seconds; 90 gives (90 + 30) / 60 = 2 minutes, and 629 falls one
  // short of 11: 659 / 60 = 10.
  const std::pair<std::uint64_t, const char*> spans[] = {
      {0, "0 seconds"}, {1, "1 seconds"}, {89, "89 seconds"}, {90, "2 minutes"}, {600, "10 minutes"}, {629, "10 minutes"}};
  for (auto [s, want] : spans) EXPECT_EQ(arm::span(s), want) << s;
  EXPECT_EQ(arm::busy_text(0.5), "50.0%");
  EXPECT_EQ(arm::busy_text(std::nullopt), "unavailable");
  EXPECT_EQ(arm::busy_cores_text(0.5, 8.0), "4");
  EXPECT_EQ(arm::busy_cores_text(0.3125, 8.0), "3");  // 2.5 rounds away from zero
  EXPECT_EQ(arm::busy_cores_text(0.5, std::nullopt), "unknown");
  EXPECT_EQ(arm::cores_text(8.0), "8");
  EXPECT_EQ(arm::cores_text(std::nullopt), "unknown");

  // b has a text count, c none, the fourth row no name and d a negative count. These are skipped
  // without using a place, so e and f follow a, and g comes after the limit of three.
  const Json rows = Json::parse(R"([{"name":"a","count":1},{"name":"b","count":"2"},{"name":"c"},
    {"count":4},{"name":"d","count":-1},{"name":"e","count":5},{"name":"f","count":6},{"name":"g","count":7}])");
  EXPECT_EQ(arm::top_groups_text(&rows), "a x1, e x5, f x6");
  const Json empty = Json::array(), object = Json::object();
  EXPECT_EQ(arm::top_groups_text(&empty), "unmeasured");
  EXPECT_EQ(arm::top_groups_text(&object), "unmeasured");
  EXPECT_EQ(arm::top_groups_text(nullptr), "unmeasured");
}

TEST(LoadVerdict, WorkedMessages) {
  auto calm = arm::decide(calm_sample(), std::nullopt, 0.9, 10.0);
  EXPECT_EQ(calm.first, "calm");
  EXPECT_EQ(calm.second,
            "Machine calm: 4 of 8 cores busy (CPU 50.0%, fine is under 90%), about 0.8 jobs per core waiting (fine is "
            "under 10); top groups cargo x12, node x9; 3 of 420 processes running");

  auto busy = calm_sample();
  // 0.95 times 8 is 7.6, shown as 8 of 8 although the CPU figure stays at 95.0%.
  busy.busy_fraction = 0.95;
  auto hot = arm::decide(busy, std::nullopt, 0.9, 10.0);
  EXPECT_EQ(hot.first, "hot");
  EXPECT_EQ(hot.second,
            "Machine busy: 8 of 8 cores busy (CPU 95.0%, fine is under 90%), about 0.8 jobs per core waiting (fine is "
            "under 10); top groups cargo x12, node x9; 3 of 420 processes running");

  auto swapping = calm_sample();
  swapping.swap_used_gb = 6.0;
  swapping.swap_total_gb = 8.0;
  swapping.processes = 1000;  // also more than twice the baseline: the swap message wins
  auto out = arm::decide(swapping, 100, 0.9, 10.0);
  EXPECT_EQ(out.first, "runaway");
  EXPECT_EQ(out.second, "Machine out of memory: 6.0 of 8.0 GB of swap in use (fine is under half)");
}

TEST(LoadVerdict, Rules) {
  struct Case {
    const char* what;
    std::function<void(probe::MachineSample&)> change;
    std::optional<std::uint64_t> baseline;
    const char* verdict;
    const char* message;  // whole, or nullptr when only the verdict matters
  };
  // Limits are exclusive: half the swap, twice the baseline and a busy fraction equal to the band
  // all stay calm. A swap total of zero skips the division. Mux findings replace calm and
  // unreadable but not hot. A missing load average gives unreadable with the full message, whereas
  // a missing busy fraction gives the short one.
  const Case cases[] = {
      {"swap exactly half", [](auto& s) { s.swap_used_gb = 4.0, s.swap_total_gb = 8.0; }, std::nullopt, "calm", nullptr},
      {"swap total zero", [](auto& s) { s.swap_used_gb = 4.0, s.swap_total_gb = 0.0; }, std::nullopt, "calm", nullptr},
      {"twice the baseline", [](auto& s) { s.processes = 200; }, 100, "calm", nullptr},
      {"over twice the baseline", [](auto& s) { s.processes = 201; }, 100, "runaway",
       "Machine overloaded: 201 processes running, more than twice the usual 100 over the last hour"},
      {"no baseline", [](auto& s) { s.processes = 100000; }, std::nullopt, "calm", nullptr},
      {"busy exactly at the band", [](auto& s) { s.busy_fraction = 0.9; }, std::nullopt, "calm", nullptr},
      {"hot without cores", [](auto& s) { s.busy_fraction = 0.95, s.cores.reset(); }, std::nullopt, "hot",
       "Machine busy: unknown of unknown cores busy (CPU 95.0%, fine is under 90%), about unknown jobs per core waiting "
       "(fine is under 10); top groups cargo x12, node x9; 3 of 420 processes running"},
      {"unreadable CPU and a mux issue",
       [](auto& s) { s.busy_fraction.reset(), s.mux_issues = Json::array({Json::object()}); }, std::nullopt, "mux",
       "mux owner/socket issue: 1 finding(s)"},
      {"hot with mux issues", [](auto& s) { s.busy_fraction = 0.95, s.mux_issues = Json::array({1, 2}); }, std::nullopt,
       "hot", nullptr},
      {"calm with mux issues", [](auto& s) { s.mux_issues = Json::array({1, 2}); }, std::nullopt, "mux",
       "mux owner/socket issue: 2 finding(s)"},
      {"unreadable CPU", [](auto& s) { s.busy_fraction.reset(); }, std::nullopt, "unreadable",
       "Machine unclear: CPU use is not readable (host CPU ticks unavailable)"},
      {"no load average", [](auto& s) { s.load_15m.reset(), s.runnable.reset(), s.top_names.reset(); }, std::nullopt,
       "unreadable",
       "Machine unclear: 4 of 8 cores busy (CPU 50.0%, fine is under 90%), about unknown jobs per core waiting (fine "
       "is under 10); top groups unmeasured; unknown of 420 processes running"},
  };
  for (const auto& c : cases) {
    auto s = calm_sample();
    c.change(s);
    const auto got = arm::decide(s, c.baseline, 0.9, 10.0);
    EXPECT_EQ(got.first, c.verdict) << c.what;
    if (c.message) {
      EXPECT_EQ(got.second, c.message) << c.what;
    }
  }
  // The bands are the caller's.
  auto s = calm_sample();
  // The same 0.5 is hot against a band of 0.4. With 0.75 and 2.5 the message shows the caller's
  // limits, 2.5 keeping its decimal through num.
  EXPECT_EQ(arm::decide(s, std::nullopt, 0.4, 2.5).first, "hot");
  EXPECT_NE(arm::decide(s, std::nullopt, 0.75, 2.5).second.find("fine is under 75%), about 0.8 jobs per core waiting "
                                                                "(fine is under 2.5)"),
            std::string::npos);
}
