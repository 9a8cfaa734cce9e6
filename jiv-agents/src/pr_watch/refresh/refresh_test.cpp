#include "pr_watch/refresh/refresh.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"
#include "pr_watch/refresh/internal/process_state.h"

namespace jiv::pr_watch::refresh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::tree;
using testing::write_file;

std::string uid() { return std::to_string(::getuid()); }

// The launchctl stand-in first on PATH, its calls logged under the tree.
std::map<std::string, std::optional<std::string>> stand_in(std::map<std::string, std::optional<std::string>> more = {}) {
  more["JIV_FAKE_DIR"] = (tree() / "fake").string();
  more["PATH"] = testing::fake_bin("launchctl").parent_path().string() + ":/usr/bin:/bin";
  return more;
}

std::vector<std::vector<std::string>> launchctl_calls() {
  std::vector<std::vector<std::string>> out;
  std::string log = read_file(tree() / "fake" / "calls.jsonl");
  std::size_t at = 0;
  while (at < log.size()) {
    auto nl = log.find('\n', at);
    auto row = json::parse(log.substr(at, nl - at));
    // A last row without a newline is still read: substr clamps the oversized length, and `at`
    // then jumps to the end of the log.
    at = nl == std::string::npos ? log.size() : nl + 1;
    if (row.value("program", "") == "launchctl") out.push_back(row["argv"].get<std::vector<std::string>>());
  }
  return out;
}

// A query that fails gives an empty list, so callers can expect zero events for an agent that is
// not recorded.
std::vector<json> bounce_events(const fs::path& root) {
  std::vector<json> out;
  event_store::EventQuery q;
  q.types = {"pr_watch_bounce"};
  if (auto rows = event_store::query_events(root / "events.jsonl", q))
    for (auto& r : *rows) out.push_back(json::parse(r.line));
  return out;
}

// Records the retry pauses instead of sleeping. The hook holds this object's address, so the
// object must stay where it was built; the destructor clears the hook before `ms` goes away. The
// index is reset at both ends so that a script is read from its first entry.
struct Pauses {
  std::vector<long long> ms;
  Pauses() {
    internal::pause = [this](std::chrono::milliseconds d) { ms.push_back(d.count()); };
    internal::launchctl_call = 0;
  }
  ~Pauses() {
    internal::pause = nullptr;
    internal::launchctl_call = 0;
  }
};

TEST(PrWatchPlist, the_template_is_fifty_eight_lines_and_every_placeholder_is_filled) {
  // Pins the template byte for byte in size: an edit that is meant has to update these numbers.
  EXPECT_EQ(kPlistTemplate.size(), 1739u);
  EXPECT_EQ(std::count(kPlistTemplate.begin(), kPlistTemplate.end(), '\n'), 58);
  EXPECT_EQ(kPlistTemplate.back(), '\n');
  // The ampersand, the angle brackets and the apostrophe used here make each inserted path prove
  // its escaping. CARGO_HOME is cleared so that a developer's own setting cannot alter the
  // expected PATH.
  testing::EnvScope env({{"HOME", "/Users/a&b"}, {"CARGO_HOME", std::nullopt}});
  std::string p = render_plist("/L<A>", "/opt/t'ls/jiv-py", std::nullopt, 900);
  EXPECT_EQ(p.find('{'), std::string::npos) << p;
  EXPECT_NE(p.find("    launchctl load /L&lt;A&gt;/local.jiv.pr-watcher.plist\n"), std::string::npos);
  EXPECT_NE(p.find("    <string>/opt/t&apos;ls/jiv-py</string>\n"), std::string::npos);
  // The program's directory leads, followed by cargo's and the user's; augment_path adds nothing,
  // since both of its directories are already there.
  EXPECT_NE(p.find("    <string>/opt/t&apos;ls:/Users/a&amp;b/.cargo/bin:/Users/a&amp;b/.local/bin:/opt/homebrew/bin:"
                   "/usr/local/bin:/usr/bin:/bin</string>\n"),
            std::string::npos)
      << p;
  EXPECT_NE(p.find("    <key>HOME</key>\n    <string>/Users/a&amp;b</string>\n"), std::string::npos);
  EXPECT_NE(p.find("  <key>WorkingDirectory</key>\n  <string>/Users/a&amp;b</string>\n"), std::string::npos);
  EXPECT_NE(p.find("  <string>/Users/a&amp;b/.jiv/logs/pr-watcher.out.log</string>\n"), std::string::npos);
  EXPECT_NE(p.find("  <string>/Users/a&amp;b/.jiv/logs/pr-watcher.err.log</string>\n"), std::string::npos);
  EXPECT_NE(p.find("  <integer>900</integer>\n"), std::string::npos);
  EXPECT_EQ(render_plist("/L<A>", "/opt/t'ls/jiv-py", std::nullopt, 900), p) << "the same inputs give the same bytes";
  // Only HOME is removed and CARGO_HOME remains unset from the scope above, so every home path
  // begins at the root. "jiv-py" names no directory, so the PATH starts with cargo's.
  testing::EnvScope no_home("HOME", std::nullopt);
  std::string q = render_plist("/Library/LaunchAgents", "jiv-py", std::nullopt, 600);
  EXPECT_NE(q.find("  <string>/.jiv/logs/pr-watcher.err.log</string>\n"), std::string::npos);
  EXPECT_NE(q.find("<string>/.cargo/bin:/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin</string>"),
            std::string::npos);
}

