/*
 * Runs the install end to end against a fake `launchctl` found through PATH, with HOME and the
 * agents' directory inside the test tree. `Stage` sets up that world, feeds the answers through a
 * temporary file and captures both output streams, while the fake's call log and the recorded
 * pauses show what was run and how long it would have waited. The pause hook and the child limit
 * are global to the process, so a test that changes one must put it back before the next begins.
 */
#include "pr_watch/install/install.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"
#include "pr_watch/install/internal/process_state.h"

namespace jiv::pr_watch::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

std::string uid() { return std::to_string(::getuid()); }

using Ran = testing::Captured;

// The hook captures `this`, so it must be cleared before the object dies, and two stages can't
// usefully live at once: the later one takes over the hook, and whichever is destroyed first
// clears it for both.
struct Stage {
  fs::path cwd = tree() / "repo";
  fs::path agents = tree() / "LA";
  std::vector<long long> pauses;
  // PATH starts with the fake's directory so that it is found before a real `launchctl`; the
  // system directories stay for tools such as `ps`.
  testing::EnvScope env{{{"JIV_FAKE_DIR", (tree() / "fake").string()},
                         {"PATH", testing::fake_bin("launchctl").parent_path().string() + ":/usr/bin:/bin"},
                         {"HOME", (tree() / "home").string()}}};
  Stage() {
    fs::create_directories(cwd);
    internal::pause = [this](std::chrono::milliseconds d) { pauses.push_back(d.count()); };
  }
  ~Stage() { internal::pause = nullptr; }
  // Passes interval 0, so the configuration or the default of 600 decides. The file is rewound
  // because writing leaves the position at its end; once the answers are used up, the prompt meets
  // the end of input.
  Ran install(const std::string& answers, bool dry_run = false, bool activate = true) {
    std::FILE* in = std::tmpfile();
    std::fwrite(answers.data(), 1, answers.size(), in);
    std::rewind(in);
    Ran r = testing::captured_files([&](std::FILE* out, std::FILE* err) {
      return install_verb(agents, "jiv-py", 0, dry_run, activate, cwd, in, out, err);
    });
    std::fclose(in);
    return r;
  }
  // Reads one JSON object per line and keeps the arguments of `launchctl` rows in call order. On a
  // last line without a line feed `nl` is `npos`, `nl - at` is a huge count, and `substr` cuts it
  // to what is left.
  std::vector<std::vector<std::string>> launchctl_calls() {
    std::vector<std::vector<std::string>> calls;
    std::string log = read_file(tree() / "fake" / "calls.jsonl");
    std::size_t at = 0;
    while (at < log.size()) {
      auto nl = log.find('\n', at);
      auto row = nlohmann::json::parse(log.substr(at, nl - at));
      at = nl == std::string::npos ? log.size() : nl + 1;
      if (row.value("program", "") == "launchctl") calls.push_back(row["argv"].get<std::vector<std::string>>());
    }
    return calls;
  }
};

const std::string kUnarmed = "Heal: unarmed (auto_heal.enabled=false; arm with: jiv config set auto_heal.enabled true)";

