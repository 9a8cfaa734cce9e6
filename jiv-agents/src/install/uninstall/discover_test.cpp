/*
 * Runs discovery against a made-up machine: a Machine set up with the programs a test asks for,
 * plus files written under the test's own tree. Results are compared by title, or by the text
 * how() gives for an action, and since the lists are ordered these comparisons check discovery
 * order as well. The later tests go one level down, to the process listing and to the child runner
 * that the crontab listing rests on.
 */
#include "install/uninstall/discover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "install/uninstall/testing/machine.h"

namespace jiv::uninstall {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::Machine;

std::vector<std::string> titles(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

// Having no items still gives a full sentence, so run_uninstall can print the listing without a
// special case.
TEST(UninstallDiscover, AnEmptyMachineListsNothing) {
  Machine m({});
  auto items = discover();
  EXPECT_TRUE(items.empty()) << listing(items);
  EXPECT_EQ(listing(items), "jiv uninstall: no installed jiv items found.\n");
}

TEST(UninstallDiscover, EmptyOverridesActAsUnset) {
  Machine m({"claude", "codex", "agy", "cargo"});
  jiv::testing::EnvScope env({{"CLAUDE_CONFIG_DIR", ""}, {"CODEX_HOME", ""}, {"AGY_PLUGIN_HOME", ""},
                              {"PI_CODING_AGENT_DIR", ""}, {"CARGO_HOME", ""}});
  // The fixtures sit where env_dir falls back to under HOME, so an override taken as a directory
  // would lose them. The pi program is not among those set up, yet its extension is expected: that
  // item depends on the file alone.
  const fs::path h = tree() / "home";
  write_file(h / ".claude/plugins/installed_plugins.json", R"({"plugins": {"jiv@jivane": {}}})");
  write_file(h / ".codex/config.toml", "[marketplaces.jivane]\nsource = \"x\"\n");
  fs::create_directories(h / ".gemini/antigravity-cli/plugins/jivane");
  write_file(h / ".pi/agent/extensions/jivane.ts", "export {}\n");
  write_file(h / ".cargo/.crates.toml", "[v1]\n\"jiv 0.1.0 (path+file:///x)\" = [\"jiv\"]\n");
  EXPECT_EQ(titles(discover()),
            (std::vector<std::string>{"Claude Code plugin jiv@jivane", "Codex marketplace jivane", "agy plugin jivane",
                                      "pi extension jivane.ts", "Rust binaries (cargo crate jiv)"}));
}

TEST(UninstallDiscover, LaunchAgentsByLabelOrByTheScriptsTheyName) {
  Machine m({});
  const fs::path dir = tree() / "home/Library/LaunchAgents";
  // A local.jiv. name is enough and the content is not looked at; the com.user plists differ only
  // in the script they name, and only autocorrect-watcher.sh counts.
  write_file(dir / "local.jiv.pr-watcher.plist", "anything");
  write_file(dir / "com.user.autocorrect-watcher.plist", "<string>/x/autocorrect-watcher.sh</string>");
  write_file(dir / "com.user.autocorrect-other.plist", "<string>/x/other.sh</string>");
  write_file(dir / "local.jiv.notes.txt", "not a plist");
  auto items = discover();
  // Sorted by label, so com.user comes before local.jiv.
  ASSERT_EQ(titles(items), (std::vector<std::string>{"launchd agent com.user.autocorrect-watcher",
                                                     "launchd agent local.jiv.pr-watcher"}));
  // The listing shows the literal text <uid>; perform puts the real user id there.
  EXPECT_EQ(how(items[1].action),
            "launchctl bootout gui/<uid>/local.jiv.pr-watcher; rm " + (dir / "local.jiv.pr-watcher.plist").string());
}

TEST(UninstallDiscover, ClaudePluginNeedsTheProgramButSettingsHooksDoNot) {
  const fs::path h = tree() / "home";
  // The id stands at the top level here and under "plugins" in an earlier test; both are found.
  write_file(h / ".claude/plugins/installed_plugins.json", R"({"jiv@jivane": {}})");
  write_file(h / ".claude/plugins/known_marketplaces.json", R"({"jivane": {}})");
  write_file(h / ".claude/settings.json",
             R"({"hooks": {"SessionStart": [{"hooks": [{"command": "JIV_PLATFORM=claude ~/h/hooks/session-start.sh"}]}]}})");
  // Broken JSON must count as absent: it adds no item and does not stop discovery.
  write_file(h / ".gemini/settings.json", "{not json");
  {
    // Without the claude program nothing could run the plugin commands, so only the settings file,
    // which is edited directly, is listed.
    Machine m({});
    EXPECT_EQ(titles(discover()),
              (std::vector<std::string>{"Claude settings hooks (" + (h / ".claude/settings.json").string() + ")"}));
  }
  Machine m({"claude"});
  auto items = discover();
  // The two claude commands, plugin before marketplace, and then the settings hooks.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(how(items[0].action), "claude plugin uninstall jiv@jivane");
  EXPECT_EQ(how(items[1].action), "claude plugin marketplace remove jivane");
}

TEST(UninstallDiscover, ThePluginIdCountsOnlyBetweenQuotes) {
  Machine m({"claude"});
  // Both values contain jiv@jivane, but neither has a closing quote right after it.
  write_file(tree() / "home/.claude/plugins/installed_plugins.json", R"({"x": "jiv@jivane-old", "y": "jiv@jivane2"})");
  EXPECT_TRUE(discover().empty());
}

TEST(UninstallDiscover, CargoPackagesMatchWholeNames) {
  Machine m({"cargo"});
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"\"jiv 0.1.0 (x)\" = []\n", {"Rust binaries (cargo crate jiv)"}},
      {"\"jivx 0.1.0 (x)\" = []\n", {}},
      {"\"jiv 1 (x)\" = []\n\"jiv-agents 1 (x)\" = []\n",
       {"Rust binaries (cargo crate jiv-agents)", "Rust binaries (cargo crate jiv)"}},
  };
  for (const auto& [crates, want] : cases) {
    write_file(tree() / "home/.cargo/.crates.toml", crates);
    EXPECT_EQ(titles(discover()), want) << crates;
  }
}