TEST(PrWatchPlist, escaping_and_the_agents_path) {
  // The "&amp;" at the end of the input becomes "&amp;amp;": input is taken as plain text, never
  // as text already escaped.
  EXPECT_EQ(xml_escape("a&<b>\"c'&amp;"), "a&amp;&lt;b&gt;&quot;c&apos;&amp;amp;");
  testing::EnvScope env({{"HOME", "/Users/a"}, {"CARGO_HOME", std::nullopt}});
  EXPECT_EQ(default_agent_path("jiv-py"), "/Users/a/.cargo/bin:/Users/a/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
  // /usr/local/bin moves to the front and is missing from its usual place, which shows that
  // duplicates keep their first position.
  EXPECT_EQ(default_agent_path("/usr/local/bin/jiv-py"),
            "/usr/local/bin:/Users/a/.cargo/bin:/Users/a/.local/bin:/opt/homebrew/bin:/usr/bin:/bin");
  EXPECT_EQ(augment_path("/usr/bin::/bin"), "/usr/bin:/bin:/Users/a/.local/bin:/opt/homebrew/bin");
  // Both additions are present, so nothing is appended and the given order, Homebrew first, is
  // kept.
  EXPECT_EQ(augment_path("/opt/homebrew/bin:/Users/a/.local/bin"), "/opt/homebrew/bin:/Users/a/.local/bin");
  testing::EnvScope cargo("CARGO_HOME", "/c");
  // rfind limited to position 0 is a prefix test; only the start of the path depends on
  // CARGO_HOME.
  EXPECT_EQ(default_agent_path("jiv-py").rfind("/c/bin:", 0), 0u);
}

TEST(PrWatchPlist, write_if_changed_writes_only_new_bytes_whole) {
  // Nothing here creates the LA directory, so the first write also covers making the parent.
  fs::path p = tree() / "LA" / "x.plist";
  auto first = write_if_changed(p, "a");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(testing::mode_of(p) & 0777, 0644u);
  EXPECT_FALSE(*write_if_changed(p, "a"));
  EXPECT_TRUE(*write_if_changed(p, "b"));
  EXPECT_EQ(read_file(p), "b");
  // A regular file where the parent directory should be makes creating it fail, which must come
  // back as an error and not as an exception.
  write_file(tree() / "file", "");
  auto bad = write_if_changed(tree() / "file" / "x.plist", "a");
  EXPECT_FALSE(bad);
}

TEST(PrWatchBounce, etime_texts) {
  // The first two texts lie on either side of the 599-second limit. "-1:00" has a dash with no day
  // count before it, "7" has one piece and "1:2:3:4" four, while "100:00" and "5:60" break the
  // ranges of minutes and seconds.
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  } cases[] = {{"09:59", 599}, {"10:00", 600}, {"1-00:00:00", 86400}, {"01:02:03", 3723}, {"1:2:3:4", std::nullopt},
               {"100:00", std::nullopt}, {"5:60", std::nullopt}, {"-1:00", std::nullopt}, {"", std::nullopt},
               {"x", std::nullopt}, {"7", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(etime_seconds(c.text), c.secs) << c.text;
}

TEST(PrWatchBounce, scripted_results_drive_bootout_bootstrap_retries_and_kickstart) {
  const fs::path root = tree() / "st";
  const std::string target = "gui/" + uid() + "/local.jiv.pr-watcher";
  // Each script entry is [exit code, timed out] and answers one launchctl call in order: bootout,
  // the bootstrap tries, kickstart. In the first case bootstrap gets 1, 1 and 0, hence the pauses
  // 250 and 500. In the fourth, [0] is too short and 1.0 is no integer, the third try gets 2, and
  // the fourth runs past the end, so the reported code is -1 and not 2.
  struct Case {
    std::string script;
    bool kick;
    std::string label;
    LeafOutput want;
    std::vector<long long> pauses;
  } cases[] = {
      {"[[0,false],[1,false],[1,false],[0,false],[0,false]]", true, "local.jiv.pr-watcher",
       {"bounced " + target + "; awaiting first tick", 0}, {250, 500}},
      {"[[0,false],[0,true]]", true, "local.jiv.pr-watcher", {"`launchctl bootstrap gui/" + uid() + "` timed out after 10s", 1}, {}},
      {"[[0,true]]", true, "local.jiv.pr-watcher", {"`launchctl bootout " + target + "` timed out after 10s", 1}, {}},
      {"[[0,false],[0],[1.0,false],[2,false]]", true, "local.jiv.pr-watcher",
       {"`launchctl bootstrap gui/" + uid() + " /p.plist` failed (rc=-1)", 1}, {250, 500, 750}},
      {"[[0,false],[0,false],[3,false]]", true, "local.jiv.pr-watcher",
       {"`launchctl kickstart -k " + target + "` failed (rc=3)", 1}, {}},
      {"[[0,false],[0,false],[0,true]]", true, "local.jiv.pr-watcher",
       {"`launchctl kickstart -k " + target + "` timed out after 10s", 1}, {}},
      {"[[0,false],[0,false]]", false, "local.jiv.groom",
       {"bootstrapped gui/" + uid() + "/local.jiv.groom; first run at its scheduled time", 0}, {}},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so the record and event checked below come from this
    // bounce.
    fs::remove_all(root);
    Pauses pauses;
    // A tick PID of "0" means no tick in flight and answers that question without a launchctl
    // call, so the script's first entry goes to bootout.
    testing::EnvScope env(stand_in({{"JIV_TEST_PR_WATCH_LAUNCHCTL", c.script}, {"JIV_TEST_PR_WATCH_TICK_PID", "0"}}));
    LeafOutput out = bounce("/p.plist", c.label, c.kick, true, "tester", root);
    EXPECT_EQ(out.text, c.want.text) << c.script;
    EXPECT_EQ(out.code, c.want.code) << c.script;
    EXPECT_EQ(pauses.ms, c.pauses) << c.script;
    const bool watcher = c.label == "local.jiv.pr-watcher";
    // Holds for the case whose bootout times out as well, which proves that the record is written
    // before launchctl is used.
    EXPECT_EQ(fs::exists(root / "pr-watch-bounce.json"), watcher) << "the record precedes bootout: " << c.script;
    EXPECT_EQ(bounce_events(root).size(), watcher ? 1u : 0u) << c.script;
  }
  EXPECT_TRUE(launchctl_calls().empty()) << "scripted results start no launchctl";
}

TEST(PrWatchBounce, the_record_and_event_name_who_asked) {
  const fs::path root = tree() / "st";
  Pauses pauses;
  // Three results suffice: bootout, one bootstrap, kickstart. The bounce below passes check_tick
  // as false, so no tick switch is needed.
  testing::EnvScope env(stand_in({{"JIV_TEST_PR_WATCH_LAUNCHCTL", "[[0,false],[0,false],[0,false]]"}}));
  ASSERT_EQ(bounce("/p.plist", "local.jiv.pr-watcher", true, false, "restart", root).code, 0);
  std::string record = read_file(root / "pr-watch-bounce.json");
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.back(), '\n');
  // ordered_json keeps the keys as they stand in the file; plain json would sort them and hide a
  // change of order.
  auto r = nlohmann::ordered_json::parse(record);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "caller", "pid", "ppid", "parent", "deferred"}));
  EXPECT_TRUE(r["ts"].is_number_float());
  EXPECT_EQ(r["caller"], "restart");
  EXPECT_EQ(r["pid"], ::getpid());
  EXPECT_EQ(r["ppid"], ::getppid());
  // This text comes from a real ps run on the test's parent process, so only its presence can be
  // checked.
  EXPECT_FALSE(r["parent"].get<std::string>().empty());
  EXPECT_EQ(r["deferred"], false);
  EXPECT_EQ(testing::mode_of(root / "pr-watch-bounce.json") & 0777, 0600u);
  auto events = bounce_events(root);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source"], "daemon");
  // Both sides are plain json, which sorts its keys, so the comparison covers names and values but
  // not their order.
  EXPECT_EQ(events[0]["data"].dump(), json({{"caller", "restart"}, {"pid", ::getpid()}, {"ppid", ::getppid()},
                                            {"parent", r["parent"]}, {"deferred", false}})
                                          .dump());
  std::string ts = events[0]["ts"];
  EXPECT_EQ(ts.size(), 27u) << ts;  // YYYY-MM-DDTHH:MM:SS.ffffffZ
}

