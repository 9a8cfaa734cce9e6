#include "install/uninstall/remove.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "install/uninstall/testing/machine.h"
#include "os/process_proof/process_proof.h"

namespace jiv::uninstall {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::Machine;

// The managed block with both its marker lines and nothing else, so written alone it is a crontab
// that stripping empties.
const char* kBlock = "# BEGIN autocorrect-managed\n*/5 * * * * x\n# END autocorrect-managed\n";

TEST(UninstallRemove, TheConfirmationAnswers) {
  // Only the single letter is accepted in either case; a longer answer must be exactly "yes".
  const std::pair<const char*, bool> cases[] = {{"y", true},    {"Y", true},   {"yes", true}, {"Yes", false},
                                                {"YES", false}, {"ye", false}, {"", false}};
  for (const auto& [answer, want] : cases) EXPECT_EQ(confirms(answer), want) << answer;
}

TEST(UninstallRemove, RunCommandSucceedsOrCarriesTheChildsError) {
  Machine m({"claude"});
  EXPECT_EQ(perform(action::RunCommand{argv({"claude", "plugin", "uninstall", "jiv@jivane"})}).value_or(""), "removed");
  jiv::testing::EnvScope fail({{"FAKE_CLAUDE_EXIT", "3"}, {"FAKE_CLAUDE_STDERR", "  no such plugin \n"}});
  auto r = perform(action::RunCommand{argv({"claude", "plugin", "uninstall", "jiv@jivane"})});
  ASSERT_FALSE(r);
  // The child's error text had blanks and a newline around it; the detail is trimmed so that the
  // message stays on one line.
  EXPECT_EQ(r.error(), "`claude plugin uninstall jiv@jivane` exited 3: no such plugin");
}

TEST(UninstallRemove, TheHarnessPluginRemovalsReachTheirPrograms) {
  Machine m({"claude", "codex", "agy"});
  const std::vector<std::string> removals[] = {
      {"claude", "plugin", "marketplace", "remove", "jivane"},
      {"codex", "plugin", "remove", "jiv@jivane"},
      {"codex", "plugin", "marketplace", "remove", "jivane"},
      {"agy", "plugin", "uninstall", "jivane"},
  };
  for (const auto& a : removals) EXPECT_EQ(perform(action::RunCommand{a}).value_or(""), "removed") << a[0];
  const std::string log = read_file(tree() / "fake/calls.jsonl");
  // The logged arguments leave out the program name, so the match starts at "plugin".
  EXPECT_NE(log.find(R"(["plugin","remove","jiv@jivane"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(["plugin","uninstall","jivane"])"), std::string::npos) << log;
  jiv::testing::EnvScope fail({{"FAKE_AGY_EXIT", "1"}, {"FAKE_AGY_STDOUT", "not installed"}});
  // The child wrote only to standard output here, and the detail is taken from there.
  EXPECT_EQ(perform(action::RunCommand{removals[3]}).error(), "`agy plugin uninstall jivane` exited 1: not installed");
}

TEST(UninstallRemove, BrewFormulaFoundThenUninstalled) {
  Machine m({"brew"});
  write_file(tree() / "fake/brew/Cellar/jiv", "1.2.3\n");
  EXPECT_EQ(run(argv({"brew", "list", "--versions", "jiv"})).value_or(""), "jiv 1.2.3\n");
  EXPECT_EQ(perform(action::RunCommand{argv({"brew", "uninstall", "jiv"})}).value_or(""), "removed");
  // The listing now fails, which shows that the uninstall changed the state and did not merely
  // answer success.
  EXPECT_FALSE(run(argv({"brew", "list", "--versions", "jiv"})));
  auto again = perform(action::RunCommand{argv({"brew", "uninstall", "jiv"})});
  ASSERT_FALSE(again);
  // A command repeated after its work is done fails with the program's own text; unlike the strip
  // actions it has no "already clean" outcome.
  EXPECT_EQ(again.error(), "`brew uninstall jiv` exited 1: Error: No such keg: jiv");
}

TEST(UninstallRemove, LaunchAgentIsBootedOutAndItsPlistRemoved) {
  Machine m({"launchctl"});
  const fs::path plist = tree() / "home/Library/LaunchAgents/local.jiv.pr-watcher.plist";
  write_file(plist, "x");
  write_file(tree() / "fake/launchctl/loaded/local.jiv.pr-watcher", "");
  EXPECT_EQ(perform(action::LaunchAgent{"local.jiv.pr-watcher", plist}).value_or(""), "removed");
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(tree() / "fake/launchctl/loaded/local.jiv.pr-watcher"));
  // The call carries the real user id, where the listing shows only <uid>.
  EXPECT_NE(read_file(tree() / "fake/calls.jsonl").find("gui/" + std::to_string(::getuid()) + "/local.jiv.pr-watcher"),
            std::string::npos);
  // A second time the plist is gone: the failure names it.
  auto again = perform(action::LaunchAgent{"local.jiv.pr-watcher", plist});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with(plist.string() + ": ")) << again.error();
}