TEST(PrWatchInstallPlist, the_install_side_fills_the_same_template_in_its_own_order) {
  // The `&` in HOME must come out escaped, and an empty CARGO_HOME counts as unset. The program's
  // directory leads the PATH and isn't repeated after `/opt/homebrew/bin`.
  testing::EnvScope env({{"HOME", "/Users/u&v"}, {"CARGO_HOME", ""}});
  std::string p = render_plist("/L", "/usr/local/bin/jiv-py", 600);
  EXPECT_NE(p.find("<string>/usr/local/bin:/Users/u&amp;v/.cargo/bin:/Users/u&amp;v/.local/bin:/opt/homebrew/bin:"
                   "/usr/bin:/bin</string>"),
            std::string::npos)
      << p;
  // A value holding a placeholder's text shows the two orders: {plist_path} is
  // filled last here, so the {label} in its directory stays; the refresh fills
  // it first, and its {label} step then fills that one too.
  testing::EnvScope plain({{"HOME", "/h"}, {"CARGO_HOME", std::nullopt}});
  std::string mine = render_plist("/L{label}", "jiv-py", 600);
  std::string theirs = refresh::render_plist("/L{label}", "jiv-py", std::nullopt, 600);
  EXPECT_NE(mine.find("launchctl load /L{label}/local.jiv.pr-watcher.plist\n"), std::string::npos);
  EXPECT_NE(theirs.find("launchctl load /Llocal.jiv.pr-watcher/local.jiv.pr-watcher.plist\n"), std::string::npos);
  // With no placeholder text in the values, the order has no effect and both sides must agree to
  // the byte.
  EXPECT_EQ(render_plist("/L", "jiv-py", 600), refresh::render_plist("/L", "jiv-py", std::nullopt, 600));
  EXPECT_EQ(mine.find("{home}"), std::string::npos);
  // Without HOME the root directory stands in, hence `/.jiv/logs`. The bare program name adds no
  // directory, so cargo's comes first in the PATH.
  testing::EnvScope no_home("HOME", std::nullopt);
  std::string q = render_plist("/L", "a&<b>", 600);
  EXPECT_NE(q.find("<string>a&amp;&lt;b&gt;</string>"), std::string::npos);
  EXPECT_NE(q.find("<string>/.jiv/logs/pr-watcher.out.log</string>"), std::string::npos);
  EXPECT_NE(q.find("<string>/.cargo/bin:/.local/bin:/opt/homebrew/bin"), std::string::npos);
  EXPECT_TRUE(q.ends_with("</plist>\n"));
}

TEST(PrWatchInstall, a_dry_run_shows_the_plist_and_writes_nothing) {
  Stage s;
  // The input is empty, so a prompt would end in an abort with code 1; code 0 shows that none was
  // reached.
  Ran r = s.install("", true);
  EXPECT_EQ(r.code, 0);
  const fs::path plist = s.agents / "local.jiv.pr-watcher.plist";
  EXPECT_EQ(r.out, "--- Rendered plist ---\n" + render_plist(s.agents, "jiv-py", 600) + "\n[dry-run] Would write to: " +
                       plist.string() + "\n[dry-run] Then run: launchctl load " + plist.string() +
                       "\n[dry-run] Nothing written.\n" + kUnarmed + "\n");
  EXPECT_FALSE(fs::exists(s.agents));
}

TEST(PrWatchInstall, the_confirmation_takes_yes_declines_no_asks_again_and_aborts_at_the_end) {
  // The cases cover blanks and capitals around a yes, an answer cut off by the end of input, an
  // empty line as a no, and an unknown answer that asks again. The last one asks again and then
  // finds no more input, so it aborts.
  struct Case {
    std::string answers;
    int code;
    bool written;
    std::string err;
  } cases[] = {{" Y \n", 0, true, ""},  {"YES\n", 0, true, ""}, {"yes", 0, true, ""},  {"\n", 1, false, ""},
               {"N\n", 1, false, ""},   {"no\n", 1, false, ""}, {"maybe\ny\n", 0, true, ""},
               {"", 1, false, "Aborted.\n"}, {"maybe\n", 1, false, "Aborted.\n"}};
  for (const auto& c : cases) {
    Stage s;
    // The cases share one tree, so the plist of an accepted case would otherwise still be there
    // for a declined one: the third writes it, the fourth must not find it.
    fs::remove_all(s.agents);
    Ran r = s.install(c.answers, false, false);
    EXPECT_EQ(r.code, c.code) << c.answers;
    EXPECT_EQ(fs::exists(s.agents / "local.jiv.pr-watcher.plist"), c.written) << c.answers;
    EXPECT_EQ(r.err, c.err) << c.answers;
    // Code 1 with an empty error stream is a no; an abort has the same code but writes to `err`.
    if (c.code == 1 && c.err.empty()) {
      EXPECT_TRUE(r.out.ends_with("[y/N]: Not installed.\n")) << r.out;
    }
  }
  Stage s;
  Ran twice = s.install("maybe\nyes\n", false, false);
  // Input isn't echoed into the output, so the two prompts stand directly side by side.
  const std::string prompt = "Write plist to " + (s.agents / "local.jiv.pr-watcher.plist").string() + "? [y/N]: ";
  EXPECT_NE(twice.out.find(prompt + prompt + "Written: "), std::string::npos) << twice.out;
}