TEST(PrWatchBounce, a_young_tick_in_flight_defers_and_only_a_pid_above_zero_counts) {
  const fs::path root = tree() / "st";
  {
    Pauses pauses;
    testing::EnvScope env(stand_in({{"JIV_TEST_PR_WATCH_TICK_PID", "4242"}}));
    LeafOutput out = bounce("/p.plist", "local.jiv.pr-watcher", true, true, "refresh", root);
    EXPECT_EQ(out.text, "tick in flight (pid 4242); bounce deferred");
    EXPECT_EQ(out.code, 0);
    // A deferral adds an event but no record file.
    EXPECT_FALSE(fs::exists(root / "pr-watch-bounce.json"));
    auto events = bounce_events(root);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["deferred"], true);
    EXPECT_TRUE(launchctl_calls().empty());
  }
  // "0" and "-3" parse but are out of range, and "abc" does not parse. In each case the set switch
  // still settles the matter as no tick, and the bounce runs to its end.
  for (const char* v : {"0", "-3", "abc"}) {
    Pauses pauses;
    testing::EnvScope env(stand_in({{"JIV_TEST_PR_WATCH_TICK_PID", v}, {"JIV_TEST_PR_WATCH_LAUNCHCTL", "[[0,false],[0,false],[0,false]]"}}));
    EXPECT_EQ(bounce("/p.plist", "local.jiv.pr-watcher", true, true, "refresh", root).code, 0) << v;
  }
  EXPECT_TRUE(launchctl_calls().empty()) << "the in-flight switch skips launchctl list";
}