TEST(UninstallRemove, JsonHooksEditedOrRefusedWhenNotJson) {
  Machine m({});
  const fs::path p = tree() / "home/.claude/settings.json";
  write_file(p, R"({"model": "x", "hooks": {"SessionStart": [{"hooks": [{"name": "jiv-session-start"}]}]}})");
  EXPECT_EQ(perform(action::StripJsonHooks{p}).value_or(""), "edited " + p.string());
  // The emptied SessionStart list goes but the hooks object stays, "model" keeps its place before
  // it, and the file ends in a newline.
  EXPECT_EQ(read_file(p), "{\n  \"model\": \"x\",\n  \"hooks\": {}\n}\n");
  write_file(p, "{broken");
  auto r = perform(action::StripJsonHooks{p});
  ASSERT_FALSE(r);
  // The words in the parentheses come from the JSON parser, so only the start and the end of the
  // message are fixed here.
  EXPECT_TRUE(r.error().starts_with(p.string() + " is not valid JSON (")) << r.error();
  EXPECT_TRUE(r.error().ends_with("); left unchanged")) << r.error();
  EXPECT_EQ(read_file(p), "{broken");
}

TEST(UninstallRemove, RcAndCodexEditedOrAlreadyClean) {
  Machine m({});
  const fs::path rc = tree() / "home/.zshrc";
  write_file(rc, "alias a=b\n");
  EXPECT_EQ(perform(action::StripRcExports{rc}).value_or(""), "already clean");
  const fs::path toml = tree() / "home/.codex/config.toml";
  write_file(toml, "model = \"o\"\n");
  EXPECT_EQ(perform(action::StripCodexConfig{toml}).value_or(""), "already clean");
  // "already clean" also promises that the file was left as it was.
  EXPECT_EQ(read_file(toml), "model = \"o\"\n");
}

