/*
 * Pins the status report's exact text by comparing the render functions' results with literals.
 * Each test writes the config, sweep, state and log files it needs under the test tree, fixes the
 * clock at kNow, and then calls the function under test. Verdicts and marks are passed in as
 * values, while the watchdog reading, the open count and the parked rows come from those files, so
 * the files must be in place before the call.
 */
#include "pr_watch/render/render.h"

#include <sys/time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::pr_watch::render {
namespace {

namespace fs = std::filesystem;
using status::Json;
using testing::tree;
using testing::write_file;

// The epoch literals below are offsets from this value: 1799999400, for example, is 600 seconds
// earlier.
constexpr double kNow = 1'800'000'000;

// Drops any fraction of a second and sets access and modification time alike. A failed ASSERT
// leaves only this helper, so the calling test would carry on.
void set_mtime(const fs::path& p, double unix) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(unix);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// The state path lies in the same directory as the sweep file the tests write, and `now` equals
// kNow, so ages come out the same on each run.
status::Inputs inputs_in(const fs::path& cwd) {
  status::Inputs in;
  in.cwd = cwd;
  in.launch_agents_dir = tree() / "LaunchAgents";
  in.events_path = tree() / "home/.jiv/events.jsonl";
  in.state_path = tree() / "home/.jiv/state/pr-watcher-state.json";
  in.interval_seconds = 300;
  in.now = kNow;
  in.loaded = true;
  return in;
}

TEST(PrWatchRender, python_json_writes_pure_ascii_with_short_escapes_for_three_controls) {
  Jv v = Jv::object({{"a", Jv::text("\xc3\xa9 \xf0\x9f\x98\x80 \t\f\x7f\"\\\n\r\x08")},
                     {"b", Jv::boolean(false)},
                     {"c", Jv::nothing()},
                     {"d", Jv::number("12")},
                     {"e", Jv::object({})}});
  EXPECT_EQ(python_json(v),
            R"({"a": "\u00e9 \ud83d\ude00 \t\u000c\u007f\"\\\n\r\u0008", "b": false, "c": null, "d": 12, "e": {}})");
}