TEST(PrWatchBounce, the_in_flight_check_asks_launchd_for_the_watchers_pid_and_ps_for_its_age) {
  const fs::path root = tree() / "st";
  // A real child that only waits gives ps a live process only moments old, well under the limit
  // for a young tick.
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  Pauses pauses;
  // Removes the switch, so the check takes its normal route through `launchctl list` and ps.
  testing::EnvScope env(stand_in({{"JIV_TEST_PR_WATCH_TICK_PID", std::nullopt}}));
  write_file(tree() / "fake/launchctl/loaded/local.jiv.pr-watcher", std::to_string(child));
  // The agent being bounced is another one, yet the watcher's running tick defers it, because the
  // check always asks about the watcher's label.
  LeafOutput out = bounce(tree() / "p.plist", "local.jiv.groom", false, true, "x", root);
  EXPECT_EQ(out.text, "tick in flight (pid " + std::to_string(child) + "); bounce deferred");
  EXPECT_FALSE(fs::exists(root / "events.jsonl")) << "only the watcher's bounces are recorded";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Loaded but idle: no PID marker, so nothing is in flight and the bounce goes on.
  write_file(tree() / "fake/launchctl/loaded/local.jiv.pr-watcher", "");
  write_file(tree() / "p.plist", "<dict>\n  <key>Label</key>\n  <string>local.jiv.pr-watcher</string>\n");
  out = bounce(tree() / "p.plist", "local.jiv.pr-watcher", true, true, "x", root);
  EXPECT_EQ(out.text, "bounced gui/" + uid() + "/local.jiv.pr-watcher; awaiting first tick");
  auto calls = launchctl_calls();
  // The log also holds the `list` calls of both bounces, so the calls of interest are counted back
  // from the end; this guard keeps those indexes in range.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[calls.size() - 3], (std::vector<std::string>{"bootout", "gui/" + uid() + "/local.jiv.pr-watcher"}));
  EXPECT_EQ(calls[calls.size() - 2], (std::vector<std::string>{"bootstrap", "gui/" + uid(), (tree() / "p.plist").string()}));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"kickstart", "-k", "gui/" + uid() + "/local.jiv.pr-watcher"}));
}