TEST(UninstallRemove, CrontabBlockDroppedKeepingTheRest) {
  Machine m({"crontab"});
  const fs::path tab = tree() / "fake/crontab";
  EXPECT_EQ(perform(action::StripCrontab{}).value_or(""), "already clean");  // no crontab at all
  write_file(tab, std::string("0 1 * * * mine\n") + kBlock);
  EXPECT_EQ(perform(action::StripCrontab{}).value_or(""), "removed");
  // The user's own line comes back unchanged, newline included.
  EXPECT_EQ(read_file(tab), "0 1 * * * mine\n");
  // Running it again finds no block, so a repeated uninstall does no harm to the crontab.
  EXPECT_EQ(perform(action::StripCrontab{}).value_or(""), "already clean");
  // A crontab of only the block goes whole, through `crontab -r`.
  write_file(tab, kBlock);
  EXPECT_EQ(perform(action::StripCrontab{}).value_or(""), "removed");
  EXPECT_FALSE(fs::exists(tab));
  EXPECT_NE(read_file(tree() / "fake/calls.jsonl").find("\"-r\""), std::string::npos);
  // A listing that fails otherwise fails the item with its text.
  write_file(tab, kBlock);
  // The block is still in the table, but the listing itself fails: this must not be mistaken for
  // the "no crontab" answer, which also exits 1.
  jiv::testing::EnvScope fail({{"FAKE_CRONTAB_EXIT", "1"}, {"FAKE_CRONTAB_STDERR", "permission denied"}});
  auto r = perform(action::StripCrontab{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "`crontab -l` exited 1: permission denied");
}

TEST(UninstallRemove, RemovePathNeverFollowsALinkOut) {
  Machine m({});
  const fs::path outside = tree() / "checkout";
  write_file(outside / "work.txt", "keep");
  const fs::path cache = tree() / "home/.cache/jiv-bootstrap";
  write_file(cache / "a/b.txt", "x");
  // A link inside the tree that points out of it: removal has to delete the link without going
  // through it, or work.txt would be lost.
  fs::create_directory_symlink(outside, cache / "link");
  EXPECT_EQ(perform(action::RemovePath{cache}).value_or(""), "removed");
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(read_file(outside / "work.txt"), "keep");
  // A path that is already gone is a failure that names the path, not a quiet success.
  auto r = perform(action::RemovePath{tree() / "home/missing.ts"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with((tree() / "home/missing.ts").string() + ": ")) << r.error();
}

// Records a process as discovery would, start time included, so that still_ours recognises it
// later.
action::DaemonPid seen(pid_t pid) {
  return {static_cast<uint32_t>(pid), process_proof::process_start_time(static_cast<uint32_t>(pid))};
}

// A child that has ended keeps its pid until its parent reaps it, so the pid's existence proves
// nothing; states Z and X count as dead, as they do in still_ours.
bool alive(pid_t pid) {
  auto state = process_proof::process_state(static_cast<uint32_t>(pid));
  return state && *state != 'Z' && *state != 'X';
}

TEST(UninstallRemove, DaemonStoppedOrReportedStillRunning) {
  Machine m({});
  pid_t polite = m.start_daemon(false);
  // Started with true, the daemon outlives SIGTERM, which forces the wait to run out.
  pid_t stubborn = m.start_daemon(true);
  // 5 probes 20 ms apart bound the wait at about 100 ms instead of the default 5 s.
  const DaemonWait quick{.probes = 5, .pause = std::chrono::milliseconds(20)};
  auto r = perform(action::StopDaemon{{seen(polite), seen(stubborn)}}, quick);
  ASSERT_FALSE(r);
  // Only the survivor is named; the one that obeyed is left out of the list although the item as a
  // whole failed.
  EXPECT_EQ(r.error(), "still running after SIGTERM and 5s: pid [" + std::to_string(stubborn) + "]");
  EXPECT_FALSE(alive(polite));
  EXPECT_TRUE(alive(stubborn));
  pid_t next = m.start_daemon(false);
  EXPECT_EQ(perform(action::StopDaemon{{seen(next)}}, quick).value_or(""), "stopped");
}

TEST(UninstallRemove, AReusedPidIsNeverSignalled) {
  Machine m({});
  pid_t other = m.start_daemon(false);
  auto stale = seen(other);
  ASSERT_TRUE(stale.start_time);
  *stale.start_time += 3600ull * 1000 * 1000;  // discovery saw another process under this pid, an hour earlier
  // The start times differ, so still_ours is false from the outset: no signal goes out, and the
  // first probe already finds nothing to wait for, despite the default wait.
  EXPECT_EQ(perform(action::StopDaemon{{stale}}).value_or(""), "stopped");
  // The check that matters: "stopped" alone would also be the answer had the process been killed.
  EXPECT_TRUE(alive(other));
}

TEST(UninstallRemove, StopMuxStopsEveryServerTheKillSwitchLists) {
  // No session server runs under the test's state root: the kill switch has
  // nothing to stop and answers 0.
  auto r = perform(action::StopMux{});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "stopped");
}

TEST(UninstallRemove, LeftoversNameWhatIsStillThere) {
  Machine m({"crontab", "pgrep"});
  const fs::path other = tree() / "bin2";
  write_file(other / "jiv-tool", "");
  write_file(other / "unrelated", "");
  // The second directory is on PATH twice, yet jiv-tool is expected once.
  jiv::testing::EnvScope path({{"PATH", (tree() / "bin").string() + ":" + other.string() + ":" + other.string()}});
  // An empty plist is enough, as its name alone marks it as the product's.
  write_file(tree() / "home/Library/LaunchAgents/local.jiv.x.plist", "");
  // Holds the hook's command but no marker lines, the case leftovers() asks the user to clear by
  // hand.
  write_file(tree() / "home/.codex/config.toml", "command = \"JIV_PLATFORM=codex ~/h/session-start.sh\"\n");
  write_file(tree() / "fake/crontab", kBlock);
  pid_t d = m.start_daemon(false);
  auto lines = leftovers();
  // In the order leftovers() looks: PATH, launchd, processes, Codex, crontab. No agy plugin was
  // set up, so its line is absent.
  const std::vector<std::string> want = {
      "on PATH: " + (other / "jiv-tool").string(),
      "launchd agent local.jiv.x: " + (tree() / "home/Library/LaunchAgents/local.jiv.x.plist").string(),
      "running: jiv-agents-daemon 600 (pid " + std::to_string(d) + ")",
      "codex hook without its marker block in " + (tree() / "home/.codex/config.toml").string() +
          ": remove the [[hooks.SessionStart]] entry running session-start.sh by hand",
      "crontab: # BEGIN autocorrect-managed block still present",
  };
  // Other programs of the product may run on this machine (other tests, a real
  // daemon): only this test's daemon line is required among the running ones.
  std::vector<std::string> mine;
  for (const auto& l : lines)
    if (!l.starts_with("running: ") || l.ends_with("(pid " + std::to_string(d) + ")")) mine.push_back(l);
  EXPECT_EQ(mine, want);
}

}  // namespace
}  // namespace jiv::uninstall