TEST(UninstallDiscover, CrontabBlockBrewAndBootstrapCache) {
  Machine m({"crontab", "brew"});
  write_file(tree() / "fake/crontab", "* * * * * mine\n# BEGIN autocorrect-managed\n* * * * * x\n# END autocorrect-managed\n");
  write_file(tree() / "fake/brew/Cellar/jiv", "1.2.3\n");
  fs::create_directories(tree() / "home/.cache/jiv-bootstrap");
  // An ordinary file with a socket's name is enough for the mux item; nothing has to be listening.
  write_file(tree() / "mux/main.sock", "");
  auto items = discover();
  EXPECT_EQ(titles(items), (std::vector<std::string>{"autocorrect crontab block", "Homebrew formula jiv", "bootstrap cache",
                                                     "jiv mux sessions"}));
  EXPECT_EQ(how(items[1].action), "brew uninstall jiv");
}

TEST(UninstallDiscover, DaemonsInOneItemAndNeverThisProcess) {
  Machine m({"pgrep"});
  std::vector<pid_t> kids = {m.start_daemon(false), m.start_daemon(false)};
  auto items = discover();
  ASSERT_EQ(items.size(), 1u) << listing(items);
  EXPECT_EQ(items[0].title, "jiv-agents daemon");
  // Other daemons of this user may run on a shared machine; this test's two are
  // in the one item, in pgrep's order (oldest first), each with its start time.
  std::vector<pid_t> ours;
  for (const auto& d : std::get<action::StopDaemon>(items[0].action).pids)
    if (d.pid == static_cast<uint32_t>(kids[0]) || d.pid == static_cast<uint32_t>(kids[1])) {
      ours.push_back(static_cast<pid_t>(d.pid));
      EXPECT_TRUE(d.start_time);
    }
  EXPECT_EQ(ours, kids);
  EXPECT_NE(how(items[0].action).find(std::to_string(kids[0]) + ", " + std::to_string(kids[1])), std::string::npos)
      << how(items[0].action);
  // Start times are left out of the listing, so pids without one print the same way.
  EXPECT_EQ(how(action::StopDaemon{{{812, {}}, {944, {}}}}), "SIGTERM pid [812, 944]");
  // The pattern matches any command line, so only the explicit exclusion can keep this process
  // out.
  for (const auto& [pid, cmd] : processes(".*")) EXPECT_NE(pid, static_cast<uint32_t>(::getpid())) << cmd;
}

TEST(UninstallDiscover, RunReportsExitCodesAndDetail) {
  Machine m({"crontab"});
  // A child that ran and failed is reported by its whole command in backquotes; one that could not
  // be started, below, by its program name alone.
  auto r = run(argv({"crontab", "-l"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("`crontab -l` exited 1: no crontab for")) << r.error();
  auto missing = run(argv({"no-such-program-here"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("no-such-program-here: ")) << missing.error();
  // The same exit 1 becomes neither text nor error here, which strip_crontab_now reads as already
  // clean.
  EXPECT_FALSE(crontab_list().text);
  EXPECT_FALSE(crontab_list().error);
}

}  // namespace
}  // namespace jiv::uninstall