TEST(PrWatchBounce, a_missing_launchctl_fails_after_four_attempts_and_a_hanging_one_is_killed) {
  const fs::path root = tree() / "st";
  {
    Pauses pauses;
    // Neither launchctl nor ps can be found on this PATH. The failed bootout is passed over, the
    // parent text stays empty, and only the four bootstrap failures end the bounce.
    testing::EnvScope env({{"PATH", "/nonexistent"}, {"JIV_TEST_PR_WATCH_TICK_PID", "0"}});
    LeafOutput out = bounce("/p.plist", "local.jiv.pr-watcher", true, true, "x", root);
    EXPECT_EQ(out.text, "`launchctl bootstrap gui/" + uid() + " /p.plist` failed (rc=-1)");
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(pauses.ms, (std::vector<long long>{250, 500, 750}));
  }
  Pauses pauses;
  // Shortens the wait for the hanging child to 300 ms; the ps run of the record falls under the
  // same limit. Pauses does not restore this value, so it is set back by hand right after the
  // bounce.
  internal::child_limit_ms = 300;
  // The first bootstrap exits with 1 and is retried after 250 ms; the second hangs until it is
  // killed. The timeout ends the bounce, so no third try and no second pause follow.
  testing::EnvScope env(stand_in({{"JIV_TEST_PR_WATCH_TICK_PID", "0"}, {"FAKE_LAUNCHCTL_BOOTSTRAP_EXITS", "1,hang"}}));
  LeafOutput out = bounce("/p.plist", "local.jiv.pr-watcher", true, true, "x", root);
  internal::child_limit_ms = 10'000;
  // The message names 10 s although the limit was 300 ms here, because its number is fixed text.
  EXPECT_EQ(out.text, "`launchctl bootstrap gui/" + uid() + "` timed out after 10s");
  EXPECT_EQ(pauses.ms, (std::vector<long long>{250}));
}