TEST(PrWatchRender, build_json_members_in_order_with_the_optional_ones_only_when_their_record_is_there) {
  fs::path cwd = tree() / "repo";
  status::Verdict v{"healthy", "last tick 30s ago", std::nullopt, true, false};
  status::Marks m;
  // No merge scan is set and no config arms the watchdog, so both members are left out altogether,
  // while an empty fix or last_tick still appears as null.
  EXPECT_EQ(build_json(v, m, inputs_in(cwd)),
            R"({"enabled": true, "verdict": "healthy", "detail": "last tick 30s ago", "fix": null, "loaded": true, )"
            R"("last_tick": null, "interval_seconds": 300, "bounce_pending": false})");
  m.last_tick = "2027-01-01T00:00:00Z";
  m.merge_scan = status::MergeScan{"2027-01-01T00:00:00Z", Json::array({1, 2}), true};
  v.fix = "jiv agents status";
  std::string j = build_json(v, m, inputs_in(cwd));
  EXPECT_NE(j.find(R"("fix": "jiv agents status")"), std::string::npos);
  // An array is first written as compact JSON and then carried as a string, which is why "[1,2]"
  // has no blank after its comma. The two closing braces also pin merge_scan as the last member.
  EXPECT_NE(j.find(R"(, "merge_scan": {"completed": true, "completed_at": "2027-01-01T00:00:00Z", "scanned": "[1,2]"}})"),
            std::string::npos)
      << j;
  // Null, flags and numbers stay bare and a string is quoted once. Only the object in this table
  // turns into escaped JSON text.
  struct Case {
    Json scanned;
    std::string shown;
  } cases[] = {{nullptr, "null"}, {true, "true"}, {7, "7"}, {1.5, "1.5"}, {"x", "\"x\""}, {Json{{"k", 1}}, R"("{\"k\":1}")"}};
  for (const auto& c : cases) {
    m.merge_scan->scanned = c.scanned;
    EXPECT_NE(build_json(v, m, inputs_in(cwd)).find("\"scanned\": " + c.shown + "}"), std::string::npos) << c.shown;
  }
}

TEST(PrWatchRender, the_watchdog_is_armed_by_three_switches) {
  fs::path cwd = tree() / "repo";
  // An empty file leaves the watchdog unarmed, so its own switch must be set, and the text "yes"
  // counts as on. The other two switches count as on when absent: the second row names neither,
  // yet it is armed. A false or a 0 in either one disarms it.
  struct Case {
    std::string config;
    bool armed;
  } cases[] = {
      {"", false},
      {"[recovery.watchdog]\nenabled = \"yes\"\n", true},
      {"[recovery.watchdog]\nenabled = true\n[autonomy]\nenabled = false\n", false},
      {"[recovery]\nenabled = 0\n[recovery.watchdog]\nenabled = true\n", false},
  };
  for (const auto& c : cases) {
    write_file(cwd / ".jiv/config.toml", c.config);
    EXPECT_EQ(watchdog_armed(cwd), c.armed) << c.config;
  }
}

TEST(PrWatchRender, the_sweep_reading_ages_by_the_last_tick_epoch_else_a_tick_sources_file_time) {
  fs::path cwd = tree() / "repo";
  fs::path file = tree() / "home/.jiv/state/watchdog-sweep.json";
  // An age equal to the threshold is still fresh, but 600.5 against 600 is stale although it shows
  // as 600, so the comparison comes before the fraction is dropped. An epoch in the future gives
  // age 0, whereas a file time 61 seconds ahead gives -61 and reads as stale. A parsed document
  // without `source` or `at` yields empty text; an unreadable or absent one yields no value.
  struct Case {
    std::optional<std::string> text;
    double mtime;
    double threshold;
    std::optional<std::int64_t> age;
    bool stale;
    std::optional<std::string> source, at;
  } cases[] = {
      {R"({"last_tick_epoch": 1799999400, "source": "cron", "at": 17})", kNow, 600, 600, false, "cron", "17"},
      {R"({"last_tick_epoch": 1799999399.5})", kNow, 600, 600, true, "", ""},
      {R"({"last_tick_epoch": 1800000100})", kNow, 2, 0, false, "", ""},
      {R"({"source": "tick", "at": "x"})", kNow - 90, 600, 90, false, "tick", "x"},
      {R"({"source": "daemon"})", kNow + 61, 600, -61, true, "daemon", ""},
      {"not json", kNow, 600, std::nullopt, true, std::nullopt, std::nullopt},
      {std::nullopt, kNow, 600, std::nullopt, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this the absent case would read the file left by the case before it.
    fs::remove(file);
    if (c.text) {
      write_file(file, *c.text);
      // Must follow the write, which sets the file's time to the real clock.
      set_mtime(file, c.mtime);
    }
    auto r = sweep_staleness(cwd, kNow, c.threshold);
    std::string name = c.text.value_or("(absent)");
    EXPECT_EQ(r.age_s, c.age) << name;
    EXPECT_EQ(r.stale, c.stale) << name;
    EXPECT_EQ(r.source, c.source) << name;
    EXPECT_EQ(r.at, c.at) << name;
  }
}

TEST(PrWatchRender, the_text_report_lines_in_order_and_the_stale_watchdog_on_stderr) {
  fs::path cwd = tree() / "repo";
  write_file(cwd / ".jiv/config.toml", "[recovery.watchdog]\nenabled = true\n");
  status::Inputs in = inputs_in(cwd);
  status::Verdict v{"dead", "plist present but agent not loaded", "jiv do pr watch install", true, false};
  status::Marks m;
  // Neither the plist, the state file nor the sweep file exists yet, so this pins the placeholder
  // for each missing record.
  auto [out, err] = render_text(in, m, v);
  EXPECT_EQ(out, "Agent loaded: yes\n"
                 "Plist path:   " + (tree() / "LaunchAgents/local.jiv.pr-watcher.plist").string() + " (missing)\n"
                 "Verdict:      dead (plist present but agent not loaded)\n"
                 "Fix:          jiv do pr watch install\n"
                 "Heal: unarmed (auto_heal.enabled=false; arm with: jiv config set auto_heal.enabled true)\n"
                 "Last tick:    (no tick recorded)\n"
                 "Last attempt: (no attempt recorded)\n"
                 "Last tick outcome: (no end record)\n"
                 "Completed tick: none\n"
                 "Merge scan:   (no scan receipt from a merge_scan-capable tick)\n"
                 "Open PRs:     0\n"
                 "Parked PRs:   none\n");
  // With no reading the age shows as "?" and the source as "none". The warning goes to standard
  // error alone; the standard output above has no Watchdog line.
  EXPECT_EQ(err, "FLEET WATCHDOG STALE: last sweep ? old (interval 300s, source none). A dead cadence reads as a "
                 "healthy fleet. Sweep manually: jiv agents watchdog\n");

  // The epoch is 119 seconds before kNow, which shows below as 1m.
  write_file(tree() / "home/.jiv/state/watchdog-sweep.json", R"({"last_tick_epoch": 1799999881, "source": "tick"})");
  write_file(in.launch_agents_dir / "local.jiv.pr-watcher.plist", "");
  // Two of the four entries count as open: the match is case-sensitive, a parked PR still counts,
  // and an entry that is not an object is passed over.
  write_file(in.state_path, R"({"o/r#1":{"last_seen_state":"OPEN"},"o/r#2":{"last_seen_state":"open"},)"
                            R"("o/r#3":{"last_seen_state":"OPEN","parked":"ci red"},"x":"OPEN"})");
  m.last_tick = "2027-01-01T00:00:00Z";
  m.last_attempt = "2027-01-01T00:00:01Z";
  m.last_end = status::EndRec::from_value("t", Json{{"outcome", "timeout"}, {"phase", "merge"}, {"duration_s", 4}});
  m.completed_tick = status::CompletedTick{"2027-01-01T00:00:00Z", 3};
  m.merge_scan = status::MergeScan{"2027-01-01T00:00:00Z", "x", false};
  // Without a fix the whole line must vanish rather than show an empty value.
  v.fix.reset();
  std::tie(out, err) = render_text(in, m, v);
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("(exists)\n"), std::string::npos);
  EXPECT_EQ(out.find("Fix:"), std::string::npos);
  EXPECT_NE(out.find("Last tick outcome: timeout (4.0s, phase: merge)\n"
                     "Completed tick: 2027-01-01T00:00:00Z swept=3\n"
                     "Merge scan:   completed_at=2027-01-01T00:00:00Z scanned=\"x\"\n"
                     "Watchdog:     fresh (1m old, source tick)\n"
                     "Open PRs:     2\n"),
            std::string::npos)
      << out;
}

TEST(PrWatchRender, watchdog_ages_show_whole_minutes_toward_zero) {
  fs::path cwd = tree() / "repo";
  write_file(cwd / ".jiv/config.toml", "[recovery.watchdog]\nenabled = true\n");
  fs::path file = tree() / "home/.jiv/state/watchdog-sweep.json";
  status::Inputs in = inputs_in(cwd);
  status::Verdict v{"healthy", "x", std::nullopt, true, false};
  // 59 seconds show as 0m. A file time 61 seconds ahead shows as -1m, where rounding down would
  // give -2m.
  struct Case {
    std::string text;
    double mtime;
    std::string out_line, err_line;
  } cases[] = {
      {R"({"last_tick_epoch": 1799999941, "source": "tick"})", kNow, "Watchdog:     fresh (0m old, source tick)\n", ""},
      {R"({"source": "cron"})", kNow + 61, "",
       "FLEET WATCHDOG STALE: last sweep -1m old (interval 300s, source cron). A dead cadence reads as a healthy fleet. "
       "Sweep manually: jiv agents watchdog\n"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    set_mtime(file, c.mtime);
    auto [out, err] = render_text(in, status::Marks{}, v);
    // An empty out_line means the reading is stale and only the standard-error text is checked.
    if (!c.out_line.empty()) {
      EXPECT_NE(out.find(c.out_line), std::string::npos) << out;
    }
    EXPECT_EQ(err, c.err_line);
  }
  // The JSON gives the age in plain seconds, 1800000000 - 1799999000 = 1000, and an object under
  // `at` becomes compact JSON text.
  write_file(file, R"({"last_tick_epoch": 1799999000, "at": {"k": [1]}})");
  std::string j = build_json(v, status::Marks{}, in);
  EXPECT_TRUE(j.ends_with(R"(, "watchdog": {"age_s": 1000, "stale": true, "source": "", "at": "{\"k\":[1]}"}})")) << j;
}

TEST(PrWatchRender, the_parked_block_counts_buckets_and_lists_the_open_rows) {
  fs::path cwd = tree();  // no remote: the current repository is the empty one
  fs::path state = tree() / "home/.jiv/state/pr-watcher-state.json";
  // "#1" carries no repository and so matches the empty current one; its MERGED state makes it
  // finished. "o/r#2" names another repository and is foreign. With nothing open, no PR rows are
  // listed.
  write_file(state, R"({"#1":{"parked":"ci red","last_seen_state":"MERGED"},"o/r#2":{"parked":"x"}})");
  EXPECT_EQ(parked_block(cwd), "Parked PRs (0 open, 1 finished, 1 foreign):\n"
                               "  finished: 1 (the sweep marks these handled)\n"
                               "  foreign: 1 (other repos, left alone)\n");
  // Entries without a last seen state count as open. The row for #2 takes its reason from the log
  // line with that PR number, while #1 has no log line and keeps its parked text.
  write_file(state, R"({"#1":{"parked":"ci red"},"#2":{"parked":"x\u001b"}})");
  write_file(tree() / "home/.jiv/logs/pr-watcher.err.log", "{\"pr\":2,\"reason\":\"merge blocked\"}\n");
  EXPECT_EQ(parked_block(cwd), "Parked PRs (2 open, 0 finished, 0 foreign):\n"
                               "  #1  ci red (?, node -, no node status)\n"
                               "  #2  merge blocked (?, node -, no node status)\n");
}

}  // namespace
}  // namespace jiv::pr_watch::render