TEST(PrWatchInstall, without_activation_nothing_is_bounced_and_legacy_agents_are_retired) {
  Stage s;
  // Two of the three names match; the `.bak` file has the prefix but not the ending. The `-repo`
  // agent is retired first because full file names are compared, and `-` sorts before the `.` of
  // `.plist`.
  write_file(s.agents / "legacy.jiv.postmerge.plist", "");
  write_file(s.agents / "legacy.jiv.postmerge.plist.bak", "");
  write_file(s.agents / "legacy.jiv.postmerge-repo.plist", "");
  Ran r = s.install("y\n", false, false);
  EXPECT_EQ(r.code, 0);
  const fs::path plist = s.agents / "local.jiv.pr-watcher.plist";
  EXPECT_TRUE(r.out.ends_with("Written: " + plist.string() + "\nTo activate: launchctl bootstrap gui/$(id -u) " +
                              plist.string() +
                              "\nretired legacy post-merge watcher: legacy.jiv.postmerge-repo\n"
                              "retired legacy post-merge watcher: legacy.jiv.postmerge\n"
                              "The canonical pr-watch daemon now owns merge detection; no per-repo watcher install is "
                              "needed.\n" + kUnarmed + "\n"))
      << r.out;
  EXPECT_TRUE(fs::exists(s.agents / "legacy.jiv.postmerge.plist.bak"));
  EXPECT_FALSE(fs::exists(tree() / "home/.jiv/state/pr-watch-bounce.json"));
  // The only calls are the legacy agents' bootouts, which run even when activation is off.
  EXPECT_EQ(s.launchctl_calls(),
            (std::vector<std::vector<std::string>>{{"bootout", "gui/" + uid() + "/legacy.jiv.postmerge-repo"},
                                                   {"bootout", "gui/" + uid() + "/legacy.jiv.postmerge"}}));
  EXPECT_TRUE(retire_legacy_postmerge_agents(tree() / "no-such-dir").empty());
  write_file(s.agents / "legacy.jiv.postmerge.plist", "");
  EXPECT_EQ(testing::mode_of(plist) & 0777, 0644u);
}