TEST(PrWatchRefresh, usage_disabled_unchanged_and_forced) {
  const fs::path cwd = tree() / "repo";
  fs::create_directories(cwd);
  const fs::path agents = tree() / "LA";
  Pauses pauses;
  // Sends the plist to a directory under the tree, away from the user's real launch agents.
  testing::EnvScope env(stand_in({{"JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", agents.string()},
                                  {"JIV_TEST_PR_WATCH_TICK_PID", "0"},
                                  {"HOME", (tree() / "home").string()}}));
  std::error_code ec;
  fs::path was = fs::current_path(ec);
  // The refresh looks up its configuration from the working directory, so the test has to move
  // there; the old one is restored at the end.
  fs::current_path(cwd);
  const std::string usage = "usage: jiv-agents pr-watch refresh [--force-bounce] [--caller <name>] [--jiv-binary <path>]\n";
  // Two options without their value and one unknown word. No configuration exists yet, which shows
  // that usage is checked first.
  for (std::vector<std::string> args : {std::vector<std::string>{"--caller"}, {"--json"}, {"--jiv-binary"}}) {
    LeafOutput out = leaf_output(args);
    EXPECT_EQ(out.text, usage);
    EXPECT_EQ(out.code, 2);
  }
  // With no configuration file the watcher counts as disabled, and the refresh returns before it
  // creates anything.
  LeafOutput off = leaf_output({});
  EXPECT_EQ(off.text, "pr-watch: disabled; nothing to refresh.\n");
  EXPECT_FALSE(fs::exists(agents));

  // Ends every outcome from here on, failures included, as long as auto_heal stays unset.
  const std::string heal = "Heal: unarmed (auto_heal.enabled=false; arm with: jiv config set auto_heal.enabled true)\n";
  // `value` is the TOML text and `shown` the interval expected in the plist. The first four all
  // render 600, so only the first of them writes and bounces; that is why the bounce text is
  // checked for "0" alone.
  struct Interval {
    std::string value;
    std::string shown;
  } intervals[] = {{"0", "600"}, {"-5", "600"}, {"\"900\"", "600"}, {"1.5", "600"}, {"900", "900"}};
  for (const auto& iv : intervals) {
    write_file(cwd / ".jiv/config.toml", "[pr_watch]\nenabled = true\ninterval_seconds = " + iv.value + "\n");
    fs::remove_all(tree() / "fake");
    LeafOutput out = leaf_output(std::vector<std::string>{"--jiv-binary", "/opt/jiv-py"});
    EXPECT_NE(read_file(agents / "local.jiv.pr-watcher.plist").find("<integer>" + iv.shown + "</integer>"),
              std::string::npos)
        << iv.value;
    if (iv.value == "0") {
      EXPECT_EQ(out.text, "pr-watch refresh: bounced gui/" + uid() + "/local.jiv.pr-watcher; awaiting first tick\n" + heal);
      EXPECT_EQ(out.code, 0);
    }
  }
  // Drops the calls logged by the loop, so the empty log required below speaks only for the two
  // refreshes that follow.
  fs::remove_all(tree() / "fake");
  // The configuration and the plist still come from the loop's last entry, 900, so rendering gives
  // the same bytes and nothing is bounced.
  LeafOutput same = leaf_output(std::vector<std::string>{"--jiv-binary", "/opt/jiv-py"});
  EXPECT_EQ(same.text, "pr-watch refresh: plist unchanged; not re-registered (refresh)\n" + heal);
  LeafOutput named = leaf_output(std::vector<std::string>{"--caller", "x", "--jiv-binary", "/opt/jiv-py"});
  EXPECT_EQ(named.text, "pr-watch refresh: plist unchanged; not re-registered (x)\n" + heal);
  EXPECT_TRUE(launchctl_calls().empty());
  LeafOutput forced = leaf_output(std::vector<std::string>{"--force-bounce", "--jiv-binary", "/opt/jiv-py"});
  EXPECT_EQ(forced.code, 0) << forced.text;
  // bootout, bootstrap and kickstart. The tick switch is still set, so no `list` call adds a
  // fourth.
  EXPECT_EQ(launchctl_calls().size(), 3u);

  // Foreign bytes in the plist count as a change, so the next refresh bounces without being
  // forced.
  write_file(agents / "local.jiv.pr-watcher.plist", "other");
  testing::EnvScope fail("FAKE_LAUNCHCTL_BOOTSTRAP_EXITS", "5,5,5,5");
  LeafOutput failed = leaf_output(std::vector<std::string>{"--jiv-binary", "/opt/jiv-py"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.text, "pr-watch refresh: `launchctl bootstrap gui/" + uid() + " " +
                             (agents / "local.jiv.pr-watcher.plist").string() + "` failed (rc=5)\n" + heal);
  // An empty regular file in place of the agents' directory makes the plist impossible to write.
  write_file(tree() / "not-a-dir", "");
  testing::EnvScope blocked("JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", (tree() / "not-a-dir").string());
  LeafOutput unwritable = leaf_output(std::vector<std::string>{"--jiv-binary", "/opt/jiv-py"});
  EXPECT_EQ(unwritable.code, 1);
  // The system's own error text ends this line and can differ between platforms, so only the part
  // before it is compared.
  EXPECT_TRUE(unwritable.text.starts_with("pr-watch refresh: failed to write plist " +
                                          (tree() / "not-a-dir/local.jiv.pr-watcher.plist").string() + ": "))
      << unwritable.text;
  // The heal line is still appended after a write that failed before any bounce.
  EXPECT_TRUE(unwritable.text.ends_with("\n" + heal)) << unwritable.text;
  fs::current_path(was);
}

}  // namespace
}  // namespace jiv::pr_watch::refresh