TEST(PrWatchInstall, activation_records_the_bounce_then_bootstraps_with_retries) {
  Stage s;
  // The fake gives one exit code per try, so all four are used up and the warning must carry the
  // last, 7, not 5. The install still returns 0, as the plist was written.
  testing::EnvScope fail("FAKE_LAUNCHCTL_BOOTSTRAP_EXITS", "5,5,5,7");
  Ran r = s.install("y\n");
  EXPECT_EQ(r.code, 0);
  const fs::path plist = s.agents / "local.jiv.pr-watcher.plist";
  EXPECT_NE(r.out.find("WARNING: activation failed (`launchctl bootstrap gui/" + uid() + " " + plist.string() +
                       "` failed (rc=7)); load it manually: launchctl bootstrap gui/$(id -u) " + plist.string() + "\n"),
            std::string::npos)
      << r.out;
  // The hook only notes the waits, so the test checks the whole schedule without spending its 1.5
  // s.
  EXPECT_EQ(s.pauses, (std::vector<long long>{250, 500, 750}));
  const std::string record = read_file(tree() / "home/.jiv/state/pr-watch-bounce.json");
  ASSERT_TRUE(record.starts_with("{\"ts\": ")) << record;
  auto dot = record.find('.');
  // Searches across the seam between the hand-written `ts`, followed by a comma and a space, and
  // the compact dump, which has no spaces.
  auto comma = record.find(", \"caller\":\"install\",\"pid\":" + std::to_string(::getpid()) + ",\"ppid\":");
  ASSERT_NE(comma, std::string::npos) << record;
  // Counts the digits between the point and the comma: in `{"ts": 1.250000, ` the point is at 8
  // and the comma at 15, and 15 - 8 - 1 = 6.
  EXPECT_EQ(comma - dot - 1, 6u) << record;
  EXPECT_TRUE(record.ends_with(",\"deferred\":false}")) << record;
  EXPECT_EQ(testing::mode_of(tree() / "home/.jiv/state/pr-watch-bounce.json") & 0777, 0600u);
  event_store::EventQuery q;
  q.types = {"pr_watch_bounce"};
  auto rows = event_store::query_events(tree() / "home/.jiv/state/events.jsonl", q);
  ASSERT_TRUE(rows);
  // One event for four tries, because the bounce is recorded once before the first `launchctl`
  // call.
  ASSERT_EQ(rows->size(), 1u);
  // Plain `json` would sort the keys; the ordered type keeps them as written, so their order can
  // be checked.
  auto env = nlohmann::ordered_json::parse((*rows)[0].line);
  std::vector<std::string> keys;
  for (auto& [k, v] : env.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "type", "source", "data"}));
  EXPECT_EQ(env["source"], "daemon");
  EXPECT_EQ(env["data"]["caller"], "install");

  testing::EnvScope ok("FAKE_LAUNCHCTL_BOOTSTRAP_EXITS", std::nullopt);
  // Clears what the fake kept from the failed run, so the second install starts afresh.
  fs::remove_all(tree() / "fake");
  Ran good = s.install("y\n");
  EXPECT_NE(good.out.find("Activated: bounced gui/" + uid() + "/local.jiv.pr-watcher; awaiting first tick\n"),
            std::string::npos)
      << good.out;
}

TEST(PrWatchInstall, a_hanging_launchctl_is_killed_at_the_limit) {
  Stage s;
  // Shortens the limit so the hang costs 300 ms. It is set back right after the install, ahead of
  // the checks, because later tests in the process use the same variable.
  internal::child_limit_ms = 300;
  testing::EnvScope hang("FAKE_LAUNCHCTL_BOOTOUT_EXITS", "hang");
  Ran r = s.install("y\n");
  internal::child_limit_ms = 10'000;
  EXPECT_EQ(r.code, 0);
  // The timed-out bootout ends the bounce before any bootstrap, yet the exit code stays 0.
  EXPECT_NE(r.out.find("WARNING: activation failed (`launchctl bootout gui/" + uid() +
                       "/local.jiv.pr-watcher` timed out after 10s)"),
            std::string::npos)
      << r.out;
}

TEST(PrWatchInstall, interval_resolution_and_the_heal_line) {
  Stage s;
  // No configuration exists yet, so 0 and -5 both count as not given and fall to 600, while 30 is
  // taken as it is. Once the file sets 120, that replaces the default for 0.
  EXPECT_EQ(resolve_interval(0, s.cwd), 600);
  EXPECT_EQ(resolve_interval(-5, s.cwd), 600);
  EXPECT_EQ(resolve_interval(30, s.cwd), 30);
  write_file(s.cwd / ".jiv/config.toml", "[pr_watch]\ninterval_seconds = 120\n");
  EXPECT_EQ(resolve_interval(0, s.cwd), 120);
  EXPECT_EQ(heal_status_line(s.cwd), kUnarmed);
  // The string `"on"` is accepted as true, not just a TOML boolean. No heal has been logged in
  // this tree, hence `never ran`.
  write_file(s.cwd / ".jiv/config.toml", "[auto_heal]\nenabled = \"on\"\n");
  EXPECT_EQ(heal_status_line(s.cwd), "Heal: armed; never ran");
}

}  // namespace
}  // namespace jiv::pr_watch::install
